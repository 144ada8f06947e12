// Restore stages every entry it keeps in a private folder inside the data folder and checks the whole
// archive (CRC, names, manifest, state files, the database's quick_check) before the first file moves
// in; moving in is one rename per file on the same file system.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <system_error>

#include "vornix/backup/backup.hpp"
#include "vornix/base/text.hpp"
#include "vornix/db/sql.hpp"
#include "vornix/fs_util/fs_util.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSmallEntryMax = 16ull << 20; // manifest, settings, state files

struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// libzip's codes as the restore reports them.
std::string zip_code_text(int code, std::string_view libzip_text) {
  switch (code) {
  case ZIP_ER_NOZIP: return "invalid Zip archive: Could not find EOCD";
  case ZIP_ER_INCONS: return "invalid Zip archive: " + std::string(libzip_text);
  case ZIP_ER_CRC: return "Invalid checksum";
  case ZIP_ER_COMPNOTSUPP: return "unsupported Zip archive: Compression method not supported";
  case ZIP_ER_ENCRNOTSUPP:
  case ZIP_ER_NOPASSWD: return "unsupported Zip archive: Password required to decrypt file";
  default: return std::string(libzip_text);
  }
}

Error zip_error_from(zip_error_t* e) { return Error(zip_code_text(zip_error_code_zip(e), zip_error_strerror(e))); }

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
    if (has_control_char(std::string_view(cd).substr(at + 46, name_len))) return fail("respaldo: nombre de entrada no válido");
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

// Streams one entry into a new private file, stopping past the limit; libzip checks the CRC at the end.
Status stage_entry(zip_t* za, zip_uint64_t index, const fs::path& out, std::uint64_t limit, std::uint64_t& total_left) {
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(za, index, 0));
  if (!in) return fail(zip_error_from(zip_get_error(za)));
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::from_errno(errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  std::vector<char> buf(256 * 1024);
  std::uint64_t written = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(in.get(), buf.data(), buf.size());
    if (n < 0) return fail(zip_error_from(zip_file_get_error(in.get())));
    if (n == 0) break;
    written += static_cast<std::uint64_t>(n);
    if (written > limit || static_cast<std::uint64_t>(n) > total_left)
      return fail("respaldo demasiado grande: la entrada excede el límite de tamaño");
    total_left -= static_cast<std::uint64_t>(n);
    for (zip_int64_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(Error::from_errno(errno));
      }
      done += w;
    }
  }
  if (::fsync(fd) != 0) return fail(Error::from_errno(errno));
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

Status check_state_file(const Staged& s) {
  auto text = TRY_CTX("respaldo: " + s.entry, read_staged_text(s.file));
  auto value = json::parse(text);
  if (!value || !value->is_object()) return fail("respaldo: " + s.entry + " no es un objeto JSON válido");
  return {};
}

Status check_database(const fs::path& db) {
  auto conn = TRY_CTX("respaldo: data/vornix.db", sql::Connection::open(db, sql::OpenMode::ReadWriteCreate));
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
  const int dir = ::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

} // namespace

Result<RestoreResult> restore_full_backup(const fs::path& data_dir, const fs::path& archive, const RestoreLimits& limits) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  ::close(fd);
  TRY(check_raw_names(archive));
  int zerr = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(archive.c_str(), ZIP_RDONLY, &zerr));
  if (!za) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    Error err = zip_error_from(&e);
    zip_error_fini(&e);
    return fail(std::move(err));
  }
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > limits.max_entries)
    return fail("respaldo con demasiadas entradas (" + std::to_string(count) + ")");

  const fs::path profile = data_dir / "profile";
  std::error_code ec;
  fs::create_directories(profile, ec);
  if (ec) return fail(Error::from_code(ec));

  WorkDir work;
  std::string pattern = (data_dir / ".restore-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(Error::from_errno(errno));
  work.path = pattern;

  std::vector<Staged> plan;
  RestoreResult result;
  std::uint64_t total_left = limits.max_total_bytes;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), index, ZIP_FL_ENC_STRICT, &st) != 0) return fail(zip_error_from(zip_get_error(za.get())));
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
      return fail(zip_code_text(ZIP_ER_NOPASSWD, ""));
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
      return fail(zip_code_text(ZIP_ER_COMPNOTSUPP, ""));
    const std::string name = (st.valid & ZIP_STAT_NAME) && st.name != nullptr ? st.name : "";
    if (name.empty() || has_control_char(name)) return fail("respaldo: nombre de entrada no válido");
    if (name.back() == '/' || name.back() == '\\') continue;
    if ((st.valid & ZIP_STAT_SIZE) && st.size > limits.max_entry_bytes)
      return fail("respaldo demasiado grande: la entrada excede el límite de tamaño");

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
    TRY(stage_entry(za.get(), index, s.file, small ? std::min(kSmallEntryMax, limits.max_entry_bytes) : limits.max_entry_bytes,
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
  if (db != nullptr) {
    // Checked on a copy beside which no log lies, so the check cannot change the staged file.
    const fs::path probe = work.path / "probe.db";
    fs::copy_file(db->file, probe, ec);
    if (ec) return fail(Error::from_code(ec));
    TRY(check_database(probe));
  }

  // Everything checked: move in, in archive order, then stage the database for the next start.
  for (const auto& s : plan) {
    if (s.role == Role::Vault || s.role == Role::Config || s.role == Role::Profile) {
      TRY(move_in(s.file, s.target));
      result.restored_files.push_back(s.entry);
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
  return result;
}

} // namespace vornix
