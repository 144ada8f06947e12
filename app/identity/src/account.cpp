/*
 * Builds a signed account bundle from the identity file and the library, and applies such a bundle
 * to another installation. An export runs gather, pack and, when a password is given, maybe_seal,
 * so the signature lies inside the sealed container; an import opens the container first, then
 * checks the signature, parses every entry and at last writes. Library work goes through
 * LibraryTurns, which lets one body of code serve callers that hold the database and callers that
 * share it. The exported functions at the end choose the turns, the messages and whether the input
 * is a file or bytes.
 */
#include "vornix/identity/account.hpp"
#include "vornix/identity/auto_backup.hpp"

#include <sodium.h>

#include <algorithm>
#include <mutex>

#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/text.hpp"
#include "vornix/db/history_store.hpp"
#include "vornix/db/playlists_store.hpp"
#include "vornix/db/profile_store.hpp"
#include "vornix/db/track_store.hpp"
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

// The two failure texts of gather, which differ between a file export and a bundle built in
// memory. The views point at string literals, so they stay valid for the whole run.
struct BuildMessages {
  std::string_view no_identity;
  std::string_view no_profile;
};
constexpr BuildMessages kFileExport{"crea tu identidad Vornix primero", "perfil local no encontrado"};
constexpr BuildMessages kBytesBuilder{"identidad no encontrada", "perfil no encontrado"};

// The recovery state travels beside the bytes because maybe_seal needs it after pack has used up
// the identity document.
struct SignedBundle {
  std::vector<std::uint8_t> bytes;
  IdentityRecoveryState recovery;
};

// What the bundle needs from the library and the identity, read in short library turns.
struct Gathered {
  // Holds the opened private key until pack has signed with it, so a Gathered is moved along and
  // not copied.
  VornixIdentityDocument identity;
  LocalProfile profile;
  IdentitySyncPayload payload;
};

// The identity is checked before the library is touched, so an installation with neither identity
// nor profile reports the missing identity. Profile and payload come from separate turns: when the
// library is locked afresh for each, a change made between them can show in one and not in the
// other.
Result<Gathered> gather(const fs::path& data_dir, const LibraryTurns& turns, const BuildMessages& messages) {
  auto identity = TRY(load_identity(data_dir));
  if (!identity) return fail(std::string(messages.no_identity));
  std::optional<LocalProfile> profile;
  // A step returns just a Status, so what it reads leaves through the captured variable.
  TRY(turns([&](Database& db) -> Status {
    profile = TRY(get_local_profile(db));
    return {};
  }));
  if (!profile) return fail(std::string(messages.no_profile));
  auto payload = TRY(build_identity_sync_payload(turns));
  return Gathered{.identity = std::move(*identity), .profile = std::move(*profile), .payload = std::move(payload)};
}

// Packing, compressing and signing need no lock.
Result<SignedBundle> pack(Gathered g, const fs::path& data_dir, const std::optional<std::string>& settings_json, bool encrypted) {
  // The manifest goes into the zip and is therefore covered by the signature, which is why signed_
  // is set before signing; if signing fails no bundle is returned. The encrypted flag likewise
  // announces a sealing that happens later, in maybe_seal.
  const AccountManifest manifest{.format = kAccountFormat,
                                 .kind = std::string(kAccountKind),
                                 .created_by = account_created_by(),
                                 .exported_at = identity_timestamp(),
                                 .identity_id = g.identity.id,
                                 .encrypted = encrypted,
                                 .signed_ = true,
                                 .signer_public_key = g.identity.public_key};
  auto zip = TRY(write_account_bundle_zip(g.identity, g.profile, settings_json, g.payload, data_dir, manifest));
  // The result is kept unopened here so that the key is wiped on the next line whether or not
  // signing worked; a TRY at this point would return before the wipe.
  auto signature = sign_with_identity_key(zip, g.identity.private_key);
  sodium_memzero(g.identity.private_key.data(), g.identity.private_key.size());
  auto bytes = TRY(append_signature_footer(std::move(zip), TRY(std::move(signature)), g.identity.public_key));
  return SignedBundle{.bytes = std::move(bytes), .recovery = std::move(g.identity.recovery)};
}

