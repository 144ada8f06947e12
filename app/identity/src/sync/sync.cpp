/*
 * Brings in identity changes from a sync folder and finds other devices by mDNS. A poll lists the
 * folder, takes the newest account file, compares its export time with what this identity last
 * imported or exported, and either imports it or returns an empty result. Announcing keeps one
 * registration for the whole process in a guarded slot. Browsing collects resolved services until
 * a deadline and turns them into peers. Both look up their mDNS functions at each call, so
 * set_identity_mdns can replace them.
 */
#include "vornix/identity/sync.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "vornix/base/guarded.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/time.hpp"
#include "vornix/identity/container.hpp"
#include "vornix/identity/keys.hpp"
#include "vornix/identity/store.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/vault/zip.hpp"

namespace vornix {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// 1,048,576 bytes, the limit passed to read_all for the manifest.
constexpr std::uint64_t kManifestCap = 1u << 20;

std::optional<SysTime> parse_stamp(std::string_view text) {
  // RFC 3339 lets "t" or a space stand for "T", and "z" for "Z".
  std::string t(text);
  // A date takes ten characters, so index 10 is the separator; the length test keeps shorter text
  // from being read past its end.
  if (t.size() > 10 && (t[10] == 't' || t[10] == ' ')) t[10] = 'T';
  if (!t.empty() && t.back() == 'z') t.back() = 'Z';
  return parse_rfc3339(t);
}

Guarded<IdentityMdns>& mdns_slot() {
  static Guarded<IdentityMdns> slot;
  return slot;
}

// Works on a copy, so the slot is unlocked before an announce or browse runs. Each function left
// unset falls back by itself, so a replacement may supply just one.
IdentityMdns current_mdns() {
  IdentityMdns m;
  if (auto s = mdns_slot().lock()) m = **s;
  if (!m.announce) m.announce = lan::announce_mdns_service;
  if (!m.browse) m.browse = lan::browse_mdns_services;
  return m;
}

Guarded<std::unique_ptr<lan::MdnsAnnouncement>>& announcement_slot() {
  static Guarded<std::unique_ptr<lan::MdnsAnnouncement>> slot;
  return slot;
}

// Text that is not valid UTF-8 counts as missing; for an identity_id that makes identity_peer_from
// drop the peer.
std::string text_or_empty(const std::optional<std::string>& v) {
  if (!v || !is_valid_utf8(*v)) return {};
  return *v;
}

} // namespace

// ---- settings and status ----------------------------------------------------------------------------

IdentityStorageKind sync_mode_from_text(std::string_view mode) {
  if (mode == "lan") return IdentityStorageKind::Lan;
  if (mode == "shared_folder") return IdentityStorageKind::SharedFolder;
  if (mode == "external") return IdentityStorageKind::External;
  return IdentityStorageKind::Local;
}

std::string_view sync_mode_label(IdentityStorageKind mode) {
  switch (mode) {
  case IdentityStorageKind::Lan: return "LAN";
  case IdentityStorageKind::SharedFolder: return "Carpeta compartida";
  case IdentityStorageKind::External: return "Proveedor externo";
  // Local leaves the switch for the return below, which also covers a value outside the enum.
  case IdentityStorageKind::Local: break;
  }
  return "Local";
}

Result<VornixIdentityDocument> set_identity_sync_config(const fs::path& data_dir, const IdentitySyncConfig& config) {
  VornixIdentityDocument saved;
  // The copy is taken inside the callback, after the changes, so the caller gets the document as
  // this call left it. When there is no identity, found is false and saved is not used.
  const bool found = TRY(update_identity(data_dir, [&](VornixIdentityDocument& doc) -> Status {
    doc.sync_mode = config.mode;
    // Blank text clears the folder, and polling then reports it as not configured. Other text is
    // stored as given, without trimming.
    if (config.sync_folder && !trim_white_space(*config.sync_folder).empty()) doc.sync_folder = config.sync_folder;
    else doc.sync_folder.reset();
    doc.auto_sync = config.auto_sync;
    doc.auto_backup = config.auto_backup;
    saved = doc;
    return {};
  }));
  if (!found) return fail("identidad no encontrada");
  return saved;
}

