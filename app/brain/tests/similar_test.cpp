#include <gtest/gtest.h>

#include <cmath>

#include "brain_fixture.hpp"
#include "vornix/brain/similar.hpp"
#include "vornix/db/track_data.hpp"

namespace vornix {
namespace {

TEST(SimilarTracks, CosineEdges) {
  EXPECT_FLOAT_EQ(*feature_cosine({1, 2, 3}, {1, 2, 3}), 1.0f);
  EXPECT_FALSE(feature_cosine({1, 2}, {1, 2, 3}));
  EXPECT_FALSE(feature_cosine({1, 2}, {0, 0}));
  EXPECT_FALSE(feature_cosine({}, {}));
}

class SimilarRanking : public testing::BrainLibrary {
protected:
  void vector(const std::string& id, std::vector<float> v) {
    auto db = lock_db(state->db);
    ASSERT_TRUE(set_track_feature_vector(**db, id, v));
  }
  std::vector<std::string> ids(std::uint64_t limit = 12) {
    auto db = lock_db(state->db);
    auto r = rank_similar_tracks(**db, "me", limit);
    EXPECT_TRUE(r) << r.error().to_string();
    std::vector<std::string> out;
    for (const auto& s : *r) out.push_back(s.track.id);
    return out;
  }
};

TEST_F(SimilarRanking, FloorLengthsTiesAndLimit) {
  add_track("me", "A", {}, {}, "2024-01-01T00:00:00Z");
  add_track("same_old", "A", {}, {}, "2024-01-02T00:00:00Z");
  add_track("same_new", "A", {}, {}, "2024-01-03T00:00:00Z");
  add_track("short", "A", {}, {}, "2024-01-04T00:00:00Z");
  add_track("zeros", "A", {}, {}, "2024-01-05T00:00:00Z");
  add_track("at_floor", "A", {}, {}, "2024-01-06T00:00:00Z");
  add_track("above_floor", "A", {}, {}, "2024-01-07T00:00:00Z");
  vector("me", {1, 0});
  vector("same_old", {1, 0});
  vector("same_new", {2, 0});
  vector("short", {1});
  vector("zeros", {0, 0});
  // The floor is strict: 0.34 is out, 0.3502 is in.
  vector("at_floor", {0.34f, std::sqrt(1 - 0.34f * 0.34f)});
  vector("above_floor", {0.3502f, std::sqrt(1 - 0.3502f * 0.3502f)});
  EXPECT_EQ(ids(), (std::vector<std::string>{"same_new", "same_old", "above_floor"}));
  EXPECT_EQ(ids(1), (std::vector<std::string>{"same_new"}));
  EXPECT_TRUE(ids(0).empty());
  auto db = lock_db(state->db);
  auto missing = rank_similar_tracks(**db, "nobody", 12);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "pista no encontrada");
}

TEST(ListeningProfileMood, GenreThenHour) {
  struct Case {
    std::string genre;
    int hour;
    std::string_view want_es;
  };
  for (const auto& c :
       {Case{"", 7, "Mañana suave"}, Case{"", 4, "Modo nocturno"}, Case{"", 5, "Mañana suave"}, Case{"", 21, "Golden hour"},
        Case{"", 22, "Modo nocturno"}, Case{"Post-Rock", 9, "Energía cruda"}, Case{"Jazz Rock", 9, "Calma profunda"},
        Case{"Dancehall", 12, "Pulso nocturno"}, Case{"pop", 12, "Flow de mediodía"}}) {
    SCOPED_TRACE(c.genre + " " + std::to_string(c.hour));
    EXPECT_EQ(mood_for(c.genre, c.hour).label_es, c.want_es);
  }
}

class ProfileRead : public testing::BrainLibrary {};

TEST_F(ProfileRead, AnEmptyHeaviestGenreGivesTheHoursMoodAndANullGenre) {
  ::setenv("TZ", "Europe/Madrid", 1);
  ::tzset();
  using namespace std::chrono;
  const SysTime at = sys_days{March / 3 / 2025} + hours(8); // Monday 09:00 in Madrid
  ASSERT_TRUE(bump_listening_pattern(brain, 1, 9, std::nullopt, "A", "x"));
  ASSERT_TRUE(bump_listening_pattern(brain, 1, 9, std::nullopt, "A", "x"));
  ASSERT_TRUE(bump_listening_pattern(brain, 1, 9, std::string("jazz"), "B", "x"));
  auto p = read_listening_profile(brain, at);
  ASSERT_TRUE(p);
  EXPECT_EQ(
      serialize_listening_profile(*p),
      R"({"dayOfWeek":1,"hourOfDay":9,"patterns":[{"genre":null,"artist":"A","weight":2.0},{"genre":"jazz","artist":"B","weight":1.0}],)"
      R"("moodLabelEs":"Mañana suave","moodLabelEn":"Soft morning","stationPrompt":"música suave para empezar el día"})");
}

} // namespace
} // namespace vornix
