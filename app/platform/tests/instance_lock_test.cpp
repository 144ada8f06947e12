// The single-instance lock across a restart: the exec keeps the flock, the new image takes it over.

#include "vornix/platform/instance_lock.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// A descriptor on `path` holding its flock, as an exec leaves the one the old image held.
int locked_descriptor(const fs::path& path, const std::string& content) {
  testing::write_file(path, content);
  const int fd = ::open(path.c_str(), O_RDWR);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  return fd;
}

TEST(InstanceLockExec, TheExecedImageStillHoldsTheFlock) {
  TempDir dir;
  const auto lock = dir / kInstanceLockName;
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    std::error_code ec;
    fs::remove(lock, ec);
    const pid_t child = ::fork();
    if (child == 0) {
      auto held = acquire_instance_lock(lock);
      if (!held) ::_exit(3);
      if (keep && !keep_instance_lock_across_exec()) ::_exit(4);
      // flock(1) opens the file anew: it fails (1) only while the exec'd image still holds the lock.
      ::execl("/usr/bin/flock", "flock", "-n", lock.c_str(), "true", static_cast<char*>(nullptr));
      ::_exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), keep ? 1 : 0);
  }
}

TEST(InstanceLockExec, TheNewImageTakesOverOnlyItsOwnHeldLock) {
  TempDir dir;
  const auto lock = dir / kInstanceLockName;
  ScopedEnv env;
  const std::string self = std::to_string(::getpid()) + "\n";

  // The handed-over descriptor becomes the lock: no second description, the variable is gone and the
  // descriptor no longer survives a further exec unless asked.
  const int fd = locked_descriptor(lock, self);
  env.set(std::string(kInstanceLockFdVariable), std::to_string(fd));
  {
    auto taken = acquire_instance_lock(lock);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(std::getenv(kInstanceLockFdVariable.data()), nullptr);
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_TRUE(instance_lock_owner_alive(lock));
    const auto entry = keep_instance_lock_across_exec();
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(*entry, std::string(kInstanceLockFdVariable) + "=" + std::to_string(fd));
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1); // closed with the lock
  EXPECT_FALSE(keep_instance_lock_across_exec().has_value());

  // Anything else in the variable is not taken; the start then goes the ordinary way.
  TempDir other_dir;
  struct Case {
    std::string name;
    std::function<std::string()> value; // prepares the folder and gives the variable's value
    bool ordinary_start;                // whether the ordinary acquisition then succeeds
  };
  std::vector<int> to_close;
  const std::vector<Case> cases = {
      {"not a number", [] { return std::string("x1"); }, true},
      {"a standard stream", [] { return std::string("1"); }, true},
      {"a closed descriptor", [] { return std::string("987"); }, true},
      {"another file",
       [&] {
         to_close.push_back(locked_descriptor(other_dir / "other.lock", self));
         return std::to_string(to_close.back());
       },
       true},
      {"the file naming another process",
       [&] {
         to_close.push_back(locked_descriptor(lock, "1\n"));
         return std::to_string(to_close.back());
       },
       false},
      {"a description another holder locked",
       [&] {
         to_close.push_back(locked_descriptor(lock, self));
         to_close.push_back(::open(lock.c_str(), O_RDWR));
         return std::to_string(to_close.back());
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(lock, ec);
    env.set(std::string(kInstanceLockFdVariable), c.value());
    auto got = acquire_instance_lock(lock);
    EXPECT_EQ(got.has_value(), c.ordinary_start);
    EXPECT_EQ(std::getenv(kInstanceLockFdVariable.data()), nullptr);
    for (int d : to_close) ::close(d);
    to_close.clear();
  }
}

// The data folder's lock: one holder at a time, seen by a child process, given up with the process,
// and never kept across an exec.
TEST(DataFolderLock, OneHolderAndItsSocket) {
  TempDir dir;
  auto first = acquire_data_folder_lock(dir.path(), "/run/a/vornix.instance.sock");
  ASSERT_TRUE(first);
  EXPECT_FALSE(acquire_data_folder_lock(dir.path(), "/run/b/vornix.instance.sock"));
  const auto owner = read_data_folder_owner(dir.path());
  EXPECT_EQ(owner.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(owner.socket, fs::path("/run/a/vornix.instance.sock"));

  // Another process sees it held and cannot take it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(data_folder_lock_held(dir.path()) && !acquire_data_folder_lock(dir.path(), "/x") ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  first.reset();
  EXPECT_FALSE(data_folder_lock_held(dir.path()));
  auto second = acquire_data_folder_lock(dir.path(), "/run/b/vornix.instance.sock");
  ASSERT_TRUE(second);
  EXPECT_EQ(read_data_folder_owner(dir.path()).socket, fs::path("/run/b/vornix.instance.sock"));
  // A link planted at the name is never followed.
  second.reset();
  fs::remove(dir / kDataFolderLockName);
  fs::create_symlink(dir / "elsewhere", dir / kDataFolderLockName);
  EXPECT_FALSE(acquire_data_folder_lock(dir.path(), "/x"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

} // namespace
} // namespace vornix
