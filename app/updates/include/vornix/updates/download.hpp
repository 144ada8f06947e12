#pragma once

// One update file from the update server into "vornix-updates/pending": resumed from its partial
// file, reported as "vornix-update-download" events, kept alive in a heartbeat file, stopped by a
// cancel between chunks, checked when complete and recorded as the pending update.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/update/manifest.hpp"
#include "vornix/updates/settings.hpp"

namespace vornix {
class EventSink;
}

namespace vornix::updates {

enum class DownloadKind { simulated, differential, full, native };

[[nodiscard]] std::string_view download_kind_text(DownloadKind kind);
// "pkg", "patch", "zip", "zip".
[[nodiscard]] std::string_view download_kind_extension(DownloadKind kind);

inline constexpr std::size_t kDownloadWriteBuffer = 524'288;
inline constexpr std::chrono::milliseconds kProgressInterval{180};
inline constexpr std::uint64_t kProgressByteStep = 786'432;
inline constexpr std::uint64_t kHeartbeatStaleMs = 600'000;
inline constexpr std::int64_t kRecentBackupSeconds = 3'600;
// A transfer stops once it is this far past the size its signed entry announces.
inline constexpr std::uint64_t kDownloadSlackBytes = 1u << 20;

struct UpdateProgressHeartbeat {
  std::string version;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::string phase;
  std::uint64_t updated_at_unix_ms = 0;
};

// The process-wide cancel requests.
std::atomic<bool>& download_cancel_requested();
std::atomic<bool>& native_cancel_requested();
// cancel_update_download_cmd: sets both flags.
void cancel_update_download();

// Megabytes to bytes, saturating (negative or NaN: 0).
[[nodiscard]] std::uint64_t mb_to_bytes(double mb);
[[nodiscard]] std::filesystem::path updates_dir(const std::filesystem::path& data_dir);
[[nodiscard]] std::filesystem::path pending_dir(const std::filesystem::path& data_dir);

// The "vornix-update-download" events (the payload and its figures are the emit module's).
void emit_download_progress(EventSink& app, std::string_view version, std::uint64_t downloaded, std::uint64_t total,
                            std::chrono::steady_clock::time_point start, DownloadKind kind, std::string_view phase);
void emit_download_phase(EventSink& app, std::string_view version, double size_mb, std::string_view phase, double percent);

// The expected digest of a full package: the manifest's signed `sha256` only (a locale entry picks
// the URL, never the digest).
[[nodiscard]] std::optional<std::string> expected_package_sha256(const update::UpdateManifest& m);

// The version names a file: it must be a plain name ("descarga update: versión no válida como nombre").
// Returns the complete file's path.
[[nodiscard]] Result<std::string> download_update_file(EventSink& app, const std::filesystem::path& data_dir,
                                                       const update::UpdateManifest& m, std::string_view version,
                                                       std::string_view url, double size_mb, DownloadKind kind,
                                                       const UpdateSettings& settings);

[[nodiscard]] Status mark_update_ready(const std::filesystem::path& data_dir, std::string_view version,
                                       const std::filesystem::path& file, DownloadKind kind);

[[nodiscard]] std::string write_download_heartbeat_json(const UpdateProgressHeartbeat& h);
[[nodiscard]] Status write_download_heartbeat(const std::filesystem::path& data_dir, const UpdateProgressHeartbeat& h);
void clear_download_heartbeat(const std::filesystem::path& data_dir);
[[nodiscard]] Result<bool> clear_stale_download_heartbeat(const std::filesystem::path& data_dir);

// The pre-update backup beside a download. The backup itself is made by `create`, which the
// application wires to the backup module's create_pre_update_backup.
using PreUpdateBackup = std::function<Status(const std::filesystem::path& data_dir, std::string_view version,
                                             const std::optional<std::string>& settings_json)>;
class BackupTask;
[[nodiscard]] bool has_recent_pre_update_backup(const std::filesystem::path& data_dir, std::string_view version);
// None when a recent backup of this version exists or no backup function is given.
[[nodiscard]] std::shared_ptr<BackupTask> start_pre_update_backup(const std::filesystem::path& data_dir, std::string_view version,
                                                                  const std::optional<std::string>& settings_json,
                                                                  const PreUpdateBackup& create);
void finish_pre_update_backup(const std::shared_ptr<BackupTask>& task);

} // namespace vornix::updates

template <>
struct vornix::json::Record<vornix::updates::UpdateProgressHeartbeat> {
  using T = vornix::updates::UpdateProgressHeartbeat;
  static constexpr std::string_view name = "UpdateProgressHeartbeat";
  static constexpr auto fields = std::tuple{json::required("version", &T::version),
                                            json::required("downloaded_bytes", &T::downloaded_bytes),
                                            json::required("total_bytes", &T::total_bytes), json::required("phase", &T::phase),
                                            json::required("updated_at_unix_ms", &T::updated_at_unix_ms)};
};
