// The fuzzy matcher's scores, pinned case by case (worked out by hand from the scheme in fuzzy.hpp).

#include <gtest/gtest.h>

#include "vornix/search/fuzzy.hpp"

namespace vornix {
namespace {

TEST(FuzzyMatch, ScoresFollowTheScheme) {
  struct Case {
    const char* pattern;
    const char* text;
    std::optional<std::int64_t> score;
  };
  const Case cases[] = {
      // first character at the start: 16 + 8 × 2, case differs −2; then consecutive: 16 + 4
      {"eq", "Equalizer", 50},
      {"Eq", "Equalizer", 52},           // upper case in the pattern: exact case, no penalty
      {"EQ", "Equalizer", std::nullopt}, // and "Q" is not in the text
      {"ab", "a b", 53},                 // b after a space: 16 + 8, gap of one −3
      {"ab", "xaxb", 29},                // no bonuses: 16 + 16 − 3
      {"az", "axxxxxxxxxxz", 36},        // gap of ten: −3 − 9
      {"fb", "fooBar", 48},              // B after a lower-case letter: 16 + 6 − 2, gap of two −4
      {"fB", "foobar", std::nullopt},    // smart case: B must be upper case
      {"a-b", "a-b", 75},                // "-" consecutive: 16 + 4; b after punctuation: 16 + 7
      {"s", "a/s", 32},                  // after a slash: 16 + 8 × 2
      {"s", "a.s", 30},                  // after other punctuation: 16 + 7 × 2
      {"b", "1B", 26},                   // upper case after a digit: 16 + 6 × 2 − 2
      {"ab", "axxb ab", 52},             // the best placement, not the first: a after the space, b next to it
      {"a c", "abc", std::nullopt},      // the space must be found too
      {"a c", "ab c", 69},               // 32; the space after a gap of one: 16 − 3; c next to it: 16 + 8
      {"é", "É", std::nullopt},          // only A–Z fold
      {"é", "café", 16},
      {"", "anything", std::nullopt},
      {"long pattern", "short", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " in " + c.text);
    EXPECT_EQ(fuzzy_match(c.pattern, c.text), c.score);
  }
}

} // namespace
} // namespace vornix
