/*
 * Runs the brain's background work through a real Application and real database files: the event
 * processor, the idle worker and the checkpoint at exit. Waits are replaced by functions that
 * return at once, and results are read from the files once the work has ended. Workers, shutdown
 * steps and the snapshot source are registered for the whole process, so the tests clear them at
 * the end.
 */
#include <gtest/gtest.h>

#include "vornix/brain/brain_db.hpp"
#include "vornix/brain/idle.hpp"
#include "vornix/brain/idle_worker.hpp"
#include "vornix/brain/processor.hpp"
#include "vornix/brain/workers.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/testing/app_state.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;

TEST(BrainWorkers, BackgroundGroupStartsBothAndExitJoinsThemWithTheBatchApplied) {
  testing::TempDir dir;
  // No processor runs yet, so the event is turned away instead of being queued for later.
  EXPECT_EQ(emit_brain_event(BrainEvent{BrainSkip{"early", "a", "b", 1.0, {}}}, dir.path()), BrainOffer::Closed);

  auto app = std::make_shared<Application>();
  ASSERT_TRUE(app->manage(testing::make_app_state(dir.path())));
  register_brain_workers();
  SetupTrace trace;
  start_background_workers(app, {.pause = [](std::chrono::milliseconds, std::stop_token) { return true; }, .trace = &trace});
  for (auto step : {"brain_processor", "brain_idle"})
    EXPECT_NE(std::find(trace.ran.begin(), trace.ran.end(), step), trace.ran.end()) << step;
  EXPECT_TRUE(brain_idle_started().load());

  // Sent to the profile active at the time: a folder switch later does not move it.
  const fs::path profile = dir / "profiles" / "p";
  **app->state()->current_data_dir.lock() = profile;
  // The event carries its folder, taken at the moment of sending, so the switch on the next line
  // cannot redirect it.
  EXPECT_EQ(emit_brain_event(BrainEvent{BrainSkip{"t", "a", "b", 1.0, {}}}, active_data_dir(*app->state())), BrainOffer::Queued);
  **app->state()->current_data_dir.lock() = dir.path();

  // Joins the workers. Only after this is the queued skip sure to be in the profile's database.
  app->stop_threads();
  EXPECT_FALSE(brain_idle_started().load());
  auto brain = open_brain_db(profile);
  ASSERT_TRUE(brain);
  EXPECT_EQ(*brain->conn.query_int64("SELECT COUNT(*) FROM skip_events WHERE track_id = 't'"), 1);
  EXPECT_EQ(emit_brain_event(BrainEvent{BrainSkip{"late", "a", "b", 1.0, {}}}, profile), BrainOffer::Closed);

  set_background_worker("brain_processor", {});
  set_background_worker("brain_idle", {});
  set_shutdown_step("brain_insights_checkpoint", {});
}

TEST(BrainWorkers, TheIdleWorkerOutlivesABrainThatCannotOpenAtStart) {
  testing::TempDir dir;
  const fs::path blocker = dir / "vornix-brain.db";
  // SQLite cannot open a folder as a database file.
  fs::create_directories(blocker); // every open fails while it stands
  auto app = std::make_shared<Application>();
  ASSERT_TRUE(app->manage(testing::make_app_state(dir.path())));
  // A fixed low load, so the result does not depend on the machine that runs the test.
  set_machine_snapshot_source(
      [] { return std::optional<MachineSnapshot>(MachineSnapshot{.cpu_percent = 1, .ram_available_gb = 8}); });
  BrainIdleWorker worker;
  int sleeps = 0;
  worker.sleep = [&](std::chrono::milliseconds, std::stop_token) {
    // The first cycle finds the brain openable again; the second sleep ends the loop.
    if (++sleeps == 1) fs::remove(blocker);
    return sleeps == 1;
  };
  worker.run(app, {});
  set_machine_snapshot_source({});
  EXPECT_EQ(sleeps, 2) << "the worker went on to its cycles";
  EXPECT_EQ(worker.folder(), dir.path()) << "and opened the brain in the first of them";
  EXPECT_TRUE(fs::is_regular_file(blocker));
}

TEST(BrainWorkers, ExitCheckpointEmptiesTheWriteAheadLogs) {
  testing::TempDir dir;
  auto brain = open_brain_db(dir.path());
  ASSERT_TRUE(brain);
  // Without automatic checkpoints the row stays in the log. The connection stays open because
  // closing the last one would itself empty the log and hide what the call does.
  ASSERT_TRUE(brain->conn.execute_batch("PRAGMA wal_autocheckpoint=0; CREATE TABLE x(a); INSERT INTO x VALUES (1);"));
  ASSERT_GT(fs::file_size(dir / "vornix-brain.db-wal"), 0u);
  checkpoint_listening_databases(dir.path());
  // The log's frames are in the main file now: a copy of that file alone holds the row.
  fs::copy_file(dir / "vornix-brain.db", dir / "copy.db");
  auto copy = sql::Connection::open(dir / "copy.db", sql::OpenMode::ReadOnly);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy->query_int64("SELECT COUNT(*) FROM x"), 1);
  // A database that does not exist is not created by the checkpoint.
  EXPECT_FALSE(fs::exists(dir / "vornix-insights.db"));
}

} // namespace
} // namespace vornix
