#pragma once

// The hand-over of a staged update to vornix-updater: the pending installation is checked once more,
// the program is copied to vornix.bak, and a copy of vornix-updater (in "helper" of vornix-updates)
// is started detached with the ten arguments of the install mode; the caller then ends the process
// at once so the files are free. An update the native route already installed only needs a relaunch.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix::updates {

inline constexpr std::string_view kUpdaterProgramName = "vornix-updater";
inline constexpr std::string_view kHelperFolderName = "helper";
inline constexpr std::string_view kExitLogLine = "vornix.exe sale para liberar archivos";

enum class Handover : std::uint8_t {
  Nothing,  // nothing to install: a plain restart
  Updater,  // vornix-updater was started and waits for this process to end
  Relaunch, // installed already: start the program again
};

struct HandoverEnv {
  std::filesystem::path exe; // the running program; /proc/self/exe when empty
  pid_t pid = 0;             // this process when 0
  // The pre-install check of the pending installation; its error's text follows "smoke test falló: ".
  std::function<Status(const std::filesystem::path& data_dir)> check_pending_install_ready;
  // Whether the program's folder may be written (access W_OK by default); there is no elevation.
  std::function<bool(const std::filesystem::path& folder)> folder_writable;
  // Starts the detached helper (spawn_in_own_session by default).
  std::function<Result<pid_t>(const std::vector<std::string>& argv)> spawn;
};

[[nodiscard]] Result<Handover> prepare_pending_install(const std::filesystem::path& data_dir, const HandoverEnv& env = {});

// Copies vornix-updater from beside the program into vornix-updates/helper and starts the copy.
[[nodiscard]] Status launch_updater_detached(const std::filesystem::path& data_dir, const std::filesystem::path& installer,
                                             const std::filesystem::path& exe, const HandoverEnv& env = {});
[[nodiscard]] Result<std::filesystem::path> copy_updater_helper(const std::filesystem::path& data_dir,
                                                                const std::filesystem::path& updater);

// "{RFC 3339 time} [{tag}] {message}" to updater.log; failures are ignored.
void append_updater_log(const std::filesystem::path& data_dir, std::string_view tag, std::string_view message);

// The text the user sees for a failed hand-over.
[[nodiscard]] std::string user_facing_install_error(const Error& error);

} // namespace vornix::updates
