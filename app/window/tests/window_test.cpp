/*
 * Exercises what surrounds the window at start: the lock and socket that leave one primary
 * running, the command line, and the messages between page and program. The lock tests call the
 * functions in this process, while the race and focus tests start helper processes that report
 * line by line on a pipe and hold the lock until a release file appears. The handover tests run
 * the server here and record what its handlers receive under a mutex. Tests that touch the disk
 * use a temporary folder of their own, so their locks and sockets never meet.
 */
#include <gtest/gtest.h>

#include <glib.h>

#include <mutex>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "page_protocol.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/window/instance.hpp"
#include "vornix/window/launch.hpp"

// Handed to posix_spawn so that the children get this process's environment.
extern char** environ;

namespace vornix {
namespace {
namespace fs = std::filesystem;
using vornix::testing::TempDir;

// ---- single instance: the lock file -------------------------------------------------------------

TEST(InstanceLock, OwnerIdsAreReadStrictly) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> pid;
  };
  // White space around the number and one plus sign are accepted. 4294967295 is the largest 32-bit
  // value; one more must be refused, not wrapped round to 0, and 0 itself is no owner.
  const Case cases[] = {
      {"1234\n", 1234},   {" 42 \r\n", 42},      {"+7", 7},         {"4294967295", 4294967295u},
      {"0", std::nullopt}, {"", std::nullopt},    {"-5", std::nullopt}, {"12a", std::nullopt},
      {"4294967296", std::nullopt}, {"++1", std::nullopt}, {"1 2", std::nullopt}, {"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parse_lock_pid(c.text), c.pid);
  }
  // Case and an ".exe" ending do not matter, but the whole name must match: "vornix-cli" only
  // begins with it.
  EXPECT_TRUE(is_program_name("vornix"));
  EXPECT_TRUE(is_program_name("VORNIX.EXE"));
  EXPECT_FALSE(is_program_name("vornix-cli"));
  EXPECT_FALSE(is_program_name("window_tests"));
}

TEST(InstanceLock, StaleFilesGiveWayAndHeldOnesDoNot) {
  TempDir dir;
  const auto lock = dir / kInstanceLockName;
  struct Case {
    std::string_view name;
    std::string content;
  };
  // This test process is alive but is not the program; a child that ended is not alive at all.
  const pid_t ended = fork();
  // _exit skips the exit handlers and the stdio buffers the child copied from the test run, which
  // would otherwise run or print twice.
  if (ended == 0) _exit(0);
  // Reaping removes the process from the system's table, so its id now stands for a process that
  // is gone.
  waitpid(ended, nullptr, 0);
  // The program itself, ended and not reaped yet by its parent (here, this test): still listed by its name.
  const fs::path program = dir / "vornix";
  // The copy keeps the execute permission, and a process started from it is listed under the
  // file's name, "vornix".
  fs::copy_file("/bin/true", program);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  pid_t unreaped = 0;
  ASSERT_EQ(posix_spawn(&unreaped, path.c_str(), nullptr, nullptr, argv, environ), 0);
  siginfo_t info{};
  // WNOWAIT waits for the end but leaves the child unreaped, so it stays in the process table with
  // its name through the whole loop. The waitpid after the loop reaps it.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(unreaped), &info, WEXITED | WNOWAIT), 0);
  const Case stale[] = {{"another program", std::to_string(getpid()) + "\n"},
                        {"ended process", std::to_string(ended) + "\n"},
                        {"the program ended, not reaped", std::to_string(unreaped) + "\n"},
                        {"garbage", "abc"},
                        {"empty", ""}};
  for (const auto& c : stale) {
    SCOPED_TRACE(std::string(c.name));
    testing::write_file(lock, c.content);
    // Nobody holds the flock yet, so here the verdict rests on the file's content.
    EXPECT_FALSE(instance_lock_owner_alive(lock));
    auto held = acquire_instance_lock(lock);
    ASSERT_TRUE(held.has_value());
    // Claiming replaces whatever was there, garbage included, with the new owner's id.
    EXPECT_EQ(testing::read_file(lock), std::to_string(getpid()) + "\n");
    // Held: its flock keeps every later copy out, whatever the file says.
    EXPECT_TRUE(instance_lock_owner_alive(lock));
    // An flock belongs to the open file and not to the process, so a second opening from this same
    // process is turned away just as another process would be.
    EXPECT_FALSE(acquire_instance_lock(lock).has_value());
    EXPECT_FALSE(clear_stale_instance_lock(lock));
    EXPECT_TRUE(fs::exists(lock));
    // Gives up the flock. The file still names this test process, which is alive but is not the
    // program, so the checks below find it stale.
    held.reset();
    // Released with the process: the file stays and reads as stale.
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_TRUE(clear_stale_instance_lock(lock));
    EXPECT_FALSE(fs::exists(lock));
  }
  waitpid(unreaped, nullptr, 0);
}

TEST(InstanceLock, AFolderAtThePathIsNeverRemoved) {
  TempDir dir;
  const auto lock = dir / kInstanceLockName;
  fs::create_directories(lock / "inside");
  EXPECT_FALSE(acquire_instance_lock(lock).has_value());
  // True means that no live owner stands in the way, not that something was deleted: the folder
  // keeps its content, and an absent path gives true as well.
  EXPECT_TRUE(clear_stale_instance_lock(lock));
  EXPECT_TRUE(fs::is_directory(lock / "inside"));
  EXPECT_TRUE(clear_stale_instance_lock(dir / "absent.lock"));
}

// ---- single instance: two real processes ------------------------------------------------------

// A started stand-in with its standard output on a pipe.
class Helper {
public:
  // Starts the helper with these arguments. A failure does not throw; it shows in started(), which
  // needs both a process id and an open pipe.
  explicit Helper(std::vector<std::string> args) {
    int fds[2];
    // Close-on-exec keeps both ends out of other helpers. One that inherited the write end would
    // keep this pipe open after its own helper had ended, and line() would not see the end.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate made as descriptor 1 does not carry the close-on-exec flag, so it survives
    // into the helper as its standard output.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<std::string> all{VORNIX_INSTANCE_HELPER};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of `all`, which must therefore be complete before this
    // loop and stay unchanged until the spawn.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, all[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go, or reading would block forever after the
    // helper ends instead of reporting the end of the output.
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }
  // Ends a helper that still holds its lock, for instance after a failed assertion. wait() sets
  // the id to -1, so a process already reaped is not signalled.
  ~Helper() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }
  [[nodiscard]] bool started() const { return pid_ > 0 && out_; }
  // The next line, or "" at the end of the output.
  std::string line() {
    // Blocks until the helper has written a line or closed its output; the tests use that to wait
    // for a helper to reach a known state.
    char buf[256];
    if (!out_ || !fgets(buf, sizeof buf, out_)) return {};
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Call it once per started helper: afterwards the id is -1, which waitpid takes as any child.
  // Returns the exit code, or -1 when a signal ended the process.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

TEST(SingleInstance, ASecondStartAsksThePrimaryToFocusItsWindowAndGivesWay) {
  TempDir dir;
  const auto lock = (dir / kInstanceLockName).string();
  // The primary holds the lock until this file exists, so the test decides when it ends.
  const auto release = (dir / "release").string();
  Helper primary({lock, "60000", "--window", "--hold-until", release});
  ASSERT_TRUE(primary.started());
  // Must be read before the second copy starts: the line is printed once the lock is held, which
  // settles which of the two is primary.
  ASSERT_EQ(primary.line(), "primary");
  // The primary's socket may take a moment; a second start that finds no window yet waits for it.
  Helper second({lock, "60000"});
  ASSERT_TRUE(second.started());
  // A helper prints "notice" when its claim calls for one, so "gave-way" as the first line also
  // shows that this start raised none.
  EXPECT_EQ(second.line(), "gave-way");
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(primary.line(), "focused");
  EXPECT_TRUE(fs::exists(dir / kInstanceSocketName));
  testing::write_file(release, "");
  EXPECT_EQ(primary.wait(), 0);
  // The lock outlives its owner and the next start takes it as stale.
  EXPECT_TRUE(fs::exists(lock));
  // With a wait of 0 ms and no release file to wait for, this copy must get the lock at once, and
  // it exits straight after claiming it.
  Helper next({lock, "0"});
  EXPECT_EQ(next.line(), "primary");
  EXPECT_EQ(next.wait(), 0);
}

TEST(SingleInstance, APrimaryWithoutAWindowIsWaitedForAndThenLeftAlone) {
  TempDir dir;
  const auto lock = (dir / kInstanceLockName).string();
  const auto release = (dir / "release").string();
  // Without "--window" this primary answers that it has no window, so the second copy has nothing
  // to focus.
  Helper primary({lock, "0", "--hold-until", release});
  ASSERT_EQ(primary.line(), "primary");
  // Waits up to 200 ms for a window to appear, then gives way although none did.
  Helper second({lock, "200"});
  EXPECT_EQ(second.line(), "gave-way");
  EXPECT_EQ(second.wait(), 0);
  // Has to come before the next read: the primary prints nothing more, so line() returns only when
  // the process ends and closes the pipe.
  testing::write_file(release, "");
  EXPECT_EQ(primary.line(), ""); // it was never asked to focus
  EXPECT_EQ(primary.wait(), 0);
}

TEST(SingleInstance, CopiesStartedTogetherYieldOnePrimary) {
  // The outcome depends on timing, so the race is run several times, each in a fresh folder.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    const auto lock = (dir / kInstanceLockName).string();
    const auto release = (dir / "release").string();
    std::vector<std::unique_ptr<Helper>> copies;
    for (int i = 0; i < 4; ++i) copies.push_back(std::make_unique<Helper>(std::vector<std::string>{lock, "50", "--hold-until", release}));
    int primaries = 0, gave_way = 0;
    for (auto& c : copies) {
      // Each read blocks until that copy has decided. The release file is written only after all
      // four have spoken; any earlier, the winner could leave and a slower copy would find the
      // lock free and become a second primary.
      const auto said = c->line();
      primaries += said == "primary";
      gave_way += said == "gave-way";
    }
    EXPECT_EQ(primaries, 1);
    EXPECT_EQ(gave_way, 3);
    testing::write_file(release, "");
    for (auto& c : copies) EXPECT_EQ(c->wait(), 0);
  }
}

// A connection that never asks, or asks by halves, must not hold up a later start's question.
int connect_silently(const fs::path& socket) {
  // Returns a connected descriptor that the caller must close, or -1 on failure. When no socket
  // could be made, the connect is skipped and the -1 is passed on.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(SingleInstance, SilentClientsDoNotDelayAnotherStartsQuestion) {
  TempDir dir;
  const auto lock = (dir / kInstanceLockName).string();
  const auto release = (dir / "release").string();
  const auto socket = dir / kInstanceSocketName;
  Helper primary({lock, "0", "--window", "--hold-until", release});
  ASSERT_EQ(primary.line(), "primary");
  while (!running_window_exists(socket)) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // Three clients that say nothing and one that stops in the middle of a request are all connected
  // before the real question is asked.
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(connect_silently(socket));
  const int partial = connect_silently(socket);
  // MSG_NOSIGNAL turns a connection closed by the server into an error here, instead of a SIGPIPE
  // that would end the whole test run.
  ASSERT_EQ(::send(partial, "foc", 3, MSG_NOSIGNAL), 3);
  for (int fd : silent) ASSERT_GE(fd, 0);
  // The question waits no longer than its own deadline; the clients ahead of it are still open.
  EXPECT_TRUE(focus_running_window(socket));
  EXPECT_EQ(primary.line(), "focused");
  EXPECT_TRUE(running_window_exists(socket));

  // The server drops them in time: each silent connection is closed from its side.
  for (int fd : silent) {
    char c = 0;
    // A result of 0 is the peer's orderly close; an error would give -1. The call blocks until
    // then, so it also waits for the server to lose patience with the client.
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
    ::close(fd);
  }
  ::close(partial);
  testing::write_file(release, "");
  EXPECT_EQ(primary.wait(), 0);
}

TEST(SingleInstance, NobodyAnswersWithoutAPrimary) {
  TempDir dir;
  // With no socket file there is nobody to ask, and both questions must answer false rather than
  // fail in another way.
  EXPECT_FALSE(focus_running_window(dir / kInstanceSocketName));
  EXPECT_FALSE(running_window_exists(dir / kInstanceSocketName));
  // A socket path too long for the system is refused at start, not truncated.
  EXPECT_FALSE(InstanceServer::start(dir / std::string(200, 'x'), {}).has_value());
}

// A later start's files reach the primary's handler as one opening of absolute paths, in the order handed;
// a path that cannot be asked about is never sent, and a file the primary did not take comes back.
TEST(SingleInstance, ALaterStartsFilesAreHandedOverAsOneOpening) {
  TempDir dir;
  const auto socket = dir / kInstanceSocketName;
  // One inner list per call of the handler, so that three files in one opening can be told from
  // three openings of one file.
  std::vector<std::vector<fs::path>> openings;
  std::mutex mutex;
  auto server = InstanceServer::start(socket, InstanceHandlers{.has_window = [] { return true; },
                                                               .focus = [] { return true; },
                                                               .open_link = {},
                                                               .open_files =
                                                                   [&](std::vector<fs::path> files) {
                                                                     // The handler may run on another thread than the
                                                                     // test's, so the list is only touched under the
                                                                     // mutex.
                                                                     std::lock_guard lock(mutex);
                                                                     openings.push_back(std::move(files));
                                                                     return true;
                                                                   }});
  ASSERT_TRUE(server);
  // An absolute path of 3001 bytes. Unlike the relative ones, which are dropped without a word, it
  // is handed back to the caller as not taken.
  const fs::path too_long = "/" + std::string(3000, 'a');
  struct Case {
    std::vector<fs::path> handed;
    std::vector<fs::path> left;
    std::vector<fs::path> opened; // empty: no opening
  };
  // In the second case two of five paths drop out, the relative one and the one with a line break,
  // and the other three arrive together in their order.
  const Case cases[] = {
      {{"/música/a b.flac"}, {}, {"/música/a b.flac"}},
      {{"/b/uno.flac", "relativa.mp3", "/x\nfocus", "/b/dos.mp3", "/b/tres.ogg"},
       {},
       {"/b/uno.flac", "/b/dos.mp3", "/b/tres.ogg"}},
      {{"relativa.mp3"}, {}, {}},
      {{too_long}, {too_long}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handed.front().string().substr(0, 40));
    {
      // This lock must be released before the files are handed over: the handler needs the same
      // mutex while this thread waits for its answer, and both would stand still.
      std::lock_guard lock(mutex);
      openings.clear();
    }
    EXPECT_EQ(hand_files_to_running(socket, c.handed), c.left);
    std::lock_guard lock(mutex);
    // An empty expectation means that the handler was not called at all, which differs from one
    // call with an empty list.
    const std::vector<std::vector<fs::path>> opened = c.opened.empty() ? std::vector<std::vector<fs::path>>{}
                                                                       : std::vector<std::vector<fs::path>>{c.opened};
    EXPECT_EQ(openings, opened);
  }
}

TEST(SingleInstance, ALaterStartsLinkIsHandedOver) {
  TempDir dir;
  const auto socket = dir / kInstanceSocketName;
  std::vector<std::string> links;
  std::mutex mutex;
  auto server = InstanceServer::start(socket, InstanceHandlers{.has_window = [] { return true; },
                                                               .focus = [] { return true; },
                                                               .open_link =
                                                                   [&](std::string_view link) {
                                                                     std::lock_guard lock(mutex);
                                                                     links.emplace_back(link);
                                                                     // The answer travels back to the later start: the
                                                                     // https link does reach the handler, yet it is
                                                                     // reported as not taken.
                                                                     return link.starts_with("vornix://");
                                                                   }});
  ASSERT_TRUE(server);
  // 1515 bytes in all, to show that a long link arrives whole.
  const std::string long_link = "vornix://track/" + std::string(1500, 'a');
  struct Case {
    std::string link;
    bool taken;
    bool reaches_handler;
  };
  const Case cases[] = {
      {"vornix://track/42", true, true},         {long_link, true, true}, {"https://example.test/", false, true},
      {"vornix://track/1\nfocus", false, false}, {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link.substr(0, 40));
    const auto before = links.size();
    EXPECT_EQ(hand_link_to_running(socket, c.link), c.taken);
    std::lock_guard lock(mutex);
    // A link with a line break and an empty one must stop before the handler, so the count does
    // not grow for them.
    EXPECT_EQ(links.size() - before, c.reaches_handler ? 1u : 0u);
  }
  EXPECT_EQ(links[1], long_link);
}

// The registration scripts/run.sh performs: the desktop entry and the default handler, for this user only.
TEST(ProtocolRegistration, DesktopEntryAndDefaultHandler) {
  const char* source = std::getenv("VORNIX_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  TempDir dir;
  // Moving the home, data and config folders into the temporary one keeps the script away from the
  // real settings of whoever runs the test.
  const std::string env = "HOME='" + dir.path().string() + "' XDG_DATA_HOME='" + (dir / "share").string() +
                          "' XDG_CONFIG_HOME='" + (dir / "config").string() + "' ";
  // The space in "bin dir" shows that the script quotes the program's path; without quotes the
  // Exec line would split it into two words.
  const std::string program = (dir / "bin dir" / "vornix").string();
  ASSERT_EQ(std::system((env + "bash '" + source + "/scripts/register-protocol.sh' '" + program + "'").c_str()), 0);
  const auto entry = testing::read_file(dir / "share" / "applications" / "com.lumdo.vornix.desktop");
  EXPECT_NE(entry.find("Exec=\"" + program + "\" %U\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/vornix;"), std::string::npos) << entry;
  // The installed entry with this build as its program: the same name, icon and window class.
  EXPECT_NE(entry.find("\nIcon=com.lumdo.vornix\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nStartupWMClass=com.lumdo.vornix\n"), std::string::npos) << entry;
  EXPECT_TRUE(fs::exists(dir / "share" / "icons" / "hicolor" / "scalable" / "apps" / "com.lumdo.vornix.svg"));
  EXPECT_EQ(std::system(("desktop-file-validate '" + (dir / "share" / "applications" / "com.lumdo.vornix.desktop").string() + "'")
                            .c_str()),
            0);
  // Asked with the same folders as the script was given, so the answer comes from what it has just
  // registered.
  FILE* query = ::popen((env + "xdg-mime query default x-scheme-handler/vornix").c_str(), "r");
  ASSERT_NE(query, nullptr);
  char line[256] = {};
  // No output at all means that no default handler is set, and fgets then returns null.
  ASSERT_NE(std::fgets(line, sizeof line, query), nullptr);
  ::pclose(query);
  EXPECT_EQ(std::string(line), "com.lumdo.vornix.desktop\n");
}

// ---- command line -------------------------------------------------------------------------------

TEST(LaunchFlags, OnlyWholeArgumentsCount) {
  struct Case {
    std::vector<std::string> args;
    LaunchFlags flags;
  };
  // Another letter case, an added "=1", a single dash or no dashes leave the flag unset; there is
  // no partial match.
  const Case cases[] = {
      {{"vornix"}, {}},
      {{"vornix", "--already-running", "--vornix-smoke-check"}, {.smoke_check = true, .already_running = true}},
      {{"--vornix-smoke-check"}, {.smoke_check = true}}, // the program-name position counts too
      {{"vornix", "--Vornix-smoke-check", "--vornix-smoke-check=1", "-vornix-smoke-check"}, {}},
      {{"vornix", "--test-bridge", "--no-window"}, {.test_bridge = true, .no_window = true}},
      {{"vornix", "--automation"}, {.automation = true}},
      {{"vornix", "--Automation", "--automation=1", "automation"}, {}},
  };
  for (const auto& c : cases) {
    const auto f = parse_launch_flags(c.args);
    EXPECT_EQ(f.smoke_check, c.flags.smoke_check);
    EXPECT_EQ(f.already_running, c.flags.already_running);
    EXPECT_EQ(f.test_bridge, c.flags.test_bridge);
    EXPECT_EQ(f.no_window, c.flags.no_window);
    EXPECT_EQ(f.automation, c.flags.automation);
  }
}

// The files a start is handed (the desktop entry's %U): paths and local file:// URIs of existing regular
// files, made absolute, in order; links, folders, missing files and other hosts are none.
TEST(LaunchFlags, FilesTheDesktopHandsOver) {
  TempDir dir;
  testing::write_file(dir / "a b.flac", "x");
  testing::write_file(dir / "ñ.mp3", "x");
  fs::create_directories(dir / "carpeta");
  const std::string a = (dir / "a b.flac").string();
  const std::string n = (dir / "ñ.mp3").string();
  gchar* uri = g_filename_to_uri(a.c_str(), nullptr, nullptr); // "file:///…/a%20b.flac"
  ASSERT_NE(uri, nullptr);
  // Copied first, because the text from GLib must be released with g_free.
  const std::string a_uri = uri;
  g_free(uri);
  struct Case {
    std::string arg;
    std::optional<fs::path> file;
  };
  const Case cases[] = {
      {a, a},
      {a_uri, a},
      {"file://localhost" + (dir / "%C3%B1.mp3").string(), n},
      {"file://otra" + a, std::nullopt},
      {"vornix://track/42", std::nullopt},
      {(dir / "carpeta").string(), std::nullopt},
      {(dir / "falta.flac").string(), std::nullopt},
      {"--test-bridge", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    // The argument stands second, since the first position is taken as the program's name.
    const auto f = parse_launch_flags(std::vector<std::string>{"vornix", c.arg});
    EXPECT_EQ(f.files, c.file ? std::vector<fs::path>{*c.file} : std::vector<fs::path>{});
  }
  // A relative path counts from the working folder; the program-name position is never a file.
  const auto here = fs::current_path();
  // The working folder belongs to the whole process, so it is put back right after parsing and
  // before a check can fail.
  fs::current_path(dir.path());
  const auto relative = parse_launch_flags(std::vector<std::string>{a, "a b.flac", "ñ.mp3"});
  fs::current_path(here);
  // The path of "a b.flac" is also given in the program-name position; it appears once here, from
  // the relative argument alone.
  EXPECT_EQ(relative.files, (std::vector<fs::path>{a, n}));
}

// --help and --version answer; an option nobody knows is refused with the usage (exit 2); links and files
// the desktop hands over are no options.
TEST(LaunchFlags, TheCommandLineAnswersBeforeAnythingStarts) {
  struct Case {
    std::vector<std::string> args;
    int code; // -1: the program runs
    std::string out_first_line, err_first_line;
  };
  // Help wins over an unknown option beside it. With several unknown ones the first is named:
  // "--Automation" and not "-x". A lone "-" is not taken as an option.
  const Case cases[] = {
      {{"vornix"}, -1, "", ""},
      {{"vornix", "vornix://track/42", "/música/a b.flac", "file:///x.mp3", "-"}, -1, "", ""},
      {{"vornix", "--vornix-uri=vornix://library", "--test-bridge", "--no-window", "--automation", "--already-running"},
       -1,
       "",
       ""},
      {{"vornix", "--help"}, 0, "Vornix — biblioteca y reproductor de música", ""},
      {{"vornix", "--no-window", "-h"}, 0, "Vornix — biblioteca y reproductor de música", ""},
      {{"vornix", "--version"}, 0, "vornix 9.8.7", ""},
      {{"vornix", "--bogus", "--help"}, 0, "Vornix — biblioteca y reproductor de música", ""},
      {{"vornix", "--no-window", "--Automation", "-x"}, 2, "", "vornix: argumento desconocido: --Automation"},
      {{"vornix", "--vornix-smoke-check=1"}, 2, "", "vornix: argumento desconocido: --vornix-smoke-check=1"},
      {{"--bogus"}, -1, "", ""}, // the program-name position is no option
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto answer = launch_command_line_answer(parse_launch_flags(c.args), "9.8.7");
    if (c.code < 0) {
      EXPECT_FALSE(answer);
      continue;
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->exit_code, c.code);
    // Only the first line is compared. Where there is no line end, find gives npos and substr
    // keeps the whole text, so an empty output stays "".
    EXPECT_EQ(answer->out.substr(0, answer->out.find('\n')), c.out_first_line);
    EXPECT_EQ(answer->err.substr(0, answer->err.find('\n')), c.err_first_line);
    if (c.code == 2) {
      // A refusal carries the usage after the line that names the argument.
      EXPECT_NE(answer->err.find(kLaunchUsage), std::string::npos);
    }
  }
}

// ---- page protocol ------------------------------------------------------------------------------

TEST(PageProtocol, CommandMessages) {
  auto call = window::parse_command_message(R"({"cmd":"get_app_build_info_cmd","args":{"aB":[1,2]}})");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->name, "get_app_build_info_cmd");
  // The arguments come back as JSON text with the case of their keys kept, so "aB" is not altered
  // on the way.
  EXPECT_EQ(call->args_json, R"({"aB":[1,2]})");
  EXPECT_FALSE(call->bytes_payload);
  // Absent and null arguments both become an empty object, so a command can count on one to read.
  for (std::string_view no_args : {R"({"cmd":"x"})", R"({"cmd":"x","args":null})"}) {
    auto c = window::parse_command_message(no_args);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->args_json, "{}");
  }
  // A "bytes" member takes the place of "args": the same field then holds the array's text, and
  // bytes_payload tells the two apart.
  auto bytes = window::parse_command_message(R"({"cmd":"x","bytes":[1,255]})");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(bytes->bytes_payload);
  EXPECT_EQ(bytes->args_json, "[1,255]");
  // In turn: no text, no object, no command name, a name that is not a string, and JSON cut short.
  for (std::string_view bad : {"", "[]", "{}", R"({"cmd":3})", "{\"cmd\":"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_FALSE(window::parse_command_message(bad).has_value());
  }
  auto emit = window::parse_emit_message(R"({"event":"vornix-thumbbar-state","payload":{"playing":true}})");
  ASSERT_TRUE(emit.has_value());
  EXPECT_EQ(emit->event, "vornix-thumbbar-state");
  EXPECT_EQ(emit->payload_json, R"({"playing":true})");
  // A missing payload becomes the JSON null, while a missing event name, below, is an error.
  EXPECT_EQ(window::parse_emit_message(R"({"event":"e"})")->payload_json, "null");
  EXPECT_FALSE(window::parse_emit_message(R"({"payload":1})").has_value());
}

// A message is as long as the transports allow and no longer: one at the cap is read, one byte more is refused
// before it is parsed.
TEST(PageProtocol, CommandMessagesHaveACap) {
  const std::string head = R"({"cmd":"save_wallpaper_cmd","args":{"note":")";
  const std::string tail = R"("}})";
  // The filler is the cap less the lengths of head and tail, which makes the whole message exactly
  // as long as the cap.
  std::string at_cap = head + std::string(kMaxCommandMessageBytes - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(at_cap.size(), kMaxCommandMessageBytes);
  auto read = window::parse_command_message(at_cap);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(read->name, "save_wallpaper_cmd");
  // The extra letter goes inside the note's string, so the JSON stays valid and length is the only
  // ground for refusal.
  at_cap.insert(head.size(), "a");
  auto refused = window::parse_command_message(at_cap);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), window::kCommandMessageTooLarge);
}

