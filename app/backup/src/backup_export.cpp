#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "vornix/backup/backup.hpp"
#include "vornix/base/time.hpp"
#include "vornix/db/sql.hpp"
#include "vornix/fs_util/fs_util.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t kDosDate1980 = (0 << 9) | (1 << 5) | 1; // 1980-01-01
constexpr std::uint32_t kUnixRegular644 = 0100644;

Error zip_error_of(zip_t* za) { return Error(zip_strerror(za)); }

Status sync_path(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail(Error::from_errno(err));
  return {};
}

} // namespace

struct BackupArchiveWriter::Impl {
  fs::path destination;
  fs::path work;
  fs::path temp_archive;
  zip_t* za = nullptr;

  ~Impl() {
    if (za != nullptr) zip_discard(za);
    std::error_code ec;
    if (!work.empty()) fs::remove_all(work, ec);
  }

  Status add_source(std::string_view entry, zip_source_t* src) {
    if (src == nullptr) return fail(zip_error_of(za));
    const std::string name(entry);
    const zip_int64_t index = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(src);
      return fail(zip_error_of(za));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 6) != 0 || zip_file_set_dostime(za, i, 0, kDosDate1980, 0) != 0 ||
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, kUnixRegular644 << 16) != 0)
      return fail(zip_error_of(za));
    return {};
  }
};

BackupArchiveWriter::BackupArchiveWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BackupArchiveWriter::~BackupArchiveWriter() = default;
BackupArchiveWriter::BackupArchiveWriter(BackupArchiveWriter&&) noexcept = default;
BackupArchiveWriter& BackupArchiveWriter::operator=(BackupArchiveWriter&&) noexcept = default;

Result<BackupArchiveWriter> BackupArchiveWriter::create(const fs::path& destination) {
  auto impl = std::make_unique<Impl>();
  impl->destination = destination;
  fs::path parent = destination.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(Error::from_code(ec));
  // The work folder sits beside the destination so that the finished archive is renamed, never copied.
  std::string pattern = (parent / ".vornix-backup-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(Error::from_errno(errno));
  impl->work = pattern;
  impl->temp_archive = impl->work / "archive.zip";
  int zerr = 0;
  impl->za = zip_open(impl->temp_archive.c_str(), ZIP_CREATE | ZIP_EXCL, &zerr);
  if (impl->za == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, zerr);
    Error e(zip_error_strerror(&error));
    zip_error_fini(&error);
    return fail(std::move(e));
  }
  return BackupArchiveWriter(std::move(impl));
}

const fs::path& BackupArchiveWriter::work_dir() const { return impl_->work; }

Status BackupArchiveWriter::add_bytes(std::string_view entry, std::span<const std::uint8_t> bytes) {
  // libzip reads the buffer at finish(), so it keeps a copy of its own.
  zip_source_t* src = zip_source_buffer(impl_->za, nullptr, 0, 0);
  if (src == nullptr) return fail(zip_error_of(impl_->za));
  if (!bytes.empty()) {
    zip_source_free(src);
    void* copy = std::malloc(bytes.size());
    if (copy == nullptr) return fail(Error::from_errno(ENOMEM));
    std::memcpy(copy, bytes.data(), bytes.size());
    src = zip_source_buffer(impl_->za, copy, bytes.size(), 1);
    if (src == nullptr) std::free(copy);
  }
  return impl_->add_source(entry, src);
}

Status BackupArchiveWriter::add_file(std::string_view entry, const fs::path& source) {
  return impl_->add_source(entry, zip_source_file(impl_->za, source.c_str(), 0, -1));
}

Status BackupArchiveWriter::finish() {
  if (zip_close(impl_->za) != 0) return fail(zip_error_of(impl_->za));
  impl_->za = nullptr;
  if (::chmod(impl_->temp_archive.c_str(), 0600) != 0) return fail(Error::from_errno(errno));
  TRY(sync_path(impl_->temp_archive, O_RDONLY));
  if (::rename(impl_->temp_archive.c_str(), impl_->destination.c_str()) != 0) return fail(Error::from_errno(errno));
  fs::path parent = impl_->destination.parent_path();
  (void)sync_path(parent.empty() ? fs::path(".") : parent, O_RDONLY | O_DIRECTORY);
  return {};
}

Status zip_add_optional_file(BackupArchiveWriter& archive, const fs::path& source, std::string_view entry) {
  std::error_code ec;
  const auto status = fs::status(source, ec);
  if (ec || !fs::exists(status) || fs::is_directory(status)) return {};
  // Readability is checked now; the bytes are streamed when the archive is finished.
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("no se pudo leer " + path_to_text(source));
  ::close(fd);
  return archive.add_file(entry, source);
}

Status zip_add_folder_tree(BackupArchiveWriter& archive, const fs::path& folder, std::string_view prefix) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return {};
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(Error::from_code(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error::from_code(ec));
    const std::string file_name = path_to_text(it->path().filename());
    const std::string entry = prefix.empty() ? file_name : std::string(prefix) + "/" + file_name;
    std::error_code st_ec;
    const auto status = fs::status(it->path(), st_ec);
    if (st_ec) continue;
    if (fs::is_directory(status)) TRY(zip_add_folder_tree(archive, it->path(), entry));
    else if (fs::is_regular_file(status)) TRY(zip_add_optional_file(archive, it->path(), entry));
  }
  if (ec) return fail(Error::from_code(ec));
  return {};
}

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

} // namespace

Status export_full_backup(const fs::path& data_dir, const fs::path& destination,
                          const std::optional<std::string>& settings_json) {
  auto archive = TRY(BackupArchiveWriter::create(destination));
  BackupManifest manifest;
  manifest.exported_at = rfc3339(std::chrono::system_clock::now());
  const std::string manifest_text = backup_manifest_text(manifest);
  TRY(archive.add_bytes(kBackupManifestEntry,
                        {reinterpret_cast<const std::uint8_t*>(manifest_text.data()), manifest_text.size()}));

  const fs::path db = data_dir / "vornix.db";
  std::error_code ec;
  if (fs::is_regular_file(db, ec)) {
    if (auto snapshot = snapshot_database(db, archive.work_dir())) {
      TRY(archive.add_file("data/vornix.db", *snapshot));
      // The snapshot holds every committed page; a live log or index beside it would not belong to it.
      for (const char* suffix : {"-wal", "-shm"}) {
        fs::path companion = data_dir / (std::string("vornix.db") + suffix);
        if (fs::exists(companion, ec)) TRY(archive.add_bytes(std::string("data/vornix.db") + suffix, {}));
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
  if (settings_json)
    TRY(archive.add_bytes(kBackupSettingsEntry,
                          {reinterpret_cast<const std::uint8_t*>(settings_json->data()), settings_json->size()}));
  return archive.finish();
}

} // namespace vornix
