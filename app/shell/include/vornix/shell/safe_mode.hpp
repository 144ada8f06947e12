#pragma once

// Leaving safe mode. A start runs in safe mode while "safe-mode.flag" is a file of the data folder
// or the boot-failure counter stands at 2 or more; leaving removes both causes, so the next start is
// a normal one. The running process stays in safe mode until it ends.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"

namespace vornix {

inline constexpr std::string_view kSafeModeFlagName = "safe-mode.flag";
inline constexpr std::string_view kUpdatesFolderName = "vornix-updates";
inline constexpr std::string_view kInstallFailedFlagName = "install-failed.flag";
inline constexpr std::string_view kBootFailureCountName = "boot_failure_count.json";
inline constexpr std::string_view kSessionHeartbeatName = "session_heartbeat.flag";

inline constexpr std::uint32_t kBootFailureSafeModeThreshold = 2;

// The counter of failed starts in vornix-updates ("boot_failure_count.json").
struct BootFailureState {
  std::uint32_t consecutive_failures = 0;
  std::optional<std::string> last_failure_at; // RFC 3339, UTC
  friend bool operator==(const BootFailureState&, const BootFailureState&) = default;
};

// Never fails: a missing, unreadable or invalid counter is no failure at all.
[[nodiscard]] BootFailureState read_boot_failure_state(const std::filesystem::path& data_dir);
// Pretty JSON through a temporary file renamed over the counter; "persistir boot_failure_count".
[[nodiscard]] Status persist_boot_failure_state(const std::filesystem::path& data_dir, const BootFailureState& state);

// True when safe-mode.flag is a file of the data directory or two or more starts failed in a row.
[[nodiscard]] bool is_update_safe_mode(const std::filesystem::path& data_dir);

// Deletes safe-mode.flag and install-failed.flag; never fails.
void clear_safe_mode_flags(const std::filesystem::path& data_dir);
// Deletes the start-up beacon and resets the counter; never fails (the shutdown's step).
void clear_session_heartbeat(const std::filesystem::path& data_dir);

// Deletes both flags and the start-up beacon, resets the counter to no failures and sweeps stale
// profile locks. Fails only when the counter cannot be saved (the flags are gone by then).
[[nodiscard]] Status clear_update_safe_mode(const std::filesystem::path& data_dir);

} // namespace vornix
