// The sentinel's file watcher on 100,000 files (hard links of a few generated ones) in 2,000 folders, with a
// library of the same 100,000 tracks: the watch set-up time and the CPU spent at rest, beside
// `inotifywait -m -r` on the same tree in the same run; then 500 files copied in, from the last write to the
// last "added" event (the watcher's quiet period of 750 ms included).
//
//   sentinel_bench [--rest-secs N]   (600 by default: CPU at rest over ten minutes)

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "bench_util.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/emit/emit.hpp"
#include "vornix/sentinel/sentinel.hpp"
#include "vornix/sentinel/watcher.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/testing/app_state.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace vornix;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kFolders = 2000;
constexpr int kPerFolder = 50;
constexpr int kSources = 5;
constexpr int kCopied = 500;

// utime + stime of another process, from /proc.
double child_cpu_ms(pid_t pid) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/stat") : fmt::format("/proc/{}/task/{}/stat", pid, pid));
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// utime + stime of this process's threads whose name starts with "vornix-sentin" (the sentinel's).
double sentinel_threads_cpu_ms() {
  double total = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (!name.starts_with("vornix-sentin")) continue;
    total += child_cpu_ms(static_cast<pid_t>(std::stoi(task.path().filename().string())));
  }
  return total;
}

// Notes the watcher's "added" events: one per file, or one for a whole large batch.
class AddedSink final : public EventSink {
public:
  Status deliver(std::string_view name, std::string_view payload) override {
    if (name == kSentinelSyncEventName && payload.find("\"added\"") != std::string_view::npos) {
      std::lock_guard l(m_);
      ++seen_;
      last_ = Steady::now();
      cv_.notify_all();
    }
    return {};
  }
  // Until `done` holds after an "added" event: the time of that event.
  Steady::time_point wait_until(const std::function<bool()>& done) {
    std::unique_lock l(m_);
    for (int checked = 0;;) {
      cv_.wait(l, [&] { return seen_ > checked; });
      checked = seen_;
      const auto at = last_;
      l.unlock();
      const bool finished = done();
      l.lock();
      if (finished) return at;
    }
  }
  static constexpr std::string_view kSentinelSyncEventName = "vornix-sentinel-sync";

private:
  std::mutex m_;
  std::condition_variable cv_;
  int seen_ = 0;
  Steady::time_point last_;
};

} // namespace

