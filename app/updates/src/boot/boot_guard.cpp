#include "vornix/updates/boot_guard.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/time.hpp"
#include "vornix/db/health.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/safe_mode.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/update/process_control.hpp"
#include "vornix/update/version.hpp"

namespace vornix::updates {
namespace fs = std::filesystem;

namespace {

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

const Clock& clock_or_system(const Clock* clock) { return clock != nullptr ? *clock : system_clock(); }

std::uint64_t unix_ms(SysTime t) {
  const auto ms = unix_millis(t);
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// True when the earlier start never reached its end.
bool earlier_start_failed(const fs::path& beacon) {
  std::error_code ec;
  const auto status = fs::status(beacon, ec);
  if (ec || !fs::exists(status) || fs::is_directory(status)) return false;
  auto text = read_to_string_with_retry(beacon);
  if (!text) return true;
  auto heartbeat = json::from_text<SessionHeartbeat>(*text);
  if (!heartbeat) return true;
  if (heartbeat->pid == 0) {
    remove_quietly(beacon);
    return false;
  }
  // Whether that pid runs now says nothing: a crashed start's pid is gone, and a crash loop must still count.
  return true;
}

} // namespace

Status run_boot_beacon(const fs::path& data_dir, const BeaconEnv& env) {
  TRY(create_private_directories(data_dir));
  const auto& clock = clock_or_system(env.clock);
  const auto beacon = data_dir / kSessionHeartbeatName;
  if (earlier_start_failed(beacon)) {
    auto counter = read_boot_failure_state(data_dir);
    if (counter.consecutive_failures < UINT32_MAX) ++counter.consecutive_failures;
    counter.last_failure_at = rfc3339(clock.now());
    TRY(persist_boot_failure_state(data_dir, counter));
    const auto line = fmt::format("Beacon: arranque previo no cerró limpio (fallos consecutivos: {})",
                                  counter.consecutive_failures);
    if (update::append_log_line(data_dir, kUpdateInstallLogName, line))
      (void)update::append_log_line(data_dir, kUpdaterLogName, line);
    if (counter.consecutive_failures >= kBootFailureSafeModeThreshold) {
      (void)write_safe_mode_flags(data_dir,
                                  fmt::format("Vornix no pudo arrancar correctamente {} veces seguidas. Modo seguro activo.",
                                              counter.consecutive_failures));
    }
  }
  const SessionHeartbeat heartbeat{.pid = env.pid != 0 ? env.pid : static_cast<std::uint32_t>(::getpid()),
                                   .started_at_unix_ms = unix_ms(clock.now()),
                                   .version = std::string(update::CURRENT_VERSION)};
  TRY(write_file_with_retry(beacon, json::to_text(heartbeat, json::Style::Pretty)));
  return {};
}

void end_session_heartbeat(const fs::path& data_dir) {
  clear_session_heartbeat(data_dir);
  clear_safe_mode_flags(data_dir);
}

Status write_safe_mode_flags(const fs::path& data_dir, std::string_view message) {
  const auto updates = data_dir / kUpdatesFolderName;
  TRY(create_private_directories(updates));
  TRY(write_file_with_retry(updates / kInstallFailedFlagName, message));
  TRY(write_file_with_retry(data_dir / kSafeModeFlagName, message));
  return {};
}

Result<fs::path> current_executable() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::from_code(ec).context("resolver ejecutable Vornix"));
  return exe;
}

Result<fs::path> backup_current_exe(const fs::path& data_dir, const fs::path& exe) {
  const auto copy = data_dir / kUpdatesFolderName / kExecutableBackupName;
  TRY_CTX(fmt::format("copiar backup a {}", path_to_text(copy)),
          update::write_executable_backup(data_dir, exe, update::CURRENT_VERSION));
  return copy;
}

Result<bool> schedule_bak_restore(const fs::path& data_dir, const fs::path& exe) {
  return update::restore_exe_from_backup(data_dir, exe);
}

void mark_post_update_validation_pending(const fs::path& data_dir, const Clock* clock) {
  (void)write_file_with_retry(data_dir / kPostUpdateValidationName, rfc3339(clock_or_system(clock).now()));
}

void clear_post_update_validation_marker(const fs::path& data_dir) { remove_quietly(data_dir / kPostUpdateValidationName); }

bool post_update_validation_pending(const fs::path& data_dir) {
  std::error_code ec;
  return fs::is_regular_file(data_dir / kPostUpdateValidationName, ec);
}

std::optional<std::string> run_post_update_validation(AppState& state, const fs::path& exe) {
  bool healthy = false;
  bool counted = false;
  {
    auto db = lock_db(state.db);
    if (!db) return db.error().to_string();
    auto integrity = integrity_check_db((*db)->writer);
    if (!integrity) return integrity.error().to_string();
    healthy = *integrity;
    // The tracks table itself, not the kept total beside it, shows the library can be read.
    counted = (*db)->reader.query_int64("SELECT EXISTS (SELECT 1 FROM tracks)").has_value();
  }
  clear_post_update_validation_marker(state.data_dir);
  if (healthy && counted) {
    record_breadcrumb("post_update_validation", "ok");
    return std::nullopt;
  }
  // Only a copy actually put back may be called a rollback.
  auto restored = schedule_bak_restore(state.data_dir, exe);
  return std::string(restored && *restored ? kValidationRolledBack : kValidationNoCopy);
}

} // namespace vornix::updates
