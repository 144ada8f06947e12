/*
 * Runs lyrics tasks one at a time on its own thread, page tasks ahead of background ones.
 * start_lyrics_worker installs a spawner that submits into a queue shared with the worker and
 * guarded by the queue's mutex. On a stop request the worker marks the queue stopped and refuses
 * what is left; that queue is not reopened, and a later start makes a new one.
 */
#include "vornix/lyrics/worker.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <utility>

#include "vornix/base/thread.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/workers/workers.hpp"

namespace vornix {
namespace {

struct LyricsQueue {
  std::mutex mutex;
  // The _any variant is the one whose wait accepts a stop token.
  std::condition_variable_any wake;
  std::deque<LyricsTask> page;
  std::deque<LyricsTask> background;
  bool stopped = false;
};

// The running worker's queue; the worker holds its own reference, so the queue outlives it.
std::mutex& running_mutex() {
  static std::mutex m;
  return m;
}
// Used only while running_mutex is held.
std::weak_ptr<LyricsQueue>& running_queue() {
  static std::weak_ptr<LyricsQueue> q;
  return q;
}

// Takes every task: queued, or refused at once when its lane is full or the worker has stopped.
bool submit(const std::shared_ptr<LyricsQueue>& q, LyricsLane lane, LyricsTask task) {
  {
    std::lock_guard lock(q->mutex);
    auto& queue = lane == LyricsLane::Page ? q->page : q->background;
    const std::size_t limit = lane == LyricsLane::Page ? kLyricsPageQueueLimit : kLyricsBackgroundQueueLimit;
    // stopped is read under the lock that sets it, so a task is either queued before the final
    // drain or refused here.
    if (!q->stopped && queue.size() < limit) {
      queue.push_back(std::move(task));
      q->wake.notify_one();
      return true;
    }
  }
  // Called after the lock is released, so a refusal that submits another task does not deadlock.
  if (task.refused) task.refused();
  return true;
}

void run_worker(const std::shared_ptr<LyricsQueue>& q, std::stop_token stop) {
  for (;;) {
    LyricsTask task;
    {
      std::unique_lock lock(q->mutex);
      q->wake.wait(lock, stop, [&] { return !q->page.empty() || !q->background.empty(); });
      // A stop wins over queued tasks: they leave the loop unrun and are refused below.
      if (stop.stop_requested()) break;
      auto& lane = !q->page.empty() ? q->page : q->background;
      task = std::move(lane.front());
      lane.pop_front();
    }
    try {
      if (task.run) task.run();
    } catch (...) {
      // A task answers for itself; the worker goes on with the next.
    }
  }
  std::deque<LyricsTask> left;
  {
    std::lock_guard lock(q->mutex);
    q->stopped = true;
    left = std::move(q->page);
    for (auto& t : q->background) left.push_back(std::move(t));
    q->background.clear();
  }
  for (auto& t : left)
    if (t.refused) t.refused();
}

} // namespace

Status start_lyrics_worker(Application& app) {
  std::lock_guard lock(running_mutex());
  if (auto q = running_queue().lock(); q) {
    std::lock_guard queue_lock(q->mutex);
    // A second call while the worker runs changes nothing.
    if (!q->stopped) return {};
  }
  auto q = std::make_shared<LyricsQueue>();
  auto thread = TRY(spawn_worker_thread("vornix-lyrics", [q](std::stop_token stop) { run_worker(q, stop); }));
  running_queue() = q;
  set_lyrics_task_spawner([q](LyricsLane lane, LyricsTask task) { return submit(q, lane, std::move(task)); });
  app.keep_thread(std::move(thread));
  return {};
}

} // namespace vornix
