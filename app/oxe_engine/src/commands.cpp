/*
 * Turns playback requests into engine calls: arguments are checked first, then the track is looked
 * up, and only then does anything reach the engine. Play, crossfade and queue-next share
 * prepare_track, which settles the id, path, preset, gain and sound profile before their own
 * engine call. The other operations need no database and mostly send a single command. Each
 * operation has two forms, one given an engine and one that passes process_oxe_engine() to the
 * first. The first failing step returns its error text and the later steps do not run.
 */
#include "vornix/oxe_engine/commands.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "vornix/core/ipc_checks.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/oxe_engine/engine.hpp"
#include "vornix/oxe_engine/gain.hpp"
#include "vornix/oxe_engine/play.hpp"

namespace vornix {

Status check_command_secs(double value, std::string_view name) {
  const std::string prefix = "IPC: " + std::string(name);
  // Must come before the range tests: NaN compares false with both bounds and would pass them.
  if (!std::isfinite(value)) return fail(prefix + " no es un número finito");
  if (value < 0.0) return fail(prefix + " no puede ser negativo");
  // Both ends are allowed, so 0 and kMaxCommandSecs itself are accepted.
  if (value > kMaxCommandSecs) return fail(prefix + " fuera de rango");
  return {};
}

Result<std::optional<SoundProfile>> sound_profile_from_args(const std::optional<SoundProfileArgs>& args) {
  // No arguments is a success that carries no profile, which callers must keep apart from an
  // error.
  if (!args) return std::optional<SoundProfile>{};
  // The std::copy into the fixed band array further down checks no bounds, so this length test is
  // what keeps it inside.
  if (args->eq_gains_db.size() != kEqBands) return fail(std::string(kEqGainsLengthError));
  const auto limiter = limiter_mode_from_name(args->limiter);
  if (!limiter) return fail("IPC: soundProfile.limiter debe ser off, light o standard");
  // Tests only that a number is finite, and names the field in the error. Ranges are not judged
  // here; the filled profile passes through held_sound_profile before it is returned.
  const auto finite = [](double v, std::string_view key) -> Status {
    if (!std::isfinite(v)) return fail("IPC: soundProfile." + std::string(key) + " no es un número finito");
    return {};
  };
  TRY(finite(args->preamp_db, "preampDb"));
  for (const double g : args->eq_gains_db) TRY(finite(g, "eqGainsDb"));
  TRY(finite(args->bass_boost_db, "bassBoostDb"));
  TRY(finite(args->ceiling_db, "ceilingDb"));
  TRY(finite(args->volume_boost, "volumeBoost"));
  SoundProfile p;
  p.preamp_db = args->preamp_db;
  std::copy(args->eq_gains_db.begin(), args->eq_gains_db.end(), p.eq_gains_db.begin());
  p.bass_boost_db = args->bass_boost_db;
  p.limiter = *limiter;
  p.ceiling_db = args->ceiling_db;
  p.volume_boost = args->volume_boost;
  return std::optional(held_sound_profile(p));
}

namespace {

// What prepare_track hands to the track commands once every check has passed; a failed check
// returns an error instead of a partly filled value.
struct PreparedTrack {
  std::string id; // as checked: the engine names the track by it
  std::filesystem::path path;
  std::uint8_t preset = 0;
  double start_secs = 0.0;
  float gain = 1.0f;
  std::optional<SoundProfile> sound_profile;
};

// Steps shared by the two track commands: arguments, the row, the file, the seek index, preset, gain.
Result<PreparedTrack> prepare_track(Guarded<Database>& db, std::string_view track_id_arg,
                                    const std::optional<std::string>& preset, std::optional<double> start_secs,
                                    std::optional<double> gain_linear, const std::optional<SoundProfileArgs>& sound,
                                    const std::filesystem::path& play_from) {
  const std::string_view track_id = TRY(validate_ipc_id("track_id", track_id_arg));
  if (start_secs) TRY(check_command_secs(*start_secs, "start_secs"));
  // The arguments are all checked before the database is locked, so a bad time or profile costs no
  // query and never waits for the lock.
  auto sound_profile = TRY(sound_profile_from_args(sound));
  std::optional<Track> track;
  {
    // The guard lives only in this block. It is released before the file system is touched and
    // before cache_track_seek_index is given the same Guarded object.
    auto guard = lock_db(db);
    if (!guard) return fail(std::string(kPoisonedLock));
    auto row = get_track_by_id(**guard, track_id);
    // A failed query ends here with its own text; a query that worked but found no row leaves
    // track empty and is reported below as not found.
    if (!row) return fail(row.error().to_string());
    track = std::move(*row);
  }
  if (!track) return fail(std::string(kTrackNotFound));
  // An unset flag counts as present, and the disk test below then decides.
  if (track->file_missing.value_or(false)) return fail(std::string(kAudioFileMissing));
  std::error_code ec;
  const std::filesystem::path path(track->file_path);
  // The overload with an error code does not throw, so a path that cannot be examined reads as
  // missing, as does a directory. The stored file must exist even when play_from names another one
  // to play.
  if (!std::filesystem::is_regular_file(path, ec)) return fail(std::string(kAudioFileMissing));

  PreparedTrack p;
  p.id = std::string(track_id);
  if (play_from.empty()) {
    cache_track_seek_index(db, track_id, path);
    p.path = path;
  } else {
    p.path = play_from; // an opened copy of a sealed file: the stored file cannot be indexed
  }
  // A missing preset becomes an empty name, which matches no table entry and so selects the
  // transparent preset.
  p.preset = oxe_preset_code(preset.value_or(std::string{}));
  p.start_secs = start_secs.value_or(0.0);
  // The absence of a gain is passed on as such, so compute_playback_gain can tell "none asked for"
  // from a given value.
  const std::optional<float> caller = gain_linear ? std::optional<float>(sanitize_gain(*gain_linear)) : std::nullopt;
  p.gain = compute_playback_gain(*track, caller);
  p.sound_profile = sound_profile;
  return p;
}

std::uint64_t unix_ns_now(const Clock& clock) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time: -1 would become 18446744073709551615.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

} // namespace

Status oxe_play_track_cmd(OxeEngine& engine, Guarded<Database>& db, const OxePlayTrackArgs& args,
                          const std::filesystem::path& play_from) {
  const auto p = TRY(
      prepare_track(db, args.track_id, args.preset, args.start_secs, args.gain_linear, args.sound_profile, play_from));
  // Comes after the preparation, so a bad id or a missing file returns without starting the
  // engine.
  engine.spawn();
  return oxe_play(engine, p.path, p.preset, p.start_secs, p.gain, p.id, p.sound_profile);
}

Status oxe_crossfade_track_cmd(OxeEngine& engine, Guarded<Database>& db, const OxeCrossfadeTrackArgs& args,
                               const std::filesystem::path& play_from) {
  const auto p = TRY(
      prepare_track(db, args.track_id, args.preset, args.start_secs, args.gain_linear, args.sound_profile, play_from));
  return oxe_crossfade(engine, p.path, p.preset, p.start_secs, args.fade_ms, p.gain, p.id, p.sound_profile);
}

Status oxe_queue_next_track_cmd(OxeEngine& engine, Guarded<Database>& db, const OxeQueueNextTrackArgs& args,
                                const std::filesystem::path& play_from) {
  // No track id is the request to empty the slot; the other arguments are then neither read nor
  // checked.
  if (!args.track_id) return oxe_clear_next(engine);
  if (args.end_secs) TRY(check_command_secs(*args.end_secs, "end_secs"));
  const auto p = TRY(
      prepare_track(db, *args.track_id, args.preset, args.start_secs, args.gain_linear, args.sound_profile, play_from));
  // end_secs stays optional, so the engine can see that no end was given. A missing fade becomes 0
  // and a missing after_track_id an empty tag.
  return oxe_queue_next(engine, NextTrack{.path = p.path,
                                          .preset = p.preset,
                                          .start_secs = p.start_secs,
                                          .end_secs = args.end_secs,
                                          .fade_ms = args.fade_ms.value_or(0),
                                          .gain_linear = p.gain,
                                          .tag = p.id,
                                          .after_tag = args.after_track_id.value_or(std::string{}),
                                          .sound_profile = p.sound_profile});
}

Status oxe_seek_cmd(OxeEngine& engine, const OxeSeekArgs& args) {
  TRY(check_command_secs(args.secs, "secs"));
  // The wall-clock time of the request travels with the command, read from the engine's caller
  // clock once the position has passed its check.
  return engine.send(OxeCommand{OxeCommand::Seek{.secs = args.secs, .requested_at_unix_ns = unix_ns_now(engine.caller_clock())}});
}

Status playback_transport_seek_cmd(OxeEngine& engine, const OxeSeekArgs& args) { return oxe_seek_cmd(engine, args); }

Status oxe_stop_cmd(OxeEngine& engine) { return engine.send(OxeCommand{OxeCommand::Stop{}}); }

// Pausing sends the same Stop command as stopping; no separate pause message exists at this level.
Status playback_transport_pause_cmd(OxeEngine& engine) { return oxe_stop_cmd(engine); }

Status oxe_set_gain_cmd(OxeEngine& engine, const OxeSetGainArgs& args) {
  // The gain is not refused when out of order: sanitize_gain makes it usable, and only the send
  // can fail.
  return engine.send(OxeCommand{OxeCommand::SetGain{.gain_linear = sanitize_gain(args.gain_linear)}});
}

Status oxe_set_sound_profile_cmd(OxeEngine& engine, const OxeSetSoundProfileArgs& args) {
  // Without arguments this is an empty optional, and it is still passed to the engine rather than
  // treated as nothing to do.
  const auto profile = TRY(sound_profile_from_args(args.sound_profile));
  return oxe_set_sound_profile(engine, profile);
}

PlaybackTransport get_playback_transport_cmd(OxeEngine& engine) {
  // One snapshot feeds every field, so kind, position and duration belong to the same moment.
  // While a crossfade runs, kind stays "oxe" but playing is false.
  const OxeStatus s = engine.snapshot();
  return PlaybackTransport{.kind = s.active ? "oxe" : "idle",
                           .playing = s.active && !s.crossfading,
                           .position_secs = s.position_secs,
                           .duration_secs = s.duration_secs};
}

// The forms from here on only supply the process-wide engine. The three track commands also leave
// play_from at the default given in its declaration, so a caller with an opened copy must use the
// longer form.
Status oxe_play_track_cmd(Guarded<Database>& db, const OxePlayTrackArgs& args) {
  return oxe_play_track_cmd(process_oxe_engine(), db, args);
}
Status oxe_crossfade_track_cmd(Guarded<Database>& db, const OxeCrossfadeTrackArgs& args) {
  return oxe_crossfade_track_cmd(process_oxe_engine(), db, args);
}
Status oxe_queue_next_track_cmd(Guarded<Database>& db, const OxeQueueNextTrackArgs& args) {
  return oxe_queue_next_track_cmd(process_oxe_engine(), db, args);
}
Status oxe_seek_cmd(const OxeSeekArgs& args) { return oxe_seek_cmd(process_oxe_engine(), args); }
Status playback_transport_seek_cmd(const OxeSeekArgs& args) { return playback_transport_seek_cmd(process_oxe_engine(), args); }
Status oxe_stop_cmd() { return oxe_stop_cmd(process_oxe_engine()); }
Status playback_transport_pause_cmd() { return playback_transport_pause_cmd(process_oxe_engine()); }
Status oxe_set_gain_cmd(const OxeSetGainArgs& args) { return oxe_set_gain_cmd(process_oxe_engine(), args); }
Status oxe_set_sound_profile_cmd(const OxeSetSoundProfileArgs& args) {
  return oxe_set_sound_profile_cmd(process_oxe_engine(), args);
}
PlaybackTransport get_playback_transport_cmd() { return get_playback_transport_cmd(process_oxe_engine()); }

} // namespace vornix
