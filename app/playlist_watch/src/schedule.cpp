// The thread that starts a run of all polls whenever the scheduler says one is due.

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "vornix/base/thread.hpp"
#include "vornix/config/watched_playlists.hpp"
#include "vornix/playlist_watch/playlist_watch.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/workers/workers.hpp"

namespace vornix {
namespace {

bool steady_pause(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  (void)cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

} // namespace

void playlist_watch_loop(const PlaylistWatchLoopOptions& options, std::stop_token stop) {
  const auto pause = [&](std::chrono::milliseconds d) { return options.pause ? options.pause(d, stop) : steady_pause(d, stop); };
  const auto shutting_down = [&] { return stop.stop_requested() || (options.shutting_down && options.shutting_down()); };
  const Clock& clock = options.clock != nullptr ? *options.clock : system_clock();
  if (!pause(kPlaylistWatchFirstPause)) return;
  while (true) {
    if (shutting_down()) return;
    if (!pause(kPlaylistWatchCheckPause) || shutting_down()) return;
    const auto dir = options.data_dir ? options.data_dir() : std::nullopt;
    if (!dir) continue;
    // A round longer than a check (many playlists, a slow site) stamps its run only when it ends:
    // until then the next check would find a run due again.
    if (options.round_running ? options.round_running() : playlist_watch_round_running()) continue;
    // The settings are read afresh at every check: the thread keeps nothing between checks.
    if (playlist_watch_run_due(load_playlist_watch_scheduler(*dir), clock.now()) && options.spawn_run) options.spawn_run();
  }
}

void poll_watched_playlists_task(std::shared_ptr<Application> app) {
  auto state = app->state();
  (void)poll_watched_playlists(*state, playlist_poll_env(std::move(app)));
}

namespace {
std::atomic<int>& rounds_running() {
  static std::atomic<int> count{0};
  return count;
}
} // namespace

PlaylistWatchRound begin_playlist_watch_round() {
  ++rounds_running();
  return PlaylistWatchRound(static_cast<const void*>(&rounds_running()), [](const void*) { --rounds_running(); });
}

bool playlist_watch_round_running() { return rounds_running().load() > 0; }

Status start_playlist_watch_thread(const std::shared_ptr<Application>& app, AsyncSpawner spawn) {
  std::weak_ptr<Application> weak = app;
  PlaylistWatchLoopOptions options{
      .data_dir = [weak]() -> std::optional<std::filesystem::path> {
        auto held = weak.lock();
        if (!held) return std::nullopt;
        auto state = held->try_state();
        if (!state) return std::nullopt;
        return state->data_dir;
      },
      .pause = {},
      .clock = nullptr,
      .shutting_down = [] { return is_shutting_down(); },
      .spawn_run =
          [weak, spawn = std::move(spawn)] {
            // The task gets its own handle; the thread keeps none between checks. The round counts
            // as running from here, before the runtime gets to the task.
            if (auto held = weak.lock())
              spawn([held = std::move(held), round = begin_playlist_watch_round()]() mutable {
                poll_watched_playlists_task(std::move(held));
              });
          },
  };
  auto thread = TRY(
      spawn_worker_thread(std::string(kPlaylistWatchThreadName),
                          [options = std::move(options)](std::stop_token stop) { playlist_watch_loop(options, stop); }));
  app->keep_thread(std::move(thread));
  return {};
}

} // namespace vornix