IdentitySyncStatus identity_sync_status(const VornixIdentityDocument& doc) {
  IdentitySyncStatus s;
  // A change counter of 3 gives "local_activity" in Local mode, but "pending" in another mode that
  // has not synced yet. last_synced_at affects the state outside Local mode only.
  if (doc.sync_mode == IdentityStorageKind::Local) s.sync_state = doc.change_counter == 0 ? "local_only" : "local_activity";
  else if (doc.last_synced_at) s.sync_state = "synced";
  else s.sync_state = doc.change_counter == 0 ? "never" : "pending";
  s.sync_mode = std::string(sync_mode_label(doc.sync_mode));
  s.last_exported_at = doc.last_exported_at;
  s.last_synced_at = doc.last_synced_at;
  s.last_import_at = doc.last_import_at;
  s.last_peer_name = doc.last_peer_name;
  s.last_auto_backup_at = doc.last_auto_backup_at;
  s.change_counter = doc.change_counter;
  s.auto_backup = doc.auto_backup;
  s.has_recovery_key = doc.recovery.export_key_wrap_recovery.has_value();
  s.recovery_key_hint = doc.recovery.recovery_key_hint;
  s.last_change_reason = doc.last_change_reason;
  s.last_auto_backup_reason = doc.last_auto_backup_reason;
  return s;
}

// ---- sync folder ------------------------------------------------------------------------------------

bool is_newer_timestamp(std::string_view candidate, std::string_view reference) {
  // Doubt counts as newer: an empty reference, or a stamp on either side that does not parse,
  // gives true. Equal times are not newer.
  if (reference.empty()) return true;
  const auto c = parse_stamp(candidate);
  const auto r = parse_stamp(reference);
  if (!c || !r) return true;
  return *c > *r;
}

std::vector<SyncFolderEntry> sync_folder_candidates(std::vector<SyncFolderEntry> listing) {
  std::erase_if(listing, [](const SyncFolderEntry& e) {
    if (!e.regular_file || e.file_name.starts_with("backup-")) return true;
    const auto dot = e.file_name.rfind('.');
    // A name without a dot, or with its only dot in front, has no extension: ".quob" goes and
    // "ana.quob" stays. Only the last part counts, so "ana.quob.tmp" goes too, and the match is
    // case-sensitive.
    if (dot == std::string::npos || dot == 0) return true;
    const std::string_view ext = std::string_view(e.file_name).substr(dot + 1);
    return ext != "quob" && ext != "vornix-account";
  });
  return listing;
}

// A failure on the way to the manifest gives nullopt, and the poll then judges by the file's time.
// The signature is split off but not verified here: these fields only decide whether to import,
// and the import requires a signature itself.
std::optional<AccountFileManifest> read_account_file_manifest(const fs::path& data_dir, const fs::path& file) {
  auto plain = open_account_container(data_dir, file, std::nullopt, std::nullopt);
  if (!plain) return std::nullopt;
  auto split = split_signature_footer(*plain);
  if (!split) return std::nullopt;
  auto zip = ZipReader::from_bytes(std::move(split->content));
  if (!zip) return std::nullopt;
  for (std::uint64_t i = 0; i < zip->entry_count(); ++i) {
    auto info = zip->entry(i);
    // An entry that cannot be read is passed over; the first one named manifest.json settles the
    // result.
    if (!info || info->name != "manifest.json") continue;
    auto bytes = zip->read_all(i, kManifestCap);
    if (!bytes) return std::nullopt;
    auto value = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!value) return std::nullopt;
    const auto* id = value->find("identity_id");
    const auto* at = value->find("exported_at");
    if (id == nullptr || at == nullptr || !id->is_string() || !at->is_string()) return std::nullopt;
    return AccountFileManifest{id->text, at->text};
  }
  return std::nullopt;
}

