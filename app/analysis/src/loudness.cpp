#include "vornix/analysis/loudness.hpp"

#include <cmath>

#include "loudness_graph.hpp"
#include "report_scan.hpp"
#include "vornix/library/audio_probe.hpp"

namespace vornix {
namespace {

using report::is_digit;
using report::is_space;

// "I:\s+(-?\d+\.?\d*)\s+LUFS" at `at` (just past "I:"): the captured number, or nothing.
std::optional<std::string_view> lufs_capture(std::string_view text, std::size_t at) {
  std::size_t i = report::skip_spaces(text, at);
  if (i == at) return std::nullopt;
  const std::size_t start = i;
  if (i < text.size() && text[i] == '-') ++i;
  const std::size_t digits = report::skip_digits(text, i);
  if (digits == i) return std::nullopt;
  i = digits;
  if (i < text.size() && text[i] == '.') i = report::skip_digits(text, i + 1);
  const std::size_t end = i;
  const std::size_t after = report::skip_spaces(text, i);
  if (after == i || text.substr(after, 4) != "LUFS") return std::nullopt;
  return text.substr(start, end - start);
}

// Every "label\s+([-\d.]+)" value that reads as a number, folded into their maximum.
std::optional<double> highest_after(std::string_view text, std::string_view label) {
  std::optional<double> best;
  for (std::size_t at = text.find(label); at != std::string_view::npos; at = text.find(label, at + label.size())) {
    const std::size_t start = report::skip_spaces(text, at + label.size());
    if (start == at + label.size()) continue;
    std::size_t end = start;
    while (end < text.size() && (is_digit(text[end]) || text[end] == '-' || text[end] == '.')) ++end;
    if (end == start) continue;
    const auto v = report::parse_decimal(text.substr(start, end - start));
    if (v && (!best || *v > *best)) best = v;
  }
  return best;
}

} // namespace

std::optional<double> parse_integrated_lufs(std::string_view text) {
  // The last match wins, and only the last: an earlier one is not tried when it does not parse.
  for (std::size_t at = text.rfind("I:"); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : text.rfind("I:", at - 1)) {
    if (auto capture = lufs_capture(text, at + 2)) return report::parse_decimal(*capture);
  }
  return std::nullopt;
}

std::optional<SignalLevels> parse_signal_levels(std::string_view text) {
  const auto peak = highest_after(text, "Peak level dB:");
  const auto rms = highest_after(text, "RMS level dB:");
  if (!peak || !rms) return std::nullopt;
  return SignalLevels{.peak_db = *peak, .rms_db = *rms};
}

LoudnessAnalysis measure_loudness(const std::filesystem::path& path) {
  LoudnessAnalysis out;
  auto passes = measure_loudness_passes(path, kLoudnessLimit);
  out.integrated_lufs = passes.integrated_lufs;
  out.levels = passes.levels;
  if (out.levels) out.peak_linear = std::pow(10.0, out.levels->peak_db / 20.0);
  auto tags = probe_audio_decodes(path);
  out.bpm = tags.bpm;
  out.musical_key = std::move(tags.musical_key);
  return out;
}

} // namespace vornix
