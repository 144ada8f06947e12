/*
 * Tries the updater's handling of processes and program files on real ones: small shell scripts,
 * copies of system programs and files in temporary folders. Processes the test starts are its own
 * children, so it has to collect them itself, and anything that happens in another process is
 * waited for in short polls with an upper limit. The remaining tests follow the program file
 * through backup, restore and lookup, and then the desktop notice and the helper started in its
 * own session.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "vornix/testing/temp_dir.hpp"
#include "vornix/update/process_control.hpp"

extern char** environ;

using namespace vornix;
using namespace vornix::update;
using namespace std::chrono_literals;
using vornix::testing::read_file;
using vornix::testing::TempDir;
using vornix::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Owner-only rights include the execute bit, without which the script could not be started by its
// path.
void script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body + "\n");
  fs::permissions(p, fs::perms::owner_all);
}

// The argument pointers borrow from argv, which is enough because posix_spawn is done with them
// when it returns. The first argument must be a path, as PATH is not searched.
pid_t start(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
  return pid;
}

// Reaps a child of the test; true when it ended (by any means) within the wait.
bool ended(pid_t pid) {
  // Polls 200 times at 10 ms, about two seconds. Once this returns true the child has been
  // collected and its pid may be reused, so it must not be signalled or waited for again.
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

} // namespace

TEST(ProcessControl, SmokeCheckOutcomes) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* body;
    bool passes;
  };
  // The first script succeeds only if it is given the smoke-check argument. The hanging one uses
  // exec, so that sleep takes over the shell's own pid and ending that pid leaves no child behind.
  const Case cases[] = {
      {"passes", "test \"$1\" = --vornix-smoke-check && echo 0.1.86", true},
      {"fails", "exit 1", false},
      {"hangs", "exec sleep 600", false},
      {"dies by a signal", "kill -9 $$", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(dir / "vornix", c.body);
    EXPECT_EQ(smoke_check_passes(dir / "vornix", 500ms), c.passes);
  }
  // A program that is not there counts as a failed check, like one that hangs.
  EXPECT_FALSE(smoke_check_passes(dir / "missing", 500ms));
}

TEST(ProcessControl, CloseEndsOnlyTheApplication) {
  TempDir dir;
  // A copy under its own path does the same work as the system's sleep, so only the path of the
  // executable can tell the application's processes from the other one.
  fs::copy_file("/bin/sleep", dir / "vornix");
  const pid_t app1 = start({(dir / "vornix").string(), "600"});
  const pid_t app2 = start({(dir / "vornix").string(), "600"});
  const pid_t other = start({"/bin/sleep", "600"});
  // A new child shows the copied program's path only once it has started executing it, so both are
  // waited for before the lists are compared.
  for (int i = 0; i < 200 && find_program_processes(dir / "vornix").size() < 2; ++i) std::this_thread::sleep_for(10ms);
  auto found = find_program_processes(dir / "vornix");
  // The order in which processes are found is not part of the check, so both lists are sorted.
  std::sort(found.begin(), found.end());
  std::vector<pid_t> expected{app1, app2};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
  close_vornix(dir / "vornix", other, 2s); // a waited-for pid of another program is left alone
  // Waiting succeeds here only if close_vornix ended the processes without collecting them, as
  // they are children of the test.
  EXPECT_TRUE(ended(app1));
  EXPECT_TRUE(ended(app2));
  int status = 0;
  // Zero means the child exists and has not ended. This has to be checked before the test kills
  // it.
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0);
  ::kill(other, SIGKILL);
  ::waitpid(other, &status, 0);

  // A copy that ignores SIGTERM is killed once the grace time is over.
  fs::copy_file("/bin/sh", dir / "stubborn");
  // The loop uses only shell built-ins, so there is a single process, which ignores SIGTERM and
  // does not end by itself.
  const pid_t stubborn = start({(dir / "stubborn").string(), "-c", "trap '' TERM; while :; do :; done"});
  for (int i = 0; i < 200 && find_program_processes(dir / "stubborn").empty(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms); // let the trap be set
  close_vornix(dir / "stubborn", std::nullopt, 300ms);
  EXPECT_TRUE(ended(stubborn));
}

// Restoring has three outcomes: false when there is no backup, true when the program was put back,
// and an error when the backup differs from what was recorded about it.
TEST(ProcessControl, BackupIsRestoredOnlyWhenItMatchesItsRecord) {
  TempDir dir;
  const fs::path exe = dir / "install" / "vornix";
  write_file(exe, "program 0.1.86");
  EXPECT_FALSE(*restore_exe_from_backup(dir / "data", exe)); // no backup yet
  ASSERT_TRUE(write_executable_backup(dir / "data", exe, "0.1.86"));
  write_file(exe, "program 0.1.87, broken");
  auto r = restore_exe_from_backup(dir / "data", exe);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(*r);
  EXPECT_EQ(read_file(exe), "program 0.1.86");
  EXPECT_TRUE(fs::exists(dir / "data" / "vornix-updates" / "vornix.bak")); // the backup stays

  // Changes the backup but not its record. The mismatch must be an error and not a plain false,
  // and the installed program must keep its content.
  write_file(dir / "data" / "vornix-updates" / "vornix.bak", "something else");
  write_file(exe, "program 0.1.87");
  r = restore_exe_from_backup(dir / "data", exe);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().ends_with("vornix.bak no coincide con su registro"));
  EXPECT_EQ(read_file(exe), "program 0.1.87");
  fs::remove(dir / "data" / "vornix-updates" / "vornix.bak");
  // A folder under the backup's name is treated like a missing backup, not as a damaged one.
  fs::create_directories(dir / "data" / "vornix-updates" / "vornix.bak");
  EXPECT_FALSE(*restore_exe_from_backup(dir / "data", exe));
}

TEST(ProcessControl, ResolveAndLog) {
  TempDir dir;
  write_file(dir / "vornix", "x");
  EXPECT_EQ(*resolve_vornix_exe(dir / "vornix"), dir / "vornix");
  // The folder does contain a program named vornix, but a given path must be the program itself
  // and is not searched.
  EXPECT_EQ(resolve_vornix_exe(dir.path()).error().to_string(), "vornix no encontrado: " + dir.path().string());
  ASSERT_TRUE(append_log_line(dir / "logs", "updater.log", "una"));
  ASSERT_TRUE(append_log_line(dir / "logs", "updater.log", "dos"));
  EXPECT_EQ(read_file(dir / "logs" / "updater.log"), "una\ndos\n");
}

TEST(ProcessControl, DefaultInstallFolderAndTheProgramFoundThere) {
  TempDir dir;
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // getpwuid returns storage that later calls may overwrite, so the home folder is copied into a
  // path at once.
  const fs::path account_home = pw->pw_dir;
  struct Case {
    const char* name;
    const char* home;
    fs::path expected;
  };
  // HOME counts only when it is an absolute path; empty, relative or unset, it gives way to the
  // home folder in the account's entry.
  const Case cases[] = {
      {"HOME", dir.path().c_str(), dir / ".local/lib/vornix"},
      {"HOME empty", "", account_home / ".local/lib/vornix"},
      {"HOME relative", "some/where", account_home / ".local/lib/vornix"},
      {"no HOME", nullptr, account_home / ".local/lib/vornix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vornix::testing::ScopedEnv env;
    if (c.home) env.set("HOME", c.home);
    else env.unset("HOME");
    EXPECT_EQ(default_install_dir(), c.expected);
  }
  EXPECT_FALSE(fs::exists(dir / ".local")) << "nothing is created";

  // Not told and nothing beside the running program: the default installation's program.
  vornix::testing::ScopedEnv env;
  env.set("HOME", dir.path().string());
  write_file(dir / ".local/lib/vornix/vornix", "x");
  EXPECT_EQ(*resolve_vornix_exe(std::nullopt), dir / ".local/lib/vornix/vornix");
}

TEST(ProcessControl, RollbackNoticeGoesToTheDesktopAndNeverStops) {
  TempDir dir;
  const fs::path said = dir / "said.txt";
  // The fake notifier writes its arguments, one per line, to a temporary name and then renames the
  // file. The test polls for the final name and so cannot read it half written. It calls mv by its
  // full path because PATH will hold only the fake's folder.
  write_file(dir / "bin" / "notify-send", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (dir / "said.tmp").string() +
                                              "\" && /bin/mv \"" + (dir / "said.tmp").string() + "\" \"" + said.string() +
                                              "\"\n");
  fs::permissions(dir / "bin" / "notify-send", fs::perms::owner_all);
  {
    vornix::testing::ScopedEnv env;
    env.set("PATH", (dir / "bin").string());
    show_rollback_notice();
  }
  // Not waited for by the updater: the test waits for the fake notifier's file.
  for (int i = 0; i < 200 && !fs::exists(said); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_file(said), "Vornix Update\nLa actualizacion fallo. Vornix se restauro a la version anterior.\n");

  // No notifier installed: nothing happens, nothing fails.
  vornix::testing::ScopedEnv env;
  // This folder does not exist, so looking up the notifier finds nothing.
  env.set("PATH", (dir / "empty").string());
  show_rollback_notice();
}

TEST(ProcessControl, TheDetachedHelperInheritsNoDescriptorOfOurs) {
  TempDir dir;
  // A descriptor left inheritable by mistake (no close-on-exec), like a lock file or a socket.
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  // Descriptors 0 to 2 are the standard streams, which a helper may well have open; the probe is
  // meaningful only for a number above them.
  ASSERT_GE(fd, 3);
  const fs::path seen = dir.path() / "seen";
  const fs::path done = dir.path() / "done";
  const fs::path probe = dir.path() / "probe.sh";
  // The probe leaves one file if it finds the descriptor open and another in any case. The second
  // proves that it ran; without it, the absence of the first would say nothing.
  script(probe,
         "if [ -e /proc/self/fd/" + std::to_string(fd) + " ]; then : > '" + seen.string() + "'; fi; : > '" + done.string() + "'");
  auto pid = spawn_in_own_session({"/bin/sh", probe.string()});
  ASSERT_TRUE(pid.has_value()) << pid.error().to_string();
  // The helper has its own session but is still a child of the test, so it can be waited for, and
  // both files are final once it has ended.
  EXPECT_TRUE(ended(*pid));
  ::close(fd);
  EXPECT_TRUE(fs::exists(done));
  EXPECT_FALSE(fs::exists(seen));
}
