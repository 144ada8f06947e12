#pragma once

// Play and crossfade requests: the format gate, then a Play (waited for through the status) or a
// Crossfade (queued only) message to the audio thread; and the hand-ahead of the next track.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/oxe_engine/sound_profile.hpp"

namespace vornix {

class OxeEngine;

inline constexpr std::string_view kOxeTrackNotStarted = "OXE no pudo iniciar la pista";

// Pure. Accepts what the decoder reads: mp3, wav, aac, m4a, mp4, m4b, mpeg, mpga, flac, wave, alac,
// ogg, oga, opus, webm, mka, aif, aiff, aifc, wma, wv (extension trimmed and ASCII-lower-cased). Fails with
// "oxe_unsupported_format: missing_extension" when the file name has no extension (none, ".flac", not UTF-8) and
// "oxe_unsupported_format: .<ext>" otherwise.
[[nodiscard]] Status check_oxe_format(const std::filesystem::path& path);
// The same gate under the name the smoke checks use.
[[nodiscard]] inline Status oxe_format_gate(const std::filesystem::path& path) { return check_oxe_format(path); }

// Starts the engine, clears the status's error and active flag, sends Play and polls the status
// every 12 ms for up to 8 s: success once the engine reports this file (letter case aside), the
// engine's error once it records one with active false, else the last error or kOxeTrackNotStarted.
// Blocks the calling thread; never the audio thread.
// `tag` names the track in the status while it plays; `sound_profile` is its processing (none: only the gain).
[[nodiscard]] Status oxe_play(OxeEngine& engine, const std::filesystem::path& path, std::uint8_t preset, double start_secs,
                              float gain_linear, std::string_view tag = {},
                              const std::optional<SoundProfile>& sound_profile = std::nullopt);
// Starts the engine and queues Crossfade; success as soon as it is queued.
[[nodiscard]] Status oxe_crossfade(OxeEngine& engine, const std::filesystem::path& path, std::uint8_t preset, double start_secs,
                                   std::uint32_t fade_ms, float gain_linear, std::string_view tag = {},
                                   const std::optional<SoundProfile>& sound_profile = std::nullopt);

// The track to follow the current one, handed to the engine ahead of its end.
struct NextTrack {
  std::filesystem::path path;
  std::uint8_t preset = 0;
  double start_secs = 0.0;
  // Where the current track counts as ended (a trimmed tail); its end when none.
  std::optional<double> end_secs;
  // 0: the next track's first sample follows the current one's last; else a crossfade of this length.
  std::uint32_t fade_ms = 0;
  float gain_linear = 1.0f;
  std::string tag;
  // The tag of the track it is meant to follow; empty: whichever plays.
  std::string after_tag;
  std::optional<SoundProfile> sound_profile;
};
// The format gate, then QueueNext; success as soon as it is queued. Whether the engine took it shows
// in the status (next_tag). Without an engine running nothing is sent: there is nothing to follow.
[[nodiscard]] Status oxe_queue_next(OxeEngine& engine, const NextTrack& next);
// Takes back what was handed ahead.
[[nodiscard]] Status oxe_clear_next(OxeEngine& engine);
// The sound profile of the track playing now; queued only. Without an engine running nothing is sent.
[[nodiscard]] Status oxe_set_sound_profile(OxeEngine& engine, const std::optional<SoundProfile>& sound_profile);

// The same on the process's engine.
[[nodiscard]] Status oxe_play(const std::filesystem::path& path, std::uint8_t preset, double start_secs, float gain_linear);
[[nodiscard]] Status oxe_crossfade(const std::filesystem::path& path, std::uint8_t preset, double start_secs,
                                   std::uint32_t fade_ms, float gain_linear);

// Whether the status's current path names the requested file: byte for byte, or equal once both
// are lower-cased (`target_lower` is the target already lower-cased).
[[nodiscard]] bool reported_path_matches(std::string_view current, std::string_view target, std::string_view target_lower);

} // namespace vornix
