#pragma once

// Keeping the account in step between devices: the sync settings and their status, the sync folder
// poll, the identity's mDNS announcement and the discovery of other devices' identities.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/database.hpp"
#include "vornix/identity/account.hpp"
#include "vornix/identity/document.hpp"
#include "vornix/identity/lan_server.hpp"
#include "vornix/lan/mdns.hpp"

namespace vornix {

inline constexpr std::string_view kIdentityServiceType = "_vornix-identity._tcp.local.";

// ---- settings and status ------------------------------------------------------------------------

// "lan", "shared_folder" and "external" by exact match; any other text is local.
[[nodiscard]] IdentityStorageKind sync_mode_from_text(std::string_view mode);
[[nodiscard]] std::string_view sync_mode_label(IdentityStorageKind mode);

struct IdentitySyncConfig {
  IdentityStorageKind mode = IdentityStorageKind::Local;
  std::optional<std::string> sync_folder; // blank or absent removes it; kept untrimmed otherwise
  bool auto_sync = false;
  bool auto_backup = false;
};
// Stores the four fields ("identidad no encontrada" without an identity) and returns the saved document.
[[nodiscard]] Result<VornixIdentityDocument> set_identity_sync_config(const std::filesystem::path& data_dir,
                                                                      const IdentitySyncConfig& config);

struct IdentitySyncStatus {
  std::string sync_state;
  std::string sync_mode;
  std::optional<std::string> last_exported_at;
  std::optional<std::string> last_synced_at;
  std::optional<std::string> last_import_at;
  std::optional<std::string> last_peer_name;
  std::optional<std::string> last_auto_backup_at;
  std::uint64_t change_counter = 0;
  bool auto_backup = false;
  bool has_recovery_key = false;
  std::optional<std::string> recovery_key_hint;
  std::optional<std::string> last_change_reason;
  std::optional<std::string> last_auto_backup_reason;
};
[[nodiscard]] IdentitySyncStatus identity_sync_status(const VornixIdentityDocument& doc);

// ---- sync folder ----------------------------------------------------------------------------------

// True when the reference is empty or either text is not RFC 3339; else candidate strictly later.
[[nodiscard]] bool is_newer_timestamp(std::string_view candidate, std::string_view reference);

struct SyncFolderEntry {
  std::string file_name;
  bool regular_file = false; // not a folder, not a link, metadata readable
  std::optional<std::chrono::system_clock::time_point> modified;
};
// The account files among a folder listing, in listing order: regular files named *.quob or
// *.vornix-account (case kept), not "backup-…".
[[nodiscard]] std::vector<SyncFolderEntry> sync_folder_candidates(std::vector<SyncFolderEntry> listing);

// The manifest facts the poll decides on.
struct AccountFileManifest {
  std::string identity_id;
  std::string exported_at;
};
// Opens the file as the import does (no secrets), splits the footer, reads manifest.json; nothing when
// any of it fails.
[[nodiscard]] std::optional<AccountFileManifest> read_account_file_manifest(const std::filesystem::path& data_dir,
                                                                            const std::filesystem::path& file);

// The poll: the newest account file of the sync folder, imported when newer than this device's last
// import (or sync) and, for this same identity, than its last export. Holds the library lock from the
// folder check to the end. Nothing imported: nothing.
[[nodiscard]] Result<std::optional<AccountImportResult>> poll_identity_sync_folder(const std::filesystem::path& data_dir,
                                                                                   const SharedDatabase& db);

// ---- announcement and discovery ---------------------------------------------------------------

// The mDNS the identity uses; tests put a stand-in here so that nothing reaches a real network.
struct IdentityMdns {
  std::function<Result<std::unique_ptr<lan::MdnsAnnouncement>>(const lan::MdnsService&)> announce;
  std::function<Result<std::unique_ptr<lan::MdnsBrowser>>(std::string_view type)> browse;
};
void set_identity_mdns(IdentityMdns mdns); // empty members: the Avahi client

// The announced record for a document at an endpoint.
[[nodiscard]] lan::MdnsService identity_service_record(const VornixIdentityDocument& doc, const LanEndpoint& where);

// Clears the server's stopped flag, then announces the identity unless it is announced already. Without
// an mDNS daemon the server still serves (offers carry the address) and the absence is logged, once.
[[nodiscard]] Status announce_identity_service(IdentitySyncState& state, const VornixIdentityDocument& doc,
                                               const LanEndpoint& where);
// Withdraws the announcement.
void clear_identity_sync_global();
[[nodiscard]] bool identity_announced();

struct IdentityPeer {
  std::string name;
  std::string identity_id;
  std::string host;
  std::uint16_t port = 0;
  std::string public_key;
};
// The peer a resolved service stands for; nothing without an identity_id.
[[nodiscard]] std::optional<IdentityPeer> identity_peer_from(const lan::ResolvedMdnsService& service);
// Browses for the given time (at least 500 ms, 2500 ms when absent), one entry per id, host and port,
// sorted by name.
[[nodiscard]] Result<std::vector<IdentityPeer>> discover_identity_peers(std::optional<std::uint64_t> timeout_ms);

} // namespace vornix

template <>
struct vornix::json::Record<vornix::IdentitySyncStatus> {
  using S = vornix::IdentitySyncStatus;
  static constexpr std::string_view name = "IdentitySyncStatus";
  static constexpr auto fields = std::tuple{json::required("sync_state", &S::sync_state),
                                            json::required("sync_mode", &S::sync_mode),
                                            json::member("last_exported_at", &S::last_exported_at),
                                            json::member("last_synced_at", &S::last_synced_at),
                                            json::member("last_import_at", &S::last_import_at),
                                            json::member("last_peer_name", &S::last_peer_name),
                                            json::member("last_auto_backup_at", &S::last_auto_backup_at),
                                            json::required("change_counter", &S::change_counter),
                                            json::required("auto_backup", &S::auto_backup),
                                            json::required("has_recovery_key", &S::has_recovery_key),
                                            json::member("recovery_key_hint", &S::recovery_key_hint),
                                            json::member("last_change_reason", &S::last_change_reason),
                                            json::member("last_auto_backup_reason", &S::last_auto_backup_reason)};
};

template <>
struct vornix::json::Record<vornix::IdentityPeer> {
  using P = vornix::IdentityPeer;
  static constexpr std::string_view name = "IdentityPeer";
  static constexpr auto fields = std::tuple{json::required("name", &P::name), json::required("identity_id", &P::identity_id),
                                            json::required("host", &P::host), json::required("port", &P::port),
                                            json::required("public_key", &P::public_key)};
};
