/*
 * Stores the machine-wide link queue as one JSON file under a base directory, guarded by a
 * separate lock file. Each public function takes that lock first and then loads the queue; the two
 * that change it save the whole file before the lock goes at return. Taking items splits the queue
 * by profile and hands one part to a callback while the lock is still held.
 */
#include "vornix/ingest_queue/global_queue.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/unique_fd.hpp"
#include "vornix/logging/log.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;

// Held for one load-change-save cycle. flock belongs to the open file, so two threads of this
// process exclude each other as two processes do.
Result<UniqueFd> lock_queue(const fs::path& base_dir) {
  fs::path lock_path = base_dir / kGlobalIngestQueueLock;
  TRY_CTX("cola global de ingesta", create_private_directories(lock_path.parent_path()));
  UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(Error::from_errno(errno, lock_path.string()));
  // Waits without a limit for the current holder; a signal that interrupts the wait only starts it
  // again.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(Error::from_errno(errno, lock_path.string()));
  }
  // The descriptor is the lock: the caller must keep it alive until its save is done, because
  // closing it lets the next holder in.
  return fd;
}

GlobalIngestQueue load_locked(const fs::path& base_dir) {
  fs::path file = base_dir / kGlobalIngestQueueFile;
  auto text = read_to_string_with_retry(file);
  if (!text) return {};
  auto queue = json::from_text<GlobalIngestQueue>(*text);
  if (queue) return std::move(*queue);
  // Kept aside so that the next write cannot lose the queued links for good.
  (void)keep_damaged_file_aside(file);
  log_error("global_ingest_queue", queue.error().to_string());
  return {};
}

Status save_locked(const fs::path& base_dir, const GlobalIngestQueue& queue) {
  return write_json_atomic(base_dir / kGlobalIngestQueueFile, json::to_text(queue, json::Style::Pretty));
}

} // namespace

GlobalIngestQueue read_global_ingest_queue(const fs::path& base_dir) {
  auto lock = lock_queue(base_dir);
  if (!lock) return {};
  return load_locked(base_dir);
}

Status append_global_ingest_items(const fs::path& base_dir, std::vector<GlobalIngestItem> items) {
  auto lock = TRY(lock_queue(base_dir));
  auto queue = load_locked(base_dir);
  for (auto& item : items) queue.items.push_back(std::move(item));
  return save_locked(base_dir, queue);
}

Status take_global_ingest_items(const fs::path& base_dir, std::string_view profile_id,
                                const std::function<Status(const std::vector<GlobalIngestItem>&)>& consume) {
  auto lock = TRY(lock_queue(base_dir));
  auto queue = load_locked(base_dir);
  std::vector<GlobalIngestItem> mine;
  std::vector<GlobalIngestItem> rest;
  for (auto& item : queue.items) (item.profile_id == profile_id ? mine : rest).push_back(std::move(item));
  // With nothing for this profile, neither the callback nor a write takes place.
  if (mine.empty()) return {};
  // The callback runs before the save, so if it fails the file still holds the items for a later
  // call. If the save fails afterwards, the same items come again, so the callback must tolerate
  // items it has already handled.
  TRY(consume(mine));
  queue.items = std::move(rest);
  return save_locked(base_dir, queue);
}

} // namespace vornix
