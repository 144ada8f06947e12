#include "vornix/ingest_queue/job_notices.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vornix/config/config.hpp"
#include "vornix/emit/emit.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/shell/app_state.hpp"

extern char** environ;

namespace vornix {
namespace {

// posix_spawn's own cleanup is not RAII; these keep every exit path tidy.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The process id, or the system's error number.
std::expected<pid_t, int> spawn_detached(const std::vector<std::string>& argv) {
  SpawnSetup s;
  posix_spawn_file_actions_addopen(&s.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&s.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The script may run for minutes: it keeps none of our descriptors open meanwhile.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSID);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &s.actions, &s.attr, args.data(), environ);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

} // namespace

void run_post_ingest_script(const std::filesystem::path& data_dir, const std::string& audio_file) {
  auto script = get_post_ingest_script(data_dir);
  if (!script) return;
  struct stat st {};
  if (::stat(script->c_str(), &st) != 0) {
    write_log_line(fmt::format("script post-ingesta no encontrado: {}", *script));
    return;
  }
  write_log_line(fmt::format("ejecutando script post-ingesta: {} → {}", *script, audio_file));
  auto pid = spawn_detached({*script, audio_file});
  if (!pid) {
    write_log_line(fmt::format("fallo script post-ingesta: {}", std::strerror(pid.error())));
    return;
  }
  // The script may run for minutes; only its exit status is collected, so it never lingers as a zombie.
  std::thread([child = *pid] {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

void emit_user_notice(Application& app, std::string message) { emit_user_notice(app.events(), std::move(message)); }

void emit_user_notice(EventSink& events, std::string message) {
  (void)emit_json(events, kUserNoticeEvent, UserNotice{.message = std::move(message)});
}

} // namespace vornix
