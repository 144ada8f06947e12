#include "vornix/shell/safe_mode.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "vornix/base/json.hpp"
#include "vornix/fs_util/fs_util.hpp"
#include "vornix/profiles/locks.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

struct BootFailureState {
  std::uint32_t consecutive_failures = 0;
  std::optional<std::string> last_failure_at;
};

} // namespace

template <>
struct json::Record<BootFailureState> {
  static constexpr std::string_view name = "BootFailureState";
  static constexpr auto fields = std::tuple{json::required("consecutive_failures", &BootFailureState::consecutive_failures),
                                            json::member("last_failure_at", &BootFailureState::last_failure_at)};
};

namespace {

fs::path updates_dir(const fs::path& data_dir) { return data_dir / kUpdatesFolderName; }

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

Status persist_boot_failure_state(const fs::path& data_dir, const BootFailureState& state) {
  TRY_CTX("persistir boot_failure_count",
          write_json_atomic(updates_dir(data_dir) / kBootFailureCountName, json::to_text(state, json::Style::Pretty)));
  return {};
}

} // namespace

Status clear_update_safe_mode(const fs::path& data_dir) {
  remove_quietly(data_dir / kSafeModeFlagName);
  remove_quietly(updates_dir(data_dir) / kInstallFailedFlagName);
  TRY(persist_boot_failure_state(data_dir, {}));
  // The beacon of this start goes too; otherwise the next start would count it as a failed one.
  remove_quietly(data_dir / kSessionHeartbeatName);
  (void)clear_stale_profile_locks(data_dir);
  return {};
}

} // namespace vornix
