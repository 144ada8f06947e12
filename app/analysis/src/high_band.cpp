/*
 * Flags files that present themselves as lossless but look like upscaled lossy audio. The format
 * name or file extension gates the check, then up to three signs are gathered: bitrate, bytes per
 * second and the level of the high band. Two of them must agree for a positive verdict. Measuring
 * runs one audio pass and hands it to the verdict, which also accepts a pass made elsewhere.
 */
#include "vornix/analysis/high_band.hpp"

#include <array>

#include "report_scan.hpp"
#include "vornix/analysis/audio_pass.hpp"
#include "vornix/base/text.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 5> kLosslessNames = {"flac", "alac", "aiff", "wav", "ape"};
constexpr double kMinimumBytesPerSecond = 28000; // 224 kbit/s
constexpr double kSilentHighBandDb = -80;

bool names_lossless(std::string_view text) {
  const std::string lower = ascii_lower(text);
  for (auto name : kLosslessNames)
    if (lower == name) return true;
  return false;
}

// The text after the last dot of the name; none for a name without one, a name whose only dot is its
// first character, and "..".
std::optional<std::string> extension_of(const fs::path& path) {
  const std::string name = path.filename().native();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<std::uintmax_t> real_file_size(const fs::path& path) {
  // The error code overload keeps a failed lookup from throwing; the size is then absent and its
  // sign does not count.
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

} // namespace

// Either source is enough: a format that is absent or not in the list still leaves the extension
// to decide.
bool is_lossless_source(const std::optional<std::string>& format, const fs::path& path) {
  if (format && names_lossless(*format)) return true;
  const auto ext = extension_of(path);
  return ext && names_lossless(*ext);
}

std::optional<double> parse_report_duration(std::string_view text) {
  constexpr std::string_view kLabel = "Duration:";
  // A label not followed by digits:digits:digits, such as "Duration: N/A", is passed over and the
  // next one tried. "Duration: 00:03:25.50" gives 0 * 3600 + 3 * 60 + 25.5 = 205.5 seconds.
  for (std::size_t at = text.find(kLabel); at != std::string_view::npos; at = text.find(kLabel, at + 1)) {
    std::size_t i = report::skip_spaces(text, at + kLabel.size());
    const std::size_t h_end = report::skip_digits(text, i);
    if (h_end == i || h_end >= text.size() || text[h_end] != ':') continue;
    const std::size_t m_end = report::skip_digits(text, h_end + 1);
    if (m_end == h_end + 1 || m_end >= text.size() || text[m_end] != ':') continue;
    const std::size_t s_start = m_end + 1;
    std::size_t s_end = report::skip_digits(text, s_start);
    if (s_end == s_start) continue;
    // The dot joins the seconds only when a digit follows it, so "25." reads as 25.
    if (s_end + 1 < text.size() && text[s_end] == '.' && report::is_digit(text[s_end + 1]))
      s_end = report::skip_digits(text, s_end + 1);
    const auto h = report::parse_decimal(text.substr(i, h_end - i));
    const auto m = report::parse_decimal(text.substr(h_end + 1, m_end - h_end - 1));
    const auto s = report::parse_decimal(text.substr(s_start, s_end - s_start));
    if (!h || !m || !s) return std::nullopt;
    return *h * 3600 + *m * 60 + *s;
  }
  return std::nullopt;
}

std::optional<double> parse_last_rms_db(std::string_view text) { return report::last_decimal_after(text, "RMS level dB:"); }

// An absent figure scores nothing, and so does a bitrate of 0. A 200 second file of 5,000,000
// bytes has 25,000 bytes per second and scores one; a high band at -85 dB makes two, which is
// enough.
bool judge_upscaled(const HighBandSigns& s) {
  int score = s.bitrate_kbps && *s.bitrate_kbps >= 1 && *s.bitrate_kbps <= 449 ? 1 : 0;
  // The length must exceed 60 seconds before the rate counts, which also rules out dividing by
  // zero.
  if (s.size_bytes && s.duration_secs && *s.duration_secs > 60 &&
      static_cast<double>(*s.size_bytes) / *s.duration_secs < kMinimumBytesPerSecond)
    ++score;
  if (s.high_band_db && *s.high_band_db < kSilentHighBandDb) ++score;
  return score > 1;
}

bool high_band_verdict(const fs::path& path, const std::optional<std::string>& format, std::optional<std::uint32_t> bitrate_kbps,
                       const AudioPass& pass, const FileSizeProbe& file_size) {
  if (!is_lossless_source(format, path)) return false;
  HighBandSigns signs{.bitrate_kbps = bitrate_kbps, .size_bytes = {}, .duration_secs = {}, .high_band_db = {}};
  // An incomplete pass leaves the bitrate as the only sign, and one point can never reach a
  // positive verdict.
  if (pass.complete) {
    signs.size_bytes = file_size ? file_size(path) : real_file_size(path);
    signs.duration_secs = pass.duration_secs;
    signs.high_band_db = pass.high_band_rms_db;
  }
  return judge_upscaled(signs);
}

bool measure_high_band_energy(const fs::path& path, const std::optional<std::string>& format,
                              std::optional<std::uint32_t> bitrate_kbps, const FileSizeProbe& file_size) {
  // Checked here as well as in the verdict, so that other files do not cost an audio pass.
  if (!is_lossless_source(format, path)) return false;
  const AudioPass pass = run_audio_pass(path, AudioPassRequest{.high_band = true}, kHighBandLimit);
  return high_band_verdict(path, format, bitrate_kbps, pass, file_size);
}

} // namespace vornix
