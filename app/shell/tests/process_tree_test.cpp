#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "vornix/shell/process_tree.hpp"
#include "vornix/testing/eventually.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

using Pids = std::vector<std::uint32_t>;

TEST(ShellProcessTree, KillOrderPutsDescendantsFirst) {
  struct Case {
    std::string_view name;
    std::uint32_t pid;
    std::optional<ProcessSnapshot> snapshot;
    Pids expected;
  };
  const Case cases[] = {
      {"zero does nothing", 0, ProcessSnapshot{{5, 0}}, {}},
      {"no children", 10, ProcessSnapshot{{1, 0}, {10, 1}, {11, 1}}, {10}},
      {"chain: grandchild, child, root", 10, ProcessSnapshot{{10, 1}, {20, 10}, {30, 20}}, {30, 20, 10}},
      {"two children, depth first from the last", 10, ProcessSnapshot{{10, 1}, {20, 10}, {21, 10}, {30, 20}},
       {30, 20, 21, 10}},
      {"cycle of reused ids ends", 10, ProcessSnapshot{{10, 30}, {20, 10}, {30, 20}}, {30, 20, 10}},
      {"entries under parent 0 are never reached", 10, ProcessSnapshot{{10, 1}, {7, 0}}, {10}},
      {"no snapshot: only the given process", 10, std::nullopt, {10}},
      {"ended root whose children remain", 10, ProcessSnapshot{{20, 10}, {21, 10}}, {20, 21, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(process_tree_kill_order(c.pid, c.snapshot), c.expected);
  }
}

TEST(ShellProcessTree, SnapshotReadsParentsFromStatFiles) {
  testing::TempDir proc;
  testing::write_file(proc / "1" / "stat", "1 (init) S 0 1 1 0");
  testing::write_file(proc / "42" / "stat", "42 (odd) (name) R 1 42 42 0");
  testing::write_file(proc / "43" / "stat", "garbage");
  testing::write_file(proc / "self" / "stat", "9 (x) S 1");
  auto snap = take_process_snapshot(proc.path());
  ASSERT_TRUE(snap);
  EXPECT_EQ(*snap, (ProcessSnapshot{{1, 0}, {42, 1}}));
  EXPECT_FALSE(take_process_snapshot(proc / "missing"));
}

bool alive(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

using vornix::testing::eventually;

Pids descendants(std::uint32_t pid) {
  auto order = process_tree_kill_order(pid, take_process_snapshot());
  order.pop_back();
  return order;
}

int reap(std::uint32_t pid) {
  int status = 0;
  ::waitpid(static_cast<pid_t>(pid), &status, 0);
  return status;
}

TEST(ShellProcessTree, KillsARealShellAndItsGrandchildren) {
  // The leader ends in a program that never waits for its children: a shell's "wait" would return as the
  // children die first and let it exit on its own before its own signal.
  auto pid = spawn_process_group({"sh", "-c", "sleep 300 & sleep 300 & exec sleep 300"});
  ASSERT_TRUE(pid) << pid.error().to_string();
  Pids kids;
  ASSERT_TRUE(eventually([&] { return (kids = descendants(*pid)).size() == 2; }));
  EXPECT_EQ(::getpgid(static_cast<pid_t>(*pid)), static_cast<pid_t>(*pid));

  kill_process_tree(*pid);
  const int status = reap(*pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  for (auto kid : kids) EXPECT_TRUE(eventually([&] { return !alive(kid); })) << kid;
}

TEST(ShellProcessTree, EndsGrandchildrenThatLeftTheTree) {
  // The subshell ends at once, so its sleep is no longer below the shell; it stays in the group.
  testing::TempDir dir;
  const auto pidfile = dir / "orphan.pid";
  auto pid = spawn_process_group({"sh", "-c", "(sleep 300 & echo $! > '" + pidfile.string() + "'); sleep 300"});
  ASSERT_TRUE(pid) << pid.error().to_string();
  std::uint32_t orphan = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(pidfile);
    return static_cast<bool>(in >> orphan) && orphan != 0;
  }));
  ASSERT_TRUE(alive(orphan));

  kill_process_tree(*pid);
  reap(*pid);
  EXPECT_TRUE(eventually([&] { return !alive(orphan); }));
}

// The tree gets the standard streams and nothing else this process holds, inheritable or not.
TEST(ShellProcessTree, TheTreeHoldsNoneOfOurOtherDescriptors) {
  testing::TempDir dir;
  int pipe_ends[2] = {-1, -1};
  ASSERT_EQ(::pipe(pipe_ends), 0);
  // Numbers well above what the listing shell opens for itself.
  const int ends[2] = {::dup2(pipe_ends[0], 200), ::dup2(pipe_ends[1], 201)};
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  ASSERT_EQ(ends[0], 200);
  ASSERT_EQ(ends[1], 201);
  const auto listing = dir / "fds";
  auto pid = spawn_process_group({"sh", "-c", "cd /proc/$$/fd && echo * > '" + listing.string() + "'"});
  ::close(ends[0]);
  ::close(ends[1]);
  ASSERT_TRUE(pid) << pid.error().to_string();
  reap(*pid);
  std::ifstream in(listing);
  std::vector<std::string> held;
  for (std::string fd; in >> fd;) held.push_back(fd);
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(std::count(held.begin(), held.end(), std::to_string(ends[0])), 0);
  EXPECT_EQ(std::count(held.begin(), held.end(), std::to_string(ends[1])), 0);
}

TEST(ShellProcessTree, GoneProcessAndZeroAreHarmless) {
  auto pid = spawn_process_group({"true"});
  ASSERT_TRUE(pid);
  reap(*pid);
  kill_process_tree(*pid);
  kill_process_tree(0);
  EXPECT_FALSE(spawn_process_group({}));
  EXPECT_FALSE(spawn_process_group({"/nonexistent/program"}));
}

} // namespace
} // namespace vornix
