#pragma once

// The update state file vornix-update-state.json, shared by the application and vornix-updater:
// one reader, one writer. Changes go through update_update_state, which holds a process-wide turn on
// the file and an flock on "vornix-update-state.json.lock" that the updater takes as well.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"

namespace vornix::update {

enum class UpdateChannel : std::uint8_t { Stable, Beta, Nightly };
enum class UpdatePhase : std::uint8_t { Idle, Checking, Downloading, Ready, Paused };

struct SchemaVersions {
  std::uint32_t database = 37;
  std::uint32_t config = 1;
  std::uint32_t settings = 3;
  friend bool operator==(const SchemaVersions&, const SchemaVersions&) = default;
};

struct UpdateBackupEntry {
  std::string id;
  std::string path;
  std::string created_at;
  std::string app_version;
  std::uint64_t size_bytes = 0;
  friend bool operator==(const UpdateBackupEntry&, const UpdateBackupEntry&) = default;
};

struct VornixUpdateState {
  std::optional<std::string> last_check_at;
  std::string last_run_version; // the running version in the default record
  UpdateChannel channel = UpdateChannel::Stable;
  std::optional<std::string> pending_version;
  std::optional<std::string> pending_installer_path;
  std::optional<std::string> changelog_pending_version;
  std::optional<std::string> pending_download_kind;
  bool pending_native_install = false;
  SchemaVersions schema_versions;
  std::vector<UpdateBackupEntry> backups;
  std::optional<std::string> last_successful_update_at;
  std::vector<std::string> changelog_dismissed;
  std::uint8_t integrity_score = 100;
  UpdatePhase phase = UpdatePhase::Idle;
  std::uint32_t consecutive_download_failures = 0;
  std::optional<std::string> update_paused_until;
  std::optional<std::string> last_download_error;
  std::optional<std::string> restart_on_quit_version;
  std::uint32_t pending_install_boot_skips = 0;
  std::optional<std::string> pending_sha256;
  friend bool operator==(const VornixUpdateState&, const VornixUpdateState&) = default;
};

inline constexpr std::string_view kUpdateStateFile = "vornix-update-state.json";

[[nodiscard]] VornixUpdateState default_update_state();

// Where the repair path reports ("update_state_recover", "update_state_reset"); by default a
// "Vornix Update: " line on standard error. Set once at start-up.
using BreadcrumbSink = std::function<void(std::string_view name, std::string_view detail)>;
void set_update_breadcrumb_sink(BreadcrumbSink sink);

// The text up to and including its last "}", trimmed; none when there is no "}" or nothing is left.
[[nodiscard]] std::optional<std::string> cut_json_after_last_brace(std::string_view text);

// Missing file or a folder: the default record. Unreadable (or not UTF-8): "leer vornix-update-state.json".
// Invalid content is copied to ".corrupt.bak", then repaired from the text up to its last "}" (and
// saved) or replaced by the default record for this load.
[[nodiscard]] Result<VornixUpdateState> load_update_state(const std::filesystem::path& data_dir);
// Replaces the whole file through a temporary file renamed over it.
[[nodiscard]] Status save_update_state(const std::filesystem::path& data_dir, const VornixUpdateState& state);
// Load, change, save under the process-wide turn and the file lock.
[[nodiscard]] Status update_update_state(const std::filesystem::path& data_dir,
                                         const std::function<void(VornixUpdateState&)>& change);

[[nodiscard]] std::string serialize_update_state(const VornixUpdateState& state);
[[nodiscard]] std::string serialize_update_backup_entry(const UpdateBackupEntry& entry);
[[nodiscard]] Result<VornixUpdateState> parse_update_state(std::string_view text);

} // namespace vornix::update

template <>
struct vornix::json::Codec<vornix::update::UpdateChannel> {
  static std::string_view expecting() { return "variant identifier"; }
  static bool read(const Value& v, vornix::update::UpdateChannel& out, Fail& f);
  static void write(Writer& w, vornix::update::UpdateChannel c);
};

template <>
struct vornix::json::Codec<vornix::update::UpdatePhase> {
  static std::string_view expecting() { return "variant identifier"; }
  static bool read(const Value& v, vornix::update::UpdatePhase& out, Fail& f);
  static void write(Writer& w, vornix::update::UpdatePhase p);
};

template <>
struct vornix::json::Record<vornix::update::SchemaVersions> {
  using T = vornix::update::SchemaVersions;
  static constexpr std::string_view name = "SchemaVersions";
  static constexpr auto fields = std::tuple{json::required("database", &T::database), json::required("config", &T::config),
                                            json::required("settings", &T::settings)};
};

template <>
struct vornix::json::Record<vornix::update::UpdateBackupEntry> {
  using T = vornix::update::UpdateBackupEntry;
  static constexpr std::string_view name = "UpdateBackupEntry";
  static constexpr auto fields = std::tuple{json::required("id", &T::id), json::required("path", &T::path),
                                            json::required("created_at", &T::created_at),
                                            json::required("app_version", &T::app_version),
                                            json::required("size_bytes", &T::size_bytes)};
};

template <>
struct vornix::json::Record<vornix::update::VornixUpdateState> {
  using T = vornix::update::VornixUpdateState;
  static constexpr std::string_view name = "VornixUpdateState";
  static constexpr auto fields = std::tuple{json::member("last_check_at", &T::last_check_at),
                                            json::required("last_run_version", &T::last_run_version),
                                            json::required("channel", &T::channel),
                                            json::member("pending_version", &T::pending_version),
                                            json::member("pending_installer_path", &T::pending_installer_path),
                                            json::member("changelog_pending_version", &T::changelog_pending_version),
                                            json::member("pending_download_kind", &T::pending_download_kind),
                                            json::member("pending_native_install", &T::pending_native_install),
                                            json::required("schema_versions", &T::schema_versions),
                                            json::required("backups", &T::backups),
                                            json::member("last_successful_update_at", &T::last_successful_update_at),
                                            json::required("changelog_dismissed", &T::changelog_dismissed),
                                            json::required("integrity_score", &T::integrity_score),
                                            json::member("phase", &T::phase),
                                            json::member("consecutive_download_failures", &T::consecutive_download_failures),
                                            json::member("update_paused_until", &T::update_paused_until),
                                            json::member("last_download_error", &T::last_download_error),
                                            json::member("restart_on_quit_version", &T::restart_on_quit_version),
                                            json::member("pending_install_boot_skips", &T::pending_install_boot_skips),
                                            json::member("pending_sha256", &T::pending_sha256)};
};
