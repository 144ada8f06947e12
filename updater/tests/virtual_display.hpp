#pragma once

// A virtual X display of the test's own: Xvfb picks a free number and reports it through -displayfd,
// so the window never reaches the desktop the tests were started from. -noreset: a server that resets when
// its last client leaves refuses the next window for a moment.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

extern char** environ;

namespace vornix::updater::testing {

class VirtualDisplay {
public:
  // Nothing when Xvfb is not installed or does not come up.
  static std::optional<VirtualDisplay> start() {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(),  "-noreset", "-screen",
                          "0",    "640x480x24", "-nolisten", "tcp",      nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (rc == 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (rc != 0) return std::nullopt;
    VirtualDisplay d;
    d.pid_ = pid;
    if (number.empty()) return std::nullopt; // d ends the server
    d.name_ = ":" + number;
    return d;
  }
  VirtualDisplay(VirtualDisplay&& o) noexcept : pid_(std::exchange(o.pid_, 0)), name_(std::move(o.name_)) {}
  VirtualDisplay& operator=(VirtualDisplay&&) = delete;
  ~VirtualDisplay() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  const std::string& name() const { return name_; }

private:
  VirtualDisplay() = default;
  pid_t pid_ = 0;
  std::string name_;
};

} // namespace vornix::updater::testing
