/*
 * Exercises the ingest queue's database writes against a library in a temporary directory. A table
 * of scripted failures drives write_with_locked_retry and compares the number of attempts, the
 * pauses between them and the final error text. Other cases cover a lock poisoned by an exception,
 * job and track writes that go through the Application and are read back from the database, and an
 * Application with no state attached.
 */
#include "vornix/ingest_queue/job_writes.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "vornix/db/database.hpp"
#include "vornix/db/ingest_jobs.hpp"
#include "vornix/db/track.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/testing/app_state.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

using namespace std::chrono_literals;

class JobWritesTest : public ::testing::Test {
protected:
  void SetUp() override {
    state = testing::make_app_state(dir.path() / "data");
    app.manage(state);
  }
  Database& locked_db() { return **lock_db(state->db); }

  // Declared first, so it is destroyed last: the directory object outlives the state and the
  // application that use paths inside it.
  testing::TempDir dir;
  std::shared_ptr<AppState> state;
  Application app;
};

TEST_F(JobWritesTest, RetriesOnlyWhileTheMessageSaysTheDatabaseIsLocked) {
  struct Case {
    const char* name;
    std::vector<std::string> failures; // one per attempt; attempts past the list succeed
    bool ok;
    // Counts the successful attempt too, so a write that fails twice and then succeeds expects 3.
    std::size_t calls;
    std::vector<std::chrono::milliseconds> pauses;
    std::string error;
    std::string context = {}; // wraps every failure when set
  };
  const std::string locked = "database is locked";
  // Six attempts is the ceiling, with a pause of 40 ms times the attempt number between them, so a
  // write that stays locked pauses five times, 600 ms in total, and returns the last error. The
  // match is case-sensitive and may sit anywhere in the text. An error without the marker ends the
  // run after one call.
  const Case cases[] = {
      {"succeeds at once", {}, true, 1, {}, ""},
      {"stays locked", std::vector<std::string>(10, locked), false, 6, {40ms, 80ms, 120ms, 160ms, 200ms}, locked},
      {"locked twice", {locked, locked}, true, 3, {40ms, 80ms}, ""},
      {"marker inside a longer text", {"step 3: database is locked (5)"}, true, 2, {40ms}, ""},
      {"other letter case", {"Database is locked"}, false, 1, {}, "Database is locked"},
      {"only busy", {"database is busy"}, false, 1, {}, "database is busy"},
      {"constraint", {"UNIQUE constraint failed: tracks.id"}, false, 1, {}, "UNIQUE constraint failed: tracks.id"},
      // Only the top-level text counts; the chain of causes is dropped from the returned error.
      {"marker only in a cause", {locked}, false, 1, {}, "guardar trabajo", "guardar trabajo"},
      {"marker at the top", std::vector<std::string>(6, "x"), false, 6, {40ms, 80ms, 120ms, 160ms, 200ms}, locked, locked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t calls = 0;
    std::vector<std::chrono::milliseconds> pauses;
    auto write = [&](Database&) -> Status {
      ++calls;
      // With two scripted failures, calls 1 and 2 read entries 0 and 1, and call 3 is past the
      // list and succeeds.
      if (calls > c.failures.size()) return {};
      Error e(c.failures[calls - 1]);
      return fail(c.context.empty() ? std::move(e) : std::move(e).context(c.context));
    };
    // The callback records each requested pause instead of sleeping, so the exact schedule can be
    // compared without spending that time.
    auto result = write_with_locked_retry(*state->db, write, [&](std::chrono::milliseconds d) { pauses.push_back(d); });
    EXPECT_EQ(result.has_value(), c.ok);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(pauses, c.pauses);
    if (!c.ok) {
      EXPECT_EQ(result.error().to_string(), c.error);
    }
  }
}

TEST_F(JobWritesTest, PoisonedLockFailsWithoutWriting) {
  // The exception unwinds through the held guard, which is what poisons the lock. It is caught
  // here so the test can go on and try a write on the poisoned database.
  try {
    auto held = state->db->lock();
    ASSERT_TRUE(held);
    throw std::runtime_error("a holder dies");
  } catch (const std::runtime_error&) {
  }
  bool called = false;
  auto result = write_with_locked_retry(*state->db, [&](Database&) -> Status {
    called = true;
    return {};
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "poisoned lock: another task failed inside");
  EXPECT_FALSE(called);
}

TEST_F(JobWritesTest, JobAndTrackWritesReachTheLibraryFile) {
  IngestJob job{.id = "job-1", .url = "https://example.test/a"};
  ASSERT_TRUE(insert_ingest_job(locked_db(), job));
  job.status = IngestJobStatus::Running;
  job.stage = IngestStage::Transcoding;
  job.progress = 55;
  job.title = "Canción";
  job.artist = "Artista";
  job.track_id = "t1";
  ASSERT_TRUE(update_ingest_job_with_retry(app, job));
  auto stored = get_ingest_job(locked_db(), "job-1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->stage, IngestStage::Transcoding);
  EXPECT_EQ((*stored)->progress, 55);
  EXPECT_EQ((*stored)->title, "Canción");
  EXPECT_EQ((*stored)->track_id, "t1");

  Track t;
  t.id = "t1";
  t.title = "Uno";
  t.artist = locked_db().interner.intern("A");
  t.album = locked_db().interner.intern("B");
  t.file_path = (dir.path() / "uno.flac").string();
  t.created_at = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(insert_track_with_retry(app, t));
  // The second insert changes the id and title but keeps the file path. The checks below expect
  // one row for that path, carrying the newer title.
  t.id = "t2";
  t.title = "Uno (otra vez)";
  ASSERT_TRUE(insert_track_with_retry(app, t));
  EXPECT_EQ(*count_tracks_with_file_path(locked_db(), t.file_path), 1u);
  auto again = get_track_by_file_path(locked_db(), t.file_path);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->title, "Uno (otra vez)");
}

TEST(JobWritesWithoutState, FailsInsteadOfTouchingAnything) {
  Application app;
  // No state was handed to this application through manage, so the write has no database to reach
  // and must report failure.
  EXPECT_FALSE(update_ingest_job_with_retry(app, IngestJob{.id = "x"}));
}

} // namespace
} // namespace vornix
