// Restore stages every entry it keeps in a private folder inside the data folder and checks the whole
// archive (CRC, names, manifest, state files, the databases' quick_check, every clash of a name with
// another entry or with what the data folder holds, the space it needs) before the first file moves in;
// moving in is one rename per file on the same file system, and a rename that still fails puts back
// every file moved before it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "space.hpp"
#include "vornix/backup/backup.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/private_folders.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/unique_fd.hpp"
#include "vornix/config/config.hpp"
#include "vornix/db/sql.hpp"
#include "vornix/fs_util/staging.hpp"
#include "vornix/shell/repairs.hpp"
#include "vornix/vault/vault.hpp"
#include "vornix/vault/zip.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSmallEntryMax = 16ull << 20; // manifest, settings, state files
constexpr std::string_view kRestoreTooLarge = "respaldo demasiado grande: la entrada excede el límite de tamaño";
constexpr std::string_view kBadEntryName = "respaldo: nombre de entrada no válido";
constexpr std::string_view kRestoreWorkPrefix = ".restore-";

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

// The databases a backup carries, staged for the next start under "{file}.restore".
struct StagedDatabase {
  std::string_view entry;
  std::string_view file;
  std::string_view pending; // its item in restored_files once staged
};
constexpr std::array<StagedDatabase, 3> kStagedDatabases{{
    {"data/vornix.db", "vornix.db", kPendingDbEntry},
    {"data/vornix-brain.db", "vornix-brain.db", "data/vornix-brain.db (pendiente)"},
    {"data/vornix-insights.db", "vornix-insights.db", "data/vornix-insights.db (pendiente)"},
}};
constexpr std::array<std::string_view, 3> kCompanionSuffixes{"", "-wal", "-shm"};

struct Staged {
  Role role = Role::Ignored;
  std::size_t database = 0; // Database: which of kStagedDatabases
  std::string entry;
  std::uint64_t index = 0;    // in the archive
  std::uint64_t declared = 0; // its uncompressed size as the archive says
  fs::path file;              // in the work folder
  fs::path target;            // where it moves in
};

