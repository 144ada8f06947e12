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
  // The two halves of one move share a cookie other than 0.
  std::uint32_t move_cookie = 0;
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
// an error (the next idle pass catches up).
[[nodiscard]] Result<std::unique_ptr<FileNotifier>> make_inotify_notifier();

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
// watched throughout), collects changes and hands a batch to `process` once 750 ms passed since
// its last change. A pending batch is dropped when it stops.
void run_watch_loop(FileNotifier& notifier, const WatchLoopOptions& options);

// Brings the library in step with one batch: vanished files marked missing, moves followed, new audio
// files imported, the saved queue pruned; then the events, a deletion's handling before its "missing".
// A removed path is followed to a present one only when both halves share a move cookie or the file
// name is the same (moved between folders, or replaced in place), never onto an unrelated new file.
void process_sentinel_batch(Application& app, const std::vector<FileChange>& batch);

} // namespace vornix
