#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "space.hpp"
#include "vornix/backup/backup.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/time.hpp"
#include "vornix/brain/brain_db.hpp"
#include "vornix/curator/insights_db.hpp"
#include "vornix/db/sql.hpp"
#include "vornix/fs_util/staging.hpp"
#include "vornix/vault/crypto.hpp"
#include "vornix/vault/zip.hpp"

namespace vornix {
namespace fs = std::filesystem;

std::string backup_manifest_text(const BackupManifest& manifest) { return json::to_text(manifest, json::Style::Pretty); }

namespace {

constexpr std::string_view kSnapshotPrefix = ".vornix-snapshot-";

// A consistent copy of a live database from a read transaction of its own: writers of the running
// program go on meanwhile, and the copy needs no write-ahead log beside it.
Result<fs::path> snapshot_database(const fs::path& db, const fs::path& work) {
  auto conn = TRY(sql::Connection::open(db, sql::OpenMode::ReadOnly));
  const fs::path out = work / db.filename();
  TRY(conn.execute("VACUUM INTO ?1", out.string()));
  return out;
}

std::uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// The listening databases beside the library: each a snapshot like the library's; one SQLite cannot read is left
// out (the brain rebuilds what it learns, a restore would refuse it).
constexpr std::array<std::string_view, 2> kListeningDatabases{kBrainDbFileName, kInsightsDbFileName};

} // namespace

Status export_full_backup(const fs::path& data_dir, const fs::path& destination, const std::optional<std::string>& settings_json,
                          const ExportOptions& options) {
  const FileOps& ops = options.files != nullptr ? *options.files : real_file_ops();
  fs::path parent = destination.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(Error::from_code(ec));

  const fs::path db = data_dir / "vornix.db";
  std::vector<fs::path> databases;
  if (fs::is_regular_file(db, ec)) databases.push_back(db);
  for (const auto name : kListeningDatabases)
    if (fs::is_regular_file(data_dir / name, ec)) databases.push_back(data_dir / name);
  // The snapshots land beside the destination before the archive does: they must fit with room to spare.
  std::uint64_t needed = 0;
  for (const auto& d : databases) needed += size_or_zero(d) + size_or_zero(fs::path(d.string() + "-wal"));
  if (needed > 0) TRY(backup_detail::room_for(ops, parent, needed, options.keep_free_bytes, "el respaldo"));

  auto archive = TRY(ZipWriter::to_file(destination));
  BackupManifest manifest;
  manifest.exported_at = rfc3339(std::chrono::system_clock::now());
  TRY(zip_add_file(archive, kBackupManifestEntry, backup_manifest_text(manifest)));

  // A private folder beside the destination for the snapshots, gone with the export; one a killed export left
  // there goes first.
  std::optional<StagingFolder> snapshots;
  if (!databases.empty()) {
    (void)sweep_stale_staging(parent, kSnapshotPrefix);
    snapshots.emplace(TRY(StagingFolder::create(parent, kSnapshotPrefix)));
  }
  if (!databases.empty() && databases.front() == db) {
    if (auto snapshot = snapshot_database(db, snapshots->path())) {
      TRY(archive.add_streamed("data/vornix.db", *snapshot));
      // The snapshot holds every committed page; a live log or index beside it would not belong to it.
      for (const char* suffix : {"-wal", "-shm"}) {
        const fs::path companion = data_dir / (std::string("vornix.db") + suffix);
        if (fs::exists(companion, ec)) TRY(zip_add_file(archive, std::string("data/vornix.db") + suffix, std::string_view()));
      }
    } else {
      // Not a database SQLite can read: the files go in as they are, so the backup still holds them.
      TRY(zip_add_optional_file(archive, db, "data/vornix.db"));
      TRY(zip_add_optional_file(archive, data_dir / "vornix.db-wal", "data/vornix.db-wal"));
      TRY(zip_add_optional_file(archive, data_dir / "vornix.db-shm", "data/vornix.db-shm"));
    }
  }
  TRY(zip_add_optional_file(archive, data_dir / "vornix_config.json", "data/vornix_config.json"));
  TRY(zip_add_optional_file(archive, data_dir / "vault.json", "data/vault.json"));
  TRY(zip_add_folder_tree(archive, data_dir / "profile", "data/profile"));
  for (const auto& d : databases) {
    if (d == db) continue;
    if (auto snapshot = snapshot_database(d, snapshots->path()))
      TRY(archive.add_streamed("data/" + d.filename().string(), *snapshot));
  }
  if (settings_json) TRY(zip_add_file(archive, kBackupSettingsEntry, *settings_json));
  TRY(archive.finish());
  return {};
}

} // namespace vornix
