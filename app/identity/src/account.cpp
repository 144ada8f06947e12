#include "vornix/identity/account.hpp"
#include "vornix/identity/auto_backup.hpp"

#include <sodium.h>

#include <algorithm>

#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "vornix/base/text.hpp"
#include "vornix/db/history_store.hpp"
#include "vornix/db/playlists_store.hpp"
#include "vornix/db/profile_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/fs_util/fs_util.hpp"
#include "vornix/identity/bundle.hpp"
#include "vornix/identity/container.hpp"
#include "vornix/identity/fingerprint.hpp"
#include "vornix/identity/keys.hpp"
#include "vornix/identity/store.hpp"
#include "vornix/identity/view.hpp"
#include "vornix/vault/zip.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

struct BuildMessages {
  std::string_view no_identity;
  std::string_view no_profile;
};
constexpr BuildMessages kFileExport{"crea tu identidad Vornix primero", "perfil local no encontrado"};
constexpr BuildMessages kBytesBuilder{"identidad no encontrada", "perfil no encontrado"};

struct SignedBundle {
  std::vector<std::uint8_t> bytes;
  IdentityRecoveryState recovery;
};

// What the bundle needs from the library and the identity: read under the library lock.
struct Gathered {
  VornixIdentityDocument identity;
  LocalProfile profile;
  IdentitySyncPayload payload;
};

Result<Gathered> gather(const fs::path& data_dir, Database& db, const BuildMessages& messages) {
  auto identity = TRY(load_identity(data_dir));
  if (!identity) return fail(std::string(messages.no_identity));
  auto profile = TRY(get_local_profile(db));
  if (!profile) return fail(std::string(messages.no_profile));
  auto payload = TRY(build_identity_sync_payload(db));
  return Gathered{.identity = std::move(*identity), .profile = std::move(*profile), .payload = std::move(payload)};
}

// Packing, compressing and signing need no lock.
Result<SignedBundle> pack(Gathered g, const fs::path& data_dir, const std::optional<std::string>& settings_json, bool encrypted) {
  const AccountManifest manifest{.format = kAccountFormat,
                                 .kind = std::string(kAccountKind),
                                 .created_by = account_created_by(),
                                 .exported_at = identity_timestamp(),
                                 .identity_id = g.identity.id,
                                 .encrypted = encrypted,
                                 .signed_ = true,
                                 .signer_public_key = g.identity.public_key};
  auto zip = TRY(write_account_bundle_zip(g.identity, g.profile, settings_json, g.payload, data_dir, manifest));
  auto signature = sign_with_identity_key(zip, g.identity.private_key);
  sodium_memzero(g.identity.private_key.data(), g.identity.private_key.size());
  if (!signature) return fail(signature.error());
  auto bytes = TRY(append_signature_footer(std::move(zip), *signature, g.identity.public_key));
  return SignedBundle{.bytes = std::move(bytes), .recovery = std::move(g.identity.recovery)};
}

Result<SignedBundle> build_signed(const fs::path& data_dir, Database& db, const std::optional<std::string>& settings_json,
                                  bool encrypted, const BuildMessages& messages) {
  return pack(TRY(gather(data_dir, db, messages)), data_dir, settings_json, encrypted);
}

bool is_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
    if (p == path.end() || *p != *f) return false;
  return true;
}

// Never through a link, never over the application's own files: inside the data directory only the
// dated backups may be written.
Status check_export_target(const fs::path& data_dir, const fs::path& dest) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(dest, ec))) return fail("destino de exportación no válido: es un enlace");
  const fs::path real = fs::weakly_canonical(fs::absolute(dest, ec), ec);
  if (ec) return fail(Error::from_code(ec, path_to_text(dest)));
  const fs::path data = fs::weakly_canonical(data_dir, ec);
  if (!ec && is_inside(real, data) && !is_identity_backup_name(real.filename().string()))
    return fail("destino de exportación no válido: archivo de la aplicación");
  return {};
}

Status prepare_export_target(const fs::path& data_dir, const fs::path& dest) {
  if (dest.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return fail(Error::from_code(ec));
  }
  return check_export_target(data_dir, dest);
}

Result<std::vector<std::uint8_t>> maybe_seal(SignedBundle bundle, const std::optional<std::string>& password) {
  if (!password || password->empty()) return std::move(bundle.bytes);
  return seal_account_container(bundle.recovery, *password, bundle.bytes);
}

Status write_export(const fs::path& dest, const std::vector<std::uint8_t>& bytes) {
  // A temporary file and a rename: a failed write keeps the earlier export whole.
  return write_json_atomic(dest, std::span<const std::uint8_t>(bytes), FileEnv{.attempts = 1});
}

// ---- import ---------------------------------------------------------------------------------

