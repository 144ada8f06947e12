/*
 * Connects the listening brain to the application: registration stores two start functions and one
 * shutdown step, and each start function spawns a thread and hands it to the Application to keep.
 * Neither starts anything without an application state or when its worker was already claimed. The
 * shutdown step checkpoints the brain and insights databases.
 */
#include "vornix/brain/workers.hpp"

#include "vornix/base/thread.hpp"
#include "vornix/brain/brain_db.hpp"
#include "vornix/brain/idle_worker.hpp"
#include "vornix/brain/processor.hpp"
#include "vornix/db/health.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/workers/workers.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kInsightsDbFileName = "vornix-insights.db";

void start_processor(const std::shared_ptr<Application>& app) {
  if (!app->try_state()) return;
  auto queue = std::make_shared<BrainEventQueue>();
  if (!set_brain_event_sender(queue)) return; // the first sender stays
  auto thread = spawn_worker_thread(std::string(kBrainProcessorThreadName),
                                    [queue](std::stop_token stop) { brain_processor_thread_main(queue, stop); });
  // The queue is already registered as the sender here, so it is closed to make later offers
  // return Closed instead of piling up unread.
  if (!thread) {
    queue->close();
    record_breadcrumb("thread_spawn", thread.error().to_string());
    log_error("brain_worker", "no se pudo crear vornix-brain-processor");
    return;
  }
  app->keep_thread(std::move(*thread));
}

void start_idle(const std::shared_ptr<Application>& app) {
  if (!app->try_state()) return;
  // Flag set and test are one step, so of two simultaneous calls only one spawns; a failed spawn
  // clears the flag again.
  if (brain_idle_started().exchange(true)) return;
  // A weak pointer, because the Application keeps this thread and a shared one would form a cycle.
  auto thread = spawn_worker_thread(std::string(kBrainIdleThreadName),
                                    [weak = std::weak_ptr<Application>(app)](std::stop_token stop) {
                                      BrainIdleWorker worker;
                                      worker.run(weak, stop);
                                    });
  if (!thread) {
    record_breadcrumb("thread_spawn", thread.error().to_string());
    brain_idle_started().store(false);
    return;
  }
  app->keep_thread(std::move(*thread));
}

} // namespace

void checkpoint_listening_databases(const fs::path& data_dir) {
  if (auto brain = open_brain_db(data_dir)) (void)brain->conn.execute_batch("PRAGMA wal_checkpoint(PASSIVE);");
  const fs::path insights = data_dir / kInsightsDbFileName;
  std::error_code ec;
  // Checked first, since opening with ReadWriteCreate would create a missing file.
  if (!fs::is_regular_file(insights, ec)) return;
  if (auto conn = open_sqlite_connection(insights, sql::OpenMode::ReadWriteCreate))
    (void)conn->execute_batch("PRAGMA wal_checkpoint(PASSIVE);");
}

void register_brain_workers() {
  set_background_worker("brain_processor", start_processor);
  set_background_worker("brain_idle", start_idle);
  // The files of the profile active at exit, not the base folder.
  set_shutdown_step("brain_insights_checkpoint",
                    [](AppState& state, const fs::path&) { checkpoint_listening_databases(active_data_dir(state)); });
}

} // namespace vornix
