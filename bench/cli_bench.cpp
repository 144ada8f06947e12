// vornix-cli as users run it, each run a new process: help beside the application's own smoke check,
// status against a stand-in command server on a free port of 127.0.0.1 (recorded as the application
// records its own), and the
// offline census and duplicate scan over 100,000 synthetic tracks and 10,000 real files.
//
//   build/dev/bench/cli_bench [runs=50]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/db/track_store.hpp"

// Measures whole command runs: each sample starts a child process, waits for it and checks its
// exit code before the time counts. The children find their data through environment variables and
// files, so main sets these up before each group of runs and the spawn passes the current
// environment on. For the status runs, a thread in this process plays the server and its port is
// written to a file first. The library runs then switch the data folder from a large synthetic
// database to one with real files. Summary lines are printed after the temporary tree is removed.
extern char** environ;

namespace fs = std::filesystem;
using namespace vornix;
using namespace vornix::bench;

namespace {

// Runs the program with its output thrown away; the exit code.
int run_quiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers borrow the strings in argv, which outlive the spawn and the wait.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] has to be a path to the program. Passing environ
  // hands the child every setenv made so far.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, the same as a failed spawn, so neither can match an
  // expected exit code of 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One unexpected exit code ends the whole benchmark with code 2, so a command that fails fast
// never shows up as a good time.
Figures time_program(int runs, const std::vector<std::string>& argv, int expect = 0) {
  return measure(runs, [&] {
    if (const int code = run_quiet(argv); code != expect) {
      fmt::print(stderr, "cli_bench: {} exited {}\n", argv[0], code);
      std::exit(2);
    }
  });
}

// Answers every request with a fixed 200 until stopped.
class StandInServer {
public:
  StandInServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel pick a free port; getsockname reads back the number after the bind.
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
      fmt::print(stderr, "cli_bench: no loopback port\n");
      std::exit(2);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      // The reply carries no Content-Length: closing the connection after the send marks the end
      // of the body.
      constexpr std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
                                         "Connection: close\r\n\r\n{\"ok\":true,\"message\":\"Vornix activo\"}";
      while (!stop_) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        char buf[4096];
        std::string req;
        // The blank line that ends the headers may be split between two reads, so the search runs
        // over all the bytes gathered so far.
        while (req.find("\r\n\r\n") == std::string::npos) {
          const auto n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~StandInServer() {
    // The flag is set before the shutdown, which wakes a blocked accept4 with an error; the loop
    // then sees the flag and ends. The descriptor is closed only after the join, so the thread
    // never uses a closed or reused number.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }

private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

} // namespace

int main(int argc, char** argv) {
  program = "cli_bench";
  const int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  const fs::path root = fs::temp_directory_path() / fmt::format("vornix-cli-bench-{}", ::getpid());
  // The home, data and state folders all point into this tree, which the children inherit.
  fs::create_directories(root);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "share").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  fs::create_directories(root / "state/com.lumdo.vornix");
  std::ofstream(root / "state/com.lumdo.vornix/cli-token") << "bench-token\n";

  const std::string cli = VORNIX_CLI;
  // The floor: starting any process on this machine now.
  report("/bin/true (process start floor)", runs, time_program(runs, {"/bin/true"}));
  const auto help = time_program(runs, {cli, "help"});
  report("vornix-cli help", runs, help, 10);
  // The smoke check gets a fifth of the runs, at least 5: 50 runs give 10.
  const auto smoke = time_program(std::max(runs / 5, 5), {VORNIX_APP, "--vornix-smoke-check"});
  report("vornix --vornix-smoke-check", std::max(runs / 5, 5), smoke);
  Figures status;
  {
    StandInServer server;
    // The temporary stream is flushed and closed at the end of this statement, so the port is on
    // disk before the first status run. The server lives until the block ends.
    std::ofstream(root / "state/com.lumdo.vornix/cli-port") << server.port() << "\n";
    status = time_program(runs, {cli, "status"});
  }
  report("vornix-cli status (stand-in server)", runs, status, 20);

  // 100,000 synthetic tracks (their files absent).
  const fs::path big = root / "big";
  {
    // The block closes the database before any child opens it.
    auto db = must(open_database(big / "vornix.db"), "open");
    (void)must(seed_synthetic_tracks(db, "cli", 100'000), "seed");
  }
  ::setenv("VORNIX_DATA_DIR", big.c_str(), 1);
  // A tenth of the runs, at least 3: 50 give 5, and 20 give 3 rather than 2.
  const int slow_runs = std::max(runs / 10, 3);
  const auto health = time_program(slow_runs, {cli, "library-health"});
  report("vornix-cli library-health, 100k tracks", slow_runs, health);
  const auto dups_big = time_program(slow_runs, {cli, "cleanup-duplicates"});
  report("vornix-cli cleanup-duplicates, 100k tracks", slow_runs, dups_big);

  // 10,000 real files, one in ten a byte-identical size of another.
  const fs::path real = root / "real";
  {
    auto db = must(open_database(real / "vornix.db"), "open");
    fs::create_directories(real / "music");
    for (int i = 0; i < 10'000; ++i) {
      Track t;
      t.id = fmt::format("r{}", i);
      t.title = fmt::format("Tema {}", i);
      t.artist = db.interner.intern(fmt::format("Artista {}", i % 500));
      t.duration_secs = 120 + i % 300;
      t.file_path = (real / "music" / (t.id + ".mp3")).string();
      t.created_at = "2024-01-01T00:00:00+00:00";
      // Every tenth file is 1000 bytes and the others are 1000 + i, so file 1 has 1001 bytes and
      // file 10 has 1000. That makes 1,000 files of equal size and content, while each of the
      // other 9,000 has a size of its own.
      std::ofstream(t.file_path) << std::string(static_cast<std::size_t>(1000 + (i % 10 == 0 ? 0 : i)), 'x');
      must(upsert_track(db, t), "track");
    }
  }
  ::setenv("VORNIX_DATA_DIR", real.c_str(), 1);
  const auto dups_real = time_program(slow_runs, {cli, "cleanup-duplicates"});
  report("vornix-cli cleanup-duplicates, 10k real files", slow_runs, dups_real);
  const auto health_real = time_program(slow_runs, {cli, "library-health"});
  report("vornix-cli library-health, 10k real files", slow_runs, health_real);

  // With an error code remove_all reports a failure instead of throwing, so a failed cleanup does
  // not lose the results below.
  std::error_code ec;
  fs::remove_all(root, ec);
  fmt::print("RESULT cli_help_ms={:.2f} ms\n", help.p50);
  fmt::print("RESULT app_smoke_check_ms={:.2f} ms\n", smoke.p50);
  fmt::print("RESULT cli_status_ms={:.2f} ms\n", status.p50);
  fmt::print("RESULT cli_library_health_100k_ms={:.2f} ms\n", health.p50);
  return 0;
}
