#include "vornix/updates/finalize.hpp"

#include <mutex>

#include <fmt/format.h>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/time.hpp"
#include "vornix/shell/safe_mode.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/update/journal.hpp"
#include "vornix/update/version.hpp"
#include "vornix/updates/boot_guard.hpp"

namespace vornix::updates {
namespace fs = std::filesystem;

namespace {

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
FinalizeHooks& hooks_slot() {
  static FinalizeHooks hooks;
  return hooks;
}

} // namespace

void set_finalize_hooks(FinalizeHooks hooks) {
  std::lock_guard lock(hooks_mutex());
  hooks_slot() = std::move(hooks);
}

FinalizeHooks finalize_hooks() {
  std::lock_guard lock(hooks_mutex());
  return hooks_slot();
}

void clear_pending_update(update::VornixUpdateState& state, std::string_view message) {
  state.pending_version.reset();
  state.pending_installer_path.reset();
  state.pending_download_kind.reset();
  state.restart_on_quit_version.reset();
  state.pending_sha256.reset();
  state.pending_native_install = false;
  state.pending_install_boot_skips = 0;
  state.phase = update::UpdatePhase::Idle;
  state.last_download_error = std::string(message);
}

void recover_install_at_start(const fs::path& data_dir) {
  if (auto recovered = update::recover_interrupted_install(data_dir); !recovered)
    record_breadcrumb("update_install_recover", recovered.error().to_string());
  else if (*recovered) record_breadcrumb("update_install_recover", std::string(update::kInterruptedInstallMessage));
}

void register_install_recovery_step() {
  set_setup_data_step(kInstallRecoveryStep, [](const std::shared_ptr<Application>&, const fs::path& data_dir) -> Status {
    recover_install_at_start(data_dir);
    return {};
  });
}

Status reconcile_update_state_at_boot(const fs::path& data_dir, const FinalizeHooks& hooks) {
  // An install cut off midway is undone before anything else reads what is installed.
  recover_install_at_start(data_dir);
  if (hooks.clear_stale_download_heartbeat) hooks.clear_stale_download_heartbeat(data_dir);
  if (hooks.sanitize_pending_update_state) TRY(hooks.sanitize_pending_update_state(data_dir));
  const Clock& clock = hooks.clock != nullptr ? *hooks.clock : system_clock();
  const auto hold = TRY(hold_file(data_dir / update::kUpdateStateFile));
  auto state = TRY(update::load_update_state(data_dir));
  const auto running = update::CURRENT_VERSION;
  bool changed = false;
  if (state.changelog_pending_version && !update::is_current_version(*state.changelog_pending_version)) {
    state.changelog_pending_version.reset();
    changed = true;
  }
  if (!state.pending_version) {
    if (changed) TRY(update::save_update_state(data_dir, state));
    return {};
  }
  const std::string pending = *state.pending_version;
  if (update::is_current_version(pending)) {
    state.changelog_pending_version = pending;
    state.pending_version.reset();
    state.pending_installer_path.reset();
    state.pending_download_kind.reset();
    state.pending_sha256.reset();
    state.pending_native_install = false;
    state.phase = update::UpdatePhase::Idle;
    state.restart_on_quit_version.reset();
    state.pending_install_boot_skips = 0;
    state.last_successful_update_at = rfc3339(clock.now());
    state.integrity_score = 100;
    std::error_code ec;
    fs::remove(data_dir / kUpdatesFolderName / kInstallSuccessName, ec);
    clear_safe_mode_flags(data_dir);
    end_session_heartbeat(data_dir);
    mark_post_update_validation_pending(data_dir, &clock);
    return update::save_update_state(data_dir, state);
  }
  if (update::is_newer_version(running, pending)) {
    if (state.phase != update::UpdatePhase::Ready && !state.pending_installer_path) {
      if (changed) TRY(update::save_update_state(data_dir, state));
      return {};
    }
    if (state.pending_install_boot_skips < UINT32_MAX) ++state.pending_install_boot_skips;
    if (state.pending_install_boot_skips >= kBootSkipLimit) {
      clear_pending_update(state, kGivenUpMessage);
      record_breadcrumb("update_stuck_pending",
                        fmt::format("pending {} no aplicado tras {} arranques (running {})", pending, kBootSkipLimit, running));
    }
    return update::save_update_state(data_dir, state);
  }
  clear_pending_update(state, kStaleMessage);
  return update::save_update_state(data_dir, state);
}

} // namespace vornix::updates
