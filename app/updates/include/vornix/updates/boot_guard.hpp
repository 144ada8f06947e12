#pragma once

// The start-up beacon and the counter of failed starts that lead to safe mode, the copy of the
// program an update may be rolled back to, and the post-update validation of the library.
//
// The counter and the flags themselves are the shell's (vornix/shell/safe_mode.hpp): the safe-mode
// decision is taken there before this module's steps matter. Every operation here runs on the
// set-up thread, the shutdown's or a command's; none takes a lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"

namespace vornix {
struct AppState;
}

namespace vornix::updates {

inline constexpr std::string_view kUpdateInstallLogName = "update-install.log";
inline constexpr std::string_view kUpdaterLogName = "updater.log";
inline constexpr std::string_view kPostUpdateValidationName = "post_update_validation_pending";
inline constexpr std::string_view kExecutableBackupName = "vornix.bak";

inline constexpr std::string_view kValidationRolledBack = "Post-update validation failed — rollback scheduled";
inline constexpr std::string_view kValidationNoCopy = "Post-update validation failed — no backup copy to restore";

struct SessionHeartbeat {
  std::uint32_t pid = 0;
  std::uint64_t started_at_unix_ms = 0;
  std::string version;
};

struct BeaconEnv {
  const Clock* clock = nullptr; // the system clock when null
  std::uint32_t pid = 0;        // this process when 0
};

// Judges the beacon an earlier start left (any readable beacon but one of pid 0, and any unreadable
// one, counts as a failed start: a crash loop must reach safe mode), counts, writes the flags at two
// failures and writes this start's beacon. Errors: the data folder, the counter or the new beacon.
[[nodiscard]] Status run_boot_beacon(const std::filesystem::path& data_dir, const BeaconEnv& env = {});

// The end of a healthy start: beacon gone, counter at zero, both flags gone. Never fails.
void end_session_heartbeat(const std::filesystem::path& data_dir);

// install-failed.flag in vornix-updates, then safe-mode.flag; the second is not written when the first fails.
[[nodiscard]] Status write_safe_mode_flags(const std::filesystem::path& data_dir, std::string_view message);

// The program this process runs (/proc/self/exe); "resolver ejecutable Vornix".
[[nodiscard]] Result<std::filesystem::path> current_executable();

// Copies the program to vornix.bak in vornix-updates with its checked record; returns the copy's path.
[[nodiscard]] Result<std::filesystem::path> backup_current_exe(const std::filesystem::path& data_dir,
                                                               const std::filesystem::path& exe);

// Puts the checked vornix.bak back over the program at once (a renamed copy; Linux lets a running
// program be replaced). False when there is no copy; an error when it does not match its record.
[[nodiscard]] Result<bool> schedule_bak_restore(const std::filesystem::path& data_dir, const std::filesystem::path& exe);

void mark_post_update_validation_pending(const std::filesystem::path& data_dir, const Clock* clock = nullptr);
void clear_post_update_validation_marker(const std::filesystem::path& data_dir);
[[nodiscard]] bool post_update_validation_pending(const std::filesystem::path& data_dir);

// The library check after an update: a healthy database that can count its tracks clears the
// marker; otherwise the marker goes and the program copy is put back. The answer is the error text
// (none on success); a check that cannot run keeps the marker for the next start.
[[nodiscard]] std::optional<std::string> run_post_update_validation(AppState& state, const std::filesystem::path& exe);

} // namespace vornix::updates

template <>
struct vornix::json::Record<vornix::updates::SessionHeartbeat> {
  using T = vornix::updates::SessionHeartbeat;
  static constexpr std::string_view name = "SessionHeartbeat";
  static constexpr auto fields = std::tuple{json::required("pid", &T::pid),
                                            json::required("started_at_unix_ms", &T::started_at_unix_ms),
                                            json::required("version", &T::version)};
};
