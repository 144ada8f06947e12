#pragma once

// The account bundle: a ZIP built in memory ("manifest.json", "identity.json", "profile.json",
// "settings.json", "sync/payload.json", "assets/avatar", "assets/banner", "assets/playlist_<id>.jpg"),
// its manifest in the current and the older form, and the reading steps the import and the sync-folder
// poll share. Signing, the container and files on disk are the caller's.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/profile_store.hpp"
#include "vornix/identity/document.hpp"
#include "vornix/identity/payload.hpp"

namespace vornix {

class ZipReader;

inline constexpr std::string_view kAccountKind = "vornix_account";
inline constexpr std::uint32_t kAccountFormat = 1;

struct AccountManifest {
  std::uint32_t format = kAccountFormat;
  std::string kind{kAccountKind};
  std::string created_by;
  std::string exported_at;
  std::string identity_id;
  bool encrypted = false;
  bool signed_ = true;
  std::optional<std::string> content_sha256;
  std::optional<std::string> signature;
  std::optional<std::string> signer_public_key;
  friend bool operator==(const AccountManifest&, const AccountManifest&) = default;
};

struct LegacyManifest {
  std::optional<std::uint32_t> version;
  std::optional<std::uint32_t> format;
  std::string kind;
  std::string exported_at;
  std::string identity_id;
  bool encrypted = false;
};

// "Vornix <version>".
[[nodiscard]] std::string account_created_by();

// The pictures come only from the application's own "profile" folder and the covers from its
// "playlists" folder; other paths a profile row names are left out. Entries of 4 GiB or more fail.
[[nodiscard]] Result<std::vector<std::uint8_t>> write_account_bundle_zip(
    const VornixIdentityDocument& identity, const LocalProfile& profile, const std::optional<std::string>& settings_json,
    const IdentitySyncPayload& payload, const std::filesystem::path& data_dir, const AccountManifest& manifest);
[[nodiscard]] std::vector<std::pair<std::filesystem::path, std::string>> collect_playlist_cover_assets(
    const std::filesystem::path& data_dir, const std::vector<SyncPlaylistEntry>& playlists);

[[nodiscard]] Result<AccountManifest> parse_account_manifest(std::span<const std::uint8_t> bytes);
[[nodiscard]] Result<AccountManifest> parse_legacy_manifest(std::span<const std::uint8_t> bytes);
// The current form, else the older one (whose error is the one returned).
[[nodiscard]] Result<AccountManifest> read_account_manifest(std::span<const std::uint8_t> bytes);
// Format above 1, then a kind other than "vornix_account", are refused.
[[nodiscard]] Status accept_account_manifest(const AccountManifest& manifest);

// Caps on what one entry may inflate to.
inline constexpr std::uint64_t kMaxJsonEntryBytes = 256ull << 20;
inline constexpr std::uint64_t kMaxPictureEntryBytes = 64ull << 20;

// The named entry's bytes ("No such file: <name>" when absent), within `max_bytes`.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_bundle_entry(const ZipReader& zip, std::string_view name,
                                                                  std::uint64_t max_bytes = kMaxJsonEntryBytes);
[[nodiscard]] Result<std::optional<std::vector<std::uint8_t>>> read_optional_bundle_entry(const ZipReader& zip,
                                                                                          std::string_view name,
                                                                                          std::uint64_t max_bytes);

// Stored through the profile picture files; a failure counts as no picture.
[[nodiscard]] std::optional<std::string> store_bundle_avatar(const std::filesystem::path& data_dir,
                                                             std::vector<std::uint8_t> bytes);
[[nodiscard]] std::optional<std::string> store_bundle_banner(const std::filesystem::path& data_dir,
                                                             std::vector<std::uint8_t> bytes);
[[nodiscard]] std::optional<std::string> bundle_settings_text(std::vector<std::uint8_t> bytes);

} // namespace vornix

template <>
struct vornix::json::Record<vornix::AccountManifest> {
  using M = vornix::AccountManifest;
  static constexpr std::string_view name = "AccountManifest";
  static constexpr auto fields = std::tuple{json::required("format", &M::format),
                                            json::required("kind", &M::kind),
                                            json::required("created_by", &M::created_by),
                                            json::required("exported_at", &M::exported_at),
                                            json::required("identity_id", &M::identity_id),
                                            json::required("encrypted", &M::encrypted),
                                            json::required("signed", &M::signed_),
                                            json::member("content_sha256", &M::content_sha256, json::kOmitEmpty),
                                            json::member("signature", &M::signature, json::kOmitEmpty),
                                            json::member("signer_public_key", &M::signer_public_key, json::kOmitEmpty)};
};

template <>
struct vornix::json::Record<vornix::LegacyManifest> {
  using M = vornix::LegacyManifest;
  static constexpr std::string_view name = "Legacy";
  static constexpr auto fields = std::tuple{json::member("version", &M::version),
                                            json::member("format", &M::format),
                                            json::required("kind", &M::kind),
                                            json::required("exported_at", &M::exported_at),
                                            json::required("identity_id", &M::identity_id),
                                            json::required("encrypted", &M::encrypted)};
};
