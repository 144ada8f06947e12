#include "vornix/window/instance.hpp"

#include <spawn.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace vornix {
namespace fs = std::filesystem;

InstanceClaim claim_single_instance(const InstanceClaimOptions& options) {
  if (auto lock = acquire_instance_lock(options.lock_path)) return InstanceClaim{std::move(lock)};
  const auto socket = instance_socket_path(options.lock_path);
  const auto sleep = [&](std::chrono::milliseconds d) {
    if (options.sleep) options.sleep(d);
    else std::this_thread::sleep_for(d);
  };
  // Hand over to the running instance. Files need no window: the primary takes them at once, and those
  // it could not take yet are handed again after the wait.
  std::vector<fs::path> files_left = hand_files_to_running(socket, options.files);
  if (!focus_running_window(socket)) {
    if (instance_lock_owner_alive(options.lock_path)) {
      // The owner has no window yet: wait for it (the owner is not asked about again).
      std::chrono::milliseconds waited{0};
      while (waited < options.max_wait && !running_window_exists(socket)) {
        sleep(options.poll);
        waited += options.poll;
      }
      (void)focus_running_window(socket);
    } else if (running_window_exists(socket)) {
      if (options.spawn_notice) options.spawn_notice();
      else spawn_notice_instance();
    }
  }
  if (options.link) (void)hand_link_to_running(socket, *options.link);
  (void)hand_files_to_running(socket, files_left);
  if (!clear_stale_instance_lock(options.lock_path)) return InstanceClaim{};
  return InstanceClaim{acquire_instance_lock(options.lock_path)};
}

void spawn_notice_instance() {
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  std::string path = exe.string();
  std::string flag = "--already-running";
  char* argv[] = {path.data(), flag.data(), nullptr};
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return;
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP); // runs on its own
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    posix_spawnattr_destroy(&attr);
    return;
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3); // the notice holds nothing of this start
  pid_t pid = 0;
  (void)posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Not waited for; SIGCHLD is left at its default, so the finished child is reaped by the system
  // only after this process ends, which is moments later.
}

} // namespace vornix
