#pragma once

// The account export and import: the signed bundle (ZIP + signature footer), optionally sealed in the
// "QUOB" container, written to a file or built in memory for the LAN exchange; and its import, which
// merges the identity, the profile, playlists and pins into this installation. The `SharedDatabase`
// and `LibraryTurns` forms lock the library only for short turns of reading or writing (at most
// kRowsPerLibraryTurn rows); the file statuses of the fingerprints, the parsing and the key derivations
// run between them. The `Database&` forms run on a library the caller holds for the whole call.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/database.hpp"
#include "vornix/identity/payload.hpp"

namespace vornix {

// File export under the caller's library lock: creates the destination's folders, writes the signed bundle (sealed when
// `password` is non-empty) through a temporary file and a rename, then stamps the export. The destination must not be a link; an
// existing file is replaced whole or kept.
[[nodiscard]] Status export_account(const std::filesystem::path& data_dir, Database& db, const std::filesystem::path& dest,
                                    const std::optional<std::string>& settings_json, const std::optional<std::string>& password);

// The signed, unencrypted bundle in memory; writes and stamps nothing (the LAN server stamps).
[[nodiscard]] Result<std::vector<std::uint8_t>> build_account_bundle(const std::filesystem::path& data_dir, Database& db,
                                                                     const std::optional<std::string>& settings_json);
[[nodiscard]] Result<std::vector<std::uint8_t>> build_account_bundle(const std::filesystem::path& data_dir,
                                                                     const LibraryTurns& turns,
                                                                     const std::optional<std::string>& settings_json);

inline constexpr std::string_view kSignatureValid = "valid";
inline constexpr std::string_view kSignatureInvalid = "invalid";
inline constexpr std::string_view kSignatureMissing = "missing";
inline constexpr std::string_view kSignatureTrusted = "trusted";
inline constexpr std::string_view kSignatureExpired = "expired";

struct AccountImportResult {
  std::string identity_id;
  std::uint32_t playlists_imported = 0;
  std::uint32_t playlists_merged = 0;
  std::uint32_t tracks_linked = 0;
  std::uint32_t tracks_missing = 0;
  std::uint32_t pinned_linked = 0;
  std::optional<std::string> settings_json;
  std::string signature_status;
};

struct AccountImportOptions {
  std::optional<std::string> password;
  std::optional<std::string> recovery_key;
  bool merge_settings = false;
  std::optional<std::string> peer_label;
  // Refuses, before anything is written, a bundle whose signature is "invalid" or "missing"
  // ("bundle sin firma válida"). Network and sync-folder sources set it.
  bool require_signature = false;
  // When set, the footer's signer key must be exactly this base64 text ("bundle firmado por otra clave").
  std::optional<std::string> expected_signer;
};

// The command forms: the library lock is held only for short turns while the database is read or
// changed, so a library page never waits for a whole export or import. A track deleted between turns is
// left out (export) or counted missing (import).
[[nodiscard]] Status export_vornix_account(const std::filesystem::path& data_dir, const SharedDatabase& db,
                                           const std::filesystem::path& dest, const std::optional<std::string>& settings_json,
                                           const std::optional<std::string>& password);
[[nodiscard]] Result<AccountImportResult> import_vornix_account(const std::filesystem::path& data_dir, const SharedDatabase& db,
                                                                const std::filesystem::path& source,
                                                                const AccountImportOptions& options);

// Imports an account file (container, footer and ZIP).
[[nodiscard]] Result<AccountImportResult> import_account_bundle(const std::filesystem::path& data_dir, Database& db,
                                                                const std::filesystem::path& source,
                                                                const AccountImportOptions& options);
// Imports account bytes straight from memory (no temporary file); merge_settings is set.
[[nodiscard]] Result<AccountImportResult> import_account_bundle_bytes(const std::filesystem::path& data_dir, Database& db,
                                                                      std::span<const std::uint8_t> bytes,
                                                                      AccountImportOptions options);
[[nodiscard]] Result<AccountImportResult> import_account_bundle_bytes(const std::filesystem::path& data_dir,
                                                                      const LibraryTurns& turns,
                                                                      std::span<const std::uint8_t> bytes,
                                                                      AccountImportOptions options);

} // namespace vornix

template <>
struct vornix::json::Record<vornix::AccountImportResult> {
  using R = vornix::AccountImportResult;
  static constexpr std::string_view name = "AccountImportResult";
  static constexpr auto fields = std::tuple{json::required("identity_id", &R::identity_id),
                                            json::required("playlists_imported", &R::playlists_imported),
                                            json::required("playlists_merged", &R::playlists_merged),
                                            json::required("tracks_linked", &R::tracks_linked),
                                            json::required("tracks_missing", &R::tracks_missing),
                                            json::required("pinned_linked", &R::pinned_linked),
                                            json::member("settings_json", &R::settings_json, json::kOmitEmpty),
                                            json::required("signature_status", &R::signature_status)};
};
