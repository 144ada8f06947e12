/*
 * Tests the ranking of library tracks by the cosine of their feature vectors, the vectors kept
 * between calls, and the mood and listening profile texts. The ranking fixtures write tracks and
 * vectors to the database in state->db, then rank the rest against the track "me". SimilarRanking
 * ranks over the open connection, while KeptSimilarVectors asks by file path and compares the
 * answer with a full read made at that moment. Each helper takes the database lock for its own
 * call, so the tests hold that lock only in short blocks around direct store calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>

#include "brain_fixture.hpp"
#include "vornix/brain/similar.hpp"
#include "vornix/db/manual_order_store.hpp"
#include "vornix/db/sql.hpp"
#include "vornix/db/track_data.hpp"
#include "vornix/db/track_store.hpp"

namespace vornix {
namespace {

TEST(SimilarTracks, CosineEdges) {
  // Equal vectors give 14 / (√14 · √14) = 1.
  EXPECT_FLOAT_EQ(*feature_cosine({1, 2, 3}, {1, 2, 3}), 1.0f);
  EXPECT_FALSE(feature_cosine({1, 2}, {1, 2, 3}));
  // A zero vector has length 0, which cannot divide the dot product, so there is no score at all
  // rather than a score of 0.
  EXPECT_FALSE(feature_cosine({1, 2}, {0, 0}));
  EXPECT_FALSE(feature_cosine({}, {}));
}

class SimilarRanking : public testing::BrainLibrary {
protected:
  // A failed ASSERT leaves only this helper; the calling test runs on with the failure recorded.
  void vector(const std::string& id, std::vector<float> v) {
    auto db = lock_db(state->db);
    ASSERT_TRUE(set_track_feature_vector(**db, id, v));
  }
  // Ids in ranked order for "me", so a comparison checks the order as well as who is in.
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
  // Scaling does not change the cosine: 2 / (2 · 1) = 1, so this ties with same_old and the newer
  // of the two has to come first.
  vector("same_new", {2, 0});
  // One number against two cannot be compared, so the track drops out instead of failing the whole
  // ranking.
  vector("short", {1});
  vector("zeros", {0, 0});
  // The floor is strict: 0.34 is out, 0.3502 is in.
  vector("at_floor", {0.34f, std::sqrt(1 - 0.34f * 0.34f)});
  // The second number makes the length 1, so the cosine with {1, 0} is just the first number.
  vector("above_floor", {0.3502f, std::sqrt(1 - 0.3502f * 0.3502f)});
  EXPECT_EQ(ids(), (std::vector<std::string>{"same_new", "same_old", "above_floor"}));
  // The limit cuts after the sort: same_old was added first, yet the newer same_new is the one
  // left.
  EXPECT_EQ(ids(1), (std::vector<std::string>{"same_new"}));
  EXPECT_TRUE(ids(0).empty());
  auto db = lock_db(state->db);
  auto missing = rank_similar_tracks(**db, "nobody", 12);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "pista no encontrada");
}

// Equal scores come back in the library's order: newest first, the later row first at the same time, and
// with a manual order the placed tracks by position, then the others by title.
TEST_F(SimilarRanking, TiesComeBackInTheLibrarysOrder) {
  add_track("me", "A", {}, {}, "2024-01-01T00:00:00Z");
  // t0 and t2 share one time, t1 and t4 another, so both pairs need the row order to settle them.
  const char* stamps[] = {"2024-03-01T00:00:00Z", "2024-02-01T00:00:00Z", "2024-03-01T00:00:00Z",
                          "2024-01-15T00:00:00Z", "2024-02-01T00:00:00Z", "2024-04-01T00:00:00Z"};
  for (int i = 0; i < 6; ++i) {
    Track t = add_track("t" + std::to_string(i), "A", {}, {}, stamps[i]);
    t.title = std::string(1, static_cast<char>('f' - i)); // titles against the rowid order
    put(t);
  }
  // Equal vectors give equal scores, which leaves the tie rule alone to decide the order.
  for (const std::string id : {"me", "t0", "t1", "t2", "t3", "t4", "t5"}) vector(id, {1, 2, 3});
  // The reference order, without "me", since a ranking leaves out the track it was asked for.
  const auto library_order = [&] {
    auto db = lock_db(state->db);
    const auto tracks = list_library_tracks(**db);
    EXPECT_TRUE(tracks);
    std::vector<std::string> out;
    if (tracks)
      for (const auto& t : *tracks)
        if (t.id != "me") out.push_back(t.id);
    return out;
  };
  EXPECT_EQ(ids(), library_order());
  // t5 is newest; t2 precedes t0 and t4 precedes t1 because the later row wins at the same time;
  // t3 is oldest.
  EXPECT_EQ(ids(), (std::vector<std::string>{"t5", "t2", "t0", "t4", "t1", "t3"}));
  {
    auto db = lock_db(state->db);
    // "me" holds a position but is not ranked, so t3 and t1 lead. The others follow by title: t5
    // "a", t4 "b", t2 "d", t0 "f".
    ASSERT_TRUE(replace_section_order(**db, kLibrarySection, {"t3", "me", "t1"}));
  }
  EXPECT_EQ(ids(), library_order());
  EXPECT_EQ(ids(), (std::vector<std::string>{"t3", "t1", "t5", "t4", "t2", "t0"}));
}

// The vectors kept between calls follow every write of the library: after each one the kept ranking is the one a
// full read of the library gives then, and shows the write.
class KeptSimilarVectors : public SimilarRanking {
protected:
  // Returns a copy of the path, so best_similar_tracks runs after the lock is released.
  std::filesystem::path library() {
    auto db = lock_db(state->db);
    return (*db)->path;
  }
  // The limit of 50 is above the number of tracks in these tests, so a difference cannot hide
  // behind the cut.
  std::vector<SimilarScore> kept(std::string_view id = "me") {
    auto r = best_similar_tracks(library(), id, 50);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : std::vector<SimilarScore>{};
  }
  // Builds the vectors anew from the database, independent of what is kept; an id without a result
  // counts as an empty list.
  std::vector<SimilarScore> read_now(std::string_view id = "me") {
    auto db = lock_db(state->db);
    auto v = LibraryVectors::read(**db);
    EXPECT_TRUE(v) << v.error().to_string();
    return v ? v->best(id, 50).value_or(std::vector<SimilarScore>{}) : std::vector<SimilarScore>{};
  }
  static std::vector<std::string> ids_of(const std::vector<SimilarScore>& scores) {
    std::vector<std::string> out;
    for (const auto& s : scores) out.push_back(s.id);
    return out;
  }
  // Writes plain SQL, so the change reaches the kept vectors without a call to a store function
  // such as set_track_feature_vector.
  void sql(const std::string& text) {
    auto db = lock_db(state->db);
    ASSERT_TRUE((*db)->writer.execute_batch(text));
  }
};

TEST_F(KeptSimilarVectors, FollowEveryWriteOfTheLibrary) {
  add_track("me", "A", {}, {}, "2024-01-01T00:00:00Z");
  for (int i = 0; i < 5; ++i) add_track("s" + std::to_string(i), "A", {}, {}, "2024-01-02T00:00:00Z");
  for (int i = 0; i < 4; ++i) add_track("c" + std::to_string(i), "A", {}, {}, "2024-01-03T00:00:00Z"); // computed vectors
  vector("me", {0.5f, 0.3f, 0.4f, 0.9f, 0, 0.2f, 0.7f, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // Only the second number varies, from 0.3 to 0.7: s0 equals "me" and the score falls with each
  // further track, which puts s4 last of the five.
  for (int i = 0; i < 5; ++i)
    vector("s" + std::to_string(i),
           {0.5f, 0.3f + 0.1f * static_cast<float>(i), 0.4f, 0.9f, 0, 0.2f, 0.7f, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(kept(), read_now());
  const auto has = [&](std::string_view id) {
    const auto got = ids_of(kept());
    return std::find(got.begin(), got.end(), id) != got.end();
  };
  // Gives the number of results when the id is absent, so 0 means first and nothing else.
  const auto rank_of = [&](std::string_view id) {
    const auto got = ids_of(kept());
    return std::find(got.begin(), got.end(), id) - got.begin();
  };

  // The steps build on each other: each one writes to the library as the steps before left it.
  // shows runs after the write and asks for the ranking again.
  struct Step {
    std::string_view what;
    std::function<void()> write;
    std::function<bool()> shows;
  };
  const Step steps[] = {
      {"a stored vector changes",
       [&] {
         // s4 now equals "me" and ties with s0 at the top; both have the same time, so the later
         // row, s4, comes first.
         vector("s4", {0.5f, 0.3f, 0.4f, 0.9f, 0, 0.2f, 0.7f, 0, 0, 0, 0, 0, 0, 0, 0, 0});
       },
       [&] { return rank_of("s4") == 0; }},
      {"a vector goes to 8 numbers",
       [&] {
         // 8 numbers cannot be compared with the 16 of "me", so s4 leaves the ranking.
         vector("s4", {1, 1, 1, 1, 1, 1, 1, 1});
       },
       [&] { return !has("s4"); }},
      {"a computed vector's field changes", [&] { sql("UPDATE tracks SET bpm = 200, bitrate = 320 WHERE id = 'c1'"); },
       [&] { return has("c1"); }},
      {"a new track comes",
       [&] {
         // The vector is twice that of "me", so its cosine is 1 and the new track must appear.
         add_track("new", "A", {}, {}, "2024-05-01T00:00:00Z"),
             vector("new", {1, 0.6f, 0.8f, 1.8f, 0, 0.4f, 1.4f, 0, 0, 0, 0, 0, 0, 0, 0, 0});
       },
       [&] { return has("new"); }},
      {"a track is deleted",
       [&] {
         auto db = lock_db(state->db);
         ASSERT_TRUE(delete_track(**db, "s0"));
       },
       [&] { return !has("s0"); }},
      {"a vector is cleared", [&] { sql("UPDATE tracks SET feature_vector = NULL WHERE id = 's1'"); }, [&] { return true; }},
      {"the manual order is set",
       [&] {
         // A manual order moves only ties, so the check here is the comparison with the full read.
         auto db = lock_db(state->db);
         ASSERT_TRUE(replace_section_order(**db, kLibrarySection, {"c3", "c2"}));
       },
       [&] { return true; }},
      {"a title changes under the manual order", [&] { sql("UPDATE tracks SET title = 'aaa' WHERE id = 'c0'"); },
       [&] { return true; }},
      {"a write is rolled back", [&] { sql("BEGIN; UPDATE tracks SET feature_vector = '[9]' WHERE id = 's2'; ROLLBACK;"); },
       [&] { return has("s2"); }},
      {"the asked track changes",
       [&] {
         vector("me", {0.5f, 0.3f, 0.4f, 0.9f, 0, 0.2f, 0.7f, 0.5f, 0, 0, 0, 0, 0, 0, 0, 0});
       },
       [&] { return true; }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.write();
    EXPECT_EQ(kept(), read_now());
    EXPECT_TRUE(step.shows());
  }
  auto gone = best_similar_tracks(library(), "s0", 5);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "pista no encontrada");
}

// A file put in the library's place (a restore) is read afresh, though nothing wrote through this process.
TEST_F(KeptSimilarVectors, AFileReplacedBehindTheProcessIsReadAgain) {
  add_track("me", "A", {}, {}, "2024-01-01T00:00:00Z");
  add_track("a", "A", {}, {}, "2024-01-02T00:00:00Z");
  vector("me", {1, 0});
  vector("a", {1, 0});
  const auto path = library();
  // This first call loads the vectors of the old file, so there is something kept that the
  // replacement must displace.
  ASSERT_EQ(ids_of(kept()), (std::vector<std::string>{"a"}));
  const auto copy = dir / "copy.db";
  {
    auto db = lock_db(state->db);
    // VACUUM INTO writes the whole database to one new file, including what is still in the
    // write-ahead log.
    ASSERT_TRUE((*db)->writer.execute_batch("VACUUM INTO '" + copy.string() + "'"));
  }
  {
    // The block closes this connection before the copy is renamed.
    auto other = sql::Connection::open(copy, sql::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->execute_batch("UPDATE tracks SET feature_vector = '[0,1]' WHERE id = 'a'"));
  }
  state.reset(); // the library is closed while its file is replaced
  // The path stays the same, so the path alone cannot tell the new file from the old one.
  std::filesystem::rename(copy, path);
  auto after = best_similar_tracks(path, "me", 50);
  ASSERT_TRUE(after) << after.error().to_string();
  // In the new file "a" is [0,1], at a right angle to [1,0]: the cosine is 0, under the floor. The
  // old vectors would still give "a".
  EXPECT_TRUE(after->empty());
}

TEST(ListeningProfileMood, GenreThenHour) {
  struct Case {
    std::string genre;
    int hour;
    std::string_view want_es;
  };
  // Hours 4 and 5, and 21 and 22, sit on either side of a change of mood. "Jazz Rock" takes the
  // calm label although "Post-Rock" at the same hour takes the rock one, and "Dancehall" at 12
  // does not get the midday label, so a known genre goes before the hour.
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
  // 08:00 UTC is 09:00 in Madrid in winter, which matches the day 1, hour 9 slot filled below.
  const SysTime at = sys_days{March / 3 / 2025} + hours(8); // Monday 09:00 in Madrid
  // Two bumps without a genre weigh 2.0 against 1.0 for jazz. The heaviest pattern decides, and as
  // it has no genre the mood comes from hour 9, not from jazz.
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
