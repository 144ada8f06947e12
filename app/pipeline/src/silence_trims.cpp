#include "vornix/pipeline/silence_trims.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "scan.hpp"
#include "vornix/pipeline/convert.hpp"

namespace vornix {
namespace {

using pipeline_detail::skip_white_space;
constexpr auto is_digit = pipeline_detail::is_ascii_digit;

// The whole text as a number, or nothing ("1.2.3" and "." are not numbers).
std::optional<double> parse_number(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Every "<key>\s*([0-9.]+)" value, in order.
std::vector<std::string_view> values_after(std::string_view s, std::string_view key) {
  std::vector<std::string_view> out;
  for (auto at = s.find(key); at != std::string_view::npos; at = s.find(key, at + 1)) {
    const auto start = skip_white_space(s, at + key.size());
    auto end = start;
    while (end < s.size() && (is_digit(s[end]) || s[end] == '.')) ++end;
    if (end > start) out.push_back(s.substr(start, end - start));
  }
  return out;
}

} // namespace

SilenceTrims silence_trims_from_spans(std::optional<double> first_start, std::optional<double> last_end, double duration) {
  SilenceTrims trims;
  if (first_start && *first_start < 3.0) trims.lead_secs = std::min(*first_start, 2.5);
  if (duration > 1.0 && last_end) {
    const double w = duration - *last_end;
    // A silence that ends after the stated duration is no tail to skip: stored as 0, never negative.
    if (w < 4.0) trims.tail_secs = std::max(0.0, std::min(w, 3.0));
  }
  return trims;
}

SilenceTrims silence_trims_from_diagnostics(std::string_view text) {
  std::optional<double> first, last;
  if (const auto starts = values_after(text, "silence_start:"); !starts.empty()) first = parse_number(starts.front());
  if (const auto ends = values_after(text, "silence_end:"); !ends.empty()) last = parse_number(ends.back());
  return silence_trims_from_spans(first, last, parse_ffmpeg_duration(text).value_or(0));
}

} // namespace vornix
