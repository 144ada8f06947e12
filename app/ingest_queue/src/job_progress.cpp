/*
 * Reports the progress of ingest jobs as events and keeps the latest library patch for mobile
 * readers. Each report becomes a progress event; one whose stage ends the job also broadcasts two
 * patches, numbered from a shared counter. A broadcast emits the patch, stores it in the mobile
 * hub and then calls the installed listener. Download lines and indexing steps are turned into the
 * same kind of report, and cancellation is looked up in a set held by the application state.
 */
#include "vornix/ingest_queue/job_progress.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "vornix/base/time.hpp"
#include "vornix/db/ingest_jobs.hpp"
#include "vornix/emit/emitters.hpp"
#include "vornix/ingest_queue/job_writes.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {
namespace {

std::atomic<std::uint64_t> g_mobile_revision{0};

bool is_end_of_job(std::string_view stage) { return stage == "ready" || stage == "complete"; }

std::string now_text() { return rfc3339(std::chrono::system_clock::now()); }

std::mutex g_listener_mutex;
std::function<void(Application&)> g_patch_listener;

} // namespace

// Adding one to the old value makes the first revision 1, so a reader that has seen nothing can
// pass 0. The atomic counter gives concurrent callers different numbers, and it starts over with
// the process.
std::uint64_t next_mobile_patch_revision() { return g_mobile_revision.fetch_add(1) + 1; }

void broadcast_mobile_library_patch(Application& app, const MobileLibraryPatch& patch) {
  (void)emit_library_patch(app.events(), kMobileLibraryPatchEvent, patch);
  (void)emit_library_patch(app.events(), kMobileWsPatchEvent, patch);
  // Stored before the listener runs, so a listener that asks for the latest patch can already find
  // this one.
  if (auto state = app.try_state()) store_latest_mobile_patch(*state, patch);
  std::function<void(Application&)> listener;
  {
    std::lock_guard lock(g_listener_mutex);
    // Called from a copy after the lock is released, so the listener may replace itself without
    // deadlocking.
    listener = g_patch_listener;
  }
  if (listener) listener(app);
}

void store_latest_mobile_patch(AppState& state, const MobileLibraryPatch& patch) {
  if (!state.mobile_hub) return;
  auto slot = state.mobile_hub->lock();
  if (!slot) return;
  auto& hub = **slot;
  // The hub is created by the first patch and holds one patch only; a newer one replaces it.
  if (!hub) hub = std::make_shared<MobileHub>();
  hub->latest = patch;
}

std::optional<MobileLibraryPatch> latest_mobile_patch_since(AppState& state, std::uint64_t revision) {
  if (!state.mobile_hub) return std::nullopt;
  auto slot = state.mobile_hub->lock();
  if (!slot) return std::nullopt;
  const auto& hub = **slot;
  // Strictly newer: with revision 8 stored, asking since 7 returns it and asking since 8 returns
  // nothing.
  if (!hub || !hub->latest || hub->latest->revision <= revision) return std::nullopt;
  return hub->latest;
}

void set_mobile_patch_listener(std::function<void(Application&)> listener) {
  std::lock_guard lock(g_listener_mutex);
  g_patch_listener = std::move(listener);
}

void report_ingest_progress(Application& app, DownloadProgress progress) {
  // The second event is sent only if the first emission succeeds.
  if (emit_ingest_progress_bin(app.events(), progress)) (void)emit_ingest_progress(app.events(), progress);
  if (!is_end_of_job(progress.stage)) return;
  // The refresh goes first and the completion replaces it in the hub. If they get revisions 7 and
  // 8, a reader asking since 6 afterwards receives only 8.
  broadcast_mobile_library_patch(app, {.kind = "library_refresh", .revision = next_mobile_patch_revision(), .at = now_text()});
  // Without a title the message becomes the label, so the final report of a finished import is
  // labelled "Añadida a tu biblioteca".
  std::string label = progress.title ? *progress.title : progress.message ? *progress.message : "Pista";
  broadcast_mobile_library_patch(app, {.kind = "ingest_complete",
                                       .revision = next_mobile_patch_revision(),
                                       .at = now_text(),
                                       .job_id = progress.job_id,
                                       .label = std::move(label)});
}

double download_job_progress(double percent) {
  // NaN is tested first because clamping would let it through. The download fills 35 to 48 of the
  // job's progress: 50 percent gives 35 + 0.5 × 13 = 41.5.
  double clamped = std::isnan(percent) ? 0.0 : std::clamp(percent, 0.0, 100.0);
  return 35.0 + clamped / 100.0 * 13.0;
}

std::string download_progress_message(const DownloadLineProgress& line) {
  std::string speed = "…";
  if (line.speed_bps) {
    double mib = *line.speed_bps / 1'048'576.0;
    // Units are powers of 1024: 2,097,152 bytes per second reads "2.0 MB/s", while 51,200 is about
    // 0.05 and reads "50 KB/s".
    speed = mib >= 0.1 ? fmt::format("{:.1f} MB/s", mib) : fmt::format("{:.0f} KB/s", *line.speed_bps / 1024.0);
  }
  std::string eta = line.eta_secs ? fmt::format("{:.0f}s", *line.eta_secs) : "…";
  return fmt::format("Descargando · {} · ETA {}", speed, eta);
}

void on_download_progress(Application& app, std::string_view job_id, const std::string& title, const std::string& url,
                          const DownloadLineProgress& line) {
  report_ingest_progress(app, {.job_id = std::string(job_id),
                               .stage = "downloading",
                               .progress = download_job_progress(line.percent),
                               .message = download_progress_message(line),
                               .speed_bps = line.speed_bps,
                               .eta_secs = line.eta_secs,
                               .bytes_downloaded = line.bytes_downloaded,
                               .bytes_total = line.bytes_total,
                               .title = title,
                               .url = url});
}

DownloadProgressSink make_download_progress_sink(std::shared_ptr<Application> app, const IngestJob& job, std::string title) {
  // The callback copies the application pointer, job id and link, so it can outlive the job passed
  // in, and it keeps the application alive. It is built before the pointer is moved into the sink.
  auto callback = std::make_shared<const DownloadProgressCallback>(
      [app, job_id = job.id, title = std::move(title), url = job.url](const DownloadLineProgress& line) {
        on_download_progress(*app, job_id, title, url, line);
      });
  return {.app = std::move(app), .job_id = job.id, .on_progress = std::move(callback)};
}

// Changes the caller's job and writes its row, so the other fields of that copy must be current. A
// failed write does not stop the report.
void report_indexing_step(Application& app, IngestJob& job, double progress, std::string message) {
  job.stage = IngestStage::Indexing;
  job.progress = progress;
  (void)update_ingest_job_with_retry(app, job);
  report_ingest_progress(app, {.job_id = job.id, .stage = "indexing", .progress = progress, .message = std::move(message)});
}

bool is_ingest_cancelled(AppState& state, std::string_view job_id) {
  auto set = state.cancelled_ingest_jobs.lock();
  // A poisoned set cannot say the job was cancelled; the job goes on.
  return set && (*set)->contains(std::string(job_id));
}

Status ensure_ingest_not_cancelled(Application& app, std::string_view job_id) {
  auto state = app.try_state();
  // Without an application state there is no set to consult, and the job counts as not cancelled.
  if (state && is_ingest_cancelled(*state, job_id)) return fail(std::string(kIngestCancelled));
  return {};
}

} // namespace vornix
