#pragma once

// Pre-update backups: full backup archives in "vornix-backups" of the data folder, listed newest
// first in the update state (eight at most), and the rollback to one of them. Making and restoring an
// archive is the full backup's work, reached through a port the entry point sets.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/backup/backup.hpp"
#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/update/update_state.hpp"

namespace vornix::updates {

inline constexpr std::string_view kBackupsFolderName = "vornix-backups";
inline constexpr std::size_t kMaxUpdateBackups = 8;
inline constexpr std::string_view kBackupNotFound = "respaldo no encontrado";
inline constexpr std::string_view kBackupOutsideFolder = "respaldo fuera de vornix-backups";

using RestoreResult = vornix::RestoreResult;

struct FullBackupPort {
  // (data folder, archive path, settings text)
  std::function<Status(const std::filesystem::path&, const std::filesystem::path&, const std::optional<std::string>&)>
      export_backup;
  // (data folder, archive path)
  std::function<Result<RestoreResult>(const std::filesystem::path&, const std::filesystem::path&)> restore_backup;
};
// Any thread; an empty port puts the full backup back.
void set_full_backup_port(FullBackupPort port);

// The archive's name: "vornix-pre-update-{UTC %Y%m%d-%H%M%S}-{version}-{id}.zip". The version must be
// a plain name.
[[nodiscard]] Result<update::UpdateBackupEntry> create_pre_update_backup(const std::filesystem::path& data_dir,
                                                                         std::string_view version,
                                                                         const std::optional<std::string>& settings_json,
                                                                         const Clock* clock = nullptr);
[[nodiscard]] Result<std::vector<update::UpdateBackupEntry>> list_update_backups(const std::filesystem::path& data_dir);
// (data folder, archive path): a restore done by the caller instead of the port's.
using RestoreRun = std::function<Result<RestoreResult>(const std::filesystem::path&, const std::filesystem::path&)>;
// Restores only an archive that lies directly in vornix-backups; through `restore` when given (the running
// program's restore, which keeps what it holds in step), else through the port.
[[nodiscard]] Result<RestoreResult> rollback_to_backup(const std::filesystem::path& data_dir, std::string_view backup_id,
                                                       const RestoreRun& restore = {});

} // namespace vornix::updates
