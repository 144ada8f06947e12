/*
 * Scores how well the characters of a pattern appear in a text in the same order, with gaps
 * allowed. Both strings are decoded to code points first, so positions count characters and not
 * bytes. Each pattern character then gets one pass over the text, which works from the row of best
 * scores left by the character before it. Matches at the start of a word and runs of neighbours
 * earn more, gaps cost points, and a pattern that can't be placed in full gives no score.
 */
#include "vornix/search/fuzzy.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "vornix/base/text.hpp"

namespace vornix {
namespace {

// Traced for "eqz" on "Equalizer": "e" at the start earns 16 + 8 * 2 and loses 2 for its case, so
// 30. "q" follows directly and adds 16 + 4, so 50. "z" comes after four skipped characters, which
// cost 3 + 3 * 1, and adds 16, so 60.
constexpr std::int64_t kMatch = 16;
constexpr std::int64_t kGapStart = 3;
constexpr std::int64_t kGapExtension = 1;
constexpr std::int64_t kBonusBoundary = 8;
constexpr std::int64_t kBonusPunctuation = 7;
constexpr std::int64_t kBonusCamel = 6;
constexpr std::int64_t kBonusConsecutive = 4;
constexpr std::int64_t kFirstCharMultiplier = 2;
constexpr std::int64_t kCaseMismatch = 2;
// Marks a position where the pattern so far can't end. It is tested by equality before any
// arithmetic, so no score is ever built on it.
constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min() / 4;

std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  while (!s.empty()) {
    const Utf8Char c = utf8_decode(s);
    out.push_back(c.size == 0 ? U'\uFFFD' : c.code_point);
    s.remove_prefix(c.size == 0 ? 1 : c.size);
  }
  return out;
}

constexpr bool is_upper(char32_t c) { return c >= U'A' && c <= U'Z'; }
constexpr bool is_lower(char32_t c) { return c >= U'a' && c <= U'z'; }
constexpr bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
// Folds ASCII letters only: "Á" and "á" remain different characters here.
constexpr char32_t fold(char32_t c) { return is_upper(c) ? c + (U'a' - U'A') : c; }
constexpr bool is_ascii_punctuation(char32_t c) {
  return (c >= U'!' && c <= U'/') || (c >= U':' && c <= U'@') || (c >= U'[' && c <= U'`') || (c >= U'{' && c <= U'~');
}
constexpr bool is_boundary(char32_t c) {
  return c == U' ' || c == U'(' || c == U')' || c == U'[' || c == U']' || c == U'{' || c == U'}' || c == U'/' || c == U'\\' ||
         c == U'|';
}

// The bonus depends on the character before the position. The "T" in "nextTrack" earns 6 and the
// second "m" in "game-mode" earns 7. Brackets and slashes are ASCII punctuation too, so the
// boundary test has to come first to give them 8.
std::int64_t position_bonus(const std::vector<char32_t>& text, std::size_t j) {
  if (j == 0) return kBonusBoundary;
  const char32_t prev = text[j - 1];
  if (is_boundary(prev)) return kBonusBoundary;
  if (is_ascii_punctuation(prev)) return kBonusPunctuation;
  if (is_upper(text[j]) && (is_digit(prev) || is_lower(prev))) return kBonusCamel;
  return 0;
}

} // namespace

std::optional<std::int64_t> fuzzy_match(std::string_view pattern, std::string_view text) {
  const auto p = decode(pattern);
  const auto t = decode(text);
  // A pattern longer than the text can't fit, and passing this line ensures that neither p[0] nor
  // the maximum at the end is taken from an empty list.
  if (p.empty() || p.size() > t.size()) return std::nullopt;
  // One ASCII capital in the pattern makes the whole comparison case-sensitive: "EQ" doesn't match
  // "eq", while "eq" matches "EQ" with 2 points lost per letter.
  const bool case_sensitive = std::ranges::any_of(p, is_upper);
  auto same = [&](char32_t a, char32_t b) { return case_sensitive ? a == b : fold(a) == fold(b); };

  std::vector<std::int64_t> bonus(t.size());
  for (std::size_t j = 0; j < t.size(); ++j) bonus[j] = position_bonus(t, j);

  // best[j]: the best score of the pattern so far with its last character matched at text position j.
  std::vector<std::int64_t> best(t.size(), kNone);
  std::vector<std::int64_t> next(t.size(), kNone);
  for (std::size_t j = 0; j < t.size(); ++j) {
    if (!same(p[0], t[j])) continue;
    best[j] = kMatch + bonus[j] * kFirstCharMultiplier - (p[0] != t[j] ? kCaseMismatch : 0);
  }
  for (std::size_t i = 1; i < p.size(); ++i) {
    std::ranges::fill(next, kNone);
    // A gap of g = j - k - 1 characters after a match at k costs kGapStart + (g - 1) * kGapExtension, so the
    // best start for a gap is the best of best[k] + k * kGapExtension over k <= j - 2.
    std::int64_t before_gap = kNone;
    // Starts at 1 because a later pattern character can't stand at the first text position.
    for (std::size_t j = 1; j < t.size(); ++j) {
      const auto jj = static_cast<std::int64_t>(j);
      // Carrying the best gap start along avoids a search back through the row for every position.
      // Only j - 2 is added, since a match at j - 1 leaves no gap.
      if (j >= 2 && best[j - 2] != kNone) before_gap = std::max(before_gap, best[j - 2] + (jj - 2) * kGapExtension);
      if (!same(p[i], t[j])) continue;
      const std::int64_t own = kMatch - (p[i] != t[j] ? kCaseMismatch : 0);
      std::int64_t score = kNone;
      // For a neighbour the larger of the two bonuses counts, not their sum: after a space it is
      // 8, not 12.
      if (best[j - 1] != kNone) score = best[j - 1] + own + std::max(bonus[j], kBonusConsecutive);
      if (before_gap != kNone) {
        // With a match of 50 at k = 1 and j = 6, before_gap is 51, and 51 - 4 - 3 = 44 is the same
        // as 50 less the cost of 6 for a gap of four.
        score = std::max(score, before_gap - (jj - 2) * kGapExtension - kGapStart + own + bonus[j]);
      }
      next[j] = score;
    }
    // The old row becomes the scratch row, which is cleared at the top of the next pass.
    std::swap(best, next);
  }
  const std::int64_t top = *std::ranges::max_element(best);
  if (top == kNone) return std::nullopt;
  return top;
}

} // namespace vornix
