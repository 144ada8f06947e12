#pragma once

// The public view of the identity that the front-end gets, and the two commands that return it.
// The view never carries the private key, the earlier keys or the export-key wraps.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/database.hpp"
#include "vornix/identity/document.hpp"
#include "vornix/identity/payload.hpp"

namespace vornix {

struct IdentityView {
  std::uint32_t schema_version = 0;
  std::string id;
  std::string name;
  std::string created;
  std::string public_key;
  IdentityStorageKind sync_mode = IdentityStorageKind::Local;
  std::optional<std::string> sync_folder;
  bool auto_sync = false;
  bool auto_backup = false;
  std::optional<std::string> last_synced_at;
  std::optional<std::string> last_exported_at;
  std::optional<std::string> last_import_at;
  std::optional<std::string> last_auto_backup_at;
  std::optional<std::string> last_peer_name;
  std::uint64_t change_counter = 0;
  std::optional<std::string> last_change_reason;
  std::optional<std::string> last_auto_backup_reason;
  bool has_recovery_key = false;
  std::optional<std::string> recovery_key_hint;
};

// Takes the public fields; the document (and its private key) is released.
[[nodiscard]] IdentityView identity_view(VornixIdentityDocument&& doc);

// Under the library lock: the local profile ("crea un perfil Vornix primero" without one), then the
// identity, created with the profile's name when missing.
[[nodiscard]] Result<IdentityView> ensure_vornix_identity(const std::filesystem::path& data_dir, const SharedDatabase& db);
// The identity's view when it exists; otherwise creates it when a local profile exists, else nothing.
[[nodiscard]] Result<std::optional<IdentityView>> get_vornix_identity(const std::filesystem::path& data_dir,
                                                                      const SharedDatabase& db);

// The library lock; a poisoned one fails with kPoisonedLock alone, as every identity command reports it.
[[nodiscard]] Result<DbGuard> lock_library_for_identity(const SharedDatabase& db);
// Turns that lock the library afresh for each step.
[[nodiscard]] LibraryTurns library_turns(const SharedDatabase& db);
// Turns on a database the caller already holds.
[[nodiscard]] LibraryTurns library_turns(Database& held);

} // namespace vornix

template <>
struct vornix::json::Record<vornix::IdentityView> {
  using V = vornix::IdentityView;
  static constexpr std::string_view name = "IdentityView";
  static constexpr auto fields = std::tuple{json::required("schema_version", &V::schema_version),
                                            json::required("id", &V::id),
                                            json::required("name", &V::name),
                                            json::required("created", &V::created),
                                            json::required("public_key", &V::public_key),
                                            json::member("sync_mode", &V::sync_mode),
                                            json::member("sync_folder", &V::sync_folder, json::kOmitEmpty),
                                            json::member("auto_sync", &V::auto_sync),
                                            json::member("auto_backup", &V::auto_backup),
                                            json::member("last_synced_at", &V::last_synced_at, json::kOmitEmpty),
                                            json::member("last_exported_at", &V::last_exported_at, json::kOmitEmpty),
                                            json::member("last_import_at", &V::last_import_at, json::kOmitEmpty),
                                            json::member("last_auto_backup_at", &V::last_auto_backup_at, json::kOmitEmpty),
                                            json::member("last_peer_name", &V::last_peer_name, json::kOmitEmpty),
                                            json::member("change_counter", &V::change_counter),
                                            json::member("last_change_reason", &V::last_change_reason, json::kOmitEmpty),
                                            json::member("last_auto_backup_reason", &V::last_auto_backup_reason,
                                                         json::kOmitEmpty),
                                            json::member("has_recovery_key", &V::has_recovery_key),
                                            json::member("recovery_key_hint", &V::recovery_key_hint, json::kOmitEmpty)};
};
