// The context multiplier, the decay score and the brain's ordering of a track list.

#include <gtest/gtest.h>

#include "vornix/brain/brain_db.hpp"
#include "vornix/curator/listening.hpp"
#include "vornix/testing/temp_dir.hpp"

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
  // In the first case 1.55 * 0.12 + ln(100) * 0.07 is about 0.51, which the cap cuts to 0.45. The
  // empty artist must not match the empty pattern artist even at weight 9, and in the last case a
  // shared beginning, "Rock" in "Rocks" or "A" in "AB", is no match.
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
  // 1800 / 90 + 10 * 4 is 60, so 21 days leave half of it and 0 days all of it.
  EXPECT_DOUBLE_EQ(decay_score({.track_id = "t", .plays = 10, .total_secs = 1800, .days_since = 21}), 30.0);
  EXPECT_DOUBLE_EQ(decay_score({.track_id = "t", .plays = 10, .total_secs = 1800, .days_since = 0}), 60.0);
}

TEST(CrateRanking, AffinityFirstStableAmongEquals) {
  std::vector<CrateCandidate> c = {{"z1", "A", std::nullopt},
                                   {"neg", "A", std::nullopt},
                                   {"z2", "A", std::nullopt},
                                   {"pos", "A", std::nullopt},
                                   {"z3", "A", std::nullopt}};
  // The three z candidates are missing from the scores and count as 0, which puts them between 3
  // and -2 in their original order. With no patterns the multiplier stays at 1.
  rank_crate_candidates(c, {{"neg", -2.0}, {"pos", 3.0}}, {});
  std::vector<std::string> ids;
  for (const auto& x : c) ids.push_back(x.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"pos", "z1", "z2", "z3", "neg"}));
}

// All tracks share one artist and have no genre, so their multiplier is the same at whatever hour
// the test runs and only affinity and tempo decide.
TEST(BrainTrackOrder, EqualScoresGoByTempoWithoutBpmFirst) {
  testing::TempDir dir;
  auto brain = open_brain_db(dir.path());
  ASSERT_TRUE(brain);
  ASSERT_TRUE(brain->conn.execute("INSERT INTO track_affinities (track_id, artist, affinity_score, updated_at) VALUES "
                                  "('pos', 'A', 2, 't'), ('p1', 'A', 1, 't'), ('p2', 'A', 1, 't'), ('neg', 'A', -1, 't')"));
  const auto track = [](const char* id, std::optional<double> bpm) {
    Track t;
    t.id = id;
    t.artist = "A";
    t.bpm = bpm;
    return t;
  };
  // Tracks without a brain row score 0 like "zero", so they tie with it.
  std::vector<Track> tracks = {track("b120", 120.0), track("neg", 60.0),  track("p1", 128.0),  track("none1", std::nullopt),
                               track("b90", 90.0),   track("pos", 140.0), track("zero", 95.0), track("none2", std::nullopt),
                               track("p2", 100.0),   track("b90b", 90.0)};
  ASSERT_TRUE(brain->conn.execute("INSERT INTO track_affinities (track_id, artist, affinity_score, updated_at) "
                                  "VALUES ('zero', 'A', 0, 't')"));
  rank_tracks_by_brain(*brain, tracks);
  std::vector<std::string> ids;
  for (const auto& t : tracks) ids.push_back(t.id);
  // p2 (100) goes before p1 (128) at affinity 1. Among the zeros the two without a tempo lead in
  // list order, then come 90, 90, 95 and 120; b90 and b90b tie completely and keep their order.
  EXPECT_EQ(ids, (std::vector<std::string>{"pos", "p2", "p1", "none1", "none2", "b90", "b90b", "zero", "b120", "neg"}));
}

TEST(NewTrackSeeding, OpensTheFoldersBrainAndWritesAZeroRowWithTheContext) {
  testing::TempDir dir;
  Track t;
  t.id = "new";
  t.artist = "Nova";
  t.genre = SharedText("Ambient");
  // The "data" folder does not exist yet, so seeding has to create it. Its connection is closed on
  // return, and the test reads the row back through a new one.
  ASSERT_TRUE(seed_new_track_affinity(dir / "data", t, {"lluvia"}));
  auto brain = open_brain_db(dir / "data");
  ASSERT_TRUE(brain);
  auto st = brain->conn.prepare("SELECT artist, affinity_score, context_json FROM track_affinities WHERE track_id = 'new'");
  ASSERT_TRUE(st);
  auto row = st->step();
  // Two checks in one: the step succeeded, and it found a row.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(st->text(0).value_or(""), "Nova");
  // The fallback is -1 so that a NULL score fails the test instead of passing for the expected 0.
  EXPECT_EQ(st->real(1).value_or(-1), 0.0);
  const std::string context = st->text(2).value_or("");
  EXPECT_NE(context.find("lluvia"), std::string::npos) << context;
  EXPECT_NE(context.find("Ambient"), std::string::npos) << context;
}

} // namespace
} // namespace vornix
