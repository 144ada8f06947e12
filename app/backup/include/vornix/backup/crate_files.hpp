#pragma once

// Crate files: a shareable crate document, plain or sealed in a passphrase envelope, written by the
// export and judged by the import preview (signature, duplicate, local track count, audio witnesses)
// before the import stores it as a new smart crate and feeds the author's listening context to the brain.
//
// The operations reach the library database in turns: each query or write under the lock on its own
// (afresh per turn in the application), while files are read and hashed, keys derived and the crate
// file written with it unlocked. The brain database is reached on a connection of its own.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/crates_query.hpp"
#include "vornix/db/crates_store.hpp"
#include "vornix/identity/payload.hpp"

namespace vornix {

struct Database;

// ---- passphrase envelope ----

inline constexpr std::string_view kCrateEnvelopeKind = "vornix-vault-crate";

struct VaultCrateEnvelope {
  std::string kind;
  std::uint32_t version = 1;
  std::string kdf;
  std::string salt;
  std::string ciphertext_b64;
};

// The document text unchanged without a passphrase (absent or blank once trimmed), else the envelope.
[[nodiscard]] Result<std::string> wrap_crate_envelope(std::string_view document_text,
                                                      const std::optional<std::string>& passphrase);
// The document text of a plain or enveloped crate file (the passphrase is ignored for a plain one).
[[nodiscard]] Result<std::string> read_crate_file(const std::filesystem::path& path,
                                                  const std::optional<std::string>& passphrase);

// ---- sealed listening context ----

inline constexpr std::string_view kShortFrame = "frame party demasiado corto";

[[nodiscard]] std::array<std::uint8_t, 32> derive_listening_context_key(std::string_view author_id,
                                                                        std::string_view compatibility_hash);
// Base64 of nonce (24 random bytes), ciphertext and tag; no magic.
[[nodiscard]] Result<std::string> seal_frame(const std::array<std::uint8_t, 32>& key, std::string_view text);
// The reverse: canonical base64, at least 40 bytes, tag checked before any plaintext, UTF-8 required.
[[nodiscard]] Result<std::string> open_sealed_frame(const std::array<std::uint8_t, 32>& key, std::string_view sealed);

// ---- export, preview, import ----

inline constexpr std::size_t kMaxWitnesses = 80;
inline constexpr std::size_t kMaxContextTracks = 200;
// Crate files are small; a bigger file is refused before it is parsed.
inline constexpr std::uint64_t kMaxCrateFileBytes = 4u << 20;

struct CrateExportResult {
  std::string compatibility_hash;
  std::uint64_t track_count = 0;
};

// The tracks `hidden` keeps out (the locked vault's) are neither witnessed, in the listening context nor counted.
[[nodiscard]] Result<CrateExportResult> export_crate(const LibraryTurns& library, const std::filesystem::path& data_dir,
                                                     std::string_view crate_id, const std::filesystem::path& destination,
                                                     bool include_listening_context, const std::optional<std::string>& passphrase,
                                                     const TrackFilter* hidden = nullptr);

struct CrateImportPreview {
  std::string crate_name;
  std::string suggested_name;
  SmartCrateFilter filter;
  std::uint64_t track_count = 0;
  std::string compatibility_hash;
  bool duplicate = false;
  bool low_compatibility = false;
  std::optional<std::string> compatibility_message;
  std::string signature_status; // "missing", "invalid", "valid", "trusted"
  std::string original_author;
  std::string author_id;
  std::uint32_t witness_missing = 0;
  std::uint32_t witness_mismatch = 0;
};

[[nodiscard]] Result<CrateImportPreview> preview_crate_import(const LibraryTurns& library, const std::filesystem::path& data_dir,
                                                              const std::filesystem::path& file,
                                                              const std::optional<std::string>& passphrase);

struct CrateImportResult {
  SmartCrate crate_def;
  std::uint64_t track_count = 0;
  bool duplicate = false;
  bool low_compatibility = false;
  std::string signature_status;
};

[[nodiscard]] Result<CrateImportResult> import_crate(const LibraryTurns& library, const std::filesystem::path& data_dir,
                                                     const std::filesystem::path& file, bool allow_duplicate,
                                                     const std::optional<std::string>& passphrase);

} // namespace vornix

template <>
struct vornix::json::Record<vornix::VaultCrateEnvelope> {
  static constexpr std::string_view name = "VaultCrateEnvelope";
  static constexpr auto fields = std::tuple{json::required("kind", &VaultCrateEnvelope::kind),
                                            json::required("version", &VaultCrateEnvelope::version),
                                            json::required("kdf", &VaultCrateEnvelope::kdf),
                                            json::required("salt", &VaultCrateEnvelope::salt),
                                            json::required("ciphertext_b64", &VaultCrateEnvelope::ciphertext_b64)};
};
template <>
struct vornix::json::Record<vornix::CrateExportResult> {
  static constexpr std::string_view name = "CrateExportResult";
  static constexpr auto fields = std::tuple{json::member("compatibilityHash", &CrateExportResult::compatibility_hash),
                                            json::member("trackCount", &CrateExportResult::track_count)};
};
template <>
struct vornix::json::Record<vornix::CrateImportPreview> {
  static constexpr std::string_view name = "CrateImportPreview";
  static constexpr auto fields = std::tuple{json::member("crateName", &CrateImportPreview::crate_name),
                                            json::member("suggestedName", &CrateImportPreview::suggested_name),
                                            json::member("filter", &CrateImportPreview::filter),
                                            json::member("trackCount", &CrateImportPreview::track_count),
                                            json::member("compatibilityHash", &CrateImportPreview::compatibility_hash),
                                            json::member("duplicate", &CrateImportPreview::duplicate),
                                            json::member("lowCompatibility", &CrateImportPreview::low_compatibility),
                                            json::member("compatibilityMessage", &CrateImportPreview::compatibility_message),
                                            json::member("signatureStatus", &CrateImportPreview::signature_status),
                                            json::member("originalAuthor", &CrateImportPreview::original_author),
                                            json::member("authorId", &CrateImportPreview::author_id),
                                            json::member("witnessMissing", &CrateImportPreview::witness_missing),
                                            json::member("witnessMismatch", &CrateImportPreview::witness_mismatch)};
};
template <>
struct vornix::json::Record<vornix::CrateImportResult> {
  static constexpr std::string_view name = "CrateImportResult";
  static constexpr auto fields = std::tuple{json::member("crateDef", &CrateImportResult::crate_def),
                                            json::member("trackCount", &CrateImportResult::track_count),
                                            json::member("duplicate", &CrateImportResult::duplicate),
                                            json::member("lowCompatibility", &CrateImportResult::low_compatibility),
                                            json::member("signatureStatus", &CrateImportResult::signature_status)};
};