int main(int argc, char** argv) {
  bench::program = "sentinel_bench";
  int rest_secs = 600;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == "--rest-secs") rest_secs = std::max(1, std::atoi(argv[i + 1]));

  vornix::testing::TempDir dir;
  const fs::path music = dir / "music";
  const fs::path sources = dir / "sources";
  fs::create_directories(sources);
  for (int s = 0; s < kSources; ++s) {
    const auto r = bench::run_program({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                       fmt::format("sine=frequency={}:duration=2", 300 + s * 50), "-c:a", "libmp3lame", "-b:a",
                                       "64k", (sources / fmt::format("s{}.mp3", s)).string()});
    if (r.exit_code != 0) {
      fmt::print(stderr, "sentinel_bench: ffmpeg failed\n");
      return 1;
    }
  }

  auto state = vornix::testing::make_app_state(dir / "data");
  **state->music_root.lock() = music;
  {
    auto db = lock_db(state->db);
    bench::must((*db)->writer.execute_batch("BEGIN"), "begin");
    for (int f = 0; f < kFolders; ++f) {
      const fs::path folder = music / fmt::format("a{:04}", f);
      fs::create_directories(folder);
      for (int i = 0; i < kPerFolder; ++i) {
        const fs::path file = folder / fmt::format("t{:02}.mp3", i);
        fs::create_hard_link(sources / fmt::format("s{}.mp3", (f + i) % kSources), file);
        Track t;
        t.id = fmt::format("{:08}", f * kPerFolder + i);
        t.title = file.stem().string();
        t.file_path = file.string();
        t.created_at = "2026-01-01T00:00:00+00:00";
        bench::must(upsert_track(**db, t), "track");
      }
    }
    bench::must((*db)->writer.execute_batch("COMMIT"), "commit");
    // A library at rest has its log folded in; a 100,000-row log left behind would slow every later write.
    bench::must((*db)->writer.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  }
  fmt::print("tree: {} files in {} folders, {} tracks\n", kFolders * kPerFolder, kFolders, kFolders * kPerFolder);

  // Watch set-up of our notifier alone.
  {
    auto n = make_inotify_notifier();
    bench::must(n ? Status{} : Status(std::unexpected(n.error())), "inotify");
    const auto t0 = Steady::now();
    bench::must((*n)->watch(music), "watch");
    fmt::print("RESULT sentinel_watch_setup_ms={:.1f} ms\n", bench::ms_since(t0));
  }

  // inotifywait on the same tree: set-up until it says the watches are in place.
  int err_pipe[2];
  if (pipe(err_pipe) != 0) return 1;
  const auto t_iw = Steady::now();
  const pid_t iw = fork();
  if (iw == 0) {
    dup2(err_pipe[1], 2);
    const int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execlp("inotifywait", "inotifywait", "-m", "-r", "-e", "create,delete,move,close_write", music.c_str(), nullptr);
    _exit(127);
  }
  close(err_pipe[1]);
  // It says "Watches established." on standard error once its walk is done.
  {
    std::string said;
    char buf[256];
    while (said.find("Watches established.") == std::string::npos) {
      const ssize_t n = read(err_pipe[0], buf, sizeof buf);
      if (n <= 0) {
        fmt::print(stderr, "sentinel_bench: inotifywait did not start: {}\n", said);
        return 1;
      }
      said.append(buf, static_cast<std::size_t>(n));
    }
  }
  fmt::print("RESULT inotifywait_watch_setup_ms={:.1f} ms\n", bench::ms_since(t_iw));

  // The real watcher thread on the application's state.
  auto app = std::make_shared<Application>();
  app->manage(state);
  auto sink = std::make_shared<AddedSink>();
  app->events().add_sink(sink);
  start_sentinel_watcher(app);
  std::this_thread::sleep_for(std::chrono::seconds(10)); // its own walk of the tree

  const double ours0 = sentinel_threads_cpu_ms();
  const double theirs0 = child_cpu_ms(iw);
  std::this_thread::sleep_for(std::chrono::seconds(rest_secs));
  const double minutes = rest_secs / 60.0;
  fmt::print("rest: {} s\n", rest_secs);
  fmt::print("RESULT sentinel_cpu_ms_per_min={:.2f} ms\n", (sentinel_threads_cpu_ms() - ours0) / minutes);
  fmt::print("RESULT inotifywait_cpu_ms_per_min={:.2f} ms\n", (child_cpu_ms(iw) - theirs0) / minutes);
  kill(iw, SIGTERM);
  waitpid(iw, nullptr, 0);

  // 500 files copied in: one batch, from the last write to the last "added" event.
  const fs::path incoming = music / "incoming";
  fs::create_directories(incoming);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Steady::time_point last_write;
  for (int i = 0; i < kCopied; ++i) {
    fs::copy_file(sources / fmt::format("s{}.mp3", i % kSources), incoming / fmt::format("c{:03}.mp3", i));
    last_write = Steady::now();
  }
  const auto last_added = sink->wait_until([&] {
    auto db = lock_db(state->db);
    return db && count_tracks(**db).value_or(0) >= static_cast<std::uint64_t>(kFolders * kPerFolder + kCopied);
  });
  if (!sentinel_watcher_active().load()) fmt::print(stderr, "sentinel_bench: the watcher is not running\n");
  fmt::print("RESULT watcher_500_batch_ms={:.1f} ms\n",
             std::chrono::duration<double, std::milli>(last_added - last_write).count());
  shutting_down_flag().store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return 0;
}
