#include "vornix/updates/backups.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "../plain_name.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/time.hpp"

namespace vornix::updates {
namespace fs = std::filesystem;

namespace {

std::mutex& port_mutex() {
  static std::mutex m;
  return m;
}
FullBackupPort real_port() {
  return {
      .export_backup = [](const fs::path& data_dir, const fs::path& archive,
                          const std::optional<std::string>& settings) { return export_full_backup(data_dir, archive, settings); },
      .restore_backup = [](const fs::path& data_dir, const fs::path& archive) { return restore_full_backup(data_dir, archive); }};
}
FullBackupPort& port_slot() {
  static FullBackupPort port = real_port();
  return port;
}
FullBackupPort current_port() {
  std::lock_guard lock(port_mutex());
  return port_slot();
}

constexpr std::string_view kNoFullBackup = "respaldo completo no disponible";

// The archive when it lies directly in vornix-backups of this data folder; an entry's path comes
// from a file the user can edit.
std::optional<fs::path> archive_in_backups(const fs::path& data_dir, std::string_view stored) {
  const fs::path path = fs::path(stored).lexically_normal();
  if (!path.is_absolute() || !is_plain_file_name(path.filename().string())) return std::nullopt;
  if (path.parent_path() != (data_dir / kBackupsFolderName).lexically_normal()) return std::nullopt;
  return path;
}

} // namespace

void set_full_backup_port(FullBackupPort port) {
  std::lock_guard lock(port_mutex());
  port_slot() = port.export_backup || port.restore_backup ? std::move(port) : real_port();
}

Result<update::UpdateBackupEntry> create_pre_update_backup(const fs::path& data_dir, std::string_view version,
                                                           const std::optional<std::string>& settings_json, const Clock* clock) {
  if (!is_plain_file_name(version)) return fail(fmt::format("versión no válida para un respaldo: {}", version));
  const auto port = current_port();
  if (!port.export_backup) return fail(std::string(kNoFullBackup));
  const Clock& time = clock != nullptr ? *clock : system_clock();
  const auto folder = fs::absolute(data_dir) / kBackupsFolderName;
  TRY(create_private_directories(folder));
  update::UpdateBackupEntry entry;
  entry.id = uuid_v4();
  auto stamp = file_stamp(time.now());
  std::replace(stamp.begin(), stamp.end(), '_', '-');
  // The id keeps two backups of the same second apart.
  const auto archive = folder / fmt::format("vornix-pre-update-{}-{}-{}.zip", stamp, version, entry.id);
  TRY(port.export_backup(data_dir, archive, settings_json));
  std::error_code ec;
  const auto size = fs::file_size(archive, ec);
  entry.path = path_to_text(archive);
  entry.created_at = rfc3339(time.now());
  entry.app_version = std::string(version);
  entry.size_bytes = ec ? 0 : size;

  std::vector<update::UpdateBackupEntry> dropped;
  TRY(update::update_update_state(data_dir, [&](update::VornixUpdateState& state) {
    state.backups.insert(state.backups.begin(), entry);
    if (state.backups.size() > kMaxUpdateBackups) {
      dropped.assign(state.backups.begin() + kMaxUpdateBackups, state.backups.end());
      state.backups.resize(kMaxUpdateBackups);
    }
  }));
  for (const auto& old : dropped) {
    if (auto path = archive_in_backups(fs::absolute(data_dir), old.path)) fs::remove(*path, ec);
  }
  return entry;
}

Result<std::vector<update::UpdateBackupEntry>> list_update_backups(const fs::path& data_dir) {
  auto state = TRY(update::load_update_state(data_dir));
  return state.backups;
}

Result<RestoreResult> rollback_to_backup(const fs::path& data_dir, std::string_view backup_id, const RestoreRun& restore) {
  auto state = TRY(update::load_update_state(data_dir));
  auto it = std::ranges::find_if(state.backups, [&](const auto& e) { return e.id == backup_id; });
  if (it == state.backups.end()) return fail(std::string(kBackupNotFound));
  auto archive = archive_in_backups(fs::absolute(data_dir), it->path);
  if (!archive) return fail(std::string(kBackupOutsideFolder));
  if (restore) return restore(data_dir, *archive);
  const auto port = current_port();
  if (!port.restore_backup) return fail(std::string(kNoFullBackup));
  return port.restore_backup(data_dir, *archive);
}

} // namespace vornix::updates
