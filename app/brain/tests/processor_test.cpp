/*
 * Follows listening events from JSON to database rows. The first tests read events and build album
 * keys, the next apply single events to an open brain, and the last run the queue with its
 * processor thread. Each queued item carries the folder of the profile it belongs to, so the
 * thread tests check where rows land as well as how many there are. Callbacks in the thread's
 * options let the tests see applied batches and failed opens.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "vornix/brain/brain_db.hpp"
#include "vornix/brain/event.hpp"
#include "vornix/brain/processor.hpp"
#include "vornix/brain/store.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// TRY returns a JSON syntax error at once, so callers get both kinds of failure through the same
// Result.
Result<BrainEvent> read_text(std::string_view text) { return read_brain_event(TRY(json::parse(text))); }

// The kind may be a lowercase name or an index from 0 to 2. It is judged before the other fields,
// so {"kind":3} complains about the index and not about the missing track_id. Fields a kind does
// not use are ignored: the seek case reads despite a numeric genre and an array for "at".
TEST(BrainEventReader, KindsFieldsAndErrorTexts) {
  struct Case {
    std::string json;
    std::string error; // empty: reads
  };
  const Case cases[] = {
      {R"({"kind":"play","track_id":"t","artist":"a","album":"b"})", ""},
      {R"({"kind":1,"track_id":"t","artist":"a","album":"b","position_secs":12})", ""},
      {R"({"kind":2,"track_id":"t","artist":"a","album":"b","from_secs":1,"to_secs":30,"genre":5,"at":[]})", ""},
      {R"({"kind":"Play","track_id":"t","artist":"a","album":"b"})",
       "unknown variant `Play`, expected one of `play`, `skip`, `seek`"},
      {R"({"kind":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"kind":1.5})", "invalid type: floating point `1.5`, expected variant identifier"},
      {R"({"track_id":"t"})", "missing field `kind`"},
      {R"({"kind":"skip","track_id":"t","artist":"a","album":"b"})", "missing field `position_secs`"},
      {R"({"kind":"seek","track_id":"t","artist":"a","album":"b"})", "missing field `from_secs`"},
      {R"({"kind":"play"})", "missing field `track_id`"},
      {R"({"kind":"skip","track_id":"t","artist":"a","album":"b","position_secs":"12"})",
       "invalid type: string \"12\", expected f64"},
      {R"({"kind":"play","track_id":null,"artist":"a","album":"b"})", "invalid type: null, expected a string"},
      {R"([1])", "invalid type: sequence, expected struct BrainEvent"},
      {R"("play")", "invalid type: string \"play\", expected struct BrainEvent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto e = read_text(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(e) << e.error().to_string();
    } else {
      ASSERT_FALSE(e);
      // Only the start of the message is compared, so any text after it does not matter.
      EXPECT_EQ(e.error().to_string().substr(0, c.error.size()), c.error);
    }
  }
  // A null genre reads as absent, and a missing "at" is filled with a valid UTC time.
  auto play = read_text(R"({"kind":"play","track_id":"t","artist":"a","album":"b","genre":null})");
  ASSERT_TRUE(play);
  const auto& p = std::get<BrainPlay>(play->kind);
  EXPECT_FALSE(p.genre);
  EXPECT_TRUE(parse_rfc3339(p.at));
  EXPECT_TRUE(p.at.ends_with("+00:00"));
  // The integer 12 is accepted for a floating-point field, and the optional duration stays empty
  // when left out.
  auto skip = read_text(R"({"kind":1,"track_id":"t","artist":"a","album":"b","position_secs":12})");
  EXPECT_DOUBLE_EQ(std::get<BrainSkip>(skip->kind).position_secs, 12.0);
  EXPECT_FALSE(std::get<BrainSkip>(skip->kind).duration_secs);
}

// Trimming covers the tab and the no-break space U+00A0 as well as plain spaces. An empty artist
// keeps the separator, giving "::Tides".
TEST(BrainEventReader, AlbumKeyTrimsButKeepsCase) {
  EXPECT_EQ(brain_album_key("  Nova ", "\tTides\u00a0"), "Nova::Tides");
  EXPECT_EQ(brain_album_key("", "Tides"), "::Tides");
}

class BrainProcessing : public ::testing::Test {
protected:
  // The time zone is fixed before any event is processed, because plays are counted by local
  // weekday and hour. The variable belongs to the whole process and stays set after the test;
  // tzset makes the C library read it again.
  void SetUp() override {
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    auto b = open_brain_db(dir.path());
    ASSERT_TRUE(b);
    brain = std::move(*b);
  }
  std::int64_t count(std::string_view sql) { return *brain.conn.query_int64(sql); }
  TempDir dir;
  BrainDb brain;
};

// A skip counts below 25 seconds and stores its position. A seek counts when it starts before
// second 8 and lands at 20 or later, and it stores the landing point: 7.9 to 20.0 stores 20.0,
// while 0 to 19.9 is ignored. A NaN position does not count.
TEST_F(BrainProcessing, ThresholdsDecideWhatCountsAsAnEarlySkip) {
  struct Case {
    BrainEvent e;
    bool counted;
    double offset;
  };
  const Case cases[] = {
      {{BrainSkip{"s1", "a", "b", 24.9, {}}}, true, 24.9},       {{BrainSkip{"s2", "a", "b", 25.0, {}}}, false, 0},
      {{BrainSkip{"s3", "a", "b", std::nan(""), {}}}, false, 0}, {{BrainSeek{"k1", "a", "b", 7.9, 20.0}}, true, 20.0},
      {{BrainSeek{"k2", "a", "b", 8.0, 60}}, false, 0},          {{BrainSeek{"k3", "a", "b", 0, 19.9}}, false, 0},
  };
  for (const auto& c : cases) {
    const auto& id = std::visit([](const auto& k) { return k.track_id; }, c.e.kind);
    SCOPED_TRACE(id);
    process_brain_event(brain, {c.e});
    // Each case has its own track id, so the presence of a row tells whether that very event was
    // counted.
    auto st = brain.conn.prepare("SELECT skip_offset_secs FROM skip_events WHERE track_id = ?1");
    ASSERT_TRUE(st->bind_all(id));
    const bool row = *st->step();
    EXPECT_EQ(row, c.counted);
    if (row) {
      EXPECT_DOUBLE_EQ(*st->real(0), c.offset);
    }
  }
}

TEST_F(BrainProcessing, PlayCountsUnderTheLocalSlotOfItsInstant) {
  process_brain_event(brain, {BrainEvent{BrainPlay{"t", " Nova ", " Tides ", std::nullopt, "2025-03-02T23:30:00-05:00"}}});
  // 2025-03-03 04:30 UTC is Sunday 23:30 in New York.
  auto rows = *top_listening_patterns(brain, 0, 23, 8);
  // The missing genre is stored as an empty string, and last_seen is normalised to UTC. The artist
  // keeps its outer spaces in both tables; only the album key is trimmed.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].genre, std::optional<std::string>(""));
  EXPECT_EQ(rows[0].artist, " Nova ");
  EXPECT_EQ(*brain.conn.query_text("SELECT last_seen FROM listening_patterns"), "2025-03-03T04:30:00+00:00");
  EXPECT_EQ(*brain.conn.query_text("SELECT album_key FROM album_skip_stats"), "Nova::Tides");
  EXPECT_EQ(*brain.conn.query_text("SELECT artist FROM album_skip_stats"), " Nova ");
  EXPECT_EQ(count("SELECT total_plays FROM album_skip_stats"), 1);

  // An unreadable time counts now.
  process_brain_event(brain, {BrainEvent{BrainPlay{"t", "X", "Y", std::string("jazz"), "not a time"}}});
  // The slot is taken from the current time, since the unreadable text gives no instant to
  // convert.
  const auto slot = local_slot(std::chrono::system_clock::now());
  EXPECT_EQ(top_listening_patterns(brain, slot.day_of_week, slot.hour_of_day, 8)->size() >= 1, true);
}

// At capacity the new event is refused and those already queued stay, so the size does not change
// and one drop is counted. After close the queue is still full, yet the answer is Closed: that
// state is tested before fullness.
TEST(BrainQueue, FullQueueDropsPastCapacityAndCountsDrops) {
  BrainEventQueue q;
  for (std::size_t i = 0; i < kBrainQueueCapacity; ++i) ASSERT_EQ(q.offer({BrainEvent{BrainSkip{}}, {}}), BrainOffer::Queued);
  EXPECT_EQ(q.offer({BrainEvent{BrainSkip{}}, {}}), BrainOffer::Full);
  EXPECT_EQ(q.dropped(), 1u);
  EXPECT_EQ(q.size(), kBrainQueueCapacity);
  q.close();
  EXPECT_EQ(q.offer({BrainEvent{BrainSkip{}}, {}}), BrainOffer::Closed);
}

TEST(BrainQueue, StopAppliesEverythingHeldAndQueuedIntoEachEventsOwnFolder) {
  TempDir dir;
  auto q = std::make_shared<BrainEventQueue>();
  const fs::path first = dir / "p1", second = dir / "p2";
  // Declared before the thread, so the callback's targets outlive it even if an assertion leaves
  // the test early: the jthread destructor stops and joins first.
  std::vector<std::size_t> batches;
  std::mutex m;
  // A long batch wait: nothing is applied until the stop, so the exit path does all the work.
  std::jthread t([&](std::stop_token stop) {
    brain_processor_thread_main(q, stop, {.batch_wait = std::chrono::hours(1), .on_applied = [&](std::size_t n) {
                                            std::lock_guard lock(m);
                                            batches.push_back(n);
                                          }});
  });
  for (int i = 0; i < 100; ++i) ASSERT_EQ(q->offer({BrainEvent{BrainSkip{"a", "x", "y", 1.0, {}}}, first}), BrainOffer::Queued);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(q->offer({BrainEvent{BrainSkip{"b", "x", "y", 1.0, {}}}, second}), BrainOffer::Queued);
  // With a one-hour batch wait, the stop request is what makes the thread drain its work; join
  // then waits until everything is written.
  t.request_stop();
  t.join();
  // The thread closes the queue on its way out, so later offers cannot land where nobody reads.
  EXPECT_TRUE(q->closed());
  auto b1 = open_brain_db(first);
  auto b2 = open_brain_db(second);
  std::int64_t sixty_four_batches = 0;
  // Read without the mutex, which is fine only because the thread has been joined. At least one
  // full batch shows that events are grouped and not applied one at a time.
  for (auto n : batches) sixty_four_batches += n == kBrainBatchSize;
  // Summing times_skipped counts every skip even where repeats share a row, and COALESCE turns the
  // NULL of an empty table into 0.
  EXPECT_EQ(*b1->conn.query_int64("SELECT COALESCE(SUM(times_skipped), 0) FROM skip_events"), 100);
  EXPECT_EQ(*b2->conn.query_int64("SELECT COALESCE(SUM(times_skipped), 0) FROM skip_events"), 30);
  // No event of the second profile may leak into the first one's brain.
  EXPECT_EQ(*b1->conn.query_int64("SELECT COUNT(*) FROM skip_events WHERE track_id = 'b'"), 0);
  EXPECT_GE(sixty_four_batches, 1);
}

TEST(BrainQueue, ABrainThatCannotOpenIsTriedAgainWithAGrowingWaitAndLosesNothing) {
  TempDir dir;
  const fs::path blocker = dir / "vornix-brain.db";
  fs::create_directories(blocker); // a folder where the file belongs: every open fails
  auto q = std::make_shared<BrainEventQueue>();
  ASSERT_EQ(q->offer({BrainEvent{BrainSkip{"a", "x", "y", 1.0, {}}}, dir.path()}), BrainOffer::Queued);
  // The mutex guards waits and applied, which the thread's callbacks change and the test reads.
  // All of these are declared before the jthread and so outlive it.
  std::mutex m;
  std::condition_variable changed;
  std::vector<std::chrono::milliseconds> waits;
  std::size_t applied = 0;
  std::jthread t([&](std::stop_token stop) {
    brain_processor_thread_main(q, stop,
                                {.batch_wait = std::chrono::milliseconds(0),
                                 .open_retry_first = std::chrono::milliseconds(5),
                                 .open_retry_max = std::chrono::milliseconds(20),
                                 .on_applied =
                                     [&](std::size_t n) {
                                       std::lock_guard lock(m);
                                       applied += n;
                                       changed.notify_all();
                                     },
                                 .on_open_failed =
                                     [&](std::chrono::milliseconds wait) {
                                       std::lock_guard lock(m);
                                       waits.push_back(wait);
                                       changed.notify_all();
                                     }});
  });
  {
    std::unique_lock lock(m);
    // The predicate is tested again after each wake-up, and the 30 seconds are only an upper limit
    // for a failing run.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return waits.size() >= 4; }));
    // The wait doubles from 5 to 10 to 20 milliseconds and then stays at the configured maximum.
    EXPECT_EQ(std::vector(waits.begin(), waits.begin() + 4),
              (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(5), std::chrono::milliseconds(10),
                                                      std::chrono::milliseconds(20), std::chrono::milliseconds(20)}));
  }
  EXPECT_EQ(q->offer({BrainEvent{BrainSkip{"b", "x", "y", 2.0, {}}}, dir.path()}), BrainOffer::Queued)
      << "the queue stays open while the brain cannot be opened";
  // With the folder gone, the next retry can create the database file in its place.
  fs::remove(blocker);
  {
    std::unique_lock lock(m);
    // Waiting for both events before the stop shows that the retry applied them, not the drain at
    // exit.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return applied >= 2; }));
  }
  t.request_stop();
  t.join();
  auto b = open_brain_db(dir.path());
  ASSERT_TRUE(b);
  EXPECT_EQ(*b->conn.query_int64("SELECT COUNT(*) FROM skip_events WHERE track_id IN ('a', 'b')"), 2)
      << "the event held through the failures and the one queued meanwhile are both applied";
}

} // namespace
} // namespace vornix
