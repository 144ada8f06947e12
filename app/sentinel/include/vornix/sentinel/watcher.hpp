#pragma once

// The sentinel's file watcher: a notifier of changes below the watch roots (inotify, with our own
// recursive watches), the loop that gathers changes into batches once the folders are quiet, and the
// batch that brings the library in step.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix {

class Application;
class Clock;

// Moves arrive as a remove of the old name and a create of the new one.
enum class ChangeKind { access, create, modify, remove, other };

struct FileChange {
  ChangeKind kind = ChangeKind::other;
  std::vector<std::filesystem::path> paths;
  // The two halves of one move share a cookie other than 0: the kernel's for a file renamed, one of
  // the notifier's own (above 2^32) for each file of a folder renamed.
  std::uint64_t move_cookie = 0;
};

// One wait of a notifier.
struct NotifierEvent {
  enum class Type { change, error, timeout, closed };
  Type type = Type::timeout;
  FileChange change;
  std::string error;
};

class FileNotifier {
public:
  virtual ~FileNotifier() = default;
  // Watches the folder and every folder below it, those made later included. Links are not followed.
  [[nodiscard]] virtual Status watch(const std::filesystem::path& root) = 0;
  virtual void unwatch(const std::filesystem::path& root) = 0;
  // Waits at most `wait` for the next change.
  [[nodiscard]] virtual NotifierEvent next(std::chrono::milliseconds wait) = 0;
};

// The real notifier. A folder that appears is watched at once and the files already in it are
// reported as created; a folder moved within the watched tree reports each file below it as removed
// under its old name and created under the new one. A root that goes away (deleted, moved off,
// unmounted, or not a folder when watched) is looked for on every wait and watched again once it is a
// folder, its files reported as created. Every path is in normal form. A queue overflow is reported as
// an error (the next idle pass catches up). A folder's rename whose two halves come in different reads
// is still one move: the old name waits by its cookie until a wait finds nothing more to read (the
// kernel queues both halves in one call), or until kHeldMoveReads more reads passed.
struct InotifyOptions {
  std::size_t read_bytes = 64 * 1024; // one read's buffer (tests make it hold one event)
};
inline constexpr int kHeldMoveReads = 16;
[[nodiscard]] Result<std::unique_ptr<FileNotifier>> make_inotify_notifier(const InotifyOptions& options = {});

inline constexpr std::chrono::milliseconds kWatchWait{120};
inline constexpr std::chrono::milliseconds kWatchQuiet{750};

struct WatchLoopOptions {
  const Clock* clock = nullptr;                              // the system clock when null
  std::function<bool()> stop;                                // polled every round; the process's shutdown flag when empty
  std::function<std::vector<std::filesystem::path>()> roots; // watch_roots_snapshot when empty
  std::function<void(const std::vector<FileChange>& batch)> process;
  // Every round, once the notifier watches the roots last read.
  std::function<void()> roots_followed;
};

// Runs until stop() or a closed notifier: follows the roots (a root kept from one set to the next is
// watched throughout; one inside another is watched through the outer one only), collects changes and
// hands a batch to `process` once 750 ms passed since its last change. A pending batch is dropped when
// it stops.
void run_watch_loop(FileNotifier& notifier, const WatchLoopOptions& options);

// Brings the library in step with one batch: vanished files marked missing, moves followed, new audio
// files imported, the saved queue pruned; then the events, a deletion's handling before its "missing".
// A removed path is followed to a present one when both halves share a move cookie (a rename: the same
// file), or when the file name is the same and the new file is the track's file by its size and
// duration (moved by a copy and a delete) or lies at the same path (replaced in place); otherwise the
// old track is missing and the new file a new track.
void process_sentinel_batch(Application& app, const std::vector<FileChange>& batch);

} // namespace vornix
