/*
 * Builds the zip that carries an account and reads entries back out of such a zip. Writing goes
 * from the manifest through the identity, profile, settings and sync payload to the pictures, all
 * in memory, and stops at the first entry that fails. Reading offers separate steps: fetch an
 * entry by name with a size cap, parse the manifest in its current or legacy shape, check that it
 * is acceptable, and store pictures or settings. Pictures and settings are optional on reading, so
 * a bad one yields an empty value and not an error.
 */
#include "vornix/identity/bundle.hpp"

#include <fmt/format.h>

#include <system_error>

#include "vornix/base/text.hpp"
#include "vornix/config/pictures.hpp"
#include "vornix/cover/picture_check.hpp"
#include "vornix/vault/zip.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

// In a zip header this 32-bit value is itself the marker for a ZIP64 size, so an entry of exactly
// this many bytes is refused too.
constexpr std::uint64_t kZip32Limit = 0xFFFFFFFFull;

std::string_view as_text(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// libzip would switch to ZIP64 silently; the bundle format has no large entries.
Status add_bytes(ZipWriter& zip, std::string_view name, std::string_view bytes) {
  if (bytes.size() >= kZip32Limit) return fail(fmt::format("entrada {} de 4 GiB o más", name));
  return zip_add_file(zip, name, bytes);
}

// When the size cannot be read the limit is not applied here, and the zip call decides the
// outcome.
Status add_file(ZipWriter& zip, const fs::path& path, std::string_view name) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!ec && size >= kZip32Limit) return fail(fmt::format("entrada {} de 4 GiB o más", name));
  return zip_add_file_from_disk(zip, path, name);
}

// Follows symbolic links, so a link to a regular file counts; a failed lookup counts as no file.
bool names_regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec)) && !ec;
}

// The picture only when it resolves inside the data directory's own "profile" folder: a profile row
// could name any file on the machine, and the bundle leaves the machine.
std::optional<fs::path> own_profile_picture(const fs::path& data_dir, const std::optional<std::string>& stored) {
  // Both sides are resolved first, so links and ".." are gone before the comparison. The parent
  // must equal the folder itself: profile/me.png is accepted, profile/old/me.png is not.
  if (!stored || stored->empty()) return std::nullopt;
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(data_dir / "profile", ec);
  if (ec) return std::nullopt;
  fs::path candidate(*stored);
  // Relative values are taken from the data directory, not from the process's working directory.
  if (candidate.is_relative()) candidate = data_dir / candidate;
  const fs::path real = fs::weakly_canonical(candidate, ec);
  if (ec || real.parent_path() != folder || !names_regular_file(real)) return std::nullopt;
  return real;
}

} // namespace

// The project's version as the build gives it; the program's version constant comes from the same place.
std::string account_created_by() { return "Vornix " VORNIX_IDENTITY_VERSION; }

// Pairs each cover on disk with its name in the zip: id "abc" gives playlists/abc.jpg and
// assets/playlist_abc.jpg. Playlists without a cover file are passed over.
std::vector<std::pair<fs::path, std::string>> collect_playlist_cover_assets(const fs::path& data_dir,
                                                                            const std::vector<SyncPlaylistEntry>& playlists) {
  std::vector<std::pair<fs::path, std::string>> out;
  for (const auto& p : playlists) {
    // An id that is not one plain file name could step out of the folder.
    if (p.id.empty() || p.id.find('/') != std::string::npos || p.id == "." || p.id == "..") continue;
    fs::path source = data_dir / "playlists" / (p.id + ".jpg");
    if (names_regular_file(source)) out.emplace_back(std::move(source), "assets/playlist_" + p.id + ".jpg");
  }
  return out;
}

