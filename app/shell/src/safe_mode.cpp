/*
 * Decides whether to start in safe mode from two things under the data folder, a flag file and a
 * JSON count of failed starts, either of which is enough. clear_session_heartbeat resets the count
 * after a healthy start, while clear_update_safe_mode also drops the flags and clears stale
 * profile locks.
 */
#include "vornix/shell/safe_mode.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/json.hpp"
#include "vornix/profiles/locks.hpp"

namespace vornix {
namespace fs = std::filesystem;

template <>
struct json::Record<BootFailureState> {
  static constexpr std::string_view name = "BootFailureState";
  static constexpr auto fields = std::tuple{json::required("consecutive_failures", &BootFailureState::consecutive_failures),
                                            json::member("last_failure_at", &BootFailureState::last_failure_at)};
};

namespace {

fs::path updates_dir(const fs::path& data_dir) { return data_dir / kUpdatesFolderName; }

// A file that is already gone is no error, and a removal that fails goes unreported.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

} // namespace

// A count file that is missing, unreadable or malformed gives the default state, so damage there
// reads as no recorded failure.
BootFailureState read_boot_failure_state(const fs::path& data_dir) {
  const auto file = updates_dir(data_dir) / kBootFailureCountName;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return {};
  auto text = read_to_string_with_retry(file);
  if (!text) return {};
  auto state = json::from_text<BootFailureState>(*text);
  return state ? *state : BootFailureState{};
}

Status persist_boot_failure_state(const fs::path& data_dir, const BootFailureState& state) {
  TRY(create_private_directories(updates_dir(data_dir)));
  TRY_CTX("persistir boot_failure_count",
          write_json_atomic(updates_dir(data_dir) / kBootFailureCountName, json::to_text(state, json::Style::Pretty)));
  return {};
}

bool is_update_safe_mode(const fs::path& data_dir) {
  std::error_code ec;
  if (fs::is_regular_file(data_dir / kSafeModeFlagName, ec)) return true;
  return read_boot_failure_state(data_dir).consecutive_failures >= kBootFailureSafeModeThreshold;
}

void clear_safe_mode_flags(const fs::path& data_dir) {
  remove_quietly(data_dir / kSafeModeFlagName);
  remove_quietly(updates_dir(data_dir) / kInstallFailedFlagName);
}

void clear_session_heartbeat(const fs::path& data_dir) {
  remove_quietly(data_dir / kSessionHeartbeatName);
  // Every healthy start ends here: a counter already at zero is not written (and flushed) again.
  auto text = read_to_string_with_retry(updates_dir(data_dir) / kBootFailureCountName);
  // A count that cannot be read or parsed falls through to the write, which replaces it with a
  // fresh one.
  if (text) {
    auto stored = json::from_text<BootFailureState>(*text);
    if (stored && *stored == BootFailureState{}) return;
  }
  (void)persist_boot_failure_state(data_dir, {});
}

Status clear_update_safe_mode(const fs::path& data_dir) {
  clear_safe_mode_flags(data_dir);
  // If this write fails, its error is returned at once: the flags are already gone, but the
  // heartbeat and the profile locks stay.
  TRY(persist_boot_failure_state(data_dir, {}));
  // The beacon of this start goes too; otherwise the next start would count it as a failed one.
  clear_session_heartbeat(data_dir);
  (void)clear_stale_profile_locks(data_dir);
  remove_quietly(updates_dir(data_dir) / kInstallFailedFlagName);
  return {};
}

} // namespace vornix