std::string signature_status(const SplitSignature& split, const std::optional<VornixIdentityDocument>& local) {
  if (!split.signature || !split.public_key) return std::string(kSignatureMissing);
  auto ok = verify_identity_signature(split.content, *split.public_key, *split.signature);
  if (!ok || !*ok) return std::string(kSignatureInvalid);
  if (local && local->public_key == *split.public_key) return std::string(kSignatureTrusted);
  if (local && std::ranges::find(local->previous_public_keys, *split.public_key) != local->previous_public_keys.end())
    return std::string(kSignatureExpired);
  return std::string(kSignatureValid);
}

std::string_view as_text(const std::vector<std::uint8_t>& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

using LinkMap = std::unordered_map<std::string, std::string>;

Result<LinkMap> build_track_link_map(Database& db) {
  LinkMap map;
  for (const auto& track : TRY(list_library_tracks(db))) {
    const std::string current = portable_track_fingerprint(fingerprint_input_from_track(track));
    map.try_emplace(current, track.id);
    const std::string older = portable_track_fingerprint_v1(track);
    if (older != current) map.try_emplace(older, track.id);
  }
  return map;
}

// The bundle's document with this device's keys, recovery, earlier keys and sync settings; a device
// without keys gets a pair of its own (the bundle never carries a private key).
VornixIdentityDocument merged_identity(VornixIdentityDocument incoming, const std::optional<VornixIdentityDocument>& local) {
  if (local && !local->private_key.empty()) {
    incoming.private_key = local->private_key;
    incoming.public_key = local->public_key;
    incoming.recovery = local->recovery;
    incoming.previous_public_keys = local->previous_public_keys;
    incoming.sync_mode = local->sync_mode;
    incoming.sync_folder = local->sync_folder;
    incoming.auto_sync = local->auto_sync;
    incoming.auto_backup = local->auto_backup;
    return incoming;
  }
  auto keys = generate_identity_key_pair();
  incoming.public_key = std::move(keys.public_key);
  incoming.private_key = std::move(keys.private_key);
  incoming.recovery = IdentityRecoveryState{};
  incoming.sync_mode = local ? local->sync_mode : IdentityStorageKind::Local;
  incoming.sync_folder = local ? local->sync_folder : std::nullopt;
  incoming.auto_sync = local && local->auto_sync;
  incoming.auto_backup = local && local->auto_backup;
  return incoming;
}

Result<AccountImportResult> import_plain(const fs::path& data_dir, Database& db, std::vector<std::uint8_t> plain,
                                         const AccountImportOptions& options) {
  auto split = TRY(split_signature_footer(plain));
  plain.clear();
  auto local = TRY(load_identity(data_dir));
  AccountImportResult result;
  result.signature_status = signature_status(split, local);
  if (options.require_signature && (result.signature_status == kSignatureInvalid || result.signature_status == kSignatureMissing))
    return fail("bundle sin firma válida");
  if (options.expected_signer && split.public_key != *options.expected_signer) return fail("bundle firmado por otra clave");

  auto zip = TRY(ZipReader::from_bytes(std::move(split.content)));
  const auto manifest = TRY(read_account_manifest(TRY(read_bundle_entry(zip, "manifest.json"))));
  TRY(accept_account_manifest(manifest));
  auto incoming = TRY(parse_identity_document(as_text(TRY(read_bundle_entry(zip, "identity.json")))));
  const auto profile = TRY(json::from_text<LocalProfile>(as_text(TRY(read_bundle_entry(zip, "profile.json")))));
  const auto payload = TRY(parse_sync_payload(TRY(read_bundle_entry(zip, "sync/payload.json"))));
  auto avatar_bytes = TRY(read_optional_bundle_entry(zip, "assets/avatar", kMaxPictureEntryBytes));
  auto banner_bytes = TRY(read_optional_bundle_entry(zip, "assets/banner", kMaxPictureEntryBytes));
  auto settings_bytes = TRY(read_optional_bundle_entry(zip, "settings.json", kMaxJsonEntryBytes));
  result.identity_id = incoming.id;
  // Nothing has been written up to here: a bad bundle leaves the installation as it was.

  // Pictures come only from the bundle's own entries, never from a path the bundle names.
  std::optional<std::string> avatar, banner;
  if (avatar_bytes) avatar = store_bundle_avatar(data_dir, std::move(*avatar_bytes));
  if (banner_bytes) banner = store_bundle_banner(data_dir, std::move(*banner_bytes));

  if (!TRY(get_local_profile(db)))
    TRY(create_local_profile(db, CreateProfileInput{.display_name = profile.display_name, .accent_color = profile.accent_color}));
  TRY(update_local_profile(db, UpdateProfileInput{.display_name = profile.display_name,
                                                  .accent_color = profile.accent_color,
                                                  .bio = profile.bio,
                                                  .avatar_path = avatar,
                                                  .banner_path = banner}));
  std::optional<std::string> settings;
  if (settings_bytes) settings = bundle_settings_text(std::move(*settings_bytes));

  TRY(update_or_create_identity(
      data_dir, [&](std::optional<VornixIdentityDocument>& current) -> Result<std::optional<VornixIdentityDocument>> {
        return std::optional<VornixIdentityDocument>(merged_identity(std::move(incoming), current));
      }));

  const LinkMap links = TRY(build_track_link_map(db));
  struct Indexed {
    std::string id;
    std::unordered_set<std::string> tracks;
  };
  std::unordered_map<std::string, Indexed> by_name;
  for (auto& p : TRY(list_playlists(db)))
    by_name.insert_or_assign(unicode_lower(p.name), Indexed{p.id, {p.track_ids.begin(), p.track_ids.end()}});

  for (const auto& entry : payload.playlists) {
    std::vector<std::string> resolved;
    for (const auto& ref : entry.track_refs) {
      if (auto it = links.find(ref.fingerprint); it != links.end()) {
        resolved.push_back(it->second);
        ++result.tracks_linked;
      } else {
        ++result.tracks_missing;
      }
    }
    // One write per playlist: a merge appends what it lacks, a new one takes the whole list.
    if (auto it = by_name.find(unicode_lower(entry.name)); it != by_name.end()) {
      TRY(add_playlist_tracks(db, it->second.id, resolved));
      ++result.playlists_merged;
    } else {
      auto created = TRY(insert_playlist(
          db, CreatePlaylistInput{.name = entry.name, .description = entry.description, .accent_color = entry.accent_color}));
      TRY(add_playlist_tracks(db, created.id, resolved));
      ++result.playlists_imported;
    }
  }
  for (const auto& fp : payload.pinned_fingerprints) {
    if (auto it = links.find(fp); it != links.end()) {
      TRY(pin_track(db, it->second));
      ++result.pinned_linked;
    }
  }
  TRY(mark_identity_imported(data_dir, options.peer_label));
  if (options.merge_settings) result.settings_json = std::move(settings);
  return result;
}

} // namespace

