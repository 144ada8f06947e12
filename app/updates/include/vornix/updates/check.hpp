#pragma once

// The update check: the channel's manifest from the feed (only when complete and signed); the verdict
// against the running version; the check recorded in the update state. A feed that cannot be reached
// or answers no complete, signed manifest fails the check with the reason for each address tried,
// never an "up to date" from the built-in manifest.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/update/manifest.hpp"
#include "vornix/updates/settings.hpp"

namespace vornix::updates {

inline constexpr std::string_view kCheckFailedText = "No se pudo comprobar si hay actualizaciones: ";

// A manifest body larger than this is not read.
inline constexpr std::uint64_t kManifestBodyCap = 1u << 20;

struct UpdateCheckResult {
  std::string current_version;
  bool update_available = false;
  update::UpdateManifest manifest;
  std::string checked_at;
};

// {"current_version":…,"update_available":…,"manifest":{all 21 keys},"checked_at":…}
[[nodiscard]] std::string write_update_check_result(const UpdateCheckResult& result);

// `channel` and `feed_base_url` as the command received them (absent or null: none).
[[nodiscard]] Result<UpdateCheckResult> check_for_updates(const std::filesystem::path& data_dir,
                                                          const std::optional<std::string>& channel,
                                                          const std::optional<std::string>& feed_base_url,
                                                          const UpdateSettings& settings);

} // namespace vornix::updates
