#pragma once

// Full backups: one ZIP archive holding a profile's library database (a consistent snapshot), the main
// configuration, the vault settings, everything under `profile` and the front-end's settings text,
// headed by "manifest.json". Export writes the archive inside a private folder beside the destination and
// renames it in only when complete (mode 0600). Restore stages and checks the whole archive before anything
// moves into the data folder, and stages the database as `vornix.db.restore` for the next start.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"

namespace vornix {

struct BackupManifest {
  std::uint32_t version = 1;
  std::string exported_at;
  std::string app = "vornix";
};

struct RestoreResult {
  std::optional<std::string> settings_json;
  bool requires_restart = false;
  std::vector<std::string> restored_files;
};

inline constexpr std::string_view kBackupManifestEntry = "manifest.json";
inline constexpr std::string_view kBackupSettingsEntry = "vornix-settings.json";
inline constexpr std::string_view kPendingDbEntry = "data/vornix.db (pendiente)";

// The manifest's pretty text.
[[nodiscard]] std::string backup_manifest_text(const BackupManifest& manifest);

// Writes the archive of the data folder. The database is taken through a snapshot of its own read
// transaction, so a live library may keep writing; companions are then stored empty.
[[nodiscard]] Status export_full_backup(const std::filesystem::path& data_dir, const std::filesystem::path& destination,
                                        const std::optional<std::string>& settings_json);

// Bounds of what a restore accepts (tests lower them).
struct RestoreLimits {
  std::uint64_t max_entries = 200'000;
  std::uint64_t max_entry_bytes = 8ull << 30;  // inflated, per entry
  std::uint64_t max_total_bytes = 64ull << 30; // inflated, whole archive
};

// Stages and checks the archive, then moves its files in (see the header comment). Takes no lock.
[[nodiscard]] Result<RestoreResult> restore_full_backup(const std::filesystem::path& data_dir,
                                                        const std::filesystem::path& archive, const RestoreLimits& limits = {});

} // namespace vornix

template <>
struct vornix::json::Record<vornix::BackupManifest> {
  static constexpr std::string_view name = "BackupManifest";
  static constexpr auto fields = std::tuple{json::required("version", &BackupManifest::version),
                                            json::required("exported_at", &BackupManifest::exported_at),
                                            json::required("app", &BackupManifest::app)};
};
template <>
struct vornix::json::Record<vornix::RestoreResult> {
  static constexpr std::string_view name = "RestoreResult";
  static constexpr auto fields = std::tuple{json::member("settings_json", &RestoreResult::settings_json),
                                            json::member("requires_restart", &RestoreResult::requires_restart),
                                            json::member("restored_files", &RestoreResult::restored_files)};
};
