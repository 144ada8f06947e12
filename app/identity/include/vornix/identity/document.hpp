#pragma once

// The identity document: one per data directory, kept by the store in "vornix-identity.json" and
// carried (without its private key) as "identity.json" inside account bundles. Its JSON form is
// declared once here; the file, the bundle entry and the import all read and write it through it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"

namespace vornix {

enum class IdentityStorageKind : std::uint8_t { Local, Lan, SharedFolder, External };

[[nodiscard]] std::string_view storage_kind_text(IdentityStorageKind kind);

// One wrapped copy of the export key: the Argon2id salt and the sealed blob, both standard base64.
struct ExportKeyWrap {
  std::string salt;
  std::string ciphertext;
  friend bool operator==(const ExportKeyWrap&, const ExportKeyWrap&) = default;
};

struct IdentityRecoveryState {
  std::optional<std::string> recovery_key_hint;
  std::optional<ExportKeyWrap> export_key_wrap_password;
  std::optional<ExportKeyWrap> export_key_wrap_recovery;
  friend bool operator==(const IdentityRecoveryState&, const IdentityRecoveryState&) = default;
};

inline constexpr std::uint32_t kIdentitySchemaVersion = 2;

// What the document and its public view (IdentityView) both hold, declared once for both.
struct IdentityPublicFields {
  std::uint32_t schema_version = kIdentitySchemaVersion;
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
  friend bool operator==(const IdentityPublicFields&, const IdentityPublicFields&) = default;
};

struct VornixIdentityDocument : IdentityPublicFields {
  std::string private_key; // plain standard base64 seed in memory; may be empty (bundle copies)
  std::vector<std::string> previous_public_keys;
  IdentityRecoveryState recovery;
  friend bool operator==(const VornixIdentityDocument&, const VornixIdentityDocument&) = default;
};

// Pretty JSON, two-space indents, no final line break; absent optional texts are left out.
[[nodiscard]] std::string serialize_identity_document(const VornixIdentityDocument& doc);
// The reader's own errors ("missing field `id`", "duplicate field `name`", "unknown variant ..."),
// with line and column; text after the object other than white space is an error.
[[nodiscard]] Result<VornixIdentityDocument> parse_identity_document(std::string_view text);

} // namespace vornix

template <>
struct vornix::json::Codec<vornix::IdentityStorageKind> {
  static std::string_view expecting() { return "variant identifier"; }
  static bool read(const Value& v, vornix::IdentityStorageKind& out, Fail& f);
  static void write(Writer& w, vornix::IdentityStorageKind k) { w.string(vornix::storage_kind_text(k)); }
};

template <>
struct vornix::json::Record<vornix::ExportKeyWrap> {
  static constexpr std::string_view name = "ExportKeyWrap";
  static constexpr auto fields = std::tuple{json::required("salt", &ExportKeyWrap::salt),
                                            json::required("ciphertext", &ExportKeyWrap::ciphertext)};
};

template <>
struct vornix::json::Record<vornix::IdentityRecoveryState> {
  static constexpr std::string_view name = "IdentityRecoveryState";
  static constexpr auto fields =
      std::tuple{json::member("recovery_key_hint", &IdentityRecoveryState::recovery_key_hint, json::kOmitEmpty),
                 json::member("export_key_wrap_password", &IdentityRecoveryState::export_key_wrap_password, json::kOmitEmpty),
                 json::member("export_key_wrap_recovery", &IdentityRecoveryState::export_key_wrap_recovery, json::kOmitEmpty)};
};

namespace vornix::identity_fields {
using P = IdentityPublicFields;
// The public members in their JSON order, around the document's "private_key": the ones before it...
inline constexpr auto kHead = std::tuple{json::required("schema_version", &P::schema_version), json::required("id", &P::id),
                                         json::required("name", &P::name), json::required("created", &P::created),
                                         json::required("public_key", &P::public_key)};
// ...and the ones after it.
inline constexpr auto kTail = std::tuple{json::member("sync_mode", &P::sync_mode),
                                         json::member("sync_folder", &P::sync_folder, json::kOmitEmpty),
                                         json::member("auto_sync", &P::auto_sync),
                                         json::member("auto_backup", &P::auto_backup),
                                         json::member("last_synced_at", &P::last_synced_at, json::kOmitEmpty),
                                         json::member("last_exported_at", &P::last_exported_at, json::kOmitEmpty),
                                         json::member("last_import_at", &P::last_import_at, json::kOmitEmpty),
                                         json::member("last_auto_backup_at", &P::last_auto_backup_at, json::kOmitEmpty),
                                         json::member("last_peer_name", &P::last_peer_name, json::kOmitEmpty),
                                         json::member("change_counter", &P::change_counter),
                                         json::member("last_change_reason", &P::last_change_reason, json::kOmitEmpty),
                                         json::member("last_auto_backup_reason", &P::last_auto_backup_reason, json::kOmitEmpty)};
} // namespace vornix::identity_fields

template <>
struct vornix::json::Record<vornix::VornixIdentityDocument> {
  using D = vornix::VornixIdentityDocument;
  static constexpr std::string_view name = "VornixIdentityDocument";
  static constexpr auto fields = std::tuple_cat(
      identity_fields::kHead, std::tuple{json::required("private_key", &D::private_key)}, identity_fields::kTail,
      std::tuple{json::member("previous_public_keys", &D::previous_public_keys), json::member("recovery", &D::recovery)});
};
