#include "vornix/vault/encryption.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/unique_fd.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/library_reader.hpp"
#include "vornix/db/vault_paths.hpp"
#include "vornix/fs_util/staging.hpp"
#include "vornix/fs_util/track_turn.hpp"
#include "vornix/profiles/gates.hpp"

namespace vornix {

namespace fs = std::filesystem;

namespace {

Error read_error(const fs::path& path) { return Error("leer " + path_to_text(path)); }

// {file} with its extension replaced by `ext` (appended when it has none).
fs::path temporary_beside(const fs::path& file, std::string_view ext) {
  fs::path tmp = file;
  tmp.replace_extension(std::string(ext));
  return tmp;
}

// Writes `bytes` in place of the file: an exclusive temporary beside it (never through a link), the
// file's mode, fsync, then one rename, and only while the file is still the one that was read (a link
// stays a link: the target is the file it leads to). The file stays as it was on any failure. The
// temporary's turn is held throughout, so the scan's sweep never takes a live one.
Status replace_file(const RewriteTarget& target, std::span<const std::uint8_t> bytes, std::string_view ext) {
  const fs::path tmp = temporary_beside(target.file, ext);
  const auto turn = take_file_turn(tmp);
  // A temporary left by an interrupted run is ours to drop; unlink never follows a link.
  (void)::unlink(tmp.c_str());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, target.mode));
  if (!fd.open()) return fail(Error("escribir " + path_to_text(tmp)));
  const auto drop = [&] { (void)::unlink(tmp.c_str()); };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      drop();
      return fail(Error("escribir " + path_to_text(tmp)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) {
    drop();
    return fail(Error("escribir " + path_to_text(tmp)));
  }
  fd.reset();
  if (!replace_with_rewritten_copy(tmp, target)) return fail(Error("renombrar " + path_to_text(target.file)));
  if (UniqueFd dir(::open(target.file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.open())
    (void)::fsync(dir.get());
  return {};
}

Result<std::vector<std::uint8_t>> read_whole(const fs::path& path) {
  auto bytes = read_file_with_retry(path);
  if (!bytes) return fail(read_error(path));
  return std::move(*bytes);
}

// Inside the folder by whole components: the key continues with "/" after the folder's key.
bool inside_folder(std::string_view path_key, std::string_view folder_key) {
  if (folder_key.empty() || !path_key.starts_with(folder_key)) return false;
  if (folder_key.back() == '/') return true;
  return path_key.size() > folder_key.size() && path_key[folder_key.size()] == '/';
}

bool inside_any(std::string_view path_key, const std::vector<std::string>& folder_keys) {
  return std::ranges::any_of(folder_keys, [&](const std::string& f) { return inside_folder(path_key, f); });
}

std::vector<std::string> folder_keys(const std::vector<std::string>& folders) {
  std::vector<std::string> keys;
  for (const auto& f : folders)
    if (auto key = vault_path_key(f); !key.empty()) keys.push_back(std::move(key));
  return keys;
}

std::vector<std::string> folder_keys(const Vault& vault) {
  std::vector<std::string> folders;
  {
    std::lock_guard g(vault.settings_mutex);
    folders = vault.settings_value.private_folder_paths;
  }
  return folder_keys(folders);
}

// The regular file a private track's path names, as it is now: the file itself, or the one its link
// leads to when that lies inside a private folder too (a file elsewhere is not the vault's to seal).
std::optional<RewriteTarget> private_target(const std::string& file, const std::vector<std::string>& keys) {
  struct stat own {};
  if (::lstat(file.c_str(), &own) != 0) return std::nullopt;
  if (!S_ISREG(own.st_mode) && !S_ISLNK(own.st_mode)) return std::nullopt;
  auto target = rewrite_target(fs::path(file));
  if (target && S_ISLNK(own.st_mode) && !inside_any(vault_path_key(target->file.native()), keys)) return std::nullopt;
  return target;
}

// Seals or opens in place; `seal` picks the direction. Each file is rewritten in its track's turn,
// so the organiser, a tag edit or a ReplayGain write never works on it at the same time.
Result<PrivateStats> run_batch(Vault& vault, const std::vector<PrivateFile>& files, std::uint32_t limit, bool seal) {
  TRY(require_vault_unlocked(vault));
  const auto key = current_vault_key(vault);
  if (!key) return fail(std::string(seal ? kNoSealKeyText : kNoOpenKeyText));
  std::uint32_t settled = 0; // sealed files when sealing, plain ones when opening
  std::uint32_t done = 0;
  for (const auto& [track_id, file] : files) {
    const fs::path path(file);
    const bool sealed = TRY(is_file_encrypted(path));
    if (sealed == seal) {
      ++settled;
      continue;
    }
    if (done >= limit) continue;
    const TrackTurn turn = take_track_turn(track_id);
    // Moved (or turned into a link that leads out) while the turn was taken: the next list finds it.
    const auto keys = folder_keys(vault);
    const auto target = private_target(file, keys);
    if (!target) continue;
    if (TRY(is_file_encrypted(target->file)) == seal) continue; // changed meanwhile
    // A folder dropped since the list was made takes its files out of reach of the opening batch: not sealed.
    if (seal && !inside_any(vault_path_key(file), keys)) continue;
    auto bytes = TRY(read_whole(target->file));
    std::vector<std::uint8_t> out;
    if (seal) {
      if (looks_sealed(bytes)) continue;
      auto sealed_bytes = encrypt_bytes(*key, bytes);
      if (!sealed_bytes) return fail(sealed_bytes.error().message());
      out = std::move(*sealed_bytes);
    } else {
      auto opened = decrypt_bytes(*key, bytes);
      if (!opened) return fail(opened.error().message());
      out = std::move(*opened);
    }
    TRY(replace_file(*target, out, seal ? kSealTemporaryExtension : kOpenTemporaryExtension));
    ++settled;
    ++done;
  }
  const auto total = static_cast<std::uint32_t>(files.size());
  const std::uint32_t other = total > settled ? total - settled : 0;
  if (seal) return PrivateStats{.encrypted = settled, .pending = other, .total_private = total};
  return PrivateStats{.encrypted = other, .pending = settled, .total_private = total};
}

} // namespace

Status set_vault_encryption(Vault& vault, bool enabled, std::optional<std::string_view> pin) {
  if (enabled) {
    std::optional<std::string> hash;
    {
      std::lock_guard g(vault.settings_mutex);
      if (vault.settings_value.has_pin()) hash = vault.settings_value.pin_hash;
    }
    if (!hash || !pin) return fail(std::string(hash ? kCurrentPinRequiredText : kEncryptionNeedsPinText));
    TRY(validate_pin_format(*pin));
    const bool match = TRY(verify_pin_hash_gated(vault.folder(), *hash, *pin, vault.clock(), vault.gate_env()));
    if (!match) return fail(std::string(kEncryptionPinWrongText));
  }
  {
    std::lock_guard g(vault.settings_mutex);
    // Memory follows only a saved file: a refused save leaves the switch and the salt as they were.
    VaultConfig s = vault.settings_value;
    if (enabled && !s.kdf_salt) s.kdf_salt = generate_kdf_salt();
    s.encryption_enabled = enabled;
    TRY(save_vault_config(vault, s));
    vault.settings_value = std::move(s);
  }
  if (!enabled) return {};
  auto key = TRY(derive_vault_key(vault, *pin));
  std::lock_guard u(vault.unlock_mutex);
  if (vault.unlock_state.key) vault.unlock_state.key->wipe();
  vault.unlock_state.key = std::move(key);
  return {};
}

Result<bool> is_file_encrypted(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.open()) return fail(read_error(path));
  char head[4];
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::read(fd.get(), head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(read_error(path));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == sizeof head && std::memcmp(head, kSealMagic.data(), sizeof head) == 0;
}

namespace {

// Rows per turn of the library lock while the private files are listed: a few milliseconds of the
// path rule at most, whatever the library's size.
constexpr std::int64_t kRowsPerTurn = 4096;

// The file paths of the tracks whose key passes `keep_key`, newest first, read in slices of rowids: SQL keeps a
// slice's rows under one of `prefilter_keys` (the hiding prefix, which every component match passes; all rows
// when there are none), `keep_key` picks among those; one last turn puts them in the library's order.
template <class Keep>
Result<std::vector<PrivateFile>> track_paths_where(const SharedDatabase& library, const VaultFolderSet& prefilter,
                                                   Keep&& keep_key) {
  std::vector<PrivateFile> out;
  const std::string slice_sql =
      prefilter.empty()
          ? std::string("SELECT rowid, file_path FROM tracks WHERE rowid > ?1 AND rowid <= ?2")
          : fmt::format("SELECT rowid, file_path FROM tracks WHERE rowid > ?1 AND rowid <= ?2 AND {}(file_path, ?3)",
                        kVaultPathUnderAnySql);
  std::vector<sql::Value> values{sql::Value(std::int64_t{0}), sql::Value(std::int64_t{0})};
  if (!prefilter.empty()) values.emplace_back(prefilter.keys_json());
  std::int64_t top = 0;
  TRY(TRY(library_turn(library, [&](Database& db) -> Status {
    top = TRY(db.reader.query_int64("SELECT COALESCE(MAX(rowid), 0) FROM tracks"));
    return {};
  })));
  json::Value rowids = json::Value::array();
  for (std::int64_t low = 0; low < top; low += kRowsPerTurn) {
    values[0] = sql::Value(low);
    values[1] = sql::Value(low + kRowsPerTurn);
    TRY(TRY(library_turn(library, [&](Database& db) -> Status {
      auto st = TRY(db.reader.prepare(slice_sql));
      TRY(st.bind_values(values));
      while (TRY(st.step())) {
        if (st.is_null(1)) continue;
        auto file = st.exact_text(1);
        if (!file) continue;
        if (keep_key(vault_path_key(*file))) rowids.items.emplace_back(TRY(st.int64(0)));
      }
      return {};
    })));
  }
  if (rowids.items.empty()) return out;
  TRY(TRY(library_turn(library, [&](Database& db) -> Status {
    auto st = TRY(db.reader.prepare("SELECT id, file_path FROM tracks WHERE rowid IN (SELECT value FROM json_each(?1)) "
                                    "ORDER BY created_at DESC, rowid DESC"));
    TRY(st.bind_values(std::vector<sql::Value>{sql::Value(json::to_text(rowids))}));
    while (TRY(st.step()))
      if (auto file = st.exact_text(1)) out.push_back({TRY(st.text(0)), std::move(*file)});
    return {};
  })));
  return out;
}

// The tracks under a private folder by whole components, newest first.
Result<std::vector<PrivateFile>> private_track_paths(const std::vector<std::string>& keys, const SharedDatabase& library) {
  if (keys.empty()) return std::vector<PrivateFile>{};
  return track_paths_where(library, VaultFolderSet::from_keys(keys),
                           [&](const std::string& key) { return inside_any(key, keys); });
}

// What names a regular file, links followed.
std::vector<PrivateFile> existing_files_only(std::vector<PrivateFile> files) {
  std::erase_if(files, [](const PrivateFile& f) {
    struct stat info {};
    return ::stat(f.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode);
  });
  return files;
}

} // namespace

Result<std::vector<PrivateFile>> list_private_files(const Vault& vault, const SharedDatabase& library) {
  const auto keys = folder_keys(vault);
  auto files = TRY(private_track_paths(keys, library));
  std::erase_if(files, [&](const PrivateFile& f) { return !private_target(f.path, keys); });
  return files;
}

Result<std::uint32_t> sweep_sealing_leftovers(const Vault& vault, const SharedDatabase& library) {
  const auto keys = folder_keys(vault);
  std::uint32_t swept = 0;
  for (const auto& f : TRY(private_track_paths(keys, library))) {
    const auto target = private_target(f.path, keys);
    if (!target) continue;
    for (const auto ext : {kSealTemporaryExtension, kOpenTemporaryExtension})
      if (sweep_track_work_leftover(temporary_beside(target->file, ext))) ++swept;
  }
  return swept;
}

Result<PrivateStats> private_library_stats(const std::vector<PrivateFile>& files) {
  PrivateStats stats{.total_private = static_cast<std::uint32_t>(files.size())};
  for (const auto& f : files)
    if (TRY(is_file_encrypted(f.path))) ++stats.encrypted;
  stats.pending = stats.total_private - stats.encrypted;
  return stats;
}

Result<PrivateStats> encrypt_private_library(Vault& vault, const std::vector<PrivateFile>& files, std::uint32_t limit) {
  return run_batch(vault, files, limit, true);
}

Result<PrivateStats> decrypt_private_library(Vault& vault, const std::vector<PrivateFile>& files, std::uint32_t limit) {
  return run_batch(vault, files, limit, false);
}

Result<std::vector<std::uint8_t>> read_track_bytes_decrypted(Vault& vault, const fs::path& path) {
  const auto key = current_vault_key(vault);
  auto bytes = TRY(read_whole(path));
  if (!looks_sealed(bytes)) return bytes;
  if (!key) return fail(std::string(kSealedNeedsUnlockText));
  auto opened = decrypt_bytes(*key, bytes);
  if (!opened) return fail(opened.error().message());
  return std::move(*opened);
}

MemoryAudioFile::MemoryAudioFile() = default;

Result<MemoryAudioFile> MemoryAudioFile::create(std::span<const std::uint8_t> bytes, const fs::path& original) {
  MemoryAudioFile out;
  out.fd_ = ::memfd_create("vornix-opened-audio", MFD_CLOEXEC);
  if (out.fd_ < 0) return fail(Error::from_errno(errno).context("memoria del audio descifrado"));
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(out.fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Error::from_errno(errno).context("memoria del audio descifrado"));
    done += static_cast<std::size_t>(n);
  }
  const fs::path temp = fs::temp_directory_path();
  (void)sweep_stale_staging(temp, "vornix-opened-");
  auto folder = StagingFolder::create(temp, "vornix-opened-");
  if (!folder) return fail(std::move(folder.error()).context("carpeta del audio descifrado"));
  out.folder_ = std::make_unique<StagingFolder>(std::move(*folder));
  const fs::path link = out.folder_->path() / ("track" + original.extension().string());
  // Through /proc the link reaches this process's memory file; no other process can follow it.
  const std::string target = fmt::format("/proc/{}/fd/{}", ::getpid(), out.fd_);
  if (::symlink(target.c_str(), link.c_str()) != 0) return fail(Error::from_errno(errno).context("enlace del audio descifrado"));
  out.link_ = link;
  return out;
}

MemoryAudioFile::MemoryAudioFile(MemoryAudioFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), link_(std::exchange(other.link_, {})), folder_(std::move(other.folder_)) {}

MemoryAudioFile& MemoryAudioFile::operator=(MemoryAudioFile&& other) noexcept {
  if (this != &other) {
    drop();
    fd_ = std::exchange(other.fd_, -1);
    link_ = std::exchange(other.link_, {});
    folder_ = std::move(other.folder_);
  }
  return *this;
}

MemoryAudioFile::~MemoryAudioFile() { drop(); }

void MemoryAudioFile::drop() {
  link_.clear();
  folder_.reset(); // the link goes with its folder
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<bool> any_private_file_sealed(const Vault& vault, const SharedDatabase& library) {
  const auto files = TRY(list_private_files(vault, library));
  for (const auto& f : files)
    if (TRY(is_file_encrypted(f.path))) return true;
  return false;
}

namespace {

// Whether the file begins as sealed data; a file that cannot be read counts as plain.
bool sealed_on_disk(const PrivateFile& file) { return is_file_encrypted(file.path).value_or(false); }

} // namespace

// The disk is asked, never the settings in memory: a salt lost from a damaged vault.json leaves its sealed files
// sealed all the same.
Result<bool> any_library_file_sealed(const SharedDatabase& library) {
  const auto files = existing_files_only(
      TRY(track_paths_where(library, VaultFolderSet{}, [](const std::string&) { return true; })));
  return std::ranges::any_of(files, sealed_on_disk);
}

Result<bool> any_library_file_sealed(const Vault&, const SharedDatabase& library) { return any_library_file_sealed(library); }

Status check_sealed_files_stay_private(const SharedDatabase& library, const std::vector<std::string>& before,
                                       const std::vector<std::string>& after) {
  const auto kept = folder_keys(after);
  std::vector<std::pair<std::string, std::string>> leaving; // key, folder as stored
  for (const auto& folder : before) {
    auto key = vault_path_key(folder);
    if (!key.empty() && std::ranges::find(kept, key) == kept.end()) leaving.emplace_back(std::move(key), folder);
  }
  if (leaving.empty()) return {};
  std::vector<std::string> leaving_keys;
  for (const auto& [key, folder] : leaving) leaving_keys.push_back(key);
  const auto files = existing_files_only(
      TRY(track_paths_where(library, VaultFolderSet::from_keys(leaving_keys),
                            [&](const std::string& key) { return inside_any(key, leaving_keys) && !inside_any(key, kept); })));
  for (const auto& file : files) {
    if (!sealed_on_disk(file)) continue;
    const std::string key = vault_path_key(file.path);
    const auto folder = std::ranges::find_if(leaving, [&](const auto& l) { return inside_folder(key, l.first); });
    return fail(fmt::format("La carpeta segura {} tiene archivos cifrados: descífralos antes de quitarla",
                            folder == leaving.end() ? file.path : folder->second));
  }
  return {};
}

} // namespace vornix
