#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "vornix/profiles/locks.hpp"

namespace vornix::testing {

// A second process that takes a profile's lock and keeps it until killed.
class LockHolder {
public:
  LockHolder(const std::filesystem::path& data_dir, const std::string& id) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      auto guard = acquire_profile_lock(data_dir, id);
      const char ok = guard ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      while (true) ::pause();
    }
    ::close(ready[1]);
    char ok = '0';
    acquired_ = ::read(ready[0], &ok, 1) == 1 && ok == '1';
    ::close(ready[0]);
  }
  ~LockHolder() { kill(); }
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  [[nodiscard]] bool acquired() const { return acquired_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
  bool acquired_ = false;
};

} // namespace vornix::testing
