#pragma once

// Sealing the library's private files in place under the vault's file key, opening them again, and
// reading a track's bytes through the vault. Only files inside a private folder by whole path
// components are sealed (/music/Priv never takes /music/Private Collection); a link is sealed where it
// leads when that lies inside a private folder too, and stays a link; other links are left alone.
// Each file is rewritten in its track's turn through an exclusive temporary beside it (mode kept),
// fsynced and renamed in while it is still the file that was read.
//
// The file lists are read under the library database's lock; the file work itself runs without it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/database.hpp"
#include "vornix/vault/vault.hpp"

namespace vornix {

class StagingFolder;

inline constexpr std::string_view kNoSealKeyText = "Activa el cifrado del Vault y desbloquéalo";
inline constexpr std::string_view kNoOpenKeyText = "Desbloquea Vornix Vault para descifrar";
inline constexpr std::string_view kSealedNeedsUnlockText = "Archivo cifrado — desbloquea Vornix Vault";
inline constexpr std::string_view kEncryptionNeedsPinText = "Configura un PIN del Vault antes de activar el cifrado";
inline constexpr std::string_view kEncryptionPinWrongText = "PIN incorrecto";
inline constexpr std::string_view kSealedFilesBlockPinText =
    "Hay archivos privados cifrados: descífralos antes de cambiar o quitar el PIN";
inline constexpr std::uint32_t kDefaultSealBatch = 32;

struct PrivateStats {
  std::uint32_t encrypted = 0;
  std::uint32_t pending = 0;
  std::uint32_t total_private = 0;
  friend bool operator==(const PrivateStats&, const PrivateStats&) = default;
};

// Turning on needs a PIN on the vault and that PIN (checked and counted like an unlock); it stores a
// salt when there is none and keeps the derived key. Turning off changes nothing else.
[[nodiscard]] Status set_vault_encryption(Vault& vault, bool enabled, std::optional<std::string_view> pin);

// First 4 bytes are "VRNX". "leer {path}" when the file cannot be opened or read.
[[nodiscard]] Result<bool> is_file_encrypted(const std::filesystem::path& path);

// A private track's file: the track and the path its row names.
struct PrivateFile {
  std::string track_id;
  std::string path;
  friend bool operator==(const PrivateFile&, const PrivateFile&) = default;
};

// The private folders' track files that exist as regular files, or as links to a regular file inside a
// private folder, one entry per track, newest first. The library is read in short turns of its lock; the
// files are looked at after.
[[nodiscard]] Result<std::vector<PrivateFile>> list_private_files(const Vault& vault, const SharedDatabase& library);
[[nodiscard]] Result<PrivateStats> private_library_stats(const std::vector<PrivateFile>& files);
// Removes what a killed batch left beside the private files (a sealed copy, or an opened one: plain
// audio of a sealed file), unless a batch of this process is writing it; how many went.
[[nodiscard]] Result<std::uint32_t> sweep_sealing_leftovers(const Vault& vault, const SharedDatabase& library);

// At most `limit` files sealed (opened) per call; the answer says how many remain. A file moved meanwhile
// is left for the next list.
[[nodiscard]] Result<PrivateStats> encrypt_private_library(Vault& vault, const std::vector<PrivateFile>& files,
                                                           std::uint32_t limit);
[[nodiscard]] Result<PrivateStats> decrypt_private_library(Vault& vault, const std::vector<PrivateFile>& files,
                                                           std::uint32_t limit);

// The file's bytes, opened when sealed (a sealed file needs the key: kSealedNeedsUnlockText without it).
// Plain content comes back in any lock state: callers refuse locked tracks first.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_track_bytes_decrypted(Vault& vault, const std::filesystem::path& path);

// Opened bytes of a sealed file as a file the audio engine can open by name, with no clear copy on disk: anonymous
// memory (memfd) reached through a link in a private folder, the link named like the original file so the engine
// still picks the format by its extension. The link and its folder go with the object; the memory lives on while an
// open descriptor (the engine's decoder) holds it.
class MemoryAudioFile {
public:
  [[nodiscard]] static Result<MemoryAudioFile> create(std::span<const std::uint8_t> bytes, const std::filesystem::path& original);
  MemoryAudioFile(MemoryAudioFile&& other) noexcept;
  MemoryAudioFile& operator=(MemoryAudioFile&& other) noexcept;
  ~MemoryAudioFile();
  [[nodiscard]] const std::filesystem::path& path() const { return link_; }

private:
  MemoryAudioFile();
  void drop();
  int fd_ = -1;
  std::filesystem::path link_;
  std::unique_ptr<StagingFolder> folder_; // the link's folder, swept by the next run when this one is killed
};

// Whether some private file is sealed. The list as above; the files are read with the library unlocked.
[[nodiscard]] Result<bool> any_private_file_sealed(const Vault& vault, const SharedDatabase& library);

// Whether a PIN change or removal (or a restore of other key material) must wait: some file of the library is
// sealed, in a private folder or not (a folder may have been dropped, a file moved). Every track's file is looked
// at (links followed), whatever the settings in memory say of a salt. Files that cannot be read count as plain.
[[nodiscard]] Result<bool> any_library_file_sealed(const Vault& vault, const SharedDatabase& library);
[[nodiscard]] Result<bool> any_library_file_sealed(const SharedDatabase& library);

// Refuses private folders `before` → `after` when a sealed library file would end up inside none of them: the
// opening batch only reaches files inside a private folder. "La carpeta segura {folder} tiene archivos cifrados:
// descífralos antes de quitarla".
[[nodiscard]] Status check_sealed_files_stay_private(const SharedDatabase& library, const std::vector<std::string>& before,
                                                     const std::vector<std::string>& after);

} // namespace vornix

namespace vornix::json {

template <>
struct Record<PrivateStats> {
  static constexpr std::string_view name = "PrivateStats";
  static constexpr auto fields = std::tuple{member("encrypted", &PrivateStats::encrypted),
                                            member("pending", &PrivateStats::pending),
                                            member("totalPrivate", &PrivateStats::total_private)};
};

} // namespace vornix::json
