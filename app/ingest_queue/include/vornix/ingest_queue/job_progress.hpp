#pragma once

// How an ingest job reaches the front-end and the phones: every step goes through
// report_ingest_progress (the "ingest-progress" event, its binary twin, and at the end of a job the
// two library patches for phones). Also the download callback that turns yt-dlp's progress lines
// into reports, the indexing step and the cancel check made before each stage.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/emit/download_progress.hpp"
#include "vornix/emit/payloads.hpp"
#include "vornix/pipeline/ytdlp_recovery.hpp"

namespace vornix {

class Application;
struct AppState;
struct IngestJob;

inline constexpr std::string_view kIngestCancelled = "Ingesta cancelada por el usuario";

using DownloadProgressCallback = std::function<void(const DownloadLineProgress&)>;

// What a download hands to the yt-dlp runner: the job id (for the cancel check and the child
// registry) and the callback, shared with the runner's reader thread. Any thread calls it.
struct DownloadProgressSink {
  std::shared_ptr<Application> app;
  std::string job_id;
  std::shared_ptr<const DownloadProgressCallback> on_progress;
};

// Frame, then the JSON event when due, then on ready/complete "library_refresh" and "ingest_complete"
// for phones. Any thread; never fails (emitter errors are dropped).
void report_ingest_progress(Application& app, DownloadProgress progress);

[[nodiscard]] DownloadProgressSink make_download_progress_sink(std::shared_ptr<Application> app, const IngestJob& job,
                                                               std::string title);
// The callback's body: "Descargando · {speed} · ETA {time}", the download filling 35..48 % of the job.
void on_download_progress(Application& app, std::string_view job_id, const std::string& title, const std::string& url,
                          const DownloadLineProgress& line);
// The message and progress of on_download_progress, apart for tests.
[[nodiscard]] std::string download_progress_message(const DownloadLineProgress& line);
[[nodiscard]] double download_job_progress(double percent);

// Stage indexing with the given progress, written (a failed write is ignored) and reported.
void report_indexing_step(Application& app, IngestJob& job, double progress, std::string message);

// Whether the user cancelled the job; the set is left as it is.
[[nodiscard]] bool is_ingest_cancelled(AppState& state, std::string_view job_id);
// kIngestCancelled when the job was cancelled.
[[nodiscard]] Status ensure_ingest_not_cancelled(Application& app, std::string_view job_id);

// The process-wide revision counter of the phones' library patches: 1 for the first patch.
[[nodiscard]] std::uint64_t next_mobile_patch_revision();
// Sends the patch as "vornix-mobile-library-patch" and "vornix-mobile-ws-patch" (failures dropped), keeps
// it as the latest patch and tells the patch listener.
void broadcast_mobile_library_patch(Application& app, const MobileLibraryPatch& patch);

// The latest patch for phones, in AppState::mobile_hub (whose lock guards it).
class MobileHub {
public:
  std::optional<MobileLibraryPatch> latest;
};
// A poisoned lock drops the patch and keeps the old one.
void store_latest_mobile_patch(AppState& state, const MobileLibraryPatch& patch);
// The latest patch when its revision is above `revision`; none otherwise or on a poisoned lock.
[[nodiscard]] std::optional<MobileLibraryPatch> latest_mobile_patch_since(AppState& state, std::uint64_t revision);
// Called after every broadcast (the party wakes its WebSocket sessions); set once at set-up.
void set_mobile_patch_listener(std::function<void(Application&)> listener);

} // namespace vornix