// Each staged file flushed by itself: a flush of the whole file system would also wait for every other
// program's unwritten data. Their write-back was started as they landed, so these mostly find it done, and
// the journal commit of the first covers the metadata of the rest.
Status sync_staged_files(const std::vector<Staged>& plan, const fs::path& work) {
  for (const bool wait_for_data : {true, false})
    for (const auto& s : plan) {
      if (s.target.empty()) continue; // read here, never moved in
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

Status write_all(int fd, std::span<const std::uint8_t> piece) {
  for (std::size_t done = 0; done < piece.size();) {
    const ssize_t w = ::write(fd, piece.data() + done, piece.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    done += static_cast<std::size_t>(w);
  }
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
    return write_all(fd.get(), piece);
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
Status check_state_text(Role role, std::string_view entry, const std::string& text) {
  if (role == Role::Vault) {
    if (auto read = json::from_text<VaultConfig>(text); !read)
      return fail(read.error().context("respaldo: " + std::string(entry)));
  } else if (auto read = parse_config_text(text); !read) {
    return fail(read.error().context("respaldo: " + std::string(entry)));
  }
  return {};
}

// A staged database opened read-only and as unchanging: no lock, no log, nothing written beside it, so the check
// reads the staged file itself and cannot alter it.
std::string unchanging_database_uri(const fs::path& file) {
  std::string uri = "file:";
  for (const char c : file.native()) {
    if (c == '%' || c == '?' || c == '#') uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    else uri.push_back(c);
  }
  return uri + "?mode=ro&immutable=1";
}

Status check_database(const fs::path& db, const std::string& entry) {
  auto conn = TRY_CTX("respaldo: " + entry, sql::Connection::open(unchanging_database_uri(db), sql::OpenMode::Default));
  auto verdict = TRY_CTX("respaldo: " + entry, conn.query_text("PRAGMA quick_check"));
  if (verdict != "ok") return fail("respaldo: " + entry + " dañada: " + verdict);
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

// Whatever the data folder holds at the path, links not followed.
fs::file_type entry_type(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type();
}

// Every place the restore writes must take a file: no entry needs as a folder what another entry writes as a file
// (data/profile/a beside data/profile/a/b), no target is a folder in the data folder, and no folder on the way is
// a file there. Found before anything is staged, so nothing in the data folder has changed.
Status check_clashes(const fs::path& data_dir, const std::map<fs::path, std::string>& targets) {
  for (const auto& [target, entry] : targets) {
    for (fs::path at = target.parent_path(); at != data_dir && at.has_relative_path(); at = at.parent_path()) {
      if (auto other = targets.find(at); other != targets.end())
        return fail(fmt::format("respaldo: {} necesita una carpeta donde {} es un archivo", entry, other->second));
      const auto type = entry_type(at);
      if (type != fs::file_type::not_found && type != fs::file_type::directory && type != fs::file_type::symlink)
        return fail(fmt::format("respaldo: {} necesita una carpeta donde la carpeta de datos tiene un archivo ({})", entry,
                                path_to_text(at)));
    }
    if (entry_type(target) == fs::file_type::directory)
      return fail(fmt::format("respaldo: {} choca con una carpeta de la carpeta de datos ({})", entry, path_to_text(target)));
  }
  return {};
}

// The path below the profile folder that the rest of a "data/profile/" name writes: separators of either kind,
// empty and "." parts dropped. Empty when nothing is left.
fs::path profile_relative_path(std::string_view rest) {
  fs::path rel;
  std::string part;
  for (char c : rest) {
    if (c == '/' || c == '\\') {
      if (!part.empty() && part != ".") rel /= part;
      part.clear();
    } else part.push_back(c);
  }
  if (!part.empty() && part != ".") rel /= part;
  return rel;
}

// What an entry of that name becomes and where it moves in; Ignored (no target) for the archive's strays and for
// profile names that would land outside the profile folder.
Staged classify_entry(std::string_view name, const fs::path& data_dir, const fs::path& profile) {
  Staged s;
  if (name == kBackupManifestEntry) s.role = Role::Manifest;
  else if (name == "data/vornix.db-wal") s.role = Role::Wal, s.target = data_dir / "vornix.db.restore-wal";
  else if (name == "data/vornix.db-shm") s.role = Role::Shm, s.target = data_dir / "vornix.db.restore-shm";
  else if (name == "data/vault.json") s.role = Role::Vault, s.target = data_dir / "vault.json";
  else if (name == "data/vornix_config.json") s.role = Role::Config, s.target = data_dir / "vornix_config.json";
  else if (name == kBackupSettingsEntry) s.role = Role::Settings;
  else if (name.starts_with("data/profile/")) {
    const std::string_view rest = name.substr(13);
    if (profile_rest_is_safe(rest)) {
      if (const fs::path rel = profile_relative_path(rest); !rel.empty()) s.role = Role::Profile, s.target = profile / rel;
    }
  } else {
    for (std::size_t d = 0; d < kStagedDatabases.size(); ++d)
      if (name == kStagedDatabases[d].entry) {
        s.role = Role::Database, s.database = d;
        s.target = data_dir / (std::string(kStagedDatabases[d].file) + ".restore");
      }
  }
  return s;
}

} // namespace

Result<BackupSummary> read_backup_summary(const fs::path& archive) {
  auto zip = TRY(ZipReader::open(archive));
  BackupSummary out;
  // The restore's own reading of each name, so that the summary counts what it would bring.
  for (std::uint64_t i = 0; i < zip.entry_count(); ++i) {
    const auto info = TRY(zip.entry(i));
    if (info.is_folder()) continue;
    const Staged s = classify_entry(info.name, {}, {});
    switch (s.role) {
    case Role::Manifest:
      if (auto bytes = zip.read_all(i, kSmallEntryMax)) {
        const std::string text(bytes->begin(), bytes->end());
        if (auto v = json::parse(text))
          if (auto m = json::read<BackupManifest>(*v)) out.exported_at = m->exported_at;
      }
      break;
    case Role::Database: (s.database == 0 ? out.library : out.listening) = true; break;
    case Role::Config: out.settings = true; break;
    case Role::Vault: out.vault = true; break;
    case Role::Settings: out.page_settings = true; break;
    case Role::Profile: ++out.profile_files; break;
    default: break;
    }
  }
  return out;
}

std::string restore_question_text(const BackupSummary& summary) {
  std::vector<std::string> parts;
  if (summary.library) parts.emplace_back("la biblioteca (se aplica al reiniciar)");
  if (summary.listening) parts.emplace_back("el historial de escucha");
  if (summary.settings) parts.emplace_back("la configuración");
  if (summary.vault) parts.emplace_back("los ajustes de Vornix Vault");
  if (summary.profile_files > 0)
    parts.push_back(fmt::format("{} {} del perfil", summary.profile_files, summary.profile_files == 1 ? "archivo" : "archivos"));
  if (summary.page_settings) parts.emplace_back("los ajustes de la ventana");
  std::string contents;
  for (std::size_t i = 0; i < parts.size(); ++i) contents += (i == 0 ? "" : i + 1 == parts.size() ? " y " : ", ") + parts[i];
  if (contents.empty()) contents = "nada que restaurar";
  // "2025-03-09T14:07:31.1234567+00:00" reads as its date and minute.
  std::string when = "de fecha desconocida";
  if (const auto& at = summary.exported_at; at && at->size() >= 16 && (*at)[10] == 'T')
    when = fmt::format("del {} a las {} (UTC)", at->substr(0, 10), at->substr(11, 5));
  return fmt::format("¿Restaurar el respaldo {}?\n\nContiene: {}.\n\nLo que reemplace se guarda en la carpeta de datos, "
                     "en «{}…».",
                     when, contents, kRestoreKeptPrefix);
}

std::size_t sweep_backup_leftovers(const fs::path& data_dir, const fs::path& active_dir) {
  const fs::path record = data_dir / kStagingRecordFile;
  std::size_t removed = sweep_recorded_staging(record);
  removed += sweep_stale_staging(data_dir, kRestoreWorkPrefix);
  if (active_dir.lexically_normal() != data_dir.lexically_normal())
    removed += sweep_stale_staging(active_dir, kRestoreWorkPrefix);
  set_staging_record(record);
  return removed;
}

namespace {

// The archive opened once its raw names passed, refused when it holds more entries than the bounds allow.
Result<ZipReader> open_archive(const fs::path& archive, const RestoreOptions& options) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  ::close(fd);
  TRY(check_raw_names(archive));
  auto zip = TRY(ZipReader::open(archive));
  const std::uint64_t count = zip.entry_count();
  if (count > options.max_entries) return fail("respaldo con demasiadas entradas (" + std::to_string(count) + ")");
  return zip;
}

struct EntryPlan {
  std::vector<Staged> entries;
  std::map<fs::path, std::string> targets; // the last entry for each place
  std::uint64_t declared_total = 0;
};

// What each entry becomes, read from the directory alone; a refused entry ends the restore before anything is read.
Result<EntryPlan> plan_entries(const ZipReader& zip, const fs::path& data_dir, const fs::path& profile,
                               const RestoreOptions& options) {
  EntryPlan out;
  for (std::uint64_t i = 0; i < zip.entry_count(); ++i) {
    const auto info = TRY(zip.entry(i));
    if (info.encrypted) return fail(std::string(kZipEncryptedEntry));
    if (info.method != 0 && info.method != 8) return fail(std::string(kZipUnsupportedMethod));
    const std::string& name = info.name;
    if (name.empty() || has_control_char(name)) return fail(std::string(kBadEntryName));
    if (info.is_folder()) continue;
    if (info.size > options.max_entry_bytes) return fail(std::string(kRestoreTooLarge));

    Staged s = classify_entry(name, data_dir, profile);
    s.entry = name;
    s.index = i;
    s.declared = info.size;
    if (s.role == Role::Profile) TRY(check_no_link_below(profile, s.target));
    if (s.role != Role::Ignored) out.declared_total += s.declared;
    if (!s.target.empty()) out.targets[s.target] = s.entry;
    out.entries.push_back(std::move(s));
  }
  return out;
}

// Every place the restore writes takes a file, the leftovers of an earlier restore that never ran too (they leave).
Status check_places(const fs::path& data_dir, const std::map<fs::path, std::string>& targets) {
  TRY(check_clashes(data_dir, targets));
  for (const auto& db : kStagedDatabases)
    for (const auto suffix : kCompanionSuffixes) {
      const fs::path leftover = data_dir / (std::string(db.file) + ".restore" + std::string(suffix));
      if (entry_type(leftover) == fs::file_type::directory)
        return fail(fmt::format("respaldo: {} es una carpeta en la carpeta de datos", path_to_text(leftover)));
    }
  return {};
}

struct InflateBounds {
  std::uint64_t entry_limit = 0;
  std::uint64_t total_left = 0;
};

// The staged copy must fit beside what the disk keeps free, and nothing may inflate past what is left.
Result<InflateBounds> inflate_bounds(const FileOps& ops, const fs::path& data_dir, std::uint64_t declared_total,
                                     const RestoreOptions& options) {
  InflateBounds out{.entry_limit = options.max_entry_bytes, .total_left = options.max_total_bytes};
  if (const auto room = TRY(
          backup_detail::room_for(ops, data_dir, declared_total, options.keep_free_bytes, "restaurar el respaldo"))) {
    out.entry_limit = std::min(out.entry_limit, *room);
    out.total_left = std::min(out.total_left, *room);
  }
  return out;
}

using DatabaseChecks = std::array<std::future<Status>, kStagedDatabases.size()>;

// Every entry inflated into the work folder (strays only read for their checksum) and checked by its role's reader;
// a database's check reads the staged file while the entries after it inflate, and only the last entry of each
// database counts. Answers the staged vault settings' entry, when there is one.
Result<const Staged*> stage_entries(const ZipReader& zip, std::vector<Staged>& entries, const fs::path& work,
                                    InflateBounds bounds, const RestoreOptions& options, RestoreResult& result,
                                    DatabaseChecks& database_checks) {
  const Staged* vault_entry = nullptr;
  for (auto& s : entries) {
    s.file = work / ("e" + std::to_string(s.index));
    if (s.role == Role::Ignored) {
      // Read for its checksum only; nothing of it lands on the disk, so only the archive's own bound applies.
      TRY(zip.read(s.index, options.max_entry_bytes, [](std::span<const std::uint8_t>) -> Status { return {}; }));
      continue;
    }
    const bool small = s.role == Role::Manifest || s.role == Role::Settings || s.role == Role::Vault || s.role == Role::Config;
    TRY(stage_entry(zip, s.index, s.file, small ? std::min(kSmallEntryMax, bounds.entry_limit) : bounds.entry_limit,
                    bounds.total_left));
    switch (s.role) {
    case Role::Manifest: TRY(check_manifest(TRY(read_staged_text(s.file)))); break;
    case Role::Settings: {
      auto text = TRY(read_staged_text(s.file));
      if (!is_valid_utf8(text)) return fail("vornix-settings.json: texto UTF-8 no válido");
      result.settings_json = std::move(text);
      break;
    }
    case Role::Vault: vault_entry = &s; [[fallthrough]];
    case Role::Config: TRY(check_state_text(s.role, s.entry, TRY_CTX("respaldo: " + s.entry, read_staged_text(s.file)))); break;
    case Role::Database: {
      auto& check = database_checks[s.database];
      if (check.valid()) (void)check.get();
      check = std::async(std::launch::async, [file = s.file, entry = s.entry] { return check_database(file, entry); });
      break;
    }
    default: break;
    }
  }
  return vault_entry;
}

// The vault settings that move in may still be changed by the caller (the running vault's key material).
Status adjust_staged_vault(const Staged& vault_entry, const RestoreOptions& options) {
  if (!options.adjust_vault) return {};
  auto text = TRY(read_staged_text(vault_entry.file));
  if (auto adjusted = TRY(options.adjust_vault(text))) {
    TRY(check_state_text(Role::Vault, vault_entry.entry, *adjusted));
    TRY(write_file_with_retry(vault_entry.file, *adjusted, FileEnv{.attempts = 1}));
  }
  return {};
}

struct MoveInPlan {
  std::vector<MoveStep> steps;
  std::vector<fs::path> moved;     // the files moved into the data folder itself
  std::vector<std::string> listed; // restored_files
  std::vector<std::size_t> notes;  // the databases whose apply note ("apply-<d>") the work folder must hold
  bool requires_restart = false;
};

// The move in, in archive order (the last entry for each place), then the databases staged for the next start. The
// leftovers of an earlier restore that never ran are discarded first, or they would join these databases at the next
// start; companions come before their database, since start-up acts only once a database's ".restore" exists, and
// each database's apply note (where its replaced files go) before it.
MoveInPlan plan_move_in(const std::vector<Staged>& entries, const fs::path& data_dir) {
  std::map<fs::path, const Staged*> last;
  for (const auto& s : entries)
    if (!s.target.empty()) last[s.target] = &s;
  MoveInPlan out;
  for (const auto& s : entries) {
    if (s.role == Role::Config || s.role == Role::Vault || s.role == Role::Profile) {
      if (last[s.target] == &s) {
        out.steps.push_back({.staged = s.file.filename().string(), .target = s.target});
        out.moved.push_back(s.target);
      }
      out.listed.push_back(s.entry);
    } else if (s.role == Role::Settings) {
      out.listed.push_back(s.entry);
    }
  }
  for (const auto& db : kStagedDatabases) {
    for (const auto suffix : kCompanionSuffixes)
      out.steps.push_back({.target = data_dir / (std::string(db.file) + ".restore" + std::string(suffix)), .discard = true});
    out.steps.push_back({.target = data_dir / (std::string(db.file) + std::string(kDatabaseApplySuffix)), .discard = true});
  }
  for (const Role role : {Role::Wal, Role::Shm})
    for (const auto& s : entries)
      if (s.role == role && last[s.target] == &s) out.steps.push_back({.staged = s.file.filename().string(), .target = s.target});
  for (std::size_t d = 0; d < kStagedDatabases.size(); ++d)
    for (const auto& s : entries)
      if (s.role == Role::Database && s.database == d && last[s.target] == &s) {
        out.notes.push_back(d);
        out.steps.push_back({.staged = "apply-" + std::to_string(d),
                             .target = data_dir / (std::string(kStagedDatabases[d].file) + std::string(kDatabaseApplySuffix))});
        out.steps.push_back({.staged = s.file.filename().string(), .target = s.target});
        out.listed.emplace_back(kStagedDatabases[d].pending);
        out.requires_restart = true;
      }
  return out;
}

// The planned moves run under the configuration's turn, so no load-change-save cycle in flight writes the old
// settings back; what they replace is kept, dated, in `keep`. Answers whether everything replaced reached it.
Result<bool> move_in(const fs::path& data_dir, const fs::path& work, const fs::path& keep, MoveInPlan plan,
                     const RestoreOptions& options, const FileOps& ops) {
  for (const std::size_t d : plan.notes)
    TRY(write_file_with_retry(work / ("apply-" + std::to_string(d)), database_apply_note(keep), FileEnv{.attempts = 1}));
  const auto turn = take_config_turn(data_dir);
  if (options.before_move_in) options.before_move_in();
  auto move = TRY(JournaledMove::begin(work, data_dir, keep, std::move(plan.steps), ops));
  // The page shows the outermost text alone: it says what happened to the data folder and why.
  const auto undone = [](const Error& e) {
    if (e.message().find("no se pudo devolver") == std::string::npos)
      return fail(Error("respaldo deshecho: " + e.to_string(), e.code()));
    return fail(Error("respaldo a medias: " + e.to_string(), e.code()));
  };
  if (auto moved_in = move.run(); !moved_in) return undone(moved_in.error());
  (void)sync_target_folders(data_dir, plan.moved);
  auto kept_all = move.finish();
  if (!kept_all) return undone(kept_all.error());
  return *kept_all;
}

} // namespace

Result<RestoreResult> restore_full_backup(const fs::path& data_dir, const fs::path& archive, const RestoreOptions& options) {
  const FileOps& ops = options.files != nullptr ? *options.files : real_file_ops();
  auto zip = TRY(open_archive(archive, options));
  const fs::path profile = data_dir / "profile";
  std::error_code ec;
  make_private_directories(profile, ec);
  if (ec) return fail(Error::from_code(ec));

  auto plan = TRY(plan_entries(zip, data_dir, profile, options));
  TRY(check_places(data_dir, plan.targets));
  const InflateBounds bounds = TRY(inflate_bounds(ops, data_dir, plan.declared_total, options));

  // What a killed restore left here is swept first.
  (void)sweep_stale_staging(data_dir, kRestoreWorkPrefix);
  auto work = TRY(StagingFolder::create(data_dir, kRestoreWorkPrefix));
  RestoreResult result;
  DatabaseChecks database_checks; // after `work`, so the checks end before its folder goes
  const Staged* vault_entry = TRY(stage_entries(zip, plan.entries, work.path(), bounds, options, result, database_checks));
  if (vault_entry != nullptr) TRY(adjust_staged_vault(*vault_entry, options));

  // Flushing waits on the disk while the checks still read.
  auto synced = sync_staged_files(plan.entries, work.path());
  for (auto& check : database_checks)
    if (check.valid()) TRY(check.get());
  TRY(std::move(synced));

  // Everything checked and on the device: the move, planned whole and journaled before the first rename, so that a
  // kill leaves it to be put back at the next start.
  MoveInPlan moves = plan_move_in(plan.entries, data_dir);
  result.requires_restart = moves.requires_restart;
  std::vector<std::string> listed = std::move(moves.listed);
  const fs::path keep = new_restore_keeping_folder(data_dir);
  const bool kept_all = TRY(move_in(data_dir, work.path(), keep, std::move(moves), options, ops));
  // What could not reach the keeping folder now waits in the work folder for the next start.
  if (!kept_all) work.keep_in_place();
  if (!kept_all || fs::is_directory(keep, ec)) result.replaced_kept_in = path_to_text(keep.filename());
  prune_restore_keeping_folders(data_dir);
  result.restored_files = std::move(listed);
  return result;
}

} // namespace vornix
