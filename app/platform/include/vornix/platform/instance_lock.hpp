#pragma once

// What the running application leaves in the local state folder for itself and its companion programs:
// the single-instance lock file "vornix.instance.lock" (the owner's process id and a line feed, its
// flock held for the life of the owner), the command server's per-run token "cli-token" (0600) and the
// port it got, "cli-port" (0600, decimal and a line feed).
// Everything here is silent: failures read as "no lock", "not alive".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vornix {

inline constexpr std::string_view kInstanceLockName = "vornix.instance.lock";
inline constexpr std::string_view kInstanceSocketName = "vornix.instance.sock";
inline constexpr std::string_view kCliTokenFileName = "cli-token";
inline constexpr std::string_view kCliPortFileName = "cli-port";

// The local state folder's lock file (the system's temporary folder + "com.lumdo.vornix" when the
// state folder cannot be resolved); its folder is created on the way, a failure ignored.
[[nodiscard]] std::filesystem::path instance_lock_path();
[[nodiscard]] std::filesystem::path instance_socket_path(const std::filesystem::path& lock_path);

// The owner's id: the text trimmed of white space, one optional "+", decimal digits, 1..4294967295.
[[nodiscard]] std::optional<std::uint32_t> parse_lock_pid(std::string_view text);
// The executable's file name of a running process, from /proc; nothing when it is not running (a zombie has ended).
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
// replaced before it took the flock gives up. A lock handed over by an exec (below) is taken over first.
[[nodiscard]] std::optional<InstanceLock> acquire_instance_lock(const std::filesystem::path& lock_path);

// A restart execs the program in the same process. The held lock's descriptor then stays open across
// the exec and its number travels in this variable, so the new image takes the flock over instead of
// finding its own id in the file and waiting for itself.
inline constexpr std::string_view kInstanceLockFdVariable = "VORNIX_INSTANCE_LOCK_FD";
// Leaves the held lock's descriptor open across the next exec and gives the environment entry
// ("VORNIX_INSTANCE_LOCK_FD=N") to pass to it; nothing when this process holds no lock.
[[nodiscard]] std::optional<std::string> keep_instance_lock_across_exec();

// True when no live instance holds the lock; a stale file is removed on the way; a folder at the
// path is left alone.
bool clear_stale_instance_lock(const std::filesystem::path& lock_path);

// ---- the data folder's own lock --------------------------------------------------------------------

// A copy started with another state folder (another XDG_STATE_HOME) finds no lock there, yet opens the
// same library and settings: the primary also holds "vornix.data.lock" in the data folder (flock for
// the life of the process, not kept across an exec), naming its process id and the socket it answers
// on, one per line.
inline constexpr std::string_view kDataFolderLockName = "vornix.data.lock";

// Takes the data folder's lock and records the socket; nothing when another process holds it (or the
// file cannot be opened: a folder or a link at its name, no data folder).
[[nodiscard]] std::optional<InstanceLock> acquire_data_folder_lock(const std::filesystem::path& data_dir,
                                                                   const std::filesystem::path& socket_path);
// Whether another process holds the data folder's lock.
[[nodiscard]] bool data_folder_lock_held(const std::filesystem::path& data_dir);
// What the holder recorded: its process id and its socket (either may be missing).
struct DataFolderOwner {
  std::optional<std::uint32_t> pid;
  std::filesystem::path socket;
};
[[nodiscard]] DataFolderOwner read_data_folder_owner(const std::filesystem::path& data_dir);

} // namespace vornix
