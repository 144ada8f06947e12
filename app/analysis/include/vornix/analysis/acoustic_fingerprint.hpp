#pragma once

// A fingerprint text for any audio file: the Chromaprint text when fpcalc gives one, else the
// internal "ac:" text, a hash of a sparse sample of the first 90 s decoded by ffmpeg (mono, 11025 Hz,
// 16-bit). Equal internal texts mean equal sampled audio; they say nothing about how alike two
// different recordings are. Any thread; blocks while the programs run.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace vornix {

struct SidecarLookup;

inline constexpr std::string_view kInternalFingerprintPrefix = "ac:";

struct AcousticFingerprintOptions {
  // Give no internal text for an excerpt with under 2 sampled points or silent at every one, so that
  // silent or tiny files, which would all share one text, are never taken for each other.
  bool distinctive_only = false;
  // Only the internal "ac:" text, never fpcalc's (to compare with a stored "ac:" text).
  bool internal_only = false;
};

// fpcalc first (length "120", its 90 s limit), then ffmpeg under its 120 s limit; nothing when
// neither gives a fingerprint.
[[nodiscard]] std::optional<std::string> fingerprint_audio_file(const SidecarLookup& lookup, const std::filesystem::path& audio,
                                                                const AcousticFingerprintOptions& options = {},
                                                                std::stop_token stop = {});

// "ac:" and 16 lower-case hex digits: the first 8 bytes of SHA-256 over "vornix-acoustic-v1|" and the
// high byte of the first sample of every 2048 (bytes 1, 4097, ...), each widened to 4 little-endian bytes.
[[nodiscard]] std::string hash_pcm_fingerprint(std::string_view pcm);

// Whether the excerpt has at least 2 sampled points and one of them is not silence (a high byte
// other than 0 and -1, which a quiet sample cannot be told from).
[[nodiscard]] bool pcm_excerpt_is_distinctive(std::string_view pcm);

} // namespace vornix
