/*
 * Checks playback requests and hands them to the engine as commands. Calls that name a track test
 * its extension first, so an unsupported file neither starts the engine nor reaches it. Play and
 * crossfade spawn the engine, while the queue and sound profile calls do nothing and succeed if it
 * has not started. Only play waits for an outcome, by polling the engine's status until the track
 * is active, an error appears or a deadline passes; the others return as soon as the command is
 * sent.
 */
#include "vornix/oxe_engine/play.hpp"

#include <algorithm>
#include <array>

#include "vornix/base/audio_types.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/db/rows.hpp"
#include "vornix/oxe_engine/engine.hpp"

namespace vornix {

namespace {

// Shared by three cases: no file name, no usable dot, and an extension that is not valid UTF-8.
constexpr std::string_view kMissingExtension = "oxe_unsupported_format: missing_extension";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The last normal component, as a path library reads it: "." components and trailing separators
// are skipped; none for a bare root or when the path ends in "..".
std::optional<std::string> file_name_of(const std::filesystem::path& path) {
  std::optional<std::string> last;
  for (const auto& part : path.relative_path()) {
    const std::string s = part.native();
    if (s.empty() || s == ".") continue;
    last = s;
  }
  // Only a final ".." is refused; "../a.ogg" still yields "a.ogg".
  if (!last || *last == "..") return std::nullopt;
  return last;
}

} // namespace

Status check_oxe_format(const std::filesystem::path& path) {
  const auto name = file_name_of(path);
  if (!name) return fail(std::string(kMissingExtension));
  const auto dot = name->rfind('.');
  // A leading dot marks a hidden file, so ".ogg" has no extension, while "a.b.ogg" gives "ogg".
  if (dot == std::string::npos || dot == 0) return fail(std::string(kMissingExtension));
  std::string_view ext = std::string_view(*name).substr(dot + 1);
  // Tested before the extension is copied into an error message, which keeps raw invalid bytes out
  // of that text.
  if (!is_valid_utf8(ext)) return fail(std::string(kMissingExtension));
  while (!ext.empty() && is_space(ext.front())) ext.remove_prefix(1);
  while (!ext.empty() && is_space(ext.back())) ext.remove_suffix(1);
  std::string lower(ext);
  // Folds ASCII letters only, independent of the locale, so "FLAC" is looked up as "flac" and
  // other characters pass unchanged.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (is_playable_audio_extension(lower)) return {};
  return fail("oxe_unsupported_format: ." + lower);
}

// Tries the exact text first and lowercases the reported path only on a mismatch. The caller must
// pass target_lower as unicode_lower(target); it is computed once, outside the polling loop.
bool reported_path_matches(std::string_view current, std::string_view target, std::string_view target_lower) {
  return current == target || unicode_lower(current) == target_lower;
}

Status oxe_play(OxeEngine& engine, const std::filesystem::path& path, std::uint8_t preset, double start_secs, float gain_linear,
                std::string_view tag, const std::optional<SoundProfile>& sound_profile) {
  TRY(check_oxe_format(path));
  engine.spawn();
  // Must happen before the command is sent: an error or active flag left by an earlier track could
  // otherwise be taken for the result of this request. The old current_path may stay, since it
  // counts only while active is set.
  if (auto cell = engine.status_cell()) {
    cell->update([](OxeStatus& s) {
      s.last_error.reset();
      s.active = false;
    });
  }
  const Clock& clock = engine.caller_clock();
  // A wall clock set before 1970 gives a negative count, which is sent as 0 instead of wrapping to
  // a huge unsigned value.
  const auto wall_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
  OxeCommand::Play play{.path = path.native(),
                        .requested_at = clock.steady(),
                        .requested_at_unix_ns = wall_ns > 0 ? static_cast<std::uint64_t>(wall_ns) : 0,
                        .start_secs = start_secs,
                        .gain_linear = gain_linear,
                        .preset = preset,
                        .tag = std::string(tag),
                        .sound_profile = sound_profile};
  TRY(engine.send(OxeCommand{std::move(play)}));

  const std::string target = path_to_text(path);
  const std::string target_lower = unicode_lower(target);
  // The waiting time starts after the command is sent and uses the steady clock, so changes to the
  // wall clock cannot stretch or shorten it.
  const auto deadline = clock.steady() + engine.options().play_deadline;
  for (;;) {
    // One snapshot serves the whole pass, so the flag, path and error are judged together. It is
    // taken before the deadline test, so even a zero deadline gets one look at the status.
    const OxeStatus s = engine.snapshot();
    if (s.active && s.current_path) {
      // Another active path is not a failure: the previous track may still be reported, so polling
      // goes on.
      if (reported_path_matches(*s.current_path, target, target_lower)) return {};
    } else if (!s.active && s.last_error) {
      return fail(*s.last_error);
    }
    if (clock.steady() >= deadline) {
      // An error seen while a different track was active did not end the loop earlier; it is
      // reported here in preference to the generic message.
      if (s.last_error) return fail(*s.last_error);
      return fail(std::string(kOxeTrackNotStarted));
    }
    clock.sleep_for(engine.options().play_poll);
  }
}

// Success means only that the command was sent. Unlike oxe_play, this neither resets the status
// nor waits for the track to start.
Status oxe_crossfade(OxeEngine& engine, const std::filesystem::path& path, std::uint8_t preset, double start_secs,
                     std::uint32_t fade_ms, float gain_linear, std::string_view tag,
                     const std::optional<SoundProfile>& sound_profile) {
  TRY(check_oxe_format(path));
  engine.spawn();
  return engine.send(OxeCommand{OxeCommand::Crossfade{.path = path.native(),
                                                      .start_secs = start_secs,
                                                      .fade_ms = fade_ms,
                                                      .gain_linear = gain_linear,
                                                      .preset = preset,
                                                      .tag = std::string(tag),
                                                      .sound_profile = sound_profile}});
}

Status oxe_queue_next(OxeEngine& engine, const NextTrack& next) {
  // Comes before the started test, so an unsupported file is reported even when the engine is not
  // running.
  TRY(check_oxe_format(next.path));
  if (!engine.started()) return {};
  return engine.send(OxeCommand{OxeCommand::QueueNext{.path = next.path.native(),
                                                      .start_secs = next.start_secs,
                                                      .end_secs = next.end_secs,
                                                      .fade_ms = next.fade_ms,
                                                      .gain_linear = next.gain_linear,
                                                      .preset = next.preset,
                                                      .tag = next.tag,
                                                      .after_tag = next.after_tag,
                                                      .sound_profile = next.sound_profile}});
}

Status oxe_clear_next(OxeEngine& engine) {
  if (!engine.started()) return {};
  // A QueueNext with all fields left at their defaults serves as the request to drop the queued
  // track.
  return engine.send(OxeCommand{OxeCommand::QueueNext{}});
}

Status oxe_set_sound_profile(OxeEngine& engine, const std::optional<SoundProfile>& sound_profile) {
  // Without a running engine the profile is not remembered here; play, crossfade and queue
  // commands each carry their own.
  if (!engine.started()) return {};
  return engine.send(OxeCommand{OxeCommand::SetSoundProfile{.sound_profile = sound_profile}});
}

// Runs on the process-wide engine, with tag and sound profile left to the default arguments of the
// overload above.
Status oxe_play(const std::filesystem::path& path, std::uint8_t preset, double start_secs, float gain_linear) {
  return oxe_play(process_oxe_engine(), path, preset, start_secs, gain_linear);
}

Status oxe_crossfade(const std::filesystem::path& path, std::uint8_t preset, double start_secs, std::uint32_t fade_ms,
                     float gain_linear) {
  return oxe_crossfade(process_oxe_engine(), path, preset, start_secs, fade_ms, gain_linear);
}

} // namespace vornix
