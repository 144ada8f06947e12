/*
 * Spawns ls on its own /proc/self/fd and returns the listing, so a test can see which descriptors
 * a child process inherits.
 */
#include "vornix/testing/child_descriptors.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vornix::testing {

std::string child_descriptors() {
  int out[2];
  // Close-on-exec keeps the pipe's two ends out of the listing; the copy that dup2 puts on
  // standard output does not carry the flag and stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const char* argv[] = {"ls", "-l", "/proc/self/fd/", nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "ls", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return rc == 0 ? text : "no child";
}

} // namespace vornix::testing
