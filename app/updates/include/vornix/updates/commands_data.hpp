#pragma once

// What the update commands answer that is more than a state field: the health summary, the
// recovery facts (safe mode, the failed install, the updater's progress and log) and the changelog
// decision. Pure readers of the update files; the command handlers only call them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"

namespace vornix::updates {

inline constexpr std::size_t kLogTailLines = 12;
inline constexpr std::string_view kExternalProgressName = "external-update-progress.json";
inline constexpr std::string_view kCommitPendingObsolete =
    "commit_pending_update_cmd está obsoleto: reinicia con restart_app_cmd para aplicar la actualización.";

struct UpdateHealth {
  std::string current_version;
  std::string channel;
  bool up_to_date = true;
  std::optional<std::string> last_check_at;
  std::optional<std::string> last_successful_update_at;
  std::uint8_t integrity_score = 100;
  std::uint64_t backup_count = 0;
  std::optional<std::string> pending_version;
  std::uint32_t schema_database = 0;
  std::uint32_t schema_config = 0;
  std::uint32_t schema_settings = 0;
  std::string phase;
  bool ready_to_install = false;
  bool update_blocked = false;
  std::optional<std::string> update_paused_until;
  std::uint32_t consecutive_download_failures = 0;
  std::optional<std::string> last_download_error;
  std::optional<std::string> restart_on_quit_version;
};

struct ExternalUpdateProgress {
  std::string phase;
  std::uint8_t percent = 0;
  std::string message;
  std::string updated_at;
};

struct UpdateRecovery {
  bool safe_mode = false;
  bool install_failed = false;
  std::uint32_t boot_failures = 0;
  std::optional<std::string> failure_message;
  std::optional<std::string> log_tail;
  std::optional<ExternalUpdateProgress> external_progress;
};

[[nodiscard]] Result<UpdateHealth> read_update_health(const std::filesystem::path& data_dir, const Clock* clock = nullptr);
// Never fails: what cannot be read is false or null.
[[nodiscard]] UpdateRecovery read_update_recovery(const std::filesystem::path& data_dir);
// The last `kLogTailLines` lines, CR before LF dropped, joined with "\n".
[[nodiscard]] std::string log_tail(std::string_view text, std::size_t lines = kLogTailLines);
// An object of the four keys or an array of the four values; anything else is none.
[[nodiscard]] std::optional<ExternalUpdateProgress> parse_external_progress(std::string_view text);

// The version whose changelog is to be shown now, or none; clears a foreign pending mark.
[[nodiscard]] Result<std::optional<std::string>> should_show_changelog(const std::filesystem::path& data_dir);
[[nodiscard]] Status dismiss_changelog(const std::filesystem::path& data_dir, std::string_view version);
// "beta" after full lower-casing selects beta; anything else stable.
[[nodiscard]] Status set_update_channel(const std::filesystem::path& data_dir, std::string_view channel);
// Records the running version as the one that ran last (a change stamps the update time).
[[nodiscard]] Status acknowledge_version_run(const std::filesystem::path& data_dir, const Clock* clock = nullptr);

} // namespace vornix::updates

template <>
struct vornix::json::Record<vornix::updates::UpdateHealth> {
  using T = vornix::updates::UpdateHealth;
  static constexpr std::string_view name = "UpdateHealth";
  static constexpr auto fields = std::tuple{json::member("current_version", &T::current_version),
                                            json::member("channel", &T::channel),
                                            json::member("up_to_date", &T::up_to_date),
                                            json::member("last_check_at", &T::last_check_at),
                                            json::member("last_successful_update_at", &T::last_successful_update_at),
                                            json::member("integrity_score", &T::integrity_score),
                                            json::member("backup_count", &T::backup_count),
                                            json::member("pending_version", &T::pending_version),
                                            json::member("schema_database", &T::schema_database),
                                            json::member("schema_config", &T::schema_config),
                                            json::member("schema_settings", &T::schema_settings),
                                            json::member("phase", &T::phase),
                                            json::member("ready_to_install", &T::ready_to_install),
                                            json::member("update_blocked", &T::update_blocked),
                                            json::member("update_paused_until", &T::update_paused_until),
                                            json::member("consecutive_download_failures", &T::consecutive_download_failures),
                                            json::member("last_download_error", &T::last_download_error),
                                            json::member("restart_on_quit_version", &T::restart_on_quit_version)};
};

template <>
struct vornix::json::Record<vornix::updates::ExternalUpdateProgress> {
  using T = vornix::updates::ExternalUpdateProgress;
  static constexpr std::string_view name = "ExternalUpdateProgress";
  static constexpr auto fields = std::tuple{json::required("phase", &T::phase), json::required("percent", &T::percent),
                                            json::required("message", &T::message), json::required("updated_at", &T::updated_at)};
};

template <>
struct vornix::json::Record<vornix::updates::UpdateRecovery> {
  using T = vornix::updates::UpdateRecovery;
  static constexpr std::string_view name = "UpdateRecovery";
  static constexpr auto fields = std::tuple{json::member("safeMode", &T::safe_mode),
                                            json::member("installFailed", &T::install_failed),
                                            json::member("bootFailures", &T::boot_failures),
                                            json::member("failureMessage", &T::failure_message),
                                            json::member("logTail", &T::log_tail),
                                            json::member("externalProgress", &T::external_progress)};
};
