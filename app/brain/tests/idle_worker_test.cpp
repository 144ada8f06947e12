/*
 * Covers the idle worker in two layers: pure rules for priorities, session outcomes, budget and
 * periods, then whole work cycles over a real library and brain. The cycle tests insert listening
 * sessions or patterns, call work_cycle directly without a thread, and check its report, the
 * session cursor and the stored rows. The cursor lives in the brain database and marks how far
 * sessions have been folded into affinity scores.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "brain_fixture.hpp"
#include "vornix/brain/idle.hpp"
#include "vornix/brain/idle_worker.hpp"
#include "vornix/brain/store.hpp"
#include "vornix/emit/emit.hpp"
#include "vornix/emit/recording_sink.hpp"
#include "vornix/profiles/cross_db_journal.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;

// Fractions are cut off, so 2.7 gives 2, and the result stays within 1 and the int32 maximum. NaN
// and negative weights give 1; converting NaN or 1e12 straight to int32 would be undefined.
TEST(BrainIdleRules, PatternPriorities) {
  struct Case {
    double weight;
    std::int32_t want;
  };
  for (const auto& c :
       {Case{0.9, 1}, Case{2.7, 2}, Case{1e12, std::numeric_limits<std::int32_t>::max()}, Case{std::nan(""), 1}, Case{-5, 1}}) {
    SCOPED_TRACE(c.weight);
    EXPECT_EQ(pattern_priority(c.weight), c.want);
  }
}

// For a 200-second track, 160 seconds is exactly 80% and still neutral, while 161 earns the full
// +1.4. At the low end 30 is neutral and 29.9 costs 2.2. The completed flag wins over the time
// listened, even at 5 seconds.
TEST(BrainIdleRules, SessionOutcomes) {
  struct Case {
    bool completed;
    double listened, track, delta;
  };
  for (const auto& c : {Case{false, 160, 200, 0.15}, Case{false, 30, 200, 0.15}, Case{false, 29.9, 200, -2.2},
                        Case{true, 5, 200, 1.4}, Case{false, 161, 200, 1.4}}) {
    SCOPED_TRACE(::testing::Message() << c.completed << " " << c.listened);
    EXPECT_DOUBLE_EQ(session_outcome(c.completed, c.listened, c.track).delta, c.delta);
  }
}

// A CPU load of 35% is refused while the app is in the foreground, but accepted once that window
// is minimized.
TEST(BrainIdleRules, BudgetAndPeriods) {
  EXPECT_TRUE(brain_budget_allows({.cpu_percent = 20, .ram_available_gb = 4}));
  EXPECT_FALSE(brain_budget_allows({.cpu_percent = 56, .ram_available_gb = 4}));
  EXPECT_FALSE(brain_budget_allows({.cpu_percent = 10, .ram_available_gb = 1.1}));
  EXPECT_FALSE(brain_budget_allows({.cpu_percent = 35, .ram_available_gb = 4, .foreground = true}));
  EXPECT_TRUE(brain_budget_allows({.cpu_percent = 35, .ram_available_gb = 4, .foreground = true, .minimized = true}));
  EXPECT_EQ(idle_period(2, true), std::chrono::seconds(720));
  EXPECT_EQ(idle_period(0, false), std::chrono::seconds(90));
}

class BrainIdleCycle : public testing::BrainLibrary {
protected:
  // Inserts n identical sessions; in a fresh library their row ids count up from 1, which is what
  // the cursor checks rely on.
  void add_sessions(const std::string& track, int n, double listened, bool completed, std::string started_at) {
    auto db = lock_db(state->db);
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE((*db)->writer.execute(
          "INSERT INTO listen_sessions (track_id, started_at, duration_secs, completed) VALUES (?1, ?2, ?3, ?4)", track,
          started_at, listened, completed ? 1 : 0));
  }
  // NaN stands for a track without a score, since 0 could be a real one.
  double score(BrainDb& b, std::string_view id) {
    auto s = get_affinity_scores(b, {std::string(id)});
    return s->contains(std::string(id)) ? s->at(std::string(id)) : std::nan("");
  }
  RecordingEventSink sink;
  BrainIdleWorker worker;
};

TEST_F(BrainIdleCycle, SessionsFoldInBatchesOf48AndEveryCycleNotifies) {
  add_track("t1", "Nova", std::string("jazz"));
  add_sessions("t1", 100, 190, false, "2025-03-03T04:30:00+00:00");
  std::vector<std::uint32_t> folded;
  // 100 sessions split into 48, 48 and 4. The fourth cycle finds none, yet still sends its
  // notification.
  for (int i = 0; i < 4; ++i) folded.push_back(worker.work_cycle(*state, sink, 0).sessions_folded);
  EXPECT_EQ(folded, (std::vector<std::uint32_t>{48, 48, 4, 0}));
  EXPECT_EQ(*get_curator_session_cursor(brain), 100);
  EXPECT_DOUBLE_EQ(score(brain, "t1"), 24.0); // 100 × +1.4, clamped
  EXPECT_EQ(sink.lines().size(), 4u);
  EXPECT_EQ(sink.lines()[0], "vornix-brain-updated null");
  EXPECT_FALSE(fs::exists(dir / "cross-db-journal.json"));
}

// A length of zero leaves no share listened to compute. The cursor still moves past the session,
// so it does not come up again, but no score is written.
TEST_F(BrainIdleCycle, AZeroLengthTrackMovesTheCursorOnly) {
  Track t = add_track("z");
  t.duration_secs = 0;
  put(t);
  add_sessions("z", 1, 50, true, "2025-03-03T04:30:00+00:00");
  worker.work_cycle(*state, sink, 0);
  EXPECT_EQ(*get_curator_session_cursor(brain), 1);
  EXPECT_TRUE(std::isnan(score(brain, "z")));
}

TEST_F(BrainIdleCycle, AnInterruptedSessionIsNotFoldedTwice) {
  add_track("t1");
  add_sessions("t1", 3, 190, true, "2025-03-03T04:30:00+00:00");
  // The journal already records session 2 while the cursor has not moved, as after an
  // interruption. Of the three sessions only the last is folded, and the cursor ends at 3.
  append_cross_db_journal_entry(dir.path(), {CrossDbJournalKind::Affinity, 2, std::nullopt, true});
  EXPECT_EQ(worker.work_cycle(*state, sink, 0).sessions_folded, 1u);
  EXPECT_EQ(*get_curator_session_cursor(brain), 3);
}

TEST_F(BrainIdleCycle, PatternsOfThisHourBecomePrefetchRows) {
  // Patterns are stored under the present local hour, because the cycle looks up the slot it runs
  // in.
  const auto slot = local_slot(std::chrono::system_clock::now());
  add_track("old", "Nova", std::string("jazz"), {}, "2024-01-01T00:00:00Z");
  add_track("new", "Nova", std::string("rock"), {}, "2024-06-01T00:00:00Z");
  add_track("newest", "Nova", std::string("rock"), {}, "2024-07-01T00:00:00Z");
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(bump_listening_pattern(brain, slot.day_of_week, slot.hour_of_day, std::string("jazz"), "Nova", "x"));
  // The genre query finds one track, the artist query two others: three rows, priority 3.
  EXPECT_EQ(worker.work_cycle(*state, sink, 0).prefetch_rows, 3u);
  auto queue = *list_prefetch_queue(brain, 10);
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue[0].priority, 3);
}

TEST_F(BrainIdleCycle, AProfileSwitchMovesTheWorkerToTheNewFolder) {
  add_track("t1");
  add_sessions("t1", 2, 190, true, "2025-03-03T04:30:00+00:00");
  worker.work_cycle(*state, sink, 0);
  EXPECT_EQ(worker.folder(), dir.path());
  const fs::path other = dir / "profiles" / "b";
  fs::create_directories(other);
  **state->current_data_dir.lock() = other;
  // The switch takes effect on the next cycle of the same worker, which opens a brain in the new
  // folder and creates its file.
  worker.work_cycle(*state, sink, 0);
  EXPECT_EQ(worker.folder(), other);
  EXPECT_TRUE(fs::exists(other / "vornix-brain.db"));
}

TEST_F(BrainIdleCycle, FourRecentSessionsRunTheFullCratesPass) {
  add_track("t1");
  const std::string recent = rfc3339(std::chrono::system_clock::now() - std::chrono::hours(24));
  add_sessions("t1", 3, 60, true, recent);
  // Three sessions from the last day are too few for the full pass; the fourth brings it on.
  EXPECT_FALSE(worker.work_cycle(*state, sink, 0).crates_full_pass);
  add_sessions("t1", 1, 60, true, recent);
  auto r = worker.work_cycle(*state, sink, 0);
  EXPECT_TRUE(r.crates_full_pass);
  EXPECT_TRUE(r.crates_ran);
}

} // namespace
} // namespace vornix