// gather has finished its last turn before pack starts, so with a lock per step the library is
// free during compression and signing.
Result<SignedBundle> build_signed(const fs::path& data_dir, const LibraryTurns& turns,
                                  const std::optional<std::string>& settings_json, bool encrypted,
                                  const BuildMessages& messages) {
  return pack(TRY(gather(data_dir, turns, messages)), data_dir, settings_json, encrypted);
}

// Compares whole path components, not characters: "/data/vornix-old" is not inside "/data/vornix",
// although the text begins the same. A path equal to the folder counts as inside. Both paths must
// already be resolved, since ".." and links are not interpreted here.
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
  // symlink_status looks at the link itself; plain status would follow it and report the target.
  if (fs::is_symlink(fs::symlink_status(dest, ec))) return fail("destino de exportación no válido: es un enlace");
  // Resolves links in the folders that exist and accepts a last part that does not exist yet. A
  // destination such as "out/x.quob", where "out" links to the data directory, is thus judged by
  // its real place.
  const fs::path real = fs::weakly_canonical(fs::absolute(dest, ec), ec);
  if (ec) return fail(Error::from_code(ec, path_to_text(dest)));
  const fs::path data = fs::weakly_canonical(data_dir, ec);
  if (!ec && is_inside(real, data) && !is_identity_backup_name(real.filename().string()))
    return fail("destino de exportación no válido: archivo de la aplicación");
  return {};
}

// The parent folders are made first, so that the check resolves the destination against folders
// that exist. A bare file name has no parent and skips that step; a folder already there is no
// error.
Status prepare_export_target(const fs::path& data_dir, const fs::path& dest) {
  if (dest.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return fail(Error::from_code(ec));
  }
  return check_export_target(data_dir, dest);
}

// An absent and an empty password mean the same: the signed bytes go out unsealed. This test must
// agree with the encrypted flag computed in export_to_file, or the manifest would contradict the
// file.
Result<std::vector<std::uint8_t>> maybe_seal(SignedBundle bundle, const std::optional<std::string>& password) {
  if (!password || password->empty()) return std::move(bundle.bytes);
  return seal_account_container(bundle.recovery, *password, bundle.bytes);
}

Status export_to_file(const fs::path& data_dir, const LibraryTurns& turns, const fs::path& dest,
                      const std::optional<std::string>& settings_json, const std::optional<std::string>& password) {
  // The destination is judged before the bundle is built, so a refused one costs no library reads,
  // compression or key derivation.
  TRY(prepare_export_target(data_dir, dest));
  const bool encrypted = password && !password->empty();
  auto bundle = TRY(build_signed(data_dir, turns, settings_json, encrypted, kFileExport));
  const auto bytes = TRY(maybe_seal(std::move(bundle), password));
  // A temporary file and a rename: a failed write keeps the earlier export whole.
  TRY(write_json_atomic(dest, std::span<const std::uint8_t>(bytes), FileEnv{.attempts = 1}));
  // Stamped after the write: a failed export leaves change_counter and last_exported_at as they
  // were.
  return mark_identity_exported(data_dir);
}

// ---- import ---------------------------------------------------------------------------------

std::string signature_status(const SplitSignature& split, const std::optional<VornixIdentityDocument>& local) {
  // Compares the footer's key with this device's keys. On a device that went from key A to key B,
  // a verified bundle signed by B gives kSignatureTrusted, by A kSignatureExpired, and by a
  // foreign C kSignatureValid. The last says that the content matches the key in its own footer,
  // not whose key that is. A verification that ends in an error counts as invalid.
  if (!split.signature || !split.public_key) return std::string(kSignatureMissing);
  auto ok = verify_identity_signature(split.content, *split.public_key, *split.signature);
  if (!ok || !*ok) return std::string(kSignatureInvalid);
  if (local && local->public_key == *split.public_key) return std::string(kSignatureTrusted);
  if (local && std::ranges::find(local->previous_public_keys, *split.public_key) != local->previous_public_keys.end())
    return std::string(kSignatureExpired);
  return std::string(kSignatureValid);
}

