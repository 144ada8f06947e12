/*
 * Carries queued jobs from the database to detached worker threads and on to success, a delayed
 * retry or a final error. A dispatch pass adopts items from the global queue, claims jobs while
 * slots are free and starts one thread for each; a worker runs the installed runner, records the
 * outcome and starts another pass, so the queue drains itself. A poll thread asks for passes at an
 * interval when nothing else does. One mutex serialises the passes, and a shared count of threads
 * lets shutdown wait for them.
 */
#include "vornix/ingest_queue/queue.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "vornix/base/text.hpp"
#include "vornix/base/thread.hpp"
#include "vornix/base/time.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/ingest_jobs.hpp"
#include "vornix/hardware/hardware.hpp"
#include "vornix/ingest_queue/dispatch.hpp"
#include "vornix/ingest_queue/global_queue.hpp"
#include "vornix/ingest_queue/job_finalise.hpp"
#include "vornix/ingest_queue/job_progress.hpp"
#include "vornix/ingest_queue/job_runner.hpp"
#include "vornix/ingest_queue/job_writes.hpp"
#include "vornix/library/health_running_jobs.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/pipeline/ytdlp_health.hpp"
#include "vornix/profiles/session.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/downloader_refresh.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/workers/workers.hpp"

namespace vornix {
namespace {

constexpr std::chrono::milliseconds kShutdownWorkerWait{10000};

std::mutex g_runner_mutex;
IngestJobRunner g_runner;

// One pass at a time: two passes could each see a free slot and claim past the limit.
std::mutex g_pass_mutex;

// The count goes up before a thread is created and comes down once its work is over. It covers
// detached tasks too and plays no part in the slot limit, which is checked against the running
// jobs in the database.
struct Workers {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t count = 0;
};
Workers& workers() {
  static Workers w;
  return w;
}

// Hands out a copy, so the runner is called without the mutex and a long job never blocks
// set_ingest_job_runner.
IngestJobRunner current_runner() {
  std::lock_guard lock(g_runner_mutex);
  return g_runner;
}

void log_queue_error(std::string_view what, const Error& e) {
  log_error("ingest_queue", fmt::format("{}: {}", what, e.to_string()));
}

} // namespace

// With no profile manager or no open session there is no profile to adopt for: the call succeeds
// and leaves the global items where they are.
Status adopt_global_ingest_items(AppState& state) {
  if (!state.profile_manager) return {};
  auto session = current_profile_session(*state.profile_manager);
  if (!session) return {};
  return take_global_ingest_items(state.data_dir, session->entry.id, [&](const std::vector<GlobalIngestItem>& items) -> Status {
    auto db = TRY(lock_db(state.db));
    for (const auto& item : items) {
      auto existing = TRY(get_ingest_job(*db, item.id));
      if (existing) continue; // adopted before; the file write that should have removed it failed
      // The item's id becomes the job's id, which is what lets the check above recognise an item
      // on a later pass.
      TRY(insert_ingest_job(*db, IngestJob{.id = item.id,
                                           .url = item.url,
                                           .normalize_on_ingest = item.normalize,
                                           .ingest_quality = item.quality,
                                           .analyze_on_ingest = item.analyze}));
    }
    return {};
  });
}

namespace {

// Works on its own copy of the job. The progress event goes out even when the row could not be
// written, so listeners still learn that the job ended.
void fail_job(Application& app, IngestJob job, const std::string& text) {
  job.status = IngestJobStatus::Error;
  job.stage = IngestStage::Error;
  job.error = text;
  if (auto written = update_ingest_job_with_retry(app, job); !written) log_queue_error("cerrar trabajo", written.error());
  report_ingest_progress(
      app, {.job_id = job.id, .stage = "error", .progress = job.progress, .message = text, .title = job.title, .url = job.url});
}

// Sorts a finished run into four cases, in this order: success, cancelled, an error that a new
// download would not cure, and a download failure that may be retried. Success only updates the
// host's record here; the job row is not touched.
void record_outcome(const std::shared_ptr<Application>& app, AppState& state, const IngestJob& job, const Status& outcome) {
  const auto& base = state.data_dir;
  if (outcome) {
    if (auto s = record_host_success(base, job.url); !s) log_queue_error("circuito de host", s.error());
    return;
  }
  std::string text = outcome.error().to_string();
  // Must come before the download check: cancelling kills the job's program, and the resulting
  // error could otherwise pass for a download failure and be retried.
  if (is_ingest_cancelled(state, job.id) || text.find(kIngestCancelled) != std::string::npos) {
    fail_job(*app, job, std::string(kIngestCancelled));
    return;
  }
  if (!is_download_side_failure(text)) {
    fail_job(*app, job, text);
    return;
  }
  // Recorded before the retry limit is looked at, so a job's last failed attempt counts against
  // the host as well.
  if (auto s = record_host_failure(base, job.url); !s) log_queue_error("circuito de host", s.error());
  if (is_extractor_error(text)) {
    // The failure that makes the health file ask for a refresh starts it: the retry then meets the repaired program.
    if (auto s = record_extractor_failure(base); !s) log_queue_error("salud de yt-dlp", s.error());
    else if (*s) (void)start_downloader_refresh(*app, base);
  }
  std::uint32_t retries = job.retry_count.value_or(0);
  if (retries >= static_cast<std::uint32_t>(kIngestRetryLimit)) {
    fail_job(*app, job, text);
    return;
  }
  std::int64_t delay = ingest_retry_delay_secs(retries);
  auto scheduled = write_with_locked_retry(*state.db,
                                           [&](Database& db) { return schedule_ingest_job_retry(db, job.id, text, delay); });
  // If the retry cannot be stored, the job is closed with its error instead of being left claimed
  // with nobody working on it.
  if (!scheduled) {
    log_queue_error("programar reintento", scheduled.error());
    fail_job(*app, job, text);
    return;
  }
  report_ingest_progress(*app, {.job_id = job.id,
                                .stage = "verifying",
                                .progress = 0,
                                .message = fmt::format("Reintento en {} s: {}", delay, text),
                                .title = job.title,
                                .url = job.url});
}

void run_worker(std::shared_ptr<Application> app, IngestJob job) {
  {
    // The mark ends with this inner scope, before the pass below looks for the next job.
    RunningIngestJobMark mark(job.id);
    auto state = app->try_state();
    if (state) {
      auto runner = current_runner();
      Status outcome = runner ? runner(app, job) : Status(fail("el ejecutor de ingesta no está disponible"));
      // An exception from the bookkeeping is logged here so that the worker still reaches the next
      // dispatch pass.
      try {
        record_outcome(app, *state, job, outcome);
      } catch (const std::exception& e) {
        log_error("ingest_queue", e.what());
      }
    }
  }
  // A slot is free: the next job may start.
  run_ingest_dispatch_pass(app);
}

// Raising the count before the thread exists means a waiter cannot see zero while a worker is
// about to start. If the thread cannot be created, the catch block takes the count back.
bool start_worker(const std::shared_ptr<Application>& app, IngestJob job) {
  {
    auto& w = workers();
    std::lock_guard lock(w.mutex);
    ++w.count;
  }
  try {
    std::thread([app, job = std::move(job)]() mutable {
      worker_thread_main(std::string(kIngestWorkerThreadName), [&] { run_worker(app, std::move(job)); });
      auto& w = workers();
      std::lock_guard lock(w.mutex);
      if (--w.count == 0) w.idle.notify_all();
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    auto& w = workers();
    std::lock_guard lock(w.mutex);
    if (--w.count == 0) w.idle.notify_all();
    log_error("ingest_queue", e.what());
    return false;
  }
}

// The caller must hold g_pass_mutex. A failed adoption is only logged, since the jobs already in
// the database can still run. The limit is read once, so a change made during the loop applies
// from the next pass.
Status dispatch_locked(const std::shared_ptr<Application>& app, AppState& state) {
  if (auto adopted = adopt_global_ingest_items(state); !adopted) log_queue_error("cola global", adopted.error());
  const std::uint32_t limit = max_ingest_workers(state);
  while (!state.ingest_paused.load() && !is_shutting_down()) {
    std::optional<IngestJob> job;
    {
      // One lock covers the count, the claim and a possible deferral, and is released before the
      // worker starts. With a limit of 3, a count of 2 allows one more claim and a count of 3 ends
      // the pass.
      auto db = TRY(lock_db(state.db));
      auto running = TRY(count_running_ingest_jobs(*db));
      if (running >= static_cast<std::int64_t>(limit)) return {};
      job = TRY(claim_ingest_job(*db));
      if (!job) return {};
      // The host is known only once a job is claimed, so a job for a failing host is put back with
      // a delay and the loop tries another. Without the delay it could claim the same job again.
      if (auto delay = host_circuit_delay(state.data_dir, job->url)) {
        TRY(defer_ingest_job(*db, job->id, fmt::format("Servidor con fallos recientes: nuevo intento en {} s", *delay), *delay));
        continue;
      }
    }
    if (!start_worker(app, std::move(*job))) return {};
  }
  return {};
}

// Held weakly so that being installed does not keep the application alive; once it is gone, the
// dispatcher does nothing.
std::weak_ptr<Application>& installed_app() {
  static std::weak_ptr<Application> app;
  return app;
}
std::mutex g_install_mutex;

} // namespace

// Such a task shares the workers' count, so both waits cover it, yet it uses no ingest slot.
void start_detached_ingest_task(std::function<void()> task) {
  {
    auto& w = workers();
    std::lock_guard lock(w.mutex);
    ++w.count;
  }
  auto done = [] {
    auto& w = workers();
    std::lock_guard lock(w.mutex);
    if (--w.count == 0) w.idle.notify_all();
  };
  try {
    std::thread([task = std::move(task), done] {
      try {
        task();
      } catch (const std::exception& e) {
        log_error("ingest_queue", e.what());
      }
      done();
    }).detach();
  } catch (const std::system_error& e) {
    done();
    log_error("ingest_queue", e.what());
  }
}

void set_ingest_job_runner(IngestJobRunner runner) {
  std::lock_guard lock(g_runner_mutex);
  g_runner = std::move(runner);
}

// Does nothing for a null application, during shutdown or while paused. The loop inside checks
// pause and shutdown again, because this call may have waited long for another pass to finish.
void run_ingest_dispatch_pass(const std::shared_ptr<Application>& app) {
  if (!app || is_shutting_down()) return;
  auto state = app->try_state();
  if (!state || state->ingest_paused.load()) return;
  std::lock_guard pass(g_pass_mutex);
  if (auto done = dispatch_locked(app, *state); !done) log_queue_error("ingest_dispatch", done.error());
}

// A null application clears the dispatcher. Otherwise the installed lambda captures nothing and
// looks the application up at each call, so a later install takes effect at once.
void install_ingest_queue(const std::shared_ptr<Application>& app) {
  {
    std::lock_guard lock(g_install_mutex);
    installed_app() = app;
  }
  if (!app) {
    set_ingest_dispatcher({});
    return;
  }
  set_ingest_dispatcher([](Application& caller) {
    std::shared_ptr<Application> held;
    {
      // Released before the pass, which would otherwise hold up every install for as long as it
      // runs.
      std::lock_guard lock(g_install_mutex);
      held = installed_app().lock();
    }
    // Workers keep the application alive, so only the installed one (held shared) is dispatched for.
    if (held && held.get() == &caller) run_ingest_dispatch_pass(held);
  });
}

// A worker starts its successors before lowering the count, so the count does not touch zero
// between one job and the next that it launched.
void wait_for_ingest_workers() {
  auto& w = workers();
  std::unique_lock lock(w.mutex);
  w.idle.wait(lock, [&] { return w.count == 0; });
}

// Returns false if threads are still active when the limit runs out; they are left running.
bool wait_for_ingest_workers(std::chrono::milliseconds limit) {
  auto& w = workers();
  std::unique_lock lock(w.mutex);
  return w.idle.wait_for(lock, limit, [&] { return w.count == 0; });
}

std::size_t active_ingest_workers() {
  auto& w = workers();
  std::lock_guard lock(w.mutex);
  return w.count;
}

// Looks for any marker inside the lower-cased text, so markers must be written in lower case.
// "HTTP Error 403" becomes "http error 403" and matches; "disk full" matches nothing and ends the
// job without a retry.
bool is_download_side_failure(std::string_view error_text) {
  static constexpr std::array<std::string_view, 16> kMarkers = {"yt-dlp",    "descarg",       "download",         "http error",
                                                                "network",   "red:",          "conexión",         "connection",
                                                                "timed out", "tiempo límite", "excedió",          "resolve",
                                                                "ssl",       "tls",           "demasiado pequeñ", "too small"};
  if (is_extractor_error(error_text)) return true;
  std::string lower = unicode_lower(error_text);
  return std::ranges::any_of(kMarkers, [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

// Doubles with each retry: a count of 0 gives the base, 1 twice the base, 3 eight times. The cap
// at 20 keeps a large count from shifting out of range.
std::int64_t ingest_retry_delay_secs(std::uint32_t retry_count) {
  return kIngestRetryBaseSecs << std::min<std::uint32_t>(retry_count, 20);
}

std::chrono::seconds ingest_poll_interval(std::string_view tier) {
  if (tier == "performance") return std::chrono::seconds(45);
  if (tier == "balanced") return std::chrono::seconds(90);
  return std::chrono::seconds(180);
}

void ingest_poll_loop(std::weak_ptr<Application> app, std::chrono::seconds interval, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  while (!stop.stop_requested() && !is_shutting_down()) {
    {
      std::unique_lock lock(m);
      // The predicate is constantly false and nothing notifies the variable, so the wait ends by
      // timeout or by a stop request, returning false for both. The check after it tells them
      // apart.
      if (cv.wait_for(lock, stop, interval, [] { return false; })) break;
    }
    if (stop.stop_requested() || is_shutting_down()) break;
    // The application is held only for the dispatch, not across the wait, so this thread does not
    // keep it alive.
    auto held = app.lock();
    if (!held) break;
    ingest_dispatch(*held);
  }
}

void register_ingest_queue_workers() {
  // Workers whose yt-dlp or ffmpeg was just ended finish their job's bookkeeping; one stuck in a
  // network wait is not waited for past the limit.
  set_shutdown_drain([] { (void)wait_for_ingest_workers(kShutdownWorkerWait); });
  set_background_worker("ingest_dispatch", [](const std::shared_ptr<Application>& app) {
    // The runner goes in before the first dispatch; a job claimed without one would be closed with
    // an error.
    set_ingest_job_runner(run_claimed_ingest_job);
    install_ingest_queue(app);
    ingest_dispatch(*app);
  });
  set_background_worker("ingest_poll", [](const std::shared_ptr<Application>& app) {
    const auto interval = ingest_poll_interval(probe_hardware_profile().performance_tier);
    auto thread = spawn_worker_thread(std::string(kIngestPollThreadName),
                                      [weak = std::weak_ptr<Application>(app), interval](std::stop_token stop) {
                                        ingest_poll_loop(weak, interval, stop);
                                      });
    if (thread) {
      app->keep_thread(std::move(*thread));
    } else {
      log_error("ingest_poll", thread.error().to_string());
    }
  });
}

} // namespace vornix
