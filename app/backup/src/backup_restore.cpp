// Restore stages every entry it keeps in a private folder inside the data folder and checks the whole
// archive (CRC, names, manifest, state files, the database's quick_check) before the first file moves
// in; moving in is one rename per file on the same file system.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "vornix/backup/backup.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/unique_fd.hpp"
#include "vornix/config/config.hpp"
#include "vornix/db/sql.hpp"
#include "vornix/fs_util/fs_util.hpp"
#include "vornix/vault/vault.hpp"
#include "vornix/vault/zip.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSmallEntryMax = 16ull << 20; // manifest, settings, state files
constexpr std::string_view kRestoreTooLarge = "respaldo demasiado grande: la entrada excede el límite de tamaño";
constexpr std::string_view kBadEntryName = "respaldo: nombre de entrada no válido";

bool has_control_char(std::string_view name) {
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

std::uint64_t le(std::string_view b, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// The reader hands names out as C strings, so a NUL inside a stored name would silently cut it; the
// central directory's raw names are read here to refuse such names before any entry is read.
Status check_raw_names(const fs::path& archive) {
  std::ifstream in(archive, std::ios::binary);
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(in.tellg());
  const std::uint64_t tail_len = std::min<std::uint64_t>(size, 65'557);
  std::string tail(tail_len, '\0');
  in.seekg(static_cast<std::streamoff>(size - tail_len));
  in.read(tail.data(), static_cast<std::streamsize>(tail_len));
  const auto eocd = tail.rfind("PK\x05\x06");
  if (eocd == std::string::npos || eocd + 22 > tail.size()) return {}; // libzip reports it
  std::uint64_t cd_size = le(tail, eocd + 12, 4), cd_offset = le(tail, eocd + 16, 4);
  if ((cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) && eocd >= 20 && tail.compare(eocd - 20, 4, "PK\x06\x07") == 0) {
    const std::uint64_t z64 = le(tail, eocd - 20 + 8, 8);
    std::string rec(56, '\0');
    in.seekg(static_cast<std::streamoff>(z64));
    if (!in.read(rec.data(), 56) || rec.compare(0, 4, "PK\x06\x06") != 0) return {};
    cd_size = le(rec, 40, 8), cd_offset = le(rec, 48, 8);
  }
  if (cd_offset > size || cd_size > size - cd_offset) return {};
  std::string cd(cd_size, '\0');
  in.seekg(static_cast<std::streamoff>(cd_offset));
  if (!in.read(cd.data(), static_cast<std::streamsize>(cd_size))) return {};
  for (std::size_t at = 0; at + 46 <= cd.size() && cd.compare(at, 4, "PK\x01\x02") == 0;) {
    const std::size_t name_len = le(cd, at + 28, 2), extra = le(cd, at + 30, 2), comment = le(cd, at + 32, 2);
    if (at + 46 + name_len > cd.size()) break;
    if (has_control_char(std::string_view(cd).substr(at + 46, name_len))) return fail(std::string(kBadEntryName));
    at += 46 + name_len + extra + comment;
  }
  return {};
}

// The rest of a "data/profile/" name that may be written: no absolute form, no drive, no "..".
bool profile_rest_is_safe(std::string_view rest) {
  if (rest.empty() || rest.front() == '/' || rest.front() == '\\' || rest.find(':') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= rest.size()) {
    const std::size_t end = rest.find_first_of("/\\", start);
    const std::string_view part = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

enum class Role { Manifest, Database, Wal, Shm, Vault, Config, Settings, Profile, Ignored };

struct Staged {
  Role role = Role::Ignored;
  std::string entry;
  fs::path file;   // in the work folder
  fs::path target; // Vault, Config, Profile
};

struct WorkDir {
  fs::path path;
  ~WorkDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// Each staged file flushed by itself: a flush of the whole file system would also wait for every other
// program's unwritten data. Their write-back was started as they landed, so these mostly find it done, and
// the journal commit of the first covers the metadata of the rest.
Status sync_staged_files(const std::vector<Staged>& plan, const fs::path& work) {
  for (const bool wait_for_data : {true, false})
    for (const auto& s : plan) {
      if (s.role == Role::Manifest || s.role == Role::Settings) continue; // read here, never moved in
      UniqueFd fd(::open(s.file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.open()) return fail(Error::from_errno(errno));
      const int done = wait_for_data
                           ? ::sync_file_range(fd.get(), 0, 0,
                                               SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER)
                           : ::fsync(fd.get());
      if (done != 0) return fail(Error::from_errno(errno));
    }
  return real_file_ops().sync_directory(work);
}

// The folders that received a file, and those made for them up to the data folder, so the renames last.
Status sync_target_folders(const fs::path& data_dir, const std::vector<fs::path>& targets) {
  std::set<fs::path> folders{data_dir};
  for (const auto& t : targets)
    for (fs::path at = t.parent_path(); at != data_dir && at.has_relative_path() && folders.insert(at).second;)
      at = at.parent_path();
  for (const auto& f : folders) TRY(real_file_ops().sync_directory(f));
  return {};
}

// Streams one entry into a new private file; the reader checks sizes and, at the end, the CRC.
Status stage_entry(const ZipReader& zip, std::uint64_t index, const fs::path& out, std::uint64_t limit,
                   std::uint64_t& total_left) {
  UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.open()) return fail(Error::from_errno(errno));
  TRY(zip.read(index, limit, [&](std::span<const std::uint8_t> piece) -> Status {
    if (piece.size() > total_left) return fail(std::string(kRestoreTooLarge));
    total_left -= piece.size();
    for (std::size_t done = 0; done < piece.size();) {
      const ssize_t w = ::write(fd.get(), piece.data() + done, piece.size() - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(Error::from_errno(errno));
      }
      done += static_cast<std::size_t>(w);
    }
    return {};
  }));
  // Start the write-back now, without waiting: the one flush before moving in then finds little left to write,
  // and the disk works while the next entries inflate.
  ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  return {};
}

Result<std::string> read_staged_text(const fs::path& file) {
  auto bytes = TRY(read_file_with_retry(file, FileEnv{.attempts = 1}));
  return std::string(bytes.begin(), bytes.end());
}

Status check_manifest(const std::string& text) {
  auto value = TRY(json::parse(text));
  auto manifest = TRY(json::read<BackupManifest>(value));
  if (manifest.version != 1) return fail("versión de respaldo incompatible (" + std::to_string(manifest.version) + ")");
  return {};
}

// Each state file must read by its own reader, so a restore never brings in settings the program
// would then put aside as damaged.
Status check_state_file(const Staged& s) {
  auto text = TRY_CTX("respaldo: " + s.entry, read_staged_text(s.file));
  if (s.role == Role::Vault) {
    if (auto read = json::from_text<VaultConfig>(text); !read) return fail(read.error().context("respaldo: " + s.entry));
  } else if (auto read = parse_config_text(text); !read) {
    return fail(read.error().context("respaldo: " + s.entry));
  }
  return {};
}

// The staged database opened read-only and as unchanging: no lock, no log, nothing written beside it, so the check
// reads the staged file itself and cannot alter it.
std::string unchanging_database_uri(const fs::path& file) {
  std::string uri = "file:";
  for (const char c : file.native()) {
    if (c == '%' || c == '?' || c == '#') uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    else uri.push_back(c);
  }
  return uri + "?mode=ro&immutable=1";
}

Status check_database(const fs::path& db) {
  auto conn = TRY_CTX("respaldo: data/vornix.db", sql::Connection::open(unchanging_database_uri(db), sql::OpenMode::Default));
  auto verdict = TRY_CTX("respaldo: data/vornix.db", conn.query_text("PRAGMA quick_check"));
  if (verdict != "ok") return fail("respaldo: data/vornix.db dañada: " + verdict);
  return {};
}

// No folder on the way to a profile file may be a link: a planted one would carry the write elsewhere.
Status check_no_link_below(const fs::path& root, const fs::path& target) {
  fs::path at = root;
  const fs::path rel = target.lexically_relative(root);
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    at /= *it;
    std::error_code ec;
    const auto st = fs::symlink_status(at, ec);
    if (ec || !fs::exists(st)) return {};
    if (fs::is_symlink(st)) return fail("respaldo: enlace en la ruta de destino: " + path_to_text(at));
  }
  return {};
}

Status move_in(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return fail(Error::from_code(ec));
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::from_errno(errno));
  return {};
}

} // namespace

Result<RestoreResult> restore_full_backup(const fs::path& data_dir, const fs::path& archive, const RestoreLimits& limits) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  ::close(fd);
  TRY(check_raw_names(archive));
  auto zip = TRY(ZipReader::open(archive));
  const std::uint64_t count = zip.entry_count();
  if (count > limits.max_entries) return fail("respaldo con demasiadas entradas (" + std::to_string(count) + ")");

  const fs::path profile = data_dir / "profile";
  std::error_code ec;
  fs::create_directories(profile, ec);
  if (ec) return fail(Error::from_code(ec));

  WorkDir work;
  std::string pattern = (data_dir / ".restore-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(Error::from_errno(errno));
  work.path = pattern;

  std::vector<Staged> plan;
  // The database's check reads the staged file while the entries after it inflate; only the last database
  // entry's verdict counts. Declared after `work`, so the check ends before its folder goes.
  std::future<Status> database_check;
  RestoreResult result;
  std::uint64_t total_left = limits.max_total_bytes;
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto info = TRY(zip.entry(i));
    if (info.encrypted) return fail(std::string(kZipEncryptedEntry));
    if (info.method != 0 && info.method != 8) return fail(std::string(kZipUnsupportedMethod));
    const std::string& name = info.name;
    if (name.empty() || has_control_char(name)) return fail(std::string(kBadEntryName));
    if (info.is_folder()) continue;
    if (info.size > limits.max_entry_bytes) return fail(std::string(kRestoreTooLarge));

    Staged s;
    s.entry = name;
    if (name == kBackupManifestEntry) s.role = Role::Manifest;
    else if (name == "data/vornix.db") s.role = Role::Database;
    else if (name == "data/vornix.db-wal") s.role = Role::Wal;
    else if (name == "data/vornix.db-shm") s.role = Role::Shm;
    else if (name == "data/vault.json") s.role = Role::Vault, s.target = data_dir / "vault.json";
    else if (name == "data/vornix_config.json") s.role = Role::Config, s.target = data_dir / "vornix_config.json";
    else if (name == kBackupSettingsEntry) s.role = Role::Settings;
    else if (name.starts_with("data/profile/")) {
      const std::string_view rest = std::string_view(name).substr(13);
      // Entries that would land outside the profile folder are skipped, as the archive's other strays are.
      if (!profile_rest_is_safe(rest)) s.role = Role::Ignored;
      else {
        s.role = Role::Profile;
        fs::path rel;
        std::string part;
        for (char c : rest) {
          if (c == '/' || c == '\\') {
            if (!part.empty() && part != ".") rel /= part;
            part.clear();
          } else part.push_back(c);
        }
        if (!part.empty() && part != ".") rel /= part;
        if (rel.empty()) s.role = Role::Ignored;
        else {
          s.target = profile / rel;
          TRY(check_no_link_below(profile, s.target));
        }
      }
    }
    const bool small = s.role == Role::Manifest || s.role == Role::Settings || s.role == Role::Vault || s.role == Role::Config;
    s.file = work.path / ("e" + std::to_string(i));
    TRY(stage_entry(zip, i, s.file, small ? std::min(kSmallEntryMax, limits.max_entry_bytes) : limits.max_entry_bytes,
                    total_left));
    switch (s.role) {
    case Role::Manifest: TRY(check_manifest(TRY(read_staged_text(s.file)))); break;
    case Role::Settings: {
      auto text = TRY(read_staged_text(s.file));
      if (!is_valid_utf8(text)) return fail("vornix-settings.json: texto UTF-8 no válido");
      result.settings_json = std::move(text);
      break;
    }
    case Role::Vault:
    case Role::Config: TRY(check_state_file(s)); break;
    case Role::Database:
      if (database_check.valid()) (void)database_check.get();
      database_check = std::async(std::launch::async, [file = s.file] { return check_database(file); });
      break;
    case Role::Ignored: std::filesystem::remove(s.file, ec); continue;
    default: break;
    }
    plan.push_back(std::move(s));
  }

  // The last of each database entry counts.
  const Staged* db = nullptr;
  const Staged* wal = nullptr;
  const Staged* shm = nullptr;
  for (const auto& s : plan) {
    if (s.role == Role::Database) db = &s;
    if (s.role == Role::Wal) wal = &s;
    if (s.role == Role::Shm) shm = &s;
  }
  // Flushing waits on the disk while the check still reads.
  auto synced = sync_staged_files(plan, work.path);
  if (database_check.valid()) TRY(database_check.get());
  TRY(std::move(synced));

  // Everything checked and on the device: move in, in archive order, then stage the database for the next start.
  std::vector<fs::path> targets;
  for (const auto& s : plan) {
    if (s.role == Role::Config) {
      // Under the configuration's turn, so no load-change-save cycle in flight writes the old one back.
      const auto turn = take_config_turn(data_dir);
      TRY(move_in(s.file, s.target));
      result.restored_files.push_back(s.entry);
    } else if (s.role == Role::Vault || s.role == Role::Profile) {
      TRY(move_in(s.file, s.target));
      result.restored_files.push_back(s.entry);
      targets.push_back(s.target);
    } else if (s.role == Role::Settings) {
      result.restored_files.push_back(s.entry);
    }
  }
  // Leftovers of an earlier restore that never ran would otherwise join this database at the next start.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(data_dir / (std::string("vornix.db.restore") + suffix), ec);
  // Companions first: start-up acts only once vornix.db.restore exists.
  if (wal != nullptr) TRY(move_in(wal->file, data_dir / "vornix.db.restore-wal"));
  if (shm != nullptr) TRY(move_in(shm->file, data_dir / "vornix.db.restore-shm"));
  if (db != nullptr) {
    TRY(move_in(db->file, data_dir / "vornix.db.restore"));
    result.restored_files.emplace_back(kPendingDbEntry);
    result.requires_restart = true;
  }
  TRY(sync_target_folders(data_dir, targets));
  return result;
}

} // namespace vornix