// The view points into the vector and must not outlive it. parse_bundle passes a temporary, which
// lasts until the parser has returned.
std::string_view as_text(const std::vector<std::uint8_t>& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

using LinkMap = std::unordered_map<std::string, std::string>;

// Library rows are read a page per turn; the fingerprints, one file status each, are made unlocked.
Result<LinkMap> build_track_link_map(const LibraryTurns& turns) {
  // Maps fingerprints to track ids. Pages continue after the last id seen rather than at a row
  // offset, so a track deleted between turns does not shift the following ones out of the scan.
  LinkMap map;
  for (std::string after;;) {
    std::vector<Track> tracks;
    TRY(turns([&](Database& db) -> Status {
      tracks = TRY(list_tracks_after_id(db, after, kRowsPerLibraryTurn));
      return {};
    }));
    for (const auto& track : tracks) {
      const std::string current = portable_track_fingerprint(fingerprint_input_from_track(track));
      // try_emplace keeps the first entry, so among tracks sharing a fingerprint the first one
      // read gets the link.
      map.try_emplace(current, track.id);
      // The earlier form is entered as well, so references made with either form find the track.
      const std::string older = portable_track_fingerprint_v1(track);
      if (older != current) map.try_emplace(older, track.id);
    }
    // A short page is the last: 250 tracks come as 100, 100 and 50, while 200 come as 100, 100 and
    // 0. Stopping here also keeps back() on the next line from being called on an empty page.
    if (tracks.size() < kRowsPerLibraryTurn) break;
    after = tracks.back().id;
  }
  return map;
}

// The bundle's document with this device's keys, recovery, earlier keys and sync settings; a device
// without keys gets a pair of its own (the bundle never carries a private key).
VornixIdentityDocument merged_identity(VornixIdentityDocument incoming, const std::optional<VornixIdentityDocument>& local) {
  // The id and all other fields not assigned here stay the bundle's, so the device takes on the
  // account while it goes on signing with its own key. Private and public key have to move
  // together, or later signatures would not match the announced key.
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
  // The bundle's public key belongs to a private key held by the exporting device, so both halves
  // are replaced.
  auto keys = generate_identity_key_pair();
  incoming.public_key = std::move(keys.public_key);
  incoming.private_key = std::move(keys.private_key);
  // The bundle's recovery state is dropped; without a password wrap, resolve_export_key derives
  // the key from the password until export encryption is set up here.
  incoming.recovery = IdentityRecoveryState{};
  // A local document without a private key still passes on its sync settings. With no document at
  // all, syncing starts as local with both switches off.
  incoming.sync_mode = local ? local->sync_mode : IdentityStorageKind::Local;
  incoming.sync_folder = local ? local->sync_folder : std::nullopt;
  incoming.auto_sync = local && local->auto_sync;
  incoming.auto_backup = local && local->auto_backup;
  return incoming;
}

// Everything the import takes from a bundle, checked before anything is written.
struct ParsedBundle {
  // parse_bundle fills in the signature status and identity id; apply_bundle adds the counts and
  // the settings text.
  AccountImportResult result;
  VornixIdentityDocument incoming;
  LocalProfile profile;
  IdentitySyncPayload payload;
  std::optional<std::vector<std::uint8_t>> avatar, banner, settings;
};

Result<ParsedBundle> parse_bundle(const fs::path& data_dir, std::vector<std::uint8_t> plain,
                                  const AccountImportOptions& options) {
  auto split = TRY(split_signature_footer(plain));
  plain.clear();
  // A device without an identity can import too; its signature status then cannot be trusted or
  // expired, as there are no keys to compare with.
  auto local = TRY(load_identity(data_dir));
  ParsedBundle out;
  out.result.signature_status = signature_status(split, local);
  // An expired or foreign signature passes this test, because it does verify. Without
  // require_signature the status is merely reported in the result.
  if (options.require_signature &&
      (out.result.signature_status == kSignatureInvalid || out.result.signature_status == kSignatureMissing))
    return fail("bundle sin firma válida");
  // An absent key compares unequal to the expected one, so a bundle without a footer key is turned
  // away here as well.
  if (options.expected_signer && split.public_key != *options.expected_signer) return fail("bundle firmado por otra clave");

  // Moves the content out of split, so it has to follow signature_status, which verifies that same
  // content.
  auto zip = TRY(ZipReader::from_bytes(std::move(split.content)));
  // The manifest is accepted before any other entry is read, so a bundle of another kind or format
  // fails on that and not on a parse error further on.
  const auto manifest = TRY(read_account_manifest(TRY(read_bundle_entry(zip, "manifest.json"))));
  TRY(accept_account_manifest(manifest));
  out.incoming = TRY(parse_identity_document(as_text(TRY(read_bundle_entry(zip, "identity.json")))));
  out.profile = TRY(json::from_text<LocalProfile>(as_text(TRY(read_bundle_entry(zip, "profile.json")))));
  out.payload = TRY(parse_sync_payload(TRY(read_bundle_entry(zip, "sync/payload.json"))));
  out.avatar = TRY(read_optional_bundle_entry(zip, "assets/avatar", kMaxPictureEntryBytes));
  out.banner = TRY(read_optional_bundle_entry(zip, "assets/banner", kMaxPictureEntryBytes));
  out.settings = TRY(read_optional_bundle_entry(zip, "settings.json", kMaxJsonEntryBytes));
  out.result.identity_id = out.incoming.id;
  return out;
}

// The ids of `ids` still in the library, in their order.
Result<std::vector<std::string>> still_present(Database& db, const std::vector<std::string>& ids) {
  // Filtering the input list, not walking the set, keeps the playlist order and any repeated id.
  // The callers run it inside their write transaction, so a track cannot vanish between this check
  // and the insert.
  const auto present = TRY(list_present_track_ids(db, ids));
  std::vector<std::string> out;
  for (const auto& id : ids)
    if (present.contains(id)) out.push_back(id);
  return out;
}

// `at` must not exceed the list's size; both loops keep to that. With 250 ids, at = 200 gives the
// end min(250, 300) = 250 and so the last 50; an empty list at 0 gives an empty part.
std::vector<std::string> slice(const std::vector<std::string>& all, std::size_t at) {
  const auto end = std::min(all.size(), at + kRowsPerLibraryTurn);
  return {all.begin() + static_cast<std::ptrdiff_t>(at), all.begin() + static_cast<std::ptrdiff_t>(end)};
}

// Imports never overlap: with the library unlocked between turns, two at once could each create the same
// playlist.
std::mutex& import_turn() {
  // A std::mutex is not recursive: a step run by apply_bundle must not start another import on the
  // same thread.
  static std::mutex m;
  return m;
}

// Writes in short turns; the library is free between them, so a track deleted meanwhile is left out of its
// playlist and counted as missing, and a merge target deleted meanwhile is made again.
Result<AccountImportResult> apply_bundle(const fs::path& data_dir, const LibraryTurns& turns, ParsedBundle parsed,
                                         const AccountImportOptions& options) {
  // Taken after parsing, so reading and checking one bundle does not hold up another import.
  std::lock_guard one_import(import_turn());
  AccountImportResult& result = parsed.result;

  // Pictures come only from the bundle's own entries, never from a path the bundle names.
  std::optional<std::string> avatar, banner;
  if (parsed.avatar) avatar = store_bundle_avatar(data_dir, std::move(*parsed.avatar));
  if (parsed.banner) banner = store_bundle_banner(data_dir, std::move(*parsed.banner));
  const LocalProfile& profile = parsed.profile;
  TRY(turns([&](Database& db) -> Status {
    // Creation takes just the name and accent colour, so the update below runs for a new profile
    // too and brings in the biography and pictures. An existing profile gets the bundle's values.
    if (!TRY(get_local_profile(db)))
      TRY(create_local_profile(db,
                               CreateProfileInput{.display_name = profile.display_name, .accent_color = profile.accent_color}));
    TRY(update_local_profile(db, UpdateProfileInput{.display_name = profile.display_name,
                                                    .accent_color = profile.accent_color,
                                                    .bio = profile.bio,
                                                    .avatar_path = avatar,
                                                    .banner_path = banner}));
    return {};
  }));
  std::optional<std::string> settings;
  if (parsed.settings) settings = bundle_settings_text(std::move(*parsed.settings));

  // Merges with the document as it stands under the identity file's turn, not with the copy
  // parse_bundle loaded for the signature check, so keys or settings changed in between are kept.
  // The callback moves parsed.incoming away and can therefore run just once.
  TRY(update_or_create_identity(
      data_dir, [&](std::optional<VornixIdentityDocument>& current) -> Result<std::optional<VornixIdentityDocument>> {
        return std::optional<VornixIdentityDocument>(merged_identity(std::move(parsed.incoming), current));
      }));

  // A snapshot: tracks can be deleted after it is made, so each write turn below checks its ids
  // again.
  const LinkMap links = TRY(build_track_link_map(turns));
  std::unordered_map<std::string, std::string> by_name;
  TRY(turns([&](Database& db) -> Status {
    // Names are matched without regard to case. If the library holds both "Rock" and "ROCK", the
    // one listed later becomes the merge target.
    for (auto& p : TRY(list_playlists(db))) by_name.insert_or_assign(unicode_lower(p.name), std::move(p.id));
    return {};
  }));

  for (const auto& entry : parsed.payload.playlists) {
    std::vector<std::string> resolved;
    for (const auto& ref : entry.track_refs) {
      // Found references keep their order. Those without a match count as missing here, and the
      // turns below add the tracks that disappear later.
      if (auto it = links.find(ref.fingerprint); it != links.end()) resolved.push_back(it->second);
      else ++result.tracks_missing;
    }
    // This iterator is used again after the turns; it stays valid because nothing is inserted into
    // by_name inside the loop.
    const auto target = by_name.find(unicode_lower(entry.name));
    std::optional<std::string> id;
    if (target != by_name.end()) id = target->second;
    bool merged = id.has_value();
    // A merge appends what the playlist lacks, a new one takes the whole list; a long list goes in several turns.
    for (std::size_t at = 0; at == 0 || at < resolved.size(); at += kRowsPerLibraryTurn) {
      const auto part = slice(resolved, at);
      TRY(turns([&](Database& db) -> Status {
        // One commit per turn, and a failed turn leaves no playlist half made.
        auto tx = TRY(sql::Transaction::begin(db.writer, sql::TxMode::Immediate));
        const auto present = TRY(still_present(db, part));
        // Counts tracks present in the library, including those a merge target already has. With
        // 120 references, 10 unmatched and 2 deleted since, the result is 108 linked and 12
        // missing. Counting before the commit does no harm, since a failed turn ends the import
        // and drops the result.
        result.tracks_linked += static_cast<std::uint32_t>(present.size());
        result.tracks_missing += static_cast<std::uint32_t>(part.size() - present.size());
        // Checked in each turn, because the playlist can be deleted while the library is unlocked.
        // One made again counts as imported, not merged.
        if (id && !TRY(get_playlist_by_id(db, *id))) {
          id.reset();
          merged = false;
        }
        // The new id is kept outside the step, so later turns of the same entry append to this
        // playlist instead of creating another.
        if (!id)
          id = TRY(insert_playlist(db, CreatePlaylistInput{.name = entry.name,
                                                           .description = entry.description,
                                                           .accent_color = entry.accent_color}))
                   .id;
        TRY(add_playlist_tracks(db, *id, present));
        return tx.commit();
      }));
    }
    // Passes a replaced id on to later entries. If "Jazz" and "jazz" both match a library playlist
    // that was deleted and made again for the first, the second has to join the new one.
    if (target != by_name.end()) target->second = *id;
    ++(merged ? result.playlists_merged : result.playlists_imported);
  }

  std::vector<std::string> pins;
  // Pinned fingerprints without a track here are skipped and, unlike playlist references, not
  // counted as missing.
  for (const auto& fp : parsed.payload.pinned_fingerprints)
    if (auto it = links.find(fp); it != links.end()) pins.push_back(it->second);
  for (std::size_t at = 0; at < pins.size(); at += kRowsPerLibraryTurn) {
    const auto part = slice(pins, at);
    TRY(turns([&](Database& db) -> Status {
      auto tx = TRY(sql::Transaction::begin(db.writer, sql::TxMode::Immediate));
      const auto present = TRY(still_present(db, part));
      for (const auto& id : present) TRY(pin_track(db, id));
      TRY(tx.commit());
      // Added after the commit, so the number covers pins that were really stored.
      result.pinned_linked += static_cast<std::uint32_t>(present.size());
      return {};
    }));
  }
  // The stamp comes last. Turns already committed stay when a later one fails, but last_import_at
  // then does not move; a repeated import finds the playlists already made by name and merges into
  // them.
  TRY(mark_identity_imported(data_dir, options.peer_label));
  // The settings are handed back as text for the caller to apply; this function does not store
  // them.
  if (options.merge_settings) result.settings_json = std::move(settings);
  // result is a reference into parsed, so without the explicit move it would be copied.
  return std::move(result);
}

Result<AccountImportResult> import_plain(const fs::path& data_dir, const LibraryTurns& turns, std::vector<std::uint8_t> plain,
                                         const AccountImportOptions& options) {
  // Nothing is written until the whole bundle has been read: a bad bundle leaves the installation as it was.
  auto parsed = TRY(parse_bundle(data_dir, std::move(plain), options));
  return apply_bundle(data_dir, turns, std::move(parsed), options);
}

Result<AccountImportResult> import_bytes(const fs::path& data_dir, const LibraryTurns& turns, std::span<const std::uint8_t> bytes,
                                         AccountImportOptions options) {
  // Bundles passed as bytes are opened without secrets, and their settings are handed back
  // whatever the caller asked for. The signature options stay in force.
  options.password.reset();
  options.recovery_key.reset();
  options.merge_settings = true;
  // The opener takes a vector of its own, so the caller's span is copied and need not outlive this
  // call.
  auto plain = TRY(
      open_account_container_bytes(data_dir, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), std::nullopt, std::nullopt));
  return import_plain(data_dir, turns, std::move(plain), options);
}

