/*
 * Reads library data ahead on background threads so that later requests find it in the library
 * cache. A start function moves the request into a closure, and start counts the thread, then
 * launches it through the spawn hook or as a detached thread. The run functions open their own
 * reading handle, fetch the neighbouring pages or artists and drop the results, since filling the
 * cache is the aim. The count of running threads is shared under one mutex, and the wait functions
 * sleep until it reaches zero.
 */
#include "vornix/library/library_prefetch.hpp"

#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "vornix/base/guarded.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/thread.hpp"
#include "vornix/db/albums_store.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/library/library_cache.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/workers/workers.hpp"

namespace vornix {
namespace {

Guarded<PrefetchHooks>& hooks() {
  static Guarded<PrefetchHooks> h;
  return h;
}

// Hands out a copy, so the lock is free again before a hook is called. If the lock cannot be had,
// the hooks are empty and the defaults apply.
PrefetchHooks current_hooks() {
  if (auto h = hooks().lock()) return **h;
  return {};
}

struct Workers {
  std::mutex mutex;
  std::condition_variable idle;
  std::uint64_t running = 0;
};

Workers& workers() {
  static Workers w;
  return w;
}

// Counted from its start request, so a waiter never misses a thread that has not begun yet.
void worker_begins() {
  std::lock_guard lock(workers().mutex);
  ++workers().running;
}

void worker_ends() {
  std::lock_guard lock(workers().mutex);
  if (--workers().running == 0) workers().idle.notify_all();
}

// The workers' frame (idle priority for "l1-prefetch", a failure logged under the thread's name); the
// prefetch count drops whatever the outcome.
void supervised(const std::string& name, const std::function<void()>& body) {
  worker_thread_main(name, body);
  worker_ends();
}

// std::thread throws when the system cannot start a thread; that becomes a failed Status here, so
// start can take its count back.
Status spawn_detached(std::string name, std::function<void()> body) {
  try {
    std::thread([name, body = std::move(body)] { supervised(name, body); }).detach();
    return {};
  } catch (const std::system_error& e) {
    return fail(system_error_text(e.code()));
  }
}

// In the eco tier nothing is started or counted. Otherwise the count goes up before the launch and
// comes down in supervised, or here when the launch fails. A spawn hook that reports success must
// therefore run its function exactly once: not running it leaves the waiters waiting, and running
// it after reporting failure lowers the count twice.
void start(const std::function<void()>& body) {
  const PrefetchHooks h = current_hooks();
  if (h.effective_tier && h.effective_tier() == kEcoTier) return;
  const std::string name(kPrefetchThreadName);
  worker_begins();
  const Status started = h.spawn ? h.spawn(name, [name, body] { supervised(name, body); }) : spawn_detached(name, body);
  if (started) return;
  worker_ends();
  log_error("thread_spawn", name + ": " + started.error().message());
}

} // namespace

void set_prefetch_hooks(PrefetchHooks h) {
  if (auto slot = hooks().lock()) **slot = std::move(h);
}

void start_page_prefetch(PagePrefetch request) {
  start([request = std::move(request)] { run_page_prefetch(request); });
}

void start_artist_prefetch(ArtistPrefetch request) {
  // Trimmed before the test, so a name of blanks alone starts no thread.
  request.artist = std::string(trim_white_space(request.artist));
  if (request.artist.empty()) return;
  start([request = std::move(request)] { run_artist_prefetch(request); });
}

void run_page_prefetch(const PagePrefetch& request) {
  auto reader = open_database_for_reading(request.library);
  if (!reader) return;
  const std::uint64_t step = clamp_page_limit(request.limit);
  // Offset 200 with step 100 gives 300. The comparison is made by subtraction because the sum
  // itself could wrap round to a small offset; near the top it stays at the maximum.
  const std::uint64_t next = request.offset > std::numeric_limits<std::uint64_t>::max() - step
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : request.offset + step;
  (void)prefetch_library_page(*reader, next, step);
  // Runs only when a full step fits before the offset: 100 with step 100 reads page 0, while 50
  // would go below zero in unsigned arithmetic and is left out.
  if (request.offset >= step) (void)prefetch_library_page(*reader, request.offset - step, step);
}

void run_artist_prefetch(const ArtistPrefetch& request) {
  auto reader = open_database_for_reading(request.library);
  if (!reader) return;
  (void)prefetch_artist_tracks(*reader, request.artist);
  // The artist's own tracks come first, so a failure to find the neighbours costs only theirs.
  // Either neighbour may be absent.
  auto neighbours = get_adjacent_artists(*reader, request.artist);
  if (!neighbours) return;
  if (neighbours->previous) (void)prefetch_artist_tracks(*reader, *neighbours->previous);
  if (neighbours->next) (void)prefetch_artist_tracks(*reader, *neighbours->next);
}

std::uint64_t running_prefetch_threads() {
  std::lock_guard lock(workers().mutex);
  return workers().running;
}

// Has no time limit, and must not be called from a prefetch thread: that thread is itself counted,
// so the wait would not end.
void wait_for_prefetch_threads() {
  std::unique_lock lock(workers().mutex);
  workers().idle.wait(lock, [] { return workers().running == 0; });
}

// Returns false when the bound passes with threads still running; they are not stopped.
bool wait_for_prefetch_threads(std::chrono::milliseconds bound) {
  std::unique_lock lock(workers().mutex);
  return workers().idle.wait_for(lock, bound, [] { return workers().running == 0; });
}

} // namespace vornix
