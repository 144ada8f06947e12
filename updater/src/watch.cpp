#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "vornix/update/process_control.hpp"
#include "vornix/updater/updater.hpp"

extern char** environ;

namespace vornix::updater {
namespace fs = std::filesystem;

namespace {

// Starts argv in a session of its own. Standard input stays; output goes to /dev/null when asked
// (the watched start) and all three streams go there for a detached relaunch.
Result<pid_t> spawn(const std::vector<std::string>& argv, bool detach_input) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (detach_input) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(Error("lanzar " + argv[0], std::error_code(rc, std::generic_category())));
  return pid;
}

} // namespace

Result<WatchOutcome> run_watch(const fs::path& exe, const fs::path& data_dir, std::uint64_t seconds,
                               std::chrono::milliseconds check_every) {
  auto started = spawn({exe.string()}, false);
  if (!started) return fail(Error("lanzar Vornix", started.error().code()));
  const pid_t pid = *started;
  // A watch time beyond any real wait is cut to a year, so the deadline stays representable.
  const auto limit = std::chrono::seconds(std::min<std::uint64_t>(seconds, 365ull * 24 * 3600));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (update::smoke_check_passes(exe)) return WatchOutcome::Healthy;
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r < 0) return fail(Error("estado de Vornix", std::error_code(errno, std::generic_category())));
    if (r == pid) break;
    std::this_thread::sleep_for(check_every);
  }
  (void)::kill(pid, SIGKILL);
  (void)::waitpid(pid, nullptr, 0);
  if (!TRY(update::restore_exe_from_backup(data_dir, exe))) return WatchOutcome::NoBackup;
  (void)spawn({exe.string()}, true);
  return WatchOutcome::RolledBack;
}

Status spawn_watchdog(const fs::path& exe, const fs::path& data_dir) {
  const fs::path updater = exe.parent_path() / "vornix-updater";
  std::error_code ec;
  if (fs::is_regular_file(updater, ec)) {
    TRY_CTX("lanzar vornix-updater",
            spawn({updater.string(), "--watch", "--vornix-exe", exe.string(), "--data-dir", data_dir.string(), "--timeout", "30"},
                  true));
    return {};
  }
  (void)spawn({exe.string()}, true);
  return {};
}

} // namespace vornix::updater