Result<AccountImportResult> import_file(const fs::path& data_dir, const LibraryTurns& turns, const fs::path& source,
                                        const AccountImportOptions& options) {
  // The key derivations of a sealed file run before any turn.
  auto plain = TRY(open_account_container(data_dir, source, options.password, options.recovery_key));
  return import_plain(data_dir, turns, std::move(plain), options);
}

} // namespace

// For callers that already hold the database: it stays held through compression, signing and the
// key derivation of a sealed export.
Status export_account(const fs::path& data_dir, Database& db, const fs::path& dest,
                      const std::optional<std::string>& settings_json, const std::optional<std::string>& password) {
  return export_to_file(data_dir, library_turns(db), dest, settings_json, password);
}

// Locks the library afresh for each step, so other work can get in between pages of rows.
Status export_vornix_account(const fs::path& data_dir, const SharedDatabase& db, const fs::path& dest,
                             const std::optional<std::string>& settings_json, const std::optional<std::string>& password) {
  return export_to_file(data_dir, library_turns(db), dest, settings_json, password);
}

// Unlike a file export this leaves the identity's export stamp alone, so the change counter keeps
// its value. The bytes are signed but not sealed.
Result<std::vector<std::uint8_t>> build_account_bundle(const fs::path& data_dir, Database& db,
                                                       const std::optional<std::string>& settings_json) {
  auto bundle = TRY(build_signed(data_dir, library_turns(db), settings_json, false, kBytesBuilder));
  // bytes is a member of a local, which a plain return would copy.
  return std::move(bundle.bytes);
}

