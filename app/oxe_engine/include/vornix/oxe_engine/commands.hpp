#pragma once

// The front-end's playback commands on the audio engine. Each checks its arguments, prepares what a
// track needs (row, seek index, gain) and sends one message, or reads the status. Synchronous: they
// run on the command thread; oxe_play_track_cmd blocks it while the engine starts the track.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/database.hpp"
#include "vornix/oxe_engine/sound_profile.hpp"

namespace vornix {

class OxeEngine;

inline constexpr std::string_view kTrackNotFound = "Pista no encontrada";
inline constexpr std::string_view kAudioFileMissing = "Archivo de audio no encontrado en disco";
inline constexpr double kMaxCommandSecs = 86'400.0;

// A track's sound profile as the page sends it; every key is required.
struct SoundProfileArgs {
  double preamp_db = 0.0;
  std::vector<double> eq_gains_db;
  double bass_boost_db = 0.0;
  std::string limiter;
  double ceiling_db = -1.0;
  double volume_boost = 1.0;
};

struct OxePlayTrackArgs {
  std::string track_id;
  std::optional<std::string> preset;
  std::optional<double> start_secs;
  std::optional<double> gain_linear;
  std::optional<SoundProfileArgs> sound_profile;
};

struct OxeCrossfadeTrackArgs {
  std::string track_id;
  std::optional<std::string> preset;
  std::optional<double> start_secs;
  std::uint32_t fade_ms = 0;
  std::optional<double> gain_linear;
  std::optional<SoundProfileArgs> sound_profile;
};

// The track to follow the current one; without a track id, what was handed ahead is taken back.
struct OxeQueueNextTrackArgs {
  std::optional<std::string> track_id;
  std::optional<std::string> preset;
  std::optional<double> start_secs;
  std::optional<double> end_secs;
  std::optional<std::uint32_t> fade_ms; // none or 0: gapless
  std::optional<double> gain_linear;
  std::optional<std::string> after_track_id;
  std::optional<SoundProfileArgs> sound_profile;
};

struct OxeSeekArgs {
  double secs = 0.0;
};

struct OxeSetGainArgs {
  double gain_linear = 1.0;
};

// Null or absent: no processing.
struct OxeSetSoundProfileArgs {
  std::optional<SoundProfileArgs> sound_profile;
};

inline constexpr std::string_view kEqGainsLengthError = "IPC: soundProfile.eqGainsDb debe tener 10 valores";

// The profile the engine runs: none for none; values out of range held to their bounds. Errors:
// kEqGainsLengthError; "IPC: soundProfile.limiter debe ser off, light o standard";
// "IPC: soundProfile.<key> no es un número finito".
[[nodiscard]] Result<std::optional<SoundProfile>> sound_profile_from_args(const std::optional<SoundProfileArgs>& args);

// get_playback_transport_cmd's answer.
struct PlaybackTransport {
  std::string kind; // "oxe" while the engine is active, else "idle"
  bool playing = false;
  double position_secs = 0.0;
  double duration_secs = 0.0;
  friend bool operator==(const PlaybackTransport&, const PlaybackTransport&) = default;
};

// "IPC: <name> no es un número finito" / " no puede ser negativo" / " fuera de rango" (0..86400).
[[nodiscard]] Status check_command_secs(double value, std::string_view name);

// The commands on a given engine and library. `play_from`, when given, is the file the engine opens instead of the
// track's own (the track's row and file are still checked): an opened copy of a sealed file.
[[nodiscard]] Status oxe_play_track_cmd(OxeEngine& engine, Guarded<Database>& db, const OxePlayTrackArgs& args,
                                        const std::filesystem::path& play_from = {});
[[nodiscard]] Status oxe_crossfade_track_cmd(OxeEngine& engine, Guarded<Database>& db, const OxeCrossfadeTrackArgs& args,
                                             const std::filesystem::path& play_from = {});
// The track's row, file, gain and preset as for a play, then QueueNext (queued only; the status's
// next_tag shows once the engine has it). Errors as for the crossfade; "IPC: end_secs …" for the end.
[[nodiscard]] Status oxe_queue_next_track_cmd(OxeEngine& engine, Guarded<Database>& db, const OxeQueueNextTrackArgs& args,
                                              const std::filesystem::path& play_from = {});
[[nodiscard]] Status oxe_seek_cmd(OxeEngine& engine, const OxeSeekArgs& args);
[[nodiscard]] Status playback_transport_seek_cmd(OxeEngine& engine, const OxeSeekArgs& args);
// Also the pause: the engine has no pause of its own.
[[nodiscard]] Status oxe_stop_cmd(OxeEngine& engine);
[[nodiscard]] Status playback_transport_pause_cmd(OxeEngine& engine);
[[nodiscard]] Status oxe_set_gain_cmd(OxeEngine& engine, const OxeSetGainArgs& args);
// The processing of the track playing now, and only of it.
[[nodiscard]] Status oxe_set_sound_profile_cmd(OxeEngine& engine, const OxeSetSoundProfileArgs& args);
[[nodiscard]] PlaybackTransport get_playback_transport_cmd(OxeEngine& engine);

// The same on the process's engine.
[[nodiscard]] Status oxe_play_track_cmd(Guarded<Database>& db, const OxePlayTrackArgs& args);
[[nodiscard]] Status oxe_crossfade_track_cmd(Guarded<Database>& db, const OxeCrossfadeTrackArgs& args);
[[nodiscard]] Status oxe_queue_next_track_cmd(Guarded<Database>& db, const OxeQueueNextTrackArgs& args);
[[nodiscard]] Status oxe_seek_cmd(const OxeSeekArgs& args);
[[nodiscard]] Status playback_transport_seek_cmd(const OxeSeekArgs& args);
[[nodiscard]] Status oxe_stop_cmd();
[[nodiscard]] Status playback_transport_pause_cmd();
[[nodiscard]] Status oxe_set_gain_cmd(const OxeSetGainArgs& args);
[[nodiscard]] Status oxe_set_sound_profile_cmd(const OxeSetSoundProfileArgs& args);
[[nodiscard]] PlaybackTransport get_playback_transport_cmd();

template <>
struct json::Record<SoundProfileArgs> {
  static constexpr std::string_view name = "SoundProfileArgs";
  static constexpr auto fields = std::tuple{json::required("preampDb", &SoundProfileArgs::preamp_db),
                                            json::required("eqGainsDb", &SoundProfileArgs::eq_gains_db,
                                                           json::at_most(kEqBands, kEqGainsLengthError)),
                                            json::required("bassBoostDb", &SoundProfileArgs::bass_boost_db),
                                            json::required("limiter", &SoundProfileArgs::limiter, json::text_at_most(64)),
                                            json::required("ceilingDb", &SoundProfileArgs::ceiling_db),
                                            json::required("volumeBoost", &SoundProfileArgs::volume_boost)};
};
template <>
struct json::Record<OxePlayTrackArgs> {
  static constexpr std::string_view name = "OxePlayTrackArgs";
  static constexpr auto fields = std::tuple{json::required("trackId", &OxePlayTrackArgs::track_id),
                                            json::member("preset", &OxePlayTrackArgs::preset),
                                            json::member("startSecs", &OxePlayTrackArgs::start_secs),
                                            json::member("gainLinear", &OxePlayTrackArgs::gain_linear),
                                            json::member("soundProfile", &OxePlayTrackArgs::sound_profile)};
};
template <>
struct json::Record<OxeCrossfadeTrackArgs> {
  static constexpr std::string_view name = "OxeCrossfadeTrackArgs";
  static constexpr auto fields = std::tuple{json::required("trackId", &OxeCrossfadeTrackArgs::track_id),
                                            json::member("preset", &OxeCrossfadeTrackArgs::preset),
                                            json::member("startSecs", &OxeCrossfadeTrackArgs::start_secs),
                                            json::required("fadeMs", &OxeCrossfadeTrackArgs::fade_ms),
                                            json::member("gainLinear", &OxeCrossfadeTrackArgs::gain_linear),
                                            json::member("soundProfile", &OxeCrossfadeTrackArgs::sound_profile)};
};
template <>
struct json::Record<OxeQueueNextTrackArgs> {
  static constexpr std::string_view name = "OxeQueueNextTrackArgs";
  static constexpr auto fields = std::tuple{json::member("trackId", &OxeQueueNextTrackArgs::track_id),
                                            json::member("preset", &OxeQueueNextTrackArgs::preset),
                                            json::member("startSecs", &OxeQueueNextTrackArgs::start_secs),
                                            json::member("endSecs", &OxeQueueNextTrackArgs::end_secs),
                                            json::member("fadeMs", &OxeQueueNextTrackArgs::fade_ms),
                                            json::member("gainLinear", &OxeQueueNextTrackArgs::gain_linear),
                                            json::member("afterTrackId", &OxeQueueNextTrackArgs::after_track_id),
                                            json::member("soundProfile", &OxeQueueNextTrackArgs::sound_profile)};
};
template <>
struct json::Record<OxeSeekArgs> {
  static constexpr std::string_view name = "OxeSeekArgs";
  static constexpr auto fields = std::tuple{json::required("secs", &OxeSeekArgs::secs)};
};
template <>
struct json::Record<OxeSetGainArgs> {
  static constexpr std::string_view name = "OxeSetGainArgs";
  static constexpr auto fields = std::tuple{json::required("gainLinear", &OxeSetGainArgs::gain_linear)};
};
template <>
struct json::Record<OxeSetSoundProfileArgs> {
  static constexpr std::string_view name = "OxeSetSoundProfileArgs";
  static constexpr auto fields = std::tuple{json::member("soundProfile", &OxeSetSoundProfileArgs::sound_profile)};
};
template <>
struct json::Record<PlaybackTransport> {
  static constexpr std::string_view name = "PlaybackTransport";
  static constexpr auto fields = std::tuple{json::member("kind", &PlaybackTransport::kind),
                                            json::member("playing", &PlaybackTransport::playing),
                                            json::member("position_secs", &PlaybackTransport::position_secs),
                                            json::member("duration_secs", &PlaybackTransport::duration_secs)};
};

} // namespace vornix
