#pragma once

// The check for a lossless file made from a lossy source: three signs (a declared bit rate too low
// for lossless audio, too few bytes for the duration, next to no energy above 17 kHz over the whole
// file); two make the verdict. Only files in a lossless format are examined.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vornix {

struct AudioPass;

// How long the one decode of the check may take.
inline constexpr std::chrono::seconds kHighBandLimit{120};

// "flac", "alac", "aiff", "wav" or "ape" as the format (ASCII case ignored), else as the file name's extension.
[[nodiscard]] bool is_lossless_source(const std::optional<std::string>& format, const std::filesystem::path& path);

// How ffmpeg's reports read (the references the check is compared with). The first "Duration: h:m:s[.f]", in
// seconds; the last "RMS level dB: <n>".
[[nodiscard]] std::optional<double> parse_report_duration(std::string_view report);
[[nodiscard]] std::optional<double> parse_last_rms_db(std::string_view report);

// The file's size in bytes, or nothing when its facts cannot be read; a seam for tests.
using FileSizeProbe = std::function<std::optional<std::uintmax_t>(const std::filesystem::path&)>;

// What was measured of a file; an absent figure is no sign.
struct HighBandSigns {
  std::optional<std::uint32_t> bitrate_kbps; // as its track declares it
  std::optional<std::uintmax_t> size_bytes;
  std::optional<double> duration_secs; // of the decoded audio
  std::optional<double> high_band_db;  // RMS above 17 kHz over the whole file (-inf: nothing there)
};
// Two of the three signs: a bit rate of 1 to 449 kbit/s, fewer than 28000 bytes a second over more than 60 s, and
// the band above 17 kHz below -80 dB.
[[nodiscard]] bool judge_upscaled(const HighBandSigns& signs);

// The verdict on a lossless file from a pass that measured its high band; false for any other file.
[[nodiscard]] bool high_band_verdict(const std::filesystem::path& path, const std::optional<std::string>& format,
                                     std::optional<std::uint32_t> bitrate_kbps, const AudioPass& pass,
                                     const FileSizeProbe& file_size = {});

// Decodes a lossless file once, in this process (up to kHighBandLimit); any other file is never opened. Never fails:
// what cannot be measured is no sign.
[[nodiscard]] bool measure_high_band_energy(const std::filesystem::path& path, const std::optional<std::string>& format,
                                            std::optional<std::uint32_t> bitrate_kbps, const FileSizeProbe& file_size = {});

} // namespace vornix