// The caller's own turns decide how the library is locked.
Result<std::vector<std::uint8_t>> build_account_bundle(const fs::path& data_dir, const LibraryTurns& turns,
                                                       const std::optional<std::string>& settings_json) {
  auto bundle = TRY(build_signed(data_dir, turns, settings_json, false, kBytesBuilder));
  return std::move(bundle.bytes);
}

// The caller's hold on the database lasts through opening, parsing and all the write turns.
Result<AccountImportResult> import_account_bundle(const fs::path& data_dir, Database& db, const fs::path& source,
                                                  const AccountImportOptions& options) {
  return import_file(data_dir, library_turns(db), source, options);
}

Result<AccountImportResult> import_vornix_account(const fs::path& data_dir, const SharedDatabase& db, const fs::path& source,
                                                  const AccountImportOptions& options) {
  return import_file(data_dir, library_turns(db), source, options);
}

Result<AccountImportResult> import_account_bundle_bytes(const fs::path& data_dir, Database& db,
                                                        std::span<const std::uint8_t> bytes, AccountImportOptions options) {
  return import_bytes(data_dir, library_turns(db), bytes, std::move(options));
}

// With turns that lock per step, the copying, opening and parsing of the bytes happen with the
// library free.
Result<AccountImportResult> import_account_bundle_bytes(const fs::path& data_dir, const LibraryTurns& turns,
                                                        std::span<const std::uint8_t> bytes, AccountImportOptions options) {
  return import_bytes(data_dir, turns, bytes, std::move(options));
}

} // namespace vornix