TEST(PageProtocol, EventScriptQuotesTheName) {
  // The payload goes in as JSON, without quotes of its own. The leading test makes the script do
  // nothing on a page that has not defined the function.
  EXPECT_EQ(window::event_script("tray-next", "null"),
            "window.__vornixEvent&&window.__vornixEvent(\"tray-next\",null);");
  // A quote in the name is escaped so that it cannot end the string, and "</script>" is left as it
  // is.
  EXPECT_EQ(window::event_script("a\"b</script>", "{\"x\":1}"),
            "window.__vornixEvent&&window.__vornixEvent(\"a\\\"b</script>\",{\"x\":1});");
}

TEST(PageProtocol, NavigationStaysOnTheApplicationsOwnPages) {
  using window::NavigationVerdict;
  struct Case {
    std::string_view uri;
    NavigationVerdict verdict;
  };
  // The host must match whole, so "app.evil" is refused although it begins with "app". The scheme
  // is compared without regard to case, and web and mail addresses go outside. Other schemes, such
  // as "tel:" and "file:", are refused rather than passed on, and so is an empty address.
  const Case cases[] = {
      {"vornix-app://app/", NavigationVerdict::Allow},
      {"vornix-app://app/settings?x=1", NavigationVerdict::Allow},
      {"about:blank", NavigationVerdict::Allow},
      {"vornix-app://other/", NavigationVerdict::Refuse},
      {"vornix-app://app.evil/", NavigationVerdict::Refuse},
      {"https://example.com/", NavigationVerdict::OpenExternally},
      {"HTTP://example.com/", NavigationVerdict::OpenExternally},
      {"mailto:a@b.c", NavigationVerdict::OpenExternally},
      {"tel:+34600000000", NavigationVerdict::Refuse},
      {"file:///etc/passwd", NavigationVerdict::Refuse},
      {"javascript:alert(1)", NavigationVerdict::Refuse},
      {"data:text/html,hi", NavigationVerdict::Refuse},
      {"vornix-asset://localhost/%2Fx", NavigationVerdict::Refuse},
      {"", NavigationVerdict::Refuse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.uri));
    EXPECT_EQ(window::judge_navigation(c.uri), c.verdict);
  }
}

} // namespace
} // namespace vornix
