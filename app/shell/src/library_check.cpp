// The library's whole-file check of the start, beside it: the page shows the library first.

#include <condition_variable>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "setup_internal.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/health.hpp"
#include "vornix/emit/emit.hpp"
#include "vornix/profiles/manager.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/repairs.hpp"
#include "vornix/workers/workers.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

// One flag for the whole process: note_library_page_answered sets it and the check's thread waits
// on it.
struct FirstPage {
  std::mutex mutex;
  std::condition_variable_any answered_cv;
  bool answered = false;
};

// Never destroyed: the checks that wait on it may still be ending while the program's statics go.
FirstPage& first_page() {
  static auto* page = new FirstPage;
  return *page;
}

} // namespace

// Running out of patience counts as going ahead: if the page never answers, the check still runs
// once the time is up. Only a stop request gives false.
bool shell_detail::wait_for_first_page(std::stop_token stop, std::chrono::milliseconds patience) {
  auto& page = first_page();
  std::unique_lock lock(page.mutex);
  (void)page.answered_cv.wait_for(lock, stop, patience, [&] { return page.answered; });
  return !stop.stop_requested();
}

void shell_detail::forget_first_page() {
  std::lock_guard lock(first_page().mutex);
  first_page().answered = false;
}

namespace {

// Everything the thread needs is copied in, since it may outlive the set-up context. The clock is
// only pointed to, so it must live as long as the thread.
struct CheckPlan {
  std::weak_ptr<Application> app;
  SharedDatabase db;
  fs::path path;
  fs::path workspace;
  const Clock* clock = nullptr;
  std::function<void()> before;
  std::chrono::milliseconds patience{};
};

// Waits for the page, checks the file, and only for a damaged one takes the database lock to move
// it aside and repair. Each early return leaves the library as it is.
void check_and_quarantine(const CheckPlan& plan, std::stop_token stop) {
  if (!shell_detail::wait_for_first_page(stop, plan.patience)) return;
  if (plan.before) plan.before();
  // The long check works from the path without the database lock, so other users of the database
  // are not held up; that is why the path is compared again under the lock.
  if (!library_file_damaged(plan.path, {.clock = plan.clock})) return;
  auto app = plan.app.lock();
  if (!app || stop.stop_requested()) return;
  auto state = app->try_state();
  std::vector<RepairNotice> notices;
  // Declared outside the locked block so that the readers replaced below outlive the lock and are
  // let go only after it.
  std::shared_ptr<void> former_readers;
  {
    auto guard = lock_db(plan.db);
    if (!guard) return;
    Database& db = **guard;
    // Another file (a profile switch meanwhile) is not the one found damaged.
    if (db.path != plan.path) return;
    // On failure a breadcrumb is left and the rest is skipped: no new readers, no repair and no
    // notice to the page.
    if (auto moved = quarantine_open_library(db, {.clock = plan.clock}); !moved) {
      record_breadcrumb(kStartupRepairTag, fmt::format("biblioteca dañada: {}", moved.error().to_string()));
      return;
    }
    // Applied again because the connection now stands on a different file than at the start.
    apply_mmap_pragma(db);
    // Before the lock is given up: no read without it may go on with the file moved aside.
    if (state && state->library_readers) former_readers = state->library_readers->publish(plan.path);
    // The repair runs under the same lock as the move, so no other holder of the lock sees the new
    // library before its history is back.
    if (auto repair = shell_detail::history_repair()) notices = repair(plan.workspace, db);
  }
  former_readers.reset();
  std::error_code ec;
  // The error is ignored on purpose: a marker that is not there is no failure.
  fs::remove(plan.workspace / kAutoHealMarker, ec);
  // Sent after the lock is released, so a receiver that reads the database does not block on this
  // thread.
  if (!notices.empty()) (void)emit_json(app->events(), "db-auto-healed", notices);
}

} // namespace

void note_library_page_answered() {
  auto& page = first_page();
  {
    std::lock_guard lock(page.mutex);
    // Only the first answer notifies; later calls return here, so the page may report each one.
    if (page.answered) return;
    page.answered = true;
  }
  page.answered_cv.notify_all();
}

void shell_detail::start_library_check(SetupContext& ctx) {
  CheckPlan plan{.app = ctx.options.app,
                 .db = ctx.db,
                 .path = ctx.db_path,
                 .workspace = ctx.workspace_dir,
                 .clock = &ctx.clock,
                 .before = ctx.options.before_library_check,
                 .patience = ctx.options.library_check_patience};
  auto thread = spawn_worker_thread(std::string(kLibraryCheckThreadName),
                                    [plan = std::move(plan)](std::stop_token stop) { check_and_quarantine(plan, stop); });
  // Handing the thread to the Application ties it to the shutdown, which requests the stop that
  // ends the wait for the page. Without a thread the start goes on and only the failure is
  // recorded.
  if (thread) ctx.app.keep_thread(std::move(*thread));
  else record_thread_spawn_failure(ctx.breadcrumb, kLibraryCheckThreadName, thread.error());
}

} // namespace vornix
