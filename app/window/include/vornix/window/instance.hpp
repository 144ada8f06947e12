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
#include <string>
#include <string_view>
#include <utility>

#include "vornix/base/error.hpp"

namespace vornix {

inline constexpr std::string_view kInstanceLockName = "vornix.instance.lock";
inline constexpr std::string_view kInstanceSocketName = "vornix.instance.sock";

// The local state folder's lock file (the system's temporary folder + "com.lumdo.vornix" when the
// state folder cannot be resolved); its folder is created on the way, a failure ignored.
[[nodiscard]] std::filesystem::path instance_lock_path();
[[nodiscard]] std::filesystem::path instance_socket_path(const std::filesystem::path& lock_path);

// The owner's id: the text trimmed of white space, one optional "+", decimal digits, 1..4294967295.
[[nodiscard]] std::optional<std::uint32_t> parse_lock_pid(std::string_view text);
// The executable's file name of a running process, from /proc; nothing when it is not running.
[[nodiscard]] std::optional<std::string> process_executable_name(std::uint32_t pid);
// "vornix" or "vornix.exe", letter case ignored.
[[nodiscard]] bool is_program_name(std::string_view name);

// Alive: another process holds the file's flock, or the file names a running process whose
// executable is this program.
[[nodiscard]] bool instance_lock_owner_alive(const std::filesystem::path& lock_path);

// The held lock: the open file with its flock. Closing it (end of process) releases the flock; the
// file itself stays and reads as stale to the next start.
class InstanceLock {
public:
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

private:
  int fd_ = -1;
};

// Removes a stale file, creates the file anew, takes its flock and writes the id. Two copies started
// at once never both succeed: a file whose flock is held is never removed, and a copy whose file was
// replaced before it took the flock gives up.
[[nodiscard]] std::optional<InstanceLock> acquire_instance_lock(const std::filesystem::path& lock_path);

// True when no live instance holds the lock; a stale file is removed on the way; a folder at the
// path is left alone.
bool clear_stale_instance_lock(const std::filesystem::path& lock_path);

// ---- the primary's socket ------------------------------------------------------------------------

struct InstanceHandlers {
  std::function<bool()> has_window; // any thread
  std::function<bool()> focus;      // show, restore and focus; true when a window was there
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

// ---- the start-up decision -------------------------------------------------------------------------

struct InstanceClaimOptions {
  std::filesystem::path lock_path;
  std::chrono::milliseconds max_wait{90'000};
  std::chrono::milliseconds poll{200};
  // Waits between polls (a real sleep when empty).
  std::function<void(std::chrono::milliseconds)> sleep;
  // Starts this program with "--already-running" (when empty: /proc/self/exe, not waited for).
  std::function<void()> spawn_notice;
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
