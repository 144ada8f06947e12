#include "vornix/sidecar/bound_child.hpp"
#include "vornix/sidecar/sidecar.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "vornix/testing/eventually.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Programs written at test time: real sh scripts.
void write_program(const fs::path& p, std::string_view body, fs::perms perms = fs::perms::owner_all) {
  fs::create_directories(p.parent_path());
  write_file(p, "#!/bin/sh\n" + std::string(body) + "\n");
  fs::permissions(p, perms);
}

// A process that no longer runs: gone, or a zombie nobody has reaped yet.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Waits (without a deadline that the test asserts on) for a process the runner has signalled.
bool eventually_ended(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (process_ended(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

pid_t read_pid(const fs::path& p) { return static_cast<pid_t>(std::stol(read_file(p))); }

bool wait_for_file(const fs::path& p) {
  for (int i = 0; i < 2000; ++i) {
    std::error_code ec;
    if (fs::file_size(p, ec) > 0 && !ec) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

struct Programs {
  TempDir dir;
  SidecarLookup lookup{.binaries_dir = dir / "binaries", .search_path = (dir / "path").string()};
};

TEST(SidecarLookup, OwnCopyFirstThenAbsolutePathEntries) {
  Programs p;
  const auto own_triple = p.lookup.binaries_dir / ("tool-" + std::string(
#if defined(__x86_64__)
                                                                 "x86_64-unknown-linux-gnu"
#else
                                                                 "aarch64-unknown-linux-gnu"
#endif
                                                                 ));
  write_program(own_triple, "exit 0");
  write_program(p.lookup.binaries_dir / "tool", "exit 0");
  write_program(p.lookup.binaries_dir / "plain", "exit 0");
  write_program(p.dir / "path" / "plain", "exit 0");
  write_program(p.dir / "path" / "onpath", "exit 0");
  write_program(p.dir / "path" / "noexec", "exit 0", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(p.dir / "path" / "folder");
  write_program(p.dir / "rel" / "relonly", "exit 0");
  p.lookup.search_path = "rel::" + (p.dir / "path").string();

  struct Case {
    std::string_view name;
    std::optional<fs::path> own;
    std::optional<fs::path> found;
  };
  const Case cases[] = {
      {"tool", own_triple, own_triple},
      {"plain", p.lookup.binaries_dir / "plain", p.lookup.binaries_dir / "plain"},
      {"onpath", std::nullopt, p.dir / "path" / "onpath"},
      {"noexec", std::nullopt, std::nullopt},
      {"folder", std::nullopt, std::nullopt},
      {"relonly", std::nullopt, std::nullopt}, // only reachable through a relative PATH entry
      {"path/onpath", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"..", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_sidecar_path(p.lookup, c.name), c.own);
    EXPECT_EQ(find_sidecar_program(p.lookup, c.name), c.found);
  }
}

TEST(SidecarRun, CapturesBothStreamsWithoutBlockingAndPassesArgumentsVerbatim) {
  Programs p;
  // Each stream gets far more than a pipe holds, stderr first, so a reader that waits on stdout
  // alone would deadlock.
  write_program(p.lookup.binaries_dir / "chatty", R"(head -c 300000 /dev/zero | tr '\0' e >&2
head -c 200000 /dev/zero | tr '\0' o
head -c 100000 /dev/zero | tr '\0' e >&2
printf '<%s>\n' "$@"
exit 3)");
  const std::vector<std::string> args = {"two words", "$(touch pwned)", "-protocol_whitelist", ""};
  auto run = run_sidecar_blocking(p.lookup, "chatty", args, 60s);
  ASSERT_TRUE(run) << run.error().to_string();
  EXPECT_FALSE(run->success);
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_EQ(run->stderr_bytes, std::string(400000, 'e'));
  EXPECT_EQ(run->stdout_bytes, std::string(200000, 'o') + "<two words>\n<$(touch pwned)>\n<-protocol_whitelist>\n<>\n");
  EXPECT_FALSE(fs::exists("pwned"));
}

// A pipe whose ends this process left inheritable, as a library's popen() does (an ALSA pipe device): a child
// that kept the writing end would keep its reader from ever seeing the end of the stream.
TEST(SidecarRun, TheChildHoldsNoneOfOurOtherDescriptors) {
  Programs p;
  int pipe_ends[2] = {-1, -1};
  ASSERT_EQ(::pipe(pipe_ends), 0);
  // Numbers well above what the listing shell opens for itself.
  const int ends[2] = {::dup2(pipe_ends[0], 200), ::dup2(pipe_ends[1], 201)};
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  ASSERT_EQ(ends[0], 200);
  ASSERT_EQ(ends[1], 201);
  write_program(p.lookup.binaries_dir / "fds", "cd /proc/$$/fd && echo *");
  auto run = run_sidecar_blocking(p.lookup, "fds", {}, 60s);
  ::close(ends[0]);
  ::close(ends[1]);
  ASSERT_TRUE(run) << run.error().to_string();
  std::vector<std::string> held;
  std::istringstream listed(run->stdout_bytes);
  for (std::string fd; listed >> fd;) held.push_back(fd);
  EXPECT_EQ(std::count(held.begin(), held.end(), std::to_string(ends[0])), 0) << run->stdout_bytes;
  EXPECT_EQ(std::count(held.begin(), held.end(), std::to_string(ends[1])), 0) << run->stdout_bytes;
}

TEST(SidecarRun, LimitKillsTheWholeGroup) {
  Programs p;
  const auto pids = p.dir / "pids";
  write_program(p.lookup.binaries_dir / "slow", "sleep 300 &\necho $! > '" + pids.string() + "'\nsleep 300");
  auto run = run_sidecar_blocking(p.lookup, "slow", {}, 700ms);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().to_string(), "slow excedió el tiempo límite (700ms)");
  ASSERT_TRUE(wait_for_file(pids));
  EXPECT_TRUE(eventually_ended(read_pid(pids))) << "the grandchild outlived the limit";
}

TEST(SidecarRun, CancellationKillsTheWholeGroup) {
  Programs p;
  const auto pids = p.dir / "pids";
  write_program(p.lookup.binaries_dir / "waiter", "sleep 300 &\necho $! > '" + pids.string() + "'\nsleep 300");
  std::stop_source stop;
  std::optional<Result<SidecarOutput>> run;
  std::thread worker([&] { run = run_sidecar_blocking(p.lookup, "waiter", {}, 600s, stop.get_token()); });
  ASSERT_TRUE(wait_for_file(pids));
  stop.request_stop();
  worker.join();
  ASSERT_TRUE(run.has_value());
  ASSERT_FALSE(*run);
  EXPECT_EQ(run->error().to_string(), "waiter cancelado");
  EXPECT_TRUE(eventually_ended(read_pid(pids)));

  // A token already stopped starts nothing.
  const auto marker = p.dir / "started";
  write_program(p.lookup.binaries_dir / "marker", "touch '" + marker.string() + "'");
  auto never = run_sidecar_blocking(p.lookup, "marker", {}, 60s, stop.get_token());
  ASSERT_FALSE(never);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(SidecarRun, EndedProgramTakesWhatItLeftRunningWithIt) {
  Programs p;
  const auto pids = p.dir / "pids";
  // The background sleep keeps stdout open; the run still ends when the program does.
  write_program(p.lookup.binaries_dir / "leaver", "sleep 300 &\necho $! > '" + pids.string() + "'\necho done");
  auto run = run_sidecar_blocking(p.lookup, "leaver", {}, 600s);
  ASSERT_TRUE(run) << run.error().to_string();
  EXPECT_TRUE(run->success);
  EXPECT_EQ(run->stdout_bytes, "done\n");
  EXPECT_TRUE(eventually_ended(read_pid(pids)));
}

TEST(SidecarRun, MissingOrUnstartableProgram) {
  Programs p;
  fs::create_directories(p.lookup.binaries_dir);
  write_file(p.lookup.binaries_dir / "broken", "\x7f"
                                               "ELF garbage");
  fs::permissions(p.lookup.binaries_dir / "broken", fs::perms::owner_all);
  struct Case {
    std::string_view name;
    bool via_shell;
    std::string_view prefix;
  };
  const Case cases[] = {
      {"nope-vornix", false, "No se encontró 'nope-vornix"},
      {"nope-vornix", true, "ejecutar nope-vornix"},
      {"broken", false, "spawn "},
      {"broken", true, "ejecutar broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.via_shell ? " via shell" : ""));
    auto run = c.via_shell ? run_sidecar_via_shell(p.lookup, c.name, {}) : run_sidecar_blocking(p.lookup, c.name, {}, 10s);
    ASSERT_FALSE(run);
    EXPECT_TRUE(run.error().to_string().starts_with(c.prefix)) << run.error().to_string();
  }
  auto missing = run_sidecar_blocking(p.lookup, "nope-vornix", {}, 10s);
  EXPECT_EQ(missing.error().to_string(), "No se encontró 'nope-vornix");
}

TEST(SidecarRun, ViaShellReportsTheExit) {
  Programs p;
  write_program(p.dir / "path" / "lister", "echo listed; echo warn >&2; exit 1");
  auto run = run_sidecar_via_shell(p.lookup, "lister", {});
  ASSERT_TRUE(run) << run.error().to_string();
  EXPECT_FALSE(run->success);
  EXPECT_EQ(run->stdout_bytes, "listed\n");
  EXPECT_EQ(run->stderr_bytes, "warn\n");
}

TEST(SidecarRun, ViaShellTakesTheCallersShorterLimitAndEndsTheGroup) {
  Programs p;
  write_program(p.dir / "path" / "stuck", "(sleep 30; echo late) & echo $! > \"$1\"; sleep 30");
  const auto pid_file = p.dir / "grandchild.pid";
  auto run = run_sidecar_via_shell(p.lookup, "stuck", std::vector<std::string>{pid_file.string()}, {}, 300ms);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().to_string(), "stuck excedió el tiempo límite (300ms)");
  ASSERT_TRUE(wait_for_file(pid_file));
  EXPECT_TRUE(eventually_ended(read_pid(pid_file)));
  EXPECT_EQ(kSidecarShellLimit, 3600s); // a caller without a limit of its own still gets this one
}

TEST(SidecarRun, OutputLinesChildIdAndStopFromTheLineReader) {
  Programs p;
  write_program(p.dir / "path" / "ticker",
                R"(echo $$ > "$1"; printf 'one\r\ntwo\n'; printf 'three'; sleep 0.2; printf '\nstop\n'; sleep 30)");
  const auto pid_file = p.dir / "ticker.pid";
  std::vector<std::string> lines;
  std::vector<int> children;
  SidecarRunOptions options;
  options.limit = 60s;
  options.on_stdout_line = [&](std::string_view line) {
    lines.emplace_back(line);
    return line != "stop";
  };
  options.on_child = [&](int pid) { children.push_back(pid); };
  auto run = run_sidecar(p.lookup, "ticker", std::vector<std::string>{pid_file.string()}, options);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().to_string(), "ticker cancelado");
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three", "stop"}));
  ASSERT_EQ(children.size(), 2u);
  EXPECT_GT(children[0], 0);
  EXPECT_EQ(children[1], 0); // reported once reaped
  ASSERT_TRUE(wait_for_file(pid_file));
  EXPECT_TRUE(eventually_ended(read_pid(pid_file)));

  // A run that ends by itself hands over every complete line and keeps the whole output.
  write_program(p.dir / "path" / "two", "echo a; echo b");
  lines.clear();
  options.on_child = nullptr;
  run = run_sidecar(p.lookup, "two", {}, options);
  ASSERT_TRUE(run) << run.error().to_string();
  EXPECT_EQ(run->stdout_bytes, "a\nb\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
}

TEST(SidecarLookup, DataFolderCopyComesFirst) {
  Programs p;
  p.lookup.data_binaries_dir = p.dir / "data" / "binaries";
  write_program(p.lookup.binaries_dir / "yt-dlp", "echo beside");
  write_program(p.dir / "path" / "yt-dlp", "echo system");
  EXPECT_EQ(find_sidecar_program(p.lookup, "yt-dlp"), p.lookup.binaries_dir / "yt-dlp");
  write_program(p.lookup.data_binaries_dir / "yt-dlp", "echo updated");
  EXPECT_EQ(resolve_sidecar_path(p.lookup, "yt-dlp"), p.lookup.data_binaries_dir / "yt-dlp");
  EXPECT_EQ(SidecarLookup::for_data_dir("/d").data_binaries_dir, fs::path("/d/binaries"));
  EXPECT_TRUE(SidecarLookup::for_data_dir({}).data_binaries_dir.empty());
}

TEST(SidecarRun, RealFfmpegFromPath) {
  const auto lookup = SidecarLookup::for_this_process();
  ASSERT_TRUE(find_sidecar_program(lookup, "ffmpeg")) << "ffmpeg is not installed";
  const std::vector<std::string> args = {"-hide_banner", "-nostdin", "-f", "lavfi", "-i", "anullsrc=d=0.1", "-f", "null", "-"};
  auto run = run_ffmpeg_short(lookup, args);
  ASSERT_TRUE(run) << run.error().to_string();
  EXPECT_TRUE(run->success) << run->stderr_bytes;
  auto bad = run_ffmpeg(lookup, std::vector<std::string>{"-hide_banner", "-i", "/nonexistent/x.mp3"});
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->success);
  EXPECT_NE(bad->stderr_bytes.find("No such file"), std::string::npos) << bad->stderr_bytes;
}

TEST(SidecarLimit, Format) {
  struct Case {
    std::chrono::milliseconds limit;
    std::string_view text;
  };
  const Case cases[] = {{4s, "4s"}, {120s, "120s"}, {3600s, "3600s"}, {1500ms, "1.5s"}, {1250ms, "1.25s"}, {300ms, "300ms"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_sidecar_limit(c.limit), c.text);
  }
}

// Waits (bounded) for a child of this process to end and tells how: the signal that ended it, or
// the exit status plus 1000; -1 when it did not end.
int wait_end(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFSIGNALED(status) ? WTERMSIG(status) : 1000 + WEXITSTATUS(status);
    if (got < 0) return -1;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// A run's program ends when Vornix is killed; what that program left running ends at the next start,
// found by the run's record and mark, and nothing without the mark is touched.
TEST(SidecarBoundChild, ChildrenEndWithTheProgramAndLeftoversAtTheNextStart) {
  Programs p;
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); // orphans come to this test, which reaps them
  const auto record = p.dir / "data" / std::string(kChildRecordFileName);
  fs::create_directories(record.parent_path());
  write_program(p.lookup.binaries_dir / "downloader", "echo $$ > '" + (p.dir / "child").string() + "'\nsleep 600 &\necho $! > '" +
                                                          (p.dir / "grandchild").string() + "'\nwait");
  // The earlier run: a process of its own, killed while its program runs.
  const pid_t earlier = ::fork();
  ASSERT_GE(earlier, 0);
  if (earlier == 0) {
    set_child_record_file(record);
    (void)run_sidecar_blocking(p.lookup, "downloader", {}, 600s);
    ::_exit(0);
  }
  // A test that stops early ends what it started: the suite would wait for the output those processes hold.
  struct Leftovers {
    std::vector<pid_t> pids;
    bool done = false;
    ~Leftovers() {
      if (done) return; // all reaped: the numbers may belong to others by now
      for (pid_t pid : pids) ::kill(pid, SIGKILL);
    }
  } leftovers{.pids = {earlier}};
  ASSERT_TRUE(wait_for_file(p.dir / "grandchild"));
  const pid_t child = read_pid(p.dir / "child");
  const pid_t grandchild = read_pid(p.dir / "grandchild");
  leftovers.pids.insert(leftovers.pids.end(), {child, grandchild});
  // The run notes its program once the spawn has returned, which may be after the program wrote its files.
  const std::string noted = "+ " + std::to_string(child);
  EXPECT_TRUE(testing::eventually([&] { return fs::exists(record) && read_file(record).find(noted) != std::string::npos; },
                                  std::chrono::seconds(60)));
  ASSERT_EQ(::kill(earlier, SIGKILL), 0);
  EXPECT_EQ(wait_end(earlier), SIGKILL);
  EXPECT_EQ(wait_end(child), SIGKILL) << "the program dies with its parent";
  EXPECT_FALSE(process_ended(grandchild)) << "what it started is still running: the next start's to end";

  // A stranger now has a recorded group's number: no mark, so it is left alone.
  const pid_t stranger = ::fork();
  ASSERT_GE(stranger, 0);
  if (stranger == 0) {
    ::setpgid(0, 0);
    ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  leftovers.pids.push_back(stranger);
  { std::ofstream(record, std::ios::app) << "+ " << stranger << "\n"; }
  EXPECT_EQ(end_children_of_previous_run(record), 1u);
  EXPECT_EQ(wait_end(grandchild), SIGKILL);
  EXPECT_FALSE(process_ended(stranger));
  EXPECT_FALSE(fs::exists(record));
  ::kill(stranger, SIGKILL);
  EXPECT_EQ(wait_end(stranger), SIGKILL);
  leftovers.done = true;
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The binding is checked after it is made: a child whose parent was already gone by then (here: a
// parent that is not the one named) runs nothing.
TEST(SidecarBoundChild, AChildWhoseParentDiedBeforeTheBindingRunsNothing) {
  Programs p;
  const auto marker = p.dir / "ran";
  write_program(p.lookup.binaries_dir / "marker", "touch '" + marker.string() + "'");
  const auto program = p.lookup.binaries_dir / "marker";
  auto orphan = spawn_bound_child({.program = program, .argv = {"marker"}, .parent = ::getppid()});
  ASSERT_TRUE(orphan) << orphan.error().to_string();
  EXPECT_EQ(wait_end(*orphan), 1000 + kOrphanedChildStatus);
  EXPECT_FALSE(fs::exists(marker));

  auto bound = spawn_bound_child({.program = program, .argv = {"marker"}});
  ASSERT_TRUE(bound);
  EXPECT_EQ(wait_end(*bound), 1000);
  EXPECT_TRUE(fs::exists(marker));

  auto missing = spawn_bound_child({.program = p.dir / "nothing-here", .argv = {"nothing-here"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("spawn ")) << missing.error().to_string();
}

} // namespace
} // namespace vornix