// Takes the manifest as given and does not check it against the other parts. Without settings the
// settings.json entry is absent, not empty.
Result<std::vector<std::uint8_t>> write_account_bundle_zip(const VornixIdentityDocument& identity, const LocalProfile& profile,
                                                           const std::optional<std::string>& settings_json,
                                                           const IdentitySyncPayload& payload, const fs::path& data_dir,
                                                           const AccountManifest& manifest) {
  auto zip = TRY(ZipWriter::in_memory());
  TRY(add_bytes(zip, "manifest.json", json::to_text(manifest, json::Style::Pretty)));
  // Key material is blanked on a copy, so the caller's identity keeps its private key and recovery
  // state while identity.json goes out without them.
  VornixIdentityDocument copy = identity;
  copy.private_key.clear();
  // The export key's wraps stay on this device.
  copy.recovery = IdentityRecoveryState{};
  TRY(add_bytes(zip, "identity.json", serialize_identity_document(copy)));
  TRY(add_bytes(zip, "profile.json", json::to_text(profile, json::Style::Pretty)));
  if (settings_json) TRY(add_bytes(zip, "settings.json", *settings_json));
  TRY(add_bytes(zip, "sync/payload.json", serialize_sync_payload(payload)));
  if (auto avatar = own_profile_picture(data_dir, profile.avatar_path)) TRY(add_file(zip, *avatar, "assets/avatar"));
  if (auto banner = own_profile_picture(data_dir, profile.banner_path)) TRY(add_file(zip, *banner, "assets/banner"));
  for (const auto& [source, name] : collect_playlist_cover_assets(data_dir, payload.playlists)) TRY(add_file(zip, source, name));
  return zip.finish();
}

Result<AccountManifest> parse_account_manifest(std::span<const std::uint8_t> bytes) {
  return json::from_text<AccountManifest>(as_text(bytes));
}

// Maps the older manifest onto the current type so later checks need one shape. The format comes
// from "format", else "version", else 0: a manifest with just version 1 becomes format 1. It is
// marked unsigned.
Result<AccountManifest> parse_legacy_manifest(std::span<const std::uint8_t> bytes) {
  auto legacy = TRY(json::from_text<LegacyManifest>(as_text(bytes)));
  return AccountManifest{.format = legacy.format.value_or(legacy.version.value_or(0)),
                         .kind = std::move(legacy.kind),
                         .created_by = "Vornix (legacy)",
                         .exported_at = std::move(legacy.exported_at),
                         .identity_id = std::move(legacy.identity_id),
                         .encrypted = legacy.encrypted,
                         .signed_ = false};
}

// The current shape is tried first. If both fail, the caller sees the legacy parser's error, not
// the first one.
Result<AccountManifest> read_account_manifest(std::span<const std::uint8_t> bytes) {
  if (auto current = parse_account_manifest(bytes)) return current;
  return parse_legacy_manifest(bytes);
}

// The format is tested before the kind, so a bundle from a newer format asks for an update even if
// its kind is also unknown.
Status accept_account_manifest(const AccountManifest& manifest) {
  if (manifest.format > kAccountFormat)
    return fail(fmt::format("formato de bundle Vornix Account v{} no soportado (actualiza Vornix)", manifest.format));
  if (manifest.kind != kAccountKind) return fail("archivo no es una cuenta Vornix válida");
  return {};
}

// Scans by index and takes the first entry with that exact name, so a later duplicate is ignored.
// An absent entry is an empty optional, while an entry that fails to read or an index error is a
// failure.
Result<std::optional<std::vector<std::uint8_t>>> read_optional_bundle_entry(const ZipReader& zip, std::string_view name,
                                                                            std::uint64_t max_bytes) {
  for (std::uint64_t i = 0; i < zip.entry_count(); ++i) {
    auto info = TRY(zip.entry(i));
    if (info.name == name) return std::optional<std::vector<std::uint8_t>>(TRY(zip.read_all(i, max_bytes)));
  }
  return std::optional<std::vector<std::uint8_t>>{};
}

// For entries the bundle cannot do without: absence becomes an error here.
Result<std::vector<std::uint8_t>> read_bundle_entry(const ZipReader& zip, std::string_view name, std::uint64_t max_bytes) {
  auto found = TRY(read_optional_bundle_entry(zip, name, max_bytes));
  if (!found) return fail(fmt::format("No such file: {}", name));
  return std::move(*found);
}

// Returns the value the save call hands back, or nothing, so an import can go on without the
// picture.
std::optional<std::string> store_bundle_avatar(const fs::path& data_dir, std::vector<std::uint8_t> bytes) {
  // A picture that does not decode is left out, as one that cannot be stored.
  if (!check_picture_bytes(bytes)) return std::nullopt;
  auto stored = save_profile_avatar_file(data_dir, bytes);
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

std::optional<std::string> store_bundle_banner(const fs::path& data_dir, std::vector<std::uint8_t> bytes) {
  if (!check_picture_bytes(bytes)) return std::nullopt;
  auto stored = save_profile_banner_file(data_dir, bytes);
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

// Checks the encoding alone; whether the text is valid JSON is left to the caller.
std::optional<std::string> bundle_settings_text(std::vector<std::uint8_t> bytes) {
  std::string text(bytes.begin(), bytes.end());
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

} // namespace vornix
