/*
 * Runs the store functions of the brain database against a real file in a temporary folder, opened
 * anew for each BrainStore test. The tests write through the store functions, or with raw SQL
 * where they need a row those functions would not write, and then read single columns back to
 * check what was stored as well as what was returned. Together they pin the merge rules, which
 * differ by function: some add up, some keep the larger value, some decay first. The time test at
 * the end needs no database, but it sets the time zone of the whole process.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <ctime>
#include <string>

#include "vornix/brain/brain_db.hpp"
#include "vornix/brain/store.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

using testing::TempDir;

class BrainStore : public ::testing::Test {
protected:
  void SetUp() override {
    auto b = open_brain_db(dir.path());
    ASSERT_TRUE(b) << b.error().to_string();
    brain = std::move(*b);
  }
  // For queries that give one value: reads the first column of the first row and records a failure
  // when no row comes.
  double real(std::string_view sql) {
    auto st = brain.conn.prepare(sql);
    EXPECT_TRUE(st && *st->step());
    return *st->real(0);
  }
  std::int64_t integer(std::string_view sql) { return *brain.conn.query_int64(sql); }
  // Declared before brain, so that the database is closed before the folder object is destroyed.
  TempDir dir;
  BrainDb brain;
};

TEST_F(BrainStore, CursorTextReadsOnlySignedDecimalsWithin64Bits) {
  struct Case {
    std::optional<std::string> stored;
    std::int64_t want;
  };
  // A number too long for 64 bits reads as 0, not as the nearest limit, while the lowest 64-bit
  // value is still read exactly.
  for (const auto& c : {Case{"42", 42}, Case{"-5", -5}, Case{"+7", 7}, Case{"abc", 0}, Case{"", 0}, Case{"-", 0},
                        Case{"1234567890123456789012345", 0}, Case{"-9223372036854775808", INT64_MIN}, Case{std::nullopt, 0}}) {
    SCOPED_TRACE(c.stored.value_or("<absent>"));
    // Clears the row of the case before, so that the last case really has no stored cursor.
    ASSERT_TRUE(brain.conn.execute("DELETE FROM brain_meta"));
    if (c.stored) {
      ASSERT_TRUE(set_brain_meta(brain, kCuratorCursorKey, *c.stored));
    }
    EXPECT_EQ(*get_curator_session_cursor(brain), c.want);
  }
}

TEST_F(BrainStore, AlbumPlaysAndEarlySkipsKeepTheirRatio) {
  ASSERT_TRUE(record_album_play(brain, "A::B", "A", "B"));
  ASSERT_TRUE(record_album_play(brain, "A::B", "A", "B"));
  // A skip is not counted as a play: total_plays stays 2, and the ratio is 1 / 2 = 0.5.
  ASSERT_TRUE(record_early_skip(brain, "t1", "A::B", "A", "B", 10));
  EXPECT_EQ(integer("SELECT total_plays FROM album_skip_stats WHERE album_key='A::B'"), 2);
  EXPECT_EQ(integer("SELECT early_skip_plays FROM album_skip_stats WHERE album_key='A::B'"), 1);
  EXPECT_DOUBLE_EQ(real("SELECT skip_ratio FROM album_skip_stats WHERE album_key='A::B'"), 0.5);

  // Skipped before ever played: ratio 0 until a play, then skips over plays.
  ASSERT_TRUE(record_early_skip(brain, "t2", "C::D", "C", "D", 3));
  // With no plays there is nothing to divide by, so the ratio stays 0 although one skip is
  // counted.
  EXPECT_DOUBLE_EQ(real("SELECT skip_ratio FROM album_skip_stats WHERE album_key='C::D'"), 0.0);
  // The play recomputes the ratio from the skip already stored: 1 / 1 = 1.0.
  ASSERT_TRUE(record_album_play(brain, "C::D", "C", "D"));
  EXPECT_DOUBLE_EQ(real("SELECT skip_ratio FROM album_skip_stats WHERE album_key='C::D'"), 1.0);

  // The second skip of t1, at 20 s after one at 10 s: the average becomes (10 + 20) / 2 = 15,
  // while skip_offset_secs holds the latest, 20.
  ASSERT_TRUE(record_early_skip(brain, "t1", "A::B", "A", "B", 20));
  EXPECT_EQ(integer("SELECT times_skipped FROM skip_events WHERE track_id='t1'"), 2);
  EXPECT_DOUBLE_EQ(real("SELECT avg_skip_time FROM skip_events WHERE track_id='t1'"), 15.0);
  EXPECT_DOUBLE_EQ(real("SELECT skip_offset_secs FROM skip_events WHERE track_id='t1'"), 20.0);
  EXPECT_EQ(integer("SELECT early_skip_count FROM skip_events WHERE track_id='t1'"), 2);
}

TEST_F(BrainStore, HighSkipIdsComeFromBothTablesOnce) {
  // Four skips reach the threshold and three do not. "four" also gets a high penalty below, so it
  // qualifies in both tables and must still be listed once.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(record_early_skip(brain, "four", "k", "a", "b", 1));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(record_early_skip(brain, "three", "k", "a", "b", 1));
  // The 4.0 is the skip penalty; this track has no skip events and qualifies by the penalty alone.
  ASSERT_TRUE(upsert_track_affinity(brain, "penalised", "a", 0, 0, 4.0, "2025-01-01T00:00:00+00:00"));
  ASSERT_TRUE(upsert_track_affinity(brain, "four", "a", 0, 0, 9.0, "2025-01-01T00:00:00+00:00"));
  auto ids = *query_high_skip_track_ids(brain, kHighSkipThreshold);
  // Sorted here because the order of the ids is not part of the check.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"four", "penalised"}));
}

// The stored score is first halved for every 7 days since its time, then the delta is added, and
// the sum is held between -8 and 24. With 10 stored a week ago and a delta of -2 that gives 10 / 2
// - 2 = 3. A stored time that cannot be read, or that lies after now, means no decay.
TEST_F(BrainStore, AffinityBumpDecaysClampsAndAccumulates) {
  const std::string t0 = "2025-03-01T12:00:00+00:00";
  const std::string week_later = "2025-03-08T12:00:00+00:00";
  struct Case {
    std::string name;
    std::optional<double> stored; // score at t0
    std::string stored_at;
    double delta;
    std::string now;
    double want;
  };
  for (const auto& c :
       {Case{"new +30 clamps", std::nullopt, t0, 30, t0, 24}, Case{"new -10 clamps", std::nullopt, t0, -10, t0, -8},
        Case{"one half-life", 10, t0, 0, week_later, 5}, Case{"half-life then -2", 10, t0, -2, week_later, 3},
        Case{"unreadable stored time", 10, "yesterday", 0, week_later, 10},
        Case{"now before stored", 10, week_later, 0, t0, 10}}) {
    SCOPED_TRACE(c.name);
    // Leaves one row per case, which is why the queries below need no WHERE.
    ASSERT_TRUE(brain.conn.execute("DELETE FROM track_affinities"));
    if (c.stored) {
      // Raw SQL, because the case needs a stored time such as "yesterday".
      ASSERT_TRUE(brain.conn.execute(
          "INSERT INTO track_affinities (track_id, artist, affinity_score, updated_at) VALUES ('t', 'a', ?1, ?2)", *c.stored,
          c.stored_at));
    }
    ASSERT_TRUE(bump_track_affinity(brain, "t", "a", c.delta, 0.5, 1.0, std::nullopt, c.now));
    EXPECT_NEAR(real("SELECT affinity_score FROM track_affinities"), c.want, 1e-9);
  }
  // Weights add up; a bump without context keeps the stored one.
  ASSERT_TRUE(bump_track_affinity(brain, "t", "a", 1, 0.5, 1.0, std::string(R"({"genre":"focus"})"), t0));
  ASSERT_TRUE(bump_track_affinity(brain, "t", "a", 1, 0.5, 1.0, std::nullopt, t0));
  // The last case of the loop left 0.5 and 1.0 in the row; the two bumps above bring them to 3 ·
  // 0.5 = 1.5 and 3 · 1.0 = 3.0.
  EXPECT_DOUBLE_EQ(real("SELECT completion_weight FROM track_affinities"), 1.5);
  EXPECT_DOUBLE_EQ(real("SELECT skip_penalty FROM track_affinities"), 3.0);
  EXPECT_EQ(*brain.conn.query_text("SELECT context_json FROM track_affinities"), R"({"genre":"focus"})");
}

TEST_F(BrainStore, ImportMergesKeepTheLargerValues) {
  ASSERT_TRUE(upsert_track_affinity(brain, "t", "a", 10, 2, 3, "2025-01-01T00:00:00+00:00"));
  // The three numbers are merged one by one, so the result mixes both calls: score 10 and
  // completion 2 from the first, penalty 4 from the second. The lower score leaves the first time
  // and artist in place, although this call is the later one.
  ASSERT_TRUE(upsert_track_affinity(brain, "t", "b", 5, 1, 4, "2025-02-01T00:00:00+00:00"));
  EXPECT_DOUBLE_EQ(real("SELECT affinity_score FROM track_affinities"), 10);
  EXPECT_DOUBLE_EQ(real("SELECT completion_weight FROM track_affinities"), 2);
  EXPECT_DOUBLE_EQ(real("SELECT skip_penalty FROM track_affinities"), 4);
  EXPECT_EQ(*brain.conn.query_text("SELECT updated_at FROM track_affinities"), "2025-01-01T00:00:00+00:00");
  EXPECT_EQ(*brain.conn.query_text("SELECT artist FROM track_affinities"), "a");
  // An equal score is enough to move the time forward.
  ASSERT_TRUE(upsert_track_affinity(brain, "t", "b", 10, 0, 0, "2025-03-01T00:00:00+00:00"));
  EXPECT_EQ(*brain.conn.query_text("SELECT updated_at FROM track_affinities"), "2025-03-01T00:00:00+00:00");

  // Unlike the upsert above, a lower score here leaves the score at 10 but still moves the time.
  ASSERT_TRUE(raise_affinity_score(brain, "t", "z", 2, "2025-04-01T00:00:00+00:00"));
  EXPECT_DOUBLE_EQ(real("SELECT affinity_score FROM track_affinities"), 10);
  EXPECT_EQ(*brain.conn.query_text("SELECT updated_at FROM track_affinities"), "2025-04-01T00:00:00+00:00");
  // New rows get the same bounds as a bump: 40 becomes 24, and -12 becomes -8.
  ASSERT_TRUE(raise_affinity_score(brain, "u", "z", 40, "2025-04-01T00:00:00+00:00"));
  ASSERT_TRUE(raise_affinity_score(brain, "v", "z", -12, "2025-04-01T00:00:00+00:00"));
  EXPECT_DOUBLE_EQ(real("SELECT affinity_score FROM track_affinities WHERE track_id='u'"), 24);
  EXPECT_DOUBLE_EQ(real("SELECT affinity_score FROM track_affinities WHERE track_id='v'"), -8);
}

TEST_F(BrainStore, PrefetchPriorityNeverGoesDownAndNeverFetchedComesFirst) {
  ASSERT_TRUE(upsert_prefetch_entry(brain, "a", "/old", 5, "2025-01-01T10:00:00+01:00"));
  // The path is replaced while the priority stays at the larger of 5 and 3.
  ASSERT_TRUE(upsert_prefetch_entry(brain, "a", "/new", 3, "2025-01-02T10:00:00+01:00"));
  // Raw SQL leaves the fetch time and the path NULL. The priority equals that of "a", so only the
  // missing time can put "b" first.
  ASSERT_TRUE(brain.conn.execute("INSERT INTO prefetch_cache (track_id, file_path, priority) VALUES ('b', NULL, 5)"));
  auto queue = *list_prefetch_queue(brain, 10);
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].track_id, "b");
  EXPECT_EQ(queue[0].file_path, "");
  EXPECT_EQ(queue[1].file_path, "/new");
  EXPECT_EQ(queue[1].priority, 5);

  // "b" leads the queue but now has an analysis, so the search passes over it to "a".
  ASSERT_TRUE(upsert_crossfade_analysis(brain, "b", 0.1, 0.2, "2025-01-01T00:00:00+00:00"));
  EXPECT_EQ(*next_prefetch_without_crossfade(brain), std::optional<std::string>("a"));
  // The list names ids to leave out. With none remaining the call still succeeds and holds no id.
  EXPECT_EQ(*next_prefetch_without_crossfade(brain, {"a"}), std::nullopt);
  auto row = *get_crossfade_analysis(brain, "b");
  ASSERT_TRUE(row);
  EXPECT_FLOAT_EQ(*row->tail_rms, 0.1f);
  EXPECT_FALSE(*get_crossfade_analysis(brain, "zzz"));
}

TEST_F(BrainStore, PatternsWithoutGenreShareTheEmptyGenreSlot) {
  ASSERT_TRUE(bump_listening_pattern(brain, 1, 9, std::nullopt, "Nova", "2025-01-01T00:00:00+00:00"));
  // SQLite treats NULLs as distinct in a unique key, so a missing genre kept as NULL could add a
  // second row. Kept as empty text, both bumps meet in one row of weight 2.
  ASSERT_TRUE(bump_listening_pattern(brain, 1, 9, std::nullopt, "Nova", "2025-01-02T00:00:00+00:00"));
  auto rows = *top_listening_patterns(brain, 1, 9, 8);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].genre, std::optional<std::string>(""));
  EXPECT_DOUBLE_EQ(rows[0].weight, 2.0);
}

// The 451 ids make slices of 200, 200 and 51, so a short last slice is covered too.
TEST_F(BrainStore, IdListsAreAskedInSlicesOf200) {
  std::vector<std::string> ids;
  for (int i = 0; i < 450; ++i) {
    ids.push_back("t" + std::to_string(i));
    // i % 20 stays within 0 to 19, inside the score bounds, so each score is stored unchanged.
    ASSERT_TRUE(raise_affinity_score(brain, ids.back(), "a", i % 20, "2025-01-01T00:00:00+00:00"));
  }
  ids.push_back("missing");
  auto scores = *get_affinity_scores(brain, ids);
  // "missing" has no row and simply gets no entry; it is not an error.
  EXPECT_EQ(scores.size(), 450u);
  EXPECT_DOUBLE_EQ(scores.at("t449"), 449 % 20);
  EXPECT_EQ(get_track_affinities(brain, ids)->size(), 450u);
  EXPECT_TRUE(get_affinity_scores(brain, {})->empty());
  auto top = *top_affinities(brain, 3);
  EXPECT_EQ(top.tracks.size(), 3u);
  // All rows share the artist "a", so they come together as one artist.
  ASSERT_EQ(top.artists.size(), 1u);
}

TEST_F(BrainStore, PruneDeletesQueueAndSkipRowsOutsideTheLibrary) {
  ASSERT_TRUE(upsert_prefetch_entry(brain, "a", "", 1, "x"));
  ASSERT_TRUE(upsert_prefetch_entry(brain, "b", "", 1, "x"));
  ASSERT_TRUE(record_early_skip(brain, "b", "k", "a", "b", 1));
  ASSERT_TRUE(record_early_skip(brain, "c", "k", "a", "b", 1));
  // Counts the queue row of "b" and the skip rows of "b" and "c".
  EXPECT_EQ(*prune_brain_orphans(brain, {"a"}), 3u);
}

TEST_F(BrainStore, NamedTracksAreThoseOfTheQueueAndTheSkipsEachOnce) {
  EXPECT_TRUE(list_brain_track_ids(brain)->empty());
  ASSERT_TRUE(upsert_prefetch_entry(brain, "a", "", 1, "x"));
  ASSERT_TRUE(upsert_prefetch_entry(brain, "b", "", 1, "x"));
  ASSERT_TRUE(record_early_skip(brain, "b", "k", "a", "b", 1));
  ASSERT_TRUE(record_early_skip(brain, "c", "k", "a", "b", 1));
  // This writes only an affinity row, so "d" must not be among the names.
  ASSERT_TRUE(upsert_track_context(brain, "d", "x", std::string(R"(["focus"])"), rfc3339(std::chrono::system_clock::now())));
  auto ids = list_brain_track_ids(brain);
  ASSERT_TRUE(ids);
  std::sort(ids->begin(), ids->end());
  // The affinities are not pruned, so they are not named either.
  EXPECT_EQ(*ids, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(BrainStore, ContextCountIgnoresAsciiCaseAndMatchesInsideWords) {
  const std::string now = rfc3339(std::chrono::system_clock::now());
  ASSERT_TRUE(upsert_track_context(brain, "a", "x", std::string(R"(["Focus"])"), now));
  ASSERT_TRUE(upsert_track_context(brain, "b", "x", std::string(R"(["unfocused"])"), now));
  ASSERT_TRUE(upsert_track_context(brain, "c", "x", std::string(R"(["focus"])"), now));
  // Sets the scores by hand, so that "c" alone, at 0.4, falls under the minimum of 0.5 although
  // its context matches.
  ASSERT_TRUE(brain.conn.execute("UPDATE track_affinities SET affinity_score = 1"));
  ASSERT_TRUE(brain.conn.execute("UPDATE track_affinities SET affinity_score = 0.4 WHERE track_id = 'c'"));
  EXPECT_EQ(*count_context_affinities(brain, "focus", 0.5, 30), 2u);
}

TEST(BrainTimes, LocalTextsCarryTheZoneOffsetAcrossDst) {
  ::setenv("TZ", "Europe/Madrid", 1);
  ::tzset();
  using namespace std::chrono;
  const auto winter = sys_days{March / 1 / 2025} + hours(18);
  // The milliseconds show that a fraction is written only when there is one: the winter text has
  // none.
  const auto summer = sys_days{July / 1 / 2025} + hours(18) + milliseconds(250);
  EXPECT_EQ(rfc3339_local(winter), "2025-03-01T19:00:00+01:00");
  EXPECT_EQ(rfc3339_local(summer), "2025-07-01T20:00:00.250+02:00");
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  // 2025-03-03 04:30 UTC is Sunday 23:30 in New York.
  const auto slot = local_slot(sys_days{March / 3 / 2025} + hours(4) + minutes(30));
  // Sunday is 0. In UTC it is already Monday, so the slot must be taken from the local time.
  EXPECT_EQ(slot.day_of_week, 0);
  EXPECT_EQ(slot.hour_of_day, 23);
  EXPECT_EQ(rfc3339_local(sys_days{March / 3 / 2025} + hours(4) + minutes(30)), "2025-03-02T23:30:00-05:00");
}

} // namespace
} // namespace vornix