Result<std::optional<AccountImportResult>> poll_identity_sync_folder(const fs::path& data_dir, const SharedDatabase& db) {
  auto doc = TRY(load_identity(data_dir));
  if (!doc) return fail("identidad no encontrada");
  if (!doc->sync_folder) return fail("carpeta de sync no configurada");
  // One poll at a time: two could each pick the same file and import it twice.
  static std::mutex one_poll;
  std::lock_guard poll_turn(one_poll);
  const fs::path folder(*doc->sync_folder);
  std::error_code ec;
  // symlink_status does not follow links, so a folder that is itself a symbolic link is refused,
  // and linked files inside it do not count as regular below.
  const auto status = fs::symlink_status(folder, ec);
  if (ec || !fs::is_directory(status)) return fail("carpeta de sync no existe");

  // Loaded again now that the poll lock is held: a poll that ran while this one waited may have
  // imported, and its stamps have to count in the comparison.
  auto reference = TRY(load_identity(data_dir));

  std::vector<SyncFolderEntry> listing;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(Error::from_code(ec, folder.string()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error::from_code(ec, folder.string()));
    SyncFolderEntry e{.file_name = it->path().filename().string()};
    std::error_code s;
    const auto st = it->symlink_status(s);
    // A status that fails leaves regular_file false, so the entry is filtered out instead of
    // ending the poll.
    e.regular_file = !s && fs::is_regular_file(st);
    if (auto t = it->last_write_time(s); !s)
      e.modified = std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t));
    listing.push_back(std::move(e));
  }
  auto candidates = sync_folder_candidates(std::move(listing));
  if (candidates.empty()) return std::optional<AccountImportResult>{};
  // A file whose time could not be read sorts as the clock's epoch, behind the files changed
  // since.
  const auto when = [](const SyncFolderEntry& e) { return e.modified.value_or(std::chrono::system_clock::time_point{}); };
  std::stable_sort(candidates.begin(), candidates.end(), [&](const auto& a, const auto& b) { return when(a) < when(b); });
  // Ascending order puts the newest last. Just this file is considered, so an older one beside it
  // is not imported by this poll. The sort is stable, so among equal times the last one listed
  // wins.
  const SyncFolderEntry& chosen = candidates.back();
  const fs::path path = folder / chosen.file_name;

  bool import = true;
  if (reference) {
    const std::optional<std::string> ref_time = reference->last_import_at ? reference->last_import_at : reference->last_synced_at;
    if (auto manifest = read_account_file_manifest(data_dir, path)) {
      const auto ref_parsed = ref_time && !ref_time->empty() ? parse_stamp(*ref_time) : std::nullopt;
      const auto exported = parse_stamp(manifest->exported_at);
      // An export has to be strictly later than the last import: against a reference of 10:00, one
      // of 10:00 is skipped and one of 10:01 goes on to the next test. That test skips this
      // identity's own export, recognised by the same id and a time not after last_exported_at.
      if (ref_parsed && exported && !(*exported > *ref_parsed)) import = false;
      else if (manifest->identity_id == reference->id && reference->last_exported_at &&
               !is_newer_timestamp(manifest->exported_at, *reference->last_exported_at)) {
        import = false;
      }
    } else if (ref_time) {
      // Without a manifest the file's own time stands in for the export time. If either time is
      // unknown, import stays true.
      if (auto ref_parsed = parse_stamp(*ref_time); ref_parsed && chosen.modified) import = *chosen.modified > *ref_parsed;
    }
  }
  if (!import) return std::optional<AccountImportResult>{};
  auto result = TRY(
      import_vornix_account(data_dir, db, path, AccountImportOptions{.merge_settings = true, .require_signature = true}));
  return std::optional<AccountImportResult>(std::move(result));
}

// ---- announcement and discovery ---------------------------------------------------------------

void set_identity_mdns(IdentityMdns mdns) {
  if (auto s = mdns_slot().lock()) **s = std::move(mdns);
}

lan::MdnsService identity_service_record(const VornixIdentityDocument& doc, const LanEndpoint& where) {
  std::string instance = doc.name;
  std::replace(instance.begin(), instance.end(), ' ', '-');
  const std::string_view id = doc.id;
  instance += "-";
  // The end of the id tells devices of the same name apart: "Ana Luz" with an id ending in 4f09ab
  // becomes "Ana-Luz-4f09ab". An id of six characters or fewer is used whole.
  instance += id.substr(id.size() > 6 ? id.size() - 6 : 0);
  lan::MdnsService s;
  s.type = std::string(kIdentityServiceType);
  // Has to be made from instance before the next line moves it away.
  s.host_name = lan::mdns_host_name(instance);
  s.instance_name = std::move(instance);
  s.address = lan::Ipv4Address::parse(where.address).value_or(lan::Ipv4Address::loopback());
  s.port = where.port;
  s.txt = {{"identity_id", doc.id}, {"public_key", doc.public_key}, {"display_name", doc.name}};
  return s;
}

