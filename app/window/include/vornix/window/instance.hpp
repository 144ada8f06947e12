#pragma once

// One primary instance per user. The primary holds "vornix.instance.lock" in the local state folder
// (its process id and a line feed, flock held for the life of the process) and answers on the Unix
// socket beside it, "vornix.instance.sock": "has-window" → "yes"/"no", "focus" → "ok"/"no-window".
// A later start asks the primary to show and focus its window and gives way. Only processes of the
// same user are answered.
//
// Everything here is silent: failures read as "no lock", "not alive", "no window".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/platform/instance_lock.hpp"

namespace vornix {

// ---- the primary's socket ------------------------------------------------------------------------

struct InstanceHandlers {
  std::function<bool()> has_window; // any thread
  std::function<bool()> focus;      // show, restore and focus; true when a window was there
  // "link <text>" → "ok"/"refused": a later start's application link, delivered as a start-up link is.
  std::function<bool(std::string_view link)> open_link;
  // "open <absolute path>" → "ok"/"refused": the last file a later start was handed, opened with the ones the
  // same process named before it in "open+ <absolute path>" questions ("ok" each), as a start's own are.
  std::function<bool(std::vector<std::filesystem::path> files)> open_files;
};

// Answers on the socket from a thread of its own until destroyed. Connections are served side by side;
// one that has not asked its question within a short deadline is closed.
class InstanceServer {
public:
  [[nodiscard]] static Result<std::unique_ptr<InstanceServer>> start(const std::filesystem::path& socket_path,
                                                                     InstanceHandlers handlers);
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  struct Impl;

private:
  explicit InstanceServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A later start's questions to the primary. False when nobody answers.
[[nodiscard]] bool focus_running_window(const std::filesystem::path& socket_path);
[[nodiscard]] bool running_window_exists(const std::filesystem::path& socket_path);
// Hands an application link ("vornix://…") to the primary; false when it was not taken.
[[nodiscard]] bool hand_link_to_running(const std::filesystem::path& socket_path, std::string_view link);
// Hands files (absolute paths) to the primary as one opening; the ones it did not take, in order (a file
// it cannot be told of is never sent).
[[nodiscard]] std::vector<std::filesystem::path> hand_files_to_running(const std::filesystem::path& socket_path,
                                                                       std::span<const std::filesystem::path> files);

// ---- the start-up decision -------------------------------------------------------------------------

struct InstanceClaimOptions {
  std::filesystem::path lock_path;
  std::chrono::milliseconds max_wait{90'000};
  std::chrono::milliseconds poll{200};
  // Waits between polls (a real sleep when empty).
  std::function<void(std::chrono::milliseconds)> sleep;
  // Starts this program with "--already-running" (when empty: /proc/self/exe, not waited for).
  std::function<void()> spawn_notice;
  // A link this start was given: handed to the primary once its window is focused.
  std::optional<std::string> link;
  // Files this start was handed: given to the primary the same way, after the link.
  std::vector<std::filesystem::path> files;
};

struct InstanceClaim {
  std::optional<InstanceLock> lock; // held: run as primary; empty: give way, exit code 0
};

// Takes the lock, or hands over to the running instance: focuses its window (waiting for it while
// the owner lives), and takes the lock only when the owner turned out to be gone.
[[nodiscard]] InstanceClaim claim_single_instance(const InstanceClaimOptions& options);

// Starts /proc/self/exe with the single argument "--already-running", detached; failures ignored.
void spawn_notice_instance();

} // namespace vornix
