#pragma once

// Full backups: one ZIP archive holding a profile's library database (a consistent snapshot), the main
// configuration, the vault settings, everything under `profile` and the front-end's settings text,
// headed by "manifest.json". Export writes the archive inside a private folder beside the destination and
// renames it in only when complete (mode 0600). Restore stages and checks the whole archive before anything
// moves into the data folder, and stages the database as `vornix.db.restore` for the next start.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"

namespace vornix {

class FileOps;

struct BackupManifest {
  std::uint32_t version = 1;
  std::string exported_at;
  std::string app = "vornix";
};

struct RestoreResult {
  std::optional<std::string> settings_json;
  bool requires_restart = false;
  std::vector<std::string> restored_files;
  // The folder of the data folder that keeps the files the restore replaced; the library's join it when the restored
  // one is applied. None when nothing was replaced.
  std::optional<std::string> replaced_kept_in;
};

inline constexpr std::string_view kBackupManifestEntry = "manifest.json";
inline constexpr std::string_view kBackupSettingsEntry = "vornix-settings.json";
inline constexpr std::string_view kPendingDbEntry = "data/vornix.db (pendiente)";

// The manifest's pretty text.
[[nodiscard]] std::string backup_manifest_text(const BackupManifest& manifest);

struct ExportOptions {
  const FileOps* files = nullptr;              // the free space; the real one when null
  std::uint64_t keep_free_bytes = 32ull << 20; // left free beside the destination by the database snapshots
};

// Writes the archive of the data folder. The library and the listening databases (vornix-brain.db,
// vornix-insights.db, after the profile files) are taken through snapshots of their own read transactions, in a
// private folder beside the destination, so a live program may keep writing; the library's companions are then
// stored empty. Refused before anything is written when the snapshots would not fit ("espacio insuficiente …").
[[nodiscard]] Status export_full_backup(const std::filesystem::path& data_dir, const std::filesystem::path& destination,
                                        const std::optional<std::string>& settings_json, const ExportOptions& options = {});

// Bounds of what a restore accepts (tests lower them) and what it asks of its caller.
struct RestoreOptions {
  std::uint64_t max_entries = 200'000;
  std::uint64_t max_entry_bytes = 8ull << 30;  // inflated, per entry
  std::uint64_t max_total_bytes = 64ull << 30; // inflated, whole archive
  // Left free on the data folder's disk: the staged archive must fit beside it, and no entry inflates into it.
  std::uint64_t keep_free_bytes = 32ull << 20;
  const FileOps* files = nullptr; // the free space and the renames of moving in; the real ones when null
  // The staged vault.json's text in, the text to move in instead out (none: as staged); a failure ends the
  // restore before anything moves in. The running application keeps the live vault's key material through it.
  std::function<Result<std::optional<std::string>>(const std::string&)> adjust_vault;
  // Called once everything is staged and checked, right before the first file moves in.
  std::function<void()> before_move_in;
};
using RestoreLimits = RestoreOptions;

// Stages and checks the archive (a clash of names, with each other or with what the data folder holds, a lack of
// space, a damaged entry: refused before anything in the data folder changes), keeps the replaced vault.json
// beside it ("vault.json.replaced-<stamp>.bak"), then moves its files in; when a move still fails, every file
// moved before it is put back ("respaldo deshecho: …"). Takes no lock but the configuration's turn while moving.
// The databases (library, listening brain, insights) are staged as "{file}.restore" for the next start.
[[nodiscard]] Result<RestoreResult> restore_full_backup(const std::filesystem::path& data_dir,
                                                        const std::filesystem::path& archive, const RestoreOptions& options = {});

// The start-up record of the places where work folders of restores and exports were made, in the base data folder.
inline constexpr std::string_view kStagingRecordFile = "staging-folders.json";

// What an archive would bring, read from its directory and its manifest alone, for the user to see before a restore.
struct BackupSummary {
  std::optional<std::string> exported_at; // the manifest's, when it has one that reads
  bool library = false;                   // data/vornix.db
  bool listening = false;                 // the listening databases
  bool settings = false;                  // data/vornix_config.json
  bool vault = false;                     // data/vault.json
  bool page_settings = false;             // vornix-settings.json
  std::uint64_t profile_files = 0;
};
[[nodiscard]] Result<BackupSummary> read_backup_summary(const std::filesystem::path& archive);
// The question the window asks before a restore: the archive's date and what it would replace, in Spanish.
[[nodiscard]] std::string restore_question_text(const BackupSummary& summary);

// At start: what killed restores and exports left (work folders with the staged, often private, data) is removed
// from every place the record names and from the base and the active data folder; then the record is kept for
// this run. Answers how many folders went.
std::size_t sweep_backup_leftovers(const std::filesystem::path& data_dir, const std::filesystem::path& active_dir);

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
                                            json::member("restored_files", &RestoreResult::restored_files),
                                            json::member("replaced_kept_in", &RestoreResult::replaced_kept_in)};
};
