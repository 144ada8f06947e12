#pragma once

// Leaving safe mode. A start runs in safe mode while "safe-mode.flag" is a file of the data folder
// or the boot-failure counter stands at 2 or more; leaving removes both causes, so the next start is
// a normal one. The running process stays in safe mode until it ends.

#include <filesystem>
#include <string_view>

#include "vornix/base/error.hpp"

namespace vornix {

inline constexpr std::string_view kSafeModeFlagName = "safe-mode.flag";
inline constexpr std::string_view kUpdatesFolderName = "vornix-updates";
inline constexpr std::string_view kInstallFailedFlagName = "install-failed.flag";
inline constexpr std::string_view kBootFailureCountName = "boot_failure_count.json";
inline constexpr std::string_view kSessionHeartbeatName = "session_heartbeat.flag";

// Deletes both flags and the start-up beacon, resets the counter to no failures and sweeps stale
// profile locks. Fails only when the counter cannot be saved (the flags are gone by then).
[[nodiscard]] Status clear_update_safe_mode(const std::filesystem::path& data_dir);

} // namespace vornix
