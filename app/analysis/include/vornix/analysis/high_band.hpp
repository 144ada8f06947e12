#pragma once

// The check for a lossless file made from a lossy source: three signs (a declared bit rate too low
// for lossless audio, too few bytes for the duration, next to no energy above 17 kHz); two make the
// verdict. Only files in a lossless format are examined.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vornix {

struct SidecarLookup;

// "flac", "alac", "aiff", "wav" or "ape" as the format (ASCII case ignored), else as the file name's extension.
[[nodiscard]] bool is_lossless_source(const std::optional<std::string>& format, const std::filesystem::path& path);

// The first "Duration: h:m:s[.f]" of a report, in seconds.
[[nodiscard]] std::optional<double> parse_report_duration(std::string_view report);
// The last "RMS level dB: <n>" of a report.
[[nodiscard]] std::optional<double> parse_last_rms_db(std::string_view report);

// The file's size in bytes, or nothing when its facts cannot be read; a seam for tests.
using FileSizeProbe = std::function<std::optional<std::uintmax_t>(const std::filesystem::path&)>;

// Blocks while ffmpeg runs (two whole-file passes of up to 120 s each, only for lossless files).
// Never fails: what cannot be measured is no sign.
[[nodiscard]] bool measure_high_band_energy(const SidecarLookup& lookup, const std::filesystem::path& path,
                                            const std::optional<std::string>& format, std::optional<std::uint32_t> bitrate_kbps,
                                            const FileSizeProbe& file_size = {});

} // namespace vornix
