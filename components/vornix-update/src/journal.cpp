/*
 * Keeps the on-disk record of an update install, mostly as JSON files, flags and logs in the
 * "vornix-updates" folder under the data directory. Each step goes through record_install_phase,
 * which rewrites the journal before the progress file and the logs. After a cut-off install,
 * recover_interrupted_install takes the install lock, reads the journal back and undoes the swaps
 * it lists. The closing functions leave the success record, the failure flags or the cleared
 * update state.
 */
#include "vornix/update/journal.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/private_folders.hpp"
#include "vornix/base/time.hpp"
#include "vornix/update/process_control.hpp"
#include "vornix/update/update_state.hpp"

namespace vornix::update {
namespace fs = std::filesystem;

namespace {

std::string now_text() { return rfc3339(std::chrono::system_clock::now()); }

// Creates the folder on each call, so writers need no setup step; read_update_journal builds the
// path itself and so creates nothing.
Result<fs::path> updates_dir(const fs::path& data_dir) {
  const fs::path dir = data_dir / "vornix-updates";
  std::error_code ec;
  make_private_directories(dir, ec);
  if (ec) return fail(Error::from_code(ec));
  return dir;
}

template <class T>
Status write_record(const fs::path& data_dir, std::string_view name, const T& record) {
  const fs::path target = TRY(updates_dir(data_dir)) / name;
  return with_context(write_json_atomic(target, json::to_text(record, json::Style::Pretty)), "escribir " + target.string());
}

} // namespace

// The enumerator's value is the index, so the order of this table must follow InstallPhase
// exactly. The texts are also what the journal stores and what recovery compares against, so
// changing one makes journals already on disk unrecognisable.
std::string_view install_phase_text(InstallPhase p) {
  static constexpr std::array<std::string_view, 9> kText = {"started",     "backup",    "stopping_app", "installing", "verifying",
                                                            "relaunching", "completed", "rolled_back",  "failed"};
  return kText[static_cast<std::size_t>(p)];
}

UpdateJournal new_update_journal(std::string version, std::optional<std::string> installer_path) {
  // One clock reading fills both timestamps, so a fresh journal shows the same time in each.
  const std::string now = now_text();
  return {std::move(version), "started", now, now, "", std::nullopt, std::move(installer_path), std::nullopt};
}

// Changes the caller's journal in memory first, then writes the files in order and stops at the
// first failure. The journal goes first because recovery depends on it; a failed progress or log
// write therefore returns an error although the new phase is already on disk.
Status record_install_phase(const fs::path& data_dir, UpdateJournal& journal, InstallPhase phase, std::string_view message,
                            unsigned percent) {
  journal.phase = std::string(install_phase_text(phase));
  journal.message = std::string(message);
  journal.updated_at = now_text();
  TRY(write_update_journal(data_dir, journal));
  TRY(write_external_update_progress(data_dir, journal.phase, percent, message));
  TRY(append_log_line(data_dir, "update-install.log", message));
  return append_log_line(data_dir, "updater.log", message);
}

Status write_update_journal(const fs::path& data_dir, const UpdateJournal& journal) {
  return write_record(data_dir, "update-journal.json", journal);
}

Status write_external_update_progress(const fs::path& data_dir, std::string_view phase, unsigned percent,
                                      std::string_view message) {
  // The clamp must come before the narrowing: 300 is stored as 100, while a bare cast to eight
  // bits would give 44.
  const ExternalUpdateProgress p{std::string(phase), static_cast<std::uint8_t>(std::min(percent, 100u)), std::string(message),
                                 now_text()};
  return write_record(data_dir, "external-update-progress.json", p);
}

Result<std::optional<UpdateJournal>> read_update_journal(const fs::path& data_dir) {
  const fs::path path = data_dir / "vornix-updates" / "update-journal.json";
  std::error_code ec;
  // symlink_status does not follow links, so a link, a folder or a missing file all count as "no
  // journal" and give an empty optional. Only a regular file that can't be read or parsed is an
  // error.
  if (fs::symlink_status(path, ec).type() != fs::file_type::regular) return std::optional<UpdateJournal>{};
  const std::string text = TRY_CTX("leer update-journal.json", read_to_string_with_retry(path, FileEnv{.attempts = 1}));
  return std::optional<UpdateJournal>(TRY_CTX("parsear update-journal.json", json::from_text<UpdateJournal>(text)));
}

// The special members are defined here because destroying the unique_ptr needs the complete
// FileHold type. Moving a lock hands over the hold and leaves the source empty.
InstallLock::InstallLock(std::unique_ptr<FileHold> hold) : hold_(std::move(hold)) {}
InstallLock::InstallLock(InstallLock&&) noexcept = default;
InstallLock& InstallLock::operator=(InstallLock&&) noexcept = default;
InstallLock::~InstallLock() = default;

// Has three outcomes: an error, an empty optional when the file could not be held, or the lock,
// which owns the hold for as long as it lives.
Result<std::optional<InstallLock>> try_install_lock(const fs::path& data_dir) {
  // The flock of "vornix-updates/install.lock".
  auto hold = TRY(try_hold_file(TRY(updates_dir(data_dir)) / "install"));
  if (!hold) return std::optional<InstallLock>{};
  return std::optional<InstallLock>(InstallLock(std::make_unique<FileHold>(std::move(*hold))));
}

// The unnamed lock parameter is never read; it makes callers show that they hold the install lock.
// Returns true only after a rollback. Phases before "installing", and finished ones, return false
// and leave the files alone.
Result<bool> roll_back_interrupted_install(const fs::path& data_dir, const InstallLock&) {
  auto journal = TRY(read_update_journal(data_dir));
  if (!journal) return false;
  const std::string installing(install_phase_text(InstallPhase::Installing));
  const std::string verifying(install_phase_text(InstallPhase::Verifying));
  const std::string failed(install_phase_text(InstallPhase::Failed));
  // A failed install lists its swaps until every file is back: one cut off while undoing them still does.
  const bool undoing = journal->phase == failed && !journal->swaps.empty();
  if (journal->phase != installing && journal->phase != verifying && !undoing) return false;
  // Must come before the swaps are cleared and the phase is recorded: if reverting fails, the
  // journal on disk still lists the swaps and a later call can try again.
  TRY_CTX("revertir instalación interrumpida", revert_recorded_swaps(journal->swaps));
  // An error noted earlier is kept, since it tells more than the general interruption message.
  if (!journal->error) journal->error = std::string(kInterruptedInstallMessage);
  journal->swaps.clear();
  TRY(record_install_phase(data_dir, *journal, InstallPhase::RolledBack, kInterruptedInstallMessage, 0));
  return true;
}

Result<bool> recover_interrupted_install(const fs::path& data_dir) {
  auto lock = TRY(try_install_lock(data_dir));
  // False here means the lock was not obtained; the caller can't tell this from having nothing to
  // roll back.
  if (!lock) return false;
  return roll_back_interrupted_install(data_dir, *lock);
}

Status write_install_success(const fs::path& data_dir, std::string_view version, std::string_view installer_kind) {
  const fs::path dir = TRY(updates_dir(data_dir));
  // The removal is best effort: ec is not looked at, so a flag that is absent or can't be deleted
  // does not stop the success record.
  std::error_code ec;
  fs::remove(dir / "install-failed.flag", ec);
  return write_record(data_dir, "install-success.json",
                      InstallSuccess{std::string(version), now_text(), std::string(installer_kind)});
}

// The first flag lies in the updates folder, the second directly in data_dir. Both hold the
// message, and the second is not written if the first fails.
Status write_install_failed_flags(const fs::path& data_dir, std::string_view message) {
  const fs::path dir = TRY(updates_dir(data_dir));
  TRY_CTX("escribir install-failed.flag", write_file_with_retry(dir / "install-failed.flag", message));
  return with_context(write_file_with_retry(data_dir / "safe-mode.flag", message), "escribir safe-mode.flag");
}

// Drops everything that describes the pending install and returns the phase to Idle, then keeps
// the version as the one whose changelog is pending.
Status mark_update_installed(const fs::path& data_dir, std::string_view version) {
  return update_update_state(data_dir, [&](VornixUpdateState& s) {
    s.pending_version.reset();
    s.pending_installer_path.reset();
    s.pending_download_kind.reset();
    s.pending_native_install = false;
    s.restart_on_quit_version.reset();
    s.pending_install_boot_skips = 0;
    s.pending_sha256.reset();
    s.phase = UpdatePhase::Idle;
    s.changelog_pending_version = std::string(version);
    s.last_successful_update_at = now_text();
  });
}

} // namespace vornix::update
