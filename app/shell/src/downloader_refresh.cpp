/*
 * Runs the downloader refresh on a worker thread that the Application keeps and joins, with at
 * most one refresh under way in the process.
 */
#include "vornix/shell/downloader_refresh.hpp"

#include <atomic>

#include "vornix/pipeline/ytdlp_update.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/workers/workers.hpp"

namespace vornix {

bool start_downloader_refresh(Application& app, const std::filesystem::path& data_dir, std::function<Result<bool>()> update) {
  static std::atomic<bool> running{false};
  // Test and set in one step: of two simultaneous callers one sees false and goes on, the other
  // sees true and leaves.
  if (running.exchange(true)) return false;
  auto thread = spawn_worker_thread(std::string(kDownloaderRefreshThreadName),
                                    [data_dir, update = std::move(update)](std::stop_token) {
                                      run_downloader_refresh(data_dir, update);
                                      running = false;
                                    });
  if (!thread) {
    // No thread will clear the flag in this case, so it is cleared here; otherwise later refreshes
    // would be refused.
    running = false;
    return false;
  }
  app.keep_thread(std::move(*thread));
  return true;
}

} // namespace vornix
