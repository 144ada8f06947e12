#pragma once

// What an installation leaves for the application's next start: the journal, the progress file, the
// success record, the failure flags and the two plain logs; and the update state after a success.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/update/stage.hpp"

namespace vornix {
class FileHold;
} // namespace vornix

namespace vornix::update {

enum class InstallPhase : std::uint8_t {
  Started,
  Backup,
  StoppingApp,
  Installing,
  Verifying,
  Relaunching,
  Completed,
  RolledBack,
  Failed
};
[[nodiscard]] std::string_view install_phase_text(InstallPhase p);

struct UpdateJournal {
  std::string version;
  std::string phase;
  std::string started_at;
  std::string updated_at;
  std::string message;
  std::optional<std::string> backup_exe;
  std::optional<std::string> installer_path;
  std::optional<std::string> error;
  std::vector<SwapRecord> swaps; // written before each swap of the install
  friend bool operator==(const UpdateJournal&, const UpdateJournal&) = default;
};

struct ExternalUpdateProgress {
  std::string phase;
  std::uint8_t percent = 0;
  std::string message;
  std::string updated_at;
  friend bool operator==(const ExternalUpdateProgress&, const ExternalUpdateProgress&) = default;
};

struct InstallSuccess {
  std::string version;
  std::string completed_at;
  std::string installer_kind; // "package" or "delta"
};

// A new journal: both times now, the phase "started".
[[nodiscard]] UpdateJournal new_update_journal(std::string version, std::optional<std::string> installer_path);

// Journal, progress file, update-install.log, updater.log, in this order; the first failure stops it.
[[nodiscard]] Status record_install_phase(const std::filesystem::path& data_dir, UpdateJournal& journal, InstallPhase phase,
                                          std::string_view message, unsigned percent);
[[nodiscard]] Status write_update_journal(const std::filesystem::path& data_dir, const UpdateJournal& journal);
[[nodiscard]] Status write_external_update_progress(const std::filesystem::path& data_dir, std::string_view phase,
                                                    unsigned percent, std::string_view message);
// Also removes a stale install-failed.flag (safe-mode.flag stays for the application).
[[nodiscard]] Status write_install_success(const std::filesystem::path& data_dir, std::string_view version,
                                           std::string_view installer_kind);
// install-failed.flag in vornix-updates and safe-mode.flag in the data directory, the message as text.
[[nodiscard]] Status write_install_failed_flags(const std::filesystem::path& data_dir, std::string_view message);
// The journal as the last install left it; nothing when there is none.
[[nodiscard]] Result<std::optional<UpdateJournal>> read_update_journal(const std::filesystem::path& data_dir);

// An install holds this for its whole run: a flock on "vornix-updates/install.lock". A start or another
// updater run that finds it held leaves the install alone.
class InstallLock {
public:
  InstallLock(InstallLock&&) noexcept;
  InstallLock& operator=(InstallLock&&) noexcept;
  ~InstallLock();

private:
  friend Result<std::optional<InstallLock>> try_install_lock(const std::filesystem::path& data_dir);
  explicit InstallLock(std::unique_ptr<FileHold> hold);
  std::unique_ptr<FileHold> hold_;
};
// Nothing while another install holds it.
[[nodiscard]] Result<std::optional<InstallLock>> try_install_lock(const std::filesystem::path& data_dir);

inline constexpr std::string_view kInterruptedInstallMessage = "Instalación interrumpida: restaurada la versión anterior";
// An install whose journal stops in "installing" or "verifying", or in "failed" with swaps still
// listed, was cut off (a kill, a power cut), the last one while it undid them: every swap it recorded
// is undone, so the folder holds the whole old set again, and the journal says "rolled_back". The
// caller holds the install lock. True when it rolled one back.
[[nodiscard]] Result<bool> roll_back_interrupted_install(const std::filesystem::path& data_dir, const InstallLock& held);
// The same for a start or an updater run: nothing while an install holds the lock.
[[nodiscard]] Result<bool> recover_interrupted_install(const std::filesystem::path& data_dir);

// The update state after a successful install: pending fields cleared, phase idle, changelog due.
[[nodiscard]] Status mark_update_installed(const std::filesystem::path& data_dir, std::string_view version);

} // namespace vornix::update

template <>
struct vornix::json::Record<vornix::update::UpdateJournal> {
  using T = vornix::update::UpdateJournal;
  static constexpr std::string_view name = "UpdateJournal";
  static constexpr auto fields = std::tuple{json::required("version", &T::version),
                                            json::required("phase", &T::phase),
                                            json::required("started_at", &T::started_at),
                                            json::required("updated_at", &T::updated_at),
                                            json::required("message", &T::message),
                                            json::member("backup_exe", &T::backup_exe),
                                            json::member("installer_path", &T::installer_path),
                                            json::member("error", &T::error),
                                            json::member("swaps", &T::swaps, json::kOmitEmpty)};
};

template <>
struct vornix::json::Record<vornix::update::ExternalUpdateProgress> {
  using T = vornix::update::ExternalUpdateProgress;
  static constexpr std::string_view name = "ExternalUpdateProgress";
  static constexpr auto fields = std::tuple{json::required("phase", &T::phase), json::required("percent", &T::percent),
                                            json::required("message", &T::message), json::required("updated_at", &T::updated_at)};
};

template <>
struct vornix::json::Record<vornix::update::InstallSuccess> {
  using T = vornix::update::InstallSuccess;
  static constexpr std::string_view name = "InstallSuccess";
  static constexpr auto fields = std::tuple{json::required("version", &T::version),
                                            json::required("completed_at", &T::completed_at),
                                            json::required("installer_kind", &T::installer_kind)};
};
