/*
 * Reads loudness and level figures out of FFmpeg's text reports, and turns a finished audio pass
 * into a loudness analysis. The parsers work on report text alone, while the analysis takes its
 * numbers from the pass, so the two paths do not depend on each other.
 */
#include "vornix/analysis/loudness.hpp"

#include <cmath>

#include "report_scan.hpp"
#include "vornix/analysis/audio_pass.hpp"

namespace vornix {
namespace {

using report::is_digit;
using report::is_space;

// "I:\s+(-?\d+\.?\d*)\s+LUFS" at `at` (just past "I:"): the captured number, or nothing.
std::optional<std::string_view> lufs_capture(std::string_view text, std::size_t at) {
  std::size_t i = report::skip_spaces(text, at);
  // At least one space is required after the label, and again before "LUFS" below.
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
  // Taking the maximum makes the result independent of the order of the labels: -6.5, -3.1 and
  // -4.0 give -3.1.
  for (std::size_t at = text.find(label); at != std::string_view::npos; at = text.find(label, at + label.size())) {
    const std::size_t start = report::skip_spaces(text, at + label.size());
    if (start == at + label.size()) continue;
    std::size_t end = start;
    while (end < text.size() && (is_digit(text[end]) || text[end] == '-' || text[end] == '.')) ++end;
    if (end == start) continue;
    const auto v = report::parse_decimal(text.substr(start, end - start));
    // A run that is not a number, such as the lone "-" left of "-inf", does not affect the
    // maximum.
    if (v && (!best || *v > *best)) best = v;
  }
  return best;
}

} // namespace

std::optional<double> parse_integrated_lufs(std::string_view text) {
  // The last match wins, and only the last: an earlier one is not tried when it does not parse.
  for (std::size_t at = text.rfind("I:"); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : text.rfind("I:", at - 1)) {
    // Text after "I:" that lacks the number and unit moves the search to an earlier label. At
    // position 0 the loop ends, because at - 1 would wrap round and search from the end again.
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

LoudnessAnalysis loudness_of(const AudioPass& pass) {
  LoudnessAnalysis out;
  out.bpm = pass.stream.bpm;
  out.musical_key = pass.stream.musical_key;
  // Tempo and key are kept even from an incomplete pass; measured stays unset and no loudness
  // figure is filled in.
  if (!pass.complete) return out;
  out.measured = true;
  out.integrated_lufs = pass.integrated_lufs;
  out.loudness_blocks = pass.loudness_blocks;
  // The logarithm needs a peak above zero. A peak of 0.5 becomes about -6.02 dB; without a usable
  // peak or an RMS figure, both the peak and the levels stay unset.
  if (pass.true_peak && *pass.true_peak > 0 && pass.rms_db) {
    out.peak_linear = *pass.true_peak;
    out.levels = SignalLevels{.peak_db = 20 * std::log10(*pass.true_peak), .rms_db = *pass.rms_db};
  }
  return out;
}

LoudnessAnalysis measure_loudness(const std::filesystem::path& path) {
  return loudness_of(run_audio_pass(path, AudioPassRequest{.levels = true}, kLoudnessLimit));
}

} // namespace vornix
