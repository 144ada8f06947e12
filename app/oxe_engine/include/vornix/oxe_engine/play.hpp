#pragma once

// Play and crossfade requests: the format gate, then a Play (waited for through the status) or a
// Crossfade (queued only) message to the audio thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"

namespace vornix {

class OxeEngine;

inline constexpr std::string_view kOxeTrackNotStarted = "OXE no pudo iniciar la pista";

// Pure. Accepts mp3, wav, aac, m4a, mp4, m4b, mpeg, mpga, flac, wave, alac (extension trimmed and
// ASCII-lower-cased). Fails with "oxe_unsupported_format: missing_extension" when the file name
// has no extension (none, ".flac", not UTF-8) and "oxe_unsupported_format: .<ext>" otherwise.
[[nodiscard]] Status check_oxe_format(const std::filesystem::path& path);
// The same gate under the name the smoke checks use.
[[nodiscard]] inline Status oxe_format_gate(const std::filesystem::path& path) { return check_oxe_format(path); }

// Starts the engine, clears the status's error and active flag, sends Play and polls the status
// every 12 ms for up to 8 s: success once the engine reports this file (letter case aside), the
// engine's error once it records one with active false, else the last error or kOxeTrackNotStarted.
// Blocks the calling thread; never the audio thread.
[[nodiscard]] Status oxe_play(OxeEngine& engine, const std::filesystem::path& path, std::uint8_t preset, double start_secs,
                              float gain_linear);
// Starts the engine and queues Crossfade; success as soon as it is queued.
[[nodiscard]] Status oxe_crossfade(OxeEngine& engine, const std::filesystem::path& path, std::uint8_t preset,
                                   double start_secs, std::uint32_t fade_ms, float gain_linear);

// The same on the process's engine.
[[nodiscard]] Status oxe_play(const std::filesystem::path& path, std::uint8_t preset, double start_secs, float gain_linear);
[[nodiscard]] Status oxe_crossfade(const std::filesystem::path& path, std::uint8_t preset, double start_secs,
                                   std::uint32_t fade_ms, float gain_linear);

// Whether the status's current path names the requested file: byte for byte, or equal once both
// are lower-cased (`target_lower` is the target already lower-cased).
[[nodiscard]] bool reported_path_matches(std::string_view current, std::string_view target, std::string_view target_lower);

} // namespace vornix
