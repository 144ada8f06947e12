#pragma once

// The updater's hold on the application from outside: finding its program, the start check, closing
// every running copy of it (and nothing else), putting the backed-up program back, and plain logs.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix::update {

// Where the application is installed when nothing else says: "~/.local/lib/vornix" (the build setting
// VORNIX_DEFAULT_INSTALL_SUBDIR below the home folder). The home is HOME when it is an absolute path, else
// the user's entry in the password database, else "/usr/local/lib/vornix" is the answer. Creates nothing.
[[nodiscard]] std::filesystem::path default_install_dir();

// The given path when it is a regular file ("vornix no encontrado: {path}"), else "vornix" beside the
// running program, else "vornix" in the default installation folder.
[[nodiscard]] Result<std::filesystem::path> resolve_vornix_exe(const std::optional<std::filesystem::path>& given);

// Runs `exe --vornix-smoke-check` (streams on /dev/null, its own session) and waits at most
// `limit`; true only for exit code 0. A check that hangs is killed; a death by signal is a failure.
[[nodiscard]] bool smoke_check_passes(const std::filesystem::path& exe,
                                      std::chrono::milliseconds limit = std::chrono::seconds(30));

// Starts argv (a path, or a name looked up in PATH) in a session of its own and does not wait; its
// output goes to /dev/null, its input too unless `keep_input`.
[[nodiscard]] Result<pid_t> spawn_in_own_session(const std::vector<std::string>& argv, bool keep_input = false);

// Tells the user that the update was undone and the previous version is back: a desktop notification
// through notify-send. Not waited for; a failure to start it is ignored.
void show_rollback_notice();

// The processes running `exe` for this user (by /proc/<pid>/exe), zombies excluded.
[[nodiscard]] std::vector<pid_t> find_program_processes(const std::filesystem::path& exe);
// Ends the application only: the waited-for process (when it still runs `exe`) and this user's
// processes of `exe`. SIGTERM first so its shutdown runs, then SIGKILL after `grace`. Signals go
// through pidfds, so a reused pid is never hit.
void close_vornix(const std::filesystem::path& exe, std::optional<pid_t> wait_pid,
                  std::chrono::milliseconds grace = std::chrono::seconds(10));

// The backup "vornix.bak" in vornix-updates and its record "vornix.bak.json" (sha256, version).
struct ExecutableBackup {
  std::string sha256;
  std::string version;
};
[[nodiscard]] Status write_executable_backup(const std::filesystem::path& data_dir, const std::filesystem::path& exe,
                                             std::string_view version);
// False without a backup; an error when the backup does not match its record. The program is
// replaced through a temporary file renamed over it, so it is never half-written.
[[nodiscard]] Result<bool> restore_exe_from_backup(const std::filesystem::path& data_dir, const std::filesystem::path& exe);

// Appends the line and a line feed to folder/name, creating both.
[[nodiscard]] Status append_log_line(const std::filesystem::path& folder, std::string_view name, std::string_view line);

} // namespace vornix::update
