#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "vornix/backup/backup.hpp"
#include "vornix/base/time.hpp"
#include "vornix/db/sql.hpp"
#include "vornix/fs_util/fs_util.hpp"
#include "vornix/vault/crypto.hpp"
#include "vornix/vault/zip.hpp"

namespace vornix {
namespace fs = std::filesystem;

std::string backup_manifest_text(const BackupManifest& manifest) { return json::to_text(manifest, json::Style::Pretty); }

namespace {

// A consistent copy of the live database from a read transaction of its own: writers of the running
// library go on meanwhile, and the copy needs no write-ahead log beside it.
Result<fs::path> snapshot_database(const fs::path& db, const fs::path& work) {
  auto conn = TRY(sql::Connection::open(db, sql::OpenMode::ReadOnly));
  const fs::path out = work / "vornix.db";
  TRY(conn.execute("VACUUM INTO ?1", out.string()));
  return out;
}

// A private folder beside the destination for the database snapshot, gone with the export.
struct SnapshotDir {
  fs::path path;
  ~SnapshotDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

} // namespace

Status export_full_backup(const fs::path& data_dir, const fs::path& destination,
                          const std::optional<std::string>& settings_json) {
  fs::path parent = destination.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(Error::from_code(ec));
  auto archive = TRY(ZipWriter::to_file(destination));
  BackupManifest manifest;
  manifest.exported_at = rfc3339(std::chrono::system_clock::now());
  TRY(zip_add_file(archive, kBackupManifestEntry, backup_manifest_text(manifest)));

  SnapshotDir snapshot_dir;
  const fs::path db = data_dir / "vornix.db";
  if (fs::is_regular_file(db, ec)) {
    std::string pattern = (parent / ".vornix-snapshot-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return fail(Error::from_errno(errno));
    snapshot_dir.path = pattern;
    if (auto snapshot = snapshot_database(db, snapshot_dir.path)) {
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
  if (settings_json) TRY(zip_add_file(archive, kBackupSettingsEntry, *settings_json));
  TRY(archive.finish());
  return {};
}

} // namespace vornix
