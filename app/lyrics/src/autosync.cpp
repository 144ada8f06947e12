/*
 * Spreads the non-blank lines of plain lyrics over a track's length and returns them as LRC text,
 * one stamp per line. The span is the duration less a capped trim and a tail reserve, and each
 * line takes a share of it by the square root of its length.
 */
#include "vornix/lyrics/autosync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "vornix/base/text.hpp"
#include "vornix/lyrics/text.hpp"

namespace vornix {

std::optional<std::string> auto_sync_plain_lyrics(std::string_view text, double duration_secs, double lead_trim_secs) {
  std::vector<std::string_view> lines;
  for (const auto line : lyrics_lines(text))
    if (const auto t = trim_white_space(line); !t.empty()) lines.push_back(t);
  if (lines.empty()) return std::nullopt;

  const double d = duration_secs;
  const double n = static_cast<double>(lines.size());
  // Comparisons with NaN are false, so a duration that is not a number takes the long-track constants.
  const double reserve = !(d < 90) ? 2.0 : 1.0;
  const double min_per_line = !(d < 120) ? 1.4 : 0.85;
  const double deduction = std::min(0.2 * d, std::max(lead_trim_secs, 0.0));
  const double available = d - deduction - reserve;
  // Many lines on a short track take the floor: 20 lines in 10 s leave 9 s but get 17 s, past the
  // track's end. std::max would pass a NaN through.
  const double span = std::isnan(available) ? n * min_per_line : std::max(available, n * min_per_line);

  std::vector<double> weights;
  weights.reserve(lines.size());
  double total = 0;
  for (const auto line : lines) {
    std::size_t chars = 0;
    for (std::string_view rest = line; !rest.empty(); ++chars) {
      const auto c = utf8_decode(rest);
      rest.remove_prefix(c.size == 0 ? 1 : c.size);
    }
    weights.push_back(std::max(std::sqrt(static_cast<double>(chars)), 1.0));
    total += weights.back();
  }

  std::string out;
  double start = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const double t = std::max(start, 0.0);
    const double minutes = std::clamp(std::floor(t / 60), 0.0, 4294967295.0);
    if (i > 0) out.push_back('\n');
    out += fmt::format("[{:02}:{:05.2f}]{}", static_cast<std::uint64_t>(minutes), t - minutes * 60, lines[i]);
    start += weights[i] / total * span;
  }
  return out;
}

} // namespace vornix