Status export_account(const fs::path& data_dir, Database& db, const fs::path& dest,
                      const std::optional<std::string>& settings_json, const std::optional<std::string>& password) {
  TRY(prepare_export_target(data_dir, dest));
  const bool encrypted = password && !password->empty();
  auto bundle = TRY(build_signed(data_dir, db, settings_json, encrypted, kFileExport));
  const auto bytes = TRY(maybe_seal(std::move(bundle), password));
  TRY(write_export(dest, bytes));
  return mark_identity_exported(data_dir);
}

Status export_vornix_account(const fs::path& data_dir, const SharedDatabase& db, const fs::path& dest,
                             const std::optional<std::string>& settings_json, const std::optional<std::string>& password) {
  TRY(prepare_export_target(data_dir, dest));
  const bool encrypted = password && !password->empty();
  std::optional<Gathered> gathered;
  {
    auto guard = TRY(lock_library_for_identity(db));
    gathered = TRY(gather(data_dir, *guard, kFileExport));
  }
  auto bundle = TRY(pack(std::move(*gathered), data_dir, settings_json, encrypted));
  const auto bytes = TRY(maybe_seal(std::move(bundle), password));
  TRY(write_export(dest, bytes));
  return mark_identity_exported(data_dir);
}

Result<std::vector<std::uint8_t>> build_account_bundle(const fs::path& data_dir, Database& db,
                                                       const std::optional<std::string>& settings_json) {
  auto bundle = TRY(build_signed(data_dir, db, settings_json, false, kBytesBuilder));
  return std::move(bundle.bytes);
}

Result<AccountImportResult> import_account_bundle(const fs::path& data_dir, Database& db, const fs::path& source,
                                                  const AccountImportOptions& options) {
  auto plain = TRY(open_account_container(data_dir, source, options.password, options.recovery_key));
  return import_plain(data_dir, db, std::move(plain), options);
}

Result<AccountImportResult> import_vornix_account(const fs::path& data_dir, const SharedDatabase& db, const fs::path& source,
                                                  const AccountImportOptions& options) {
  auto plain = TRY(open_account_container(data_dir, source, options.password, options.recovery_key));
  auto guard = TRY(lock_library_for_identity(db));
  return import_plain(data_dir, *guard, std::move(plain), options);
}

Result<AccountImportResult> import_account_bundle_bytes(const fs::path& data_dir, Database& db,
                                                        std::span<const std::uint8_t> bytes, AccountImportOptions options) {
  options.password.reset();
  options.recovery_key.reset();
  options.merge_settings = true;
  auto plain = TRY(
      open_account_container_bytes(data_dir, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), std::nullopt, std::nullopt));
  return import_plain(data_dir, db, std::move(plain), options);
}

} // namespace vornix
