#include "vornix/pipeline/silence_trims.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "scan.hpp"
#include "vornix/base/text.hpp"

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

// "Duration:\s*(\d+):(\d+):(\d+(?:\.\d+)?)", the first that matches; 0 without one.
double stated_duration(std::string_view s) {
  constexpr std::string_view kKey = "Duration:";
  for (auto at = s.find(kKey); at != std::string_view::npos; at = s.find(kKey, at + 1)) {
    auto i = skip_white_space(s, at + kKey.size());
    auto digits = [&](std::size_t& p) {
      const auto from = p;
      while (p < s.size() && is_digit(s[p])) ++p;
      return s.substr(from, p - from);
    };
    const auto h = digits(i);
    if (h.empty() || i >= s.size() || s[i] != ':') continue;
    ++i;
    const auto m = digits(i);
    if (m.empty() || i >= s.size() || s[i] != ':') continue;
    ++i;
    const auto sec_start = i;
    if (digits(i).empty()) continue;
    if (i + 1 < s.size() && s[i] == '.' && is_digit(s[i + 1])) {
      ++i;
      (void)digits(i);
    }
    const auto sec = s.substr(sec_start, i - sec_start);
    return parse_number(h).value_or(0) * 3600 + parse_number(m).value_or(0) * 60 + parse_number(sec).value_or(0);
  }
  return 0;
}

} // namespace

SilenceTrims silence_trims_from_diagnostics(std::string_view text) {
  SilenceTrims trims;
  const auto starts = values_after(text, "silence_start:");
  if (!starts.empty())
    if (auto first = parse_number(starts.front()); first && *first < 3.0) trims.lead_secs = std::min(*first, 2.5);
  const double duration = stated_duration(text);
  const auto ends = values_after(text, "silence_end:");
  if (duration > 1.0 && !ends.empty()) {
    if (auto last = parse_number(ends.back())) {
      const double w = duration - *last;
      // A silence that ends after the stated duration is no tail to skip: stored as 0, never negative.
      if (w < 4.0) trims.tail_secs = std::max(0.0, std::min(w, 3.0));
    }
  }
  return trims;
}

SilenceTrims measure_silence_trims(const SidecarLookup& lookup, const std::filesystem::path& file, std::stop_token stop) {
  if (!is_valid_utf8(file.native())) return {};
  const std::vector<std::string> args{"-hide_banner",
                                      "-protocol_whitelist",
                                      "file",
                                      "-i",
                                      file.native(),
                                      "-af",
                                      "silencedetect=noise=-40dB:d=0.35",
                                      "-f",
                                      "null",
                                      "-"};
  auto run = run_ffmpeg(lookup, args, std::move(stop));
  if (!run || !run->success) return {};
  return silence_trims_from_diagnostics(utf8_lossy(run->stderr_bytes));
}

} // namespace vornix
