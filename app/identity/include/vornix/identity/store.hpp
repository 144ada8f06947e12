#pragma once

// The only way into "vornix-identity.json" in the data directory. Each operation runs on the caller's
// thread; every load-change-save cycle holds the identity file's turn, so overlapping changes from
// commands, jobs and the LAN server never lose one another. The file is replaced atomically (a new
// file is private, 0600), and a non-empty private key is kept sealed under this device's key.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/identity/document.hpp"

namespace vornix {

inline constexpr std::string_view kIdentityFileName = "vornix-identity.json";
// The device key that seals the private key in the identity file: 32 random bytes, made once, 0600.
inline constexpr std::string_view kIdentityDeviceKeyName = "vornix-device.key";

[[nodiscard]] std::filesystem::path identity_file_path(const std::filesystem::path& data_dir);

enum class IdentityChangeReason : std::uint8_t {
  PlaylistModified,
  SettingsChanged,
  ThemeChanged,
  SceneChanged,
  TrackImported,
  IdentityUpdated,
};

[[nodiscard]] std::string_view change_reason_text(IdentityChangeReason reason);
// Exact, case-sensitive match of one of the six stored texts.
[[nodiscard]] std::optional<IdentityChangeReason> change_reason_from_text(std::string_view text);

// The current UTC time as the identity's RFC 3339 text (offset +00:00, fraction only when not zero).
[[nodiscard]] std::string identity_timestamp();

// Nothing when the file is missing, is a folder or cannot be looked up. "leer <path>" when it cannot
// be read or is not UTF-8; "parse identity" when it does not parse or its sealed key does not open.
// A schema_version below 2 reads as 2. The file is never changed by loading.
[[nodiscard]] Result<std::optional<VornixIdentityDocument>> load_identity(const std::filesystem::path& data_dir);
// Creates the data directory (the system's error, no context); "escribir <path>" when the write fails.
[[nodiscard]] Status save_identity(const std::filesystem::path& data_dir, const VornixIdentityDocument& doc);

// One load-change-save cycle under the file's turn. No identity: `change` is not called and the
// result is false. A failing `change` writes nothing.
[[nodiscard]] Result<bool> update_identity(const std::filesystem::path& data_dir,
                                           const std::function<Status(VornixIdentityDocument&)>& change);
// The same cycle for callers that also create: `change` sees the loaded document or nothing and
// returns the document to save (or nothing to save nothing).
[[nodiscard]] Result<std::optional<VornixIdentityDocument>> update_or_create_identity(
    const std::filesystem::path& data_dir,
    const std::function<Result<std::optional<VornixIdentityDocument>>(std::optional<VornixIdentityDocument>&)>& change);

// Raises change_counter by one (saturating) and stores the reason; no identity: success, no file.
[[nodiscard]] Status mark_identity_changed(const std::filesystem::path& data_dir, IdentityChangeReason reason);
// The same with a reason text the front-end chose, stored as given.
[[nodiscard]] Status mark_identity_changed_text(const std::filesystem::path& data_dir, std::string_view reason);
// The export stamp: last_exported_at = last_synced_at = now, counter 0, no last_change_reason.
[[nodiscard]] Status mark_identity_exported(const std::filesystem::path& data_dir);
// The import stamp; a non-empty peer name replaces last_peer_name.
[[nodiscard]] Status mark_identity_imported(const std::filesystem::path& data_dir, std::optional<std::string_view> peer_name);

// What the bump command does with its arguments: a non-blank reason records one change under it (a
// stored text by its value, any other text as given); otherwise min(delta or 1, 100) changes of
// "settings_changed", stopping at the first failure.
[[nodiscard]] Status bump_identity_change_counter(const std::filesystem::path& data_dir, std::optional<std::uint64_t> delta,
                                                  const std::optional<std::string>& reason);

} // namespace vornix