Status announce_identity_service(IdentitySyncState& state, const VornixIdentityDocument& doc, const LanEndpoint& where) {
  // Cleared before the early return below, so that announcing again after a stop makes the server
  // answer even though the registration still stands.
  clear_identity_sync_stop(state);
  auto slot = TRY(announcement_slot().lock());
  // An existing registration is kept as it is: a new name or endpoint is not announced until
  // clear_identity_sync_global has emptied the slot.
  if (*slot) return {};
  auto announced = current_mdns().announce(identity_service_record(doc, where));
  if (!announced) {
    // A missing mDNS daemon is not a failure, since the server works unannounced. The slot stays
    // empty, so a later call tries again, while the log line is written once per process.
    if (!lan::daemon_missing(announced.error())) return fail(announced.error().message());
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) log_info("identity", "sin demonio mDNS: el servidor de identidad no se anuncia en la red");
    return {};
  }
  *slot = std::move(*announced);
  return {};
}

void clear_identity_sync_global() {
  // Declared outside the lock's scope so that the registration is destroyed after the slot is
  // unlocked.
  std::unique_ptr<lan::MdnsAnnouncement> gone;
  if (auto slot = announcement_slot().lock()) gone = std::move(**slot);
}

bool identity_announced() {
  auto slot = announcement_slot().lock();
  return slot && **slot != nullptr;
}

std::optional<IdentityPeer> identity_peer_from(const lan::ResolvedMdnsService& service) {
  IdentityPeer p;
  // An IPv4 address is preferred. Failing that, the host name serves without its closing dot,
  // "ana.local." becoming "ana.local".
  if (auto host = lan::resolved_service_ipv4(service.addresses)) {
    p.host = *host;
  } else {
    std::string_view h = service.host_name;
    while (h.ends_with('.')) h.remove_suffix(1);
    p.host = std::string(h);
  }
  p.port = service.port;
  if (const auto* id = service.property("identity_id")) p.identity_id = text_or_empty(id->second);
  if (const auto* key = service.property("public_key")) p.public_key = text_or_empty(key->second);
  if (const auto* name = service.property("display_name")) p.name = text_or_empty(name->second);
  else p.name = service.full_name();
  if (p.identity_id.empty()) return std::nullopt;
  return p;
}

Result<std::vector<IdentityPeer>> discover_identity_peers(std::optional<std::uint64_t> timeout_ms) {
  // With no value the browse lasts 2500 ms. A request for 100 is raised to 500, and the next step
  // caps it at 86,400,000.
  const std::uint64_t wait_ms = std::max<std::uint64_t>(timeout_ms.value_or(2500), 500);
  // A deadline past what the clock holds is a whole day at most: nobody waits that long for a browse.
  const auto timeout = std::chrono::milliseconds(std::min<std::uint64_t>(wait_ms, 24ull * 3600 * 1000));
  auto browser = current_mdns().browse(kIdentityServiceType);
  if (!browser) return fail(browser.error().message());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::set<std::string> seen;
  std::vector<IdentityPeer> peers;
  while (std::chrono::steady_clock::now() < deadline) {
    // Waiting in slices of 200 ms brings the loop back to its deadline even when nothing arrives.
    auto event = (*browser)->next(200ms);
    if (std::holds_alternative<lan::BrowseClosed>(event)) break;
    const auto* service = std::get_if<lan::ResolvedMdnsService>(&event);
    if (service == nullptr) continue;
    auto peer = identity_peer_from(*service);
    if (!peer) continue;
    // The same service can be resolved more than once. Host and port are part of the key, so one
    // identity at two addresses gives two peers.
    if (!seen.insert(fmt::format("{}:{}:{}", peer->identity_id, peer->host, peer->port)).second) continue;
    peers.push_back(std::move(*peer));
  }
  std::stable_sort(peers.begin(), peers.end(), [](const IdentityPeer& a, const IdentityPeer& b) { return a.name < b.name; });
  return peers;
}

} // namespace vornix
