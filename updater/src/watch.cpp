/*
 * Starts the installed program, judges whether it came up, and puts the backup back if it did not.
 * run_watch launches the program as its child and repeats the smoke check until it passes, the
 * child ends or the time runs out. spawn_watchdog is the install's side of this: it starts the
 * vornix-updater beside the program with --watch, so the watch goes on in a process of its own.
 */
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "vornix/update/process_control.hpp"
#include "vornix/updater/updater.hpp"

namespace vornix::updater {
namespace fs = std::filesystem;

Result<WatchOutcome> run_watch(const fs::path& exe, const fs::path& data_dir, std::uint64_t seconds,
                               std::chrono::milliseconds check_every) {
  auto started = update::spawn_in_own_session({exe.string()}, true);
  if (!started) return fail(Error("lanzar Vornix", started.error().code()));
  const pid_t pid = *started;
  // A watch time beyond any real wait is cut to a year, so the deadline stays representable.
  const auto limit = std::chrono::seconds(std::min<std::uint64_t>(seconds, 365ull * 24 * 3600));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // With 0 seconds the deadline has already passed, so no check is made and the run goes straight
  // on to the rollback.
  while (std::chrono::steady_clock::now() < deadline) {
    // The check comes before the look at the child, so a passing program is healthy even if the
    // started instance has already ended.
    if (update::smoke_check_passes(exe)) return WatchOutcome::Healthy;
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r < 0) return fail(Error("estado de Vornix", std::error_code(errno, std::generic_category())));
    // WNOHANG gives 0 while the child runs and its pid once it has ended; an ended child makes
    // further waiting pointless.
    if (r == pid) break;
    std::this_thread::sleep_for(check_every);
  }
  (void)::kill(pid, SIGKILL);
  (void)::waitpid(pid, nullptr, 0);
  if (!TRY(update::restore_exe_from_backup(data_dir, exe))) return WatchOutcome::NoBackup;
  (void)update::spawn_in_own_session({exe.string()});
  return WatchOutcome::RolledBack;
}

// Without an updater beside the program, the program is started plainly and nobody watches it;
// that start's result is dropped, while a watchdog that cannot be launched is an error.
Status spawn_watchdog(const fs::path& exe, const fs::path& data_dir) {
  const fs::path updater = exe.parent_path() / "vornix-updater";
  std::error_code ec;
  if (fs::is_regular_file(updater, ec)) {
    TRY_CTX("lanzar vornix-updater", update::spawn_in_own_session({updater.string(), "--watch", "--vornix-exe", exe.string(),
                                                                   "--data-dir", data_dir.string(), "--timeout", "30"}));
    return {};
  }
  (void)update::spawn_in_own_session({exe.string()});
  return {};
}

} // namespace vornix::updater
