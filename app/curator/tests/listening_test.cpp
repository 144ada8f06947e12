// The context multiplier, the decay score and the brain's ordering of a track list.

#include <gtest/gtest.h>

#include "vornix/curator/listening.hpp"

namespace vornix {
namespace {

TEST(ContextMultiplier, MatchesArtistAndGenreWithinTheCap) {
  struct Case {
    const char* name;
    std::optional<std::string> genre;
    std::string artist;
    std::vector<ListeningPatternRow> patterns;
    double expected;
  };
  const std::vector<Case> cases = {
      {"artist and genre, heavy: capped", std::string("Rock"), "A", {{std::string("rock"), "a", 100}}, 1.45},
      {"genre only, weight 1", std::string(" Rock "), "B", {{std::string("ROCK"), "A", 1}}, 1.066},
      {"nothing matches", std::string("Jazz"), "B", {{std::string("Rock"), "A", 50}}, 1.0},
      {"no genre: artist alone", std::nullopt, " A ", {{std::nullopt, "a", 1}}, 1.12},
      {"no genre, empty artist", std::nullopt, "  ", {{std::nullopt, "", 9}}, 1.0},
      {"lengths differ", std::string("Rock"), "AB", {{std::string("Rocks"), "A", 9}}, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(context_multiplier(c.genre, c.artist, c.patterns), c.expected, 1e-9);
  }
}

TEST(DecayScore, HalvesEveryThreeWeeks) {
  EXPECT_DOUBLE_EQ(decay_score({.track_id = "t", .plays = 10, .total_secs = 1800, .days_since = 21}), 30.0);
  EXPECT_DOUBLE_EQ(decay_score({.track_id = "t", .plays = 10, .total_secs = 1800, .days_since = 0}), 60.0);
}

TEST(CrateRanking, AffinityFirstStableAmongEquals) {
  std::vector<CrateCandidate> c = {{"z1", "A", std::nullopt}, {"neg", "A", std::nullopt}, {"z2", "A", std::nullopt},
                                   {"pos", "A", std::nullopt}, {"z3", "A", std::nullopt}};
  rank_crate_candidates(c, {{"neg", -2.0}, {"pos", 3.0}}, {});
  std::vector<std::string> ids;
  for (const auto& x : c) ids.push_back(x.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"pos", "z1", "z2", "z3", "neg"}));
}

} // namespace
} // namespace vornix
