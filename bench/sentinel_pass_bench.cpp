// The sentinel's idle pass over a large library.
//
// 100,000 tracks whose files are hard links of a few ffmpeg-made files, spread over 2,000 folders.
// 1. One complete pass: its time and the longest library-lock wait of a thread that takes the lock over
//    and over meanwhile (the pass's longest hold); then a second pass during which the window scrolls the
//    library: pages of 200 at the next offset each time, through the dispatcher from a command thread.
// 2. The integrity step beside the sqlite3 program running PRAGMA integrity_check on the same file.
// 3. The pass after the music folder vanished: every track newly missing; its time and the events sent.
// Each pass runs as the application runs it: on the sentinel's idle worker, in the workers' frame (idle
// priority), while the prober and the page ask from ordinary threads.
//
//   build/dev/bench/sentinel_pass_bench [tracks=100000] [folders=2000]

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "bench_util.hpp"
#include "command_bench.hpp"
#include "library_files.hpp"
#include "vornix/sentinel/boot_check.hpp"
#include "vornix/sentinel/integrity.hpp"
#include "vornix/sidecar/sidecar.hpp"
#include "vornix/workers/workers.hpp"

namespace fs = std::filesystem;
using namespace vornix;
using namespace vornix::bench;

namespace {

constexpr double kPageBudgetMs = 12;

class CountingSink final : public EventSink {
public:
  Status deliver(std::string_view, std::string_view) override {
    ++count;
    return {};
  }
  std::atomic<std::uint64_t> count{0};
};

Result<SentinelHealthSnapshot> pass_on_idle_worker(Application& app, AppState& state) {
  std::optional<Result<SentinelHealthSnapshot>> out;
  {
    auto worker = spawn_worker_thread("vornix-sentinel-idle", [&](std::stop_token) { out = run_sentinel_pass(app, state); });
    if (!worker) return fail(worker.error().to_string());
  }
  return out ? std::move(*out) : fail("the pass ended without a report");
}

struct PassFigures {
  double pass_ms = 0;
  double longest_wait_ms = 0;
  Figures page;
  int pages = 0;
};

// The pass's time, and the longest wait of a prober for the library lock meanwhile (its longest hold).
PassFigures timed_pass(Application& app, const std::shared_ptr<AppState>& state) {
  PassFigures out;
  Result<SentinelHealthSnapshot> report = fail("not run");
  out.longest_wait_ms = longest_library_lock_wait(state->db, [&] {
    const auto start = std::chrono::steady_clock::now();
    report = pass_on_idle_worker(app, *state);
    out.pass_ms = ms_since(start);
  });
  if (!report) must(Status(fail(report.error().to_string())), "pass");
  return out;
}

// The library pages the window asks for while it scrolls during a second pass.
void paged_pass(Application& app, const std::shared_ptr<AppState>& state, std::uint64_t tracks, PassFigures& out) {
  WindowCommands window(state);
  Result<SentinelHealthSnapshot> report = fail("not run");
  const auto page_ms = scrolled_pages_during(window, tracks, [&] { report = pass_on_idle_worker(app, *state); });
  if (!report) must(Status(fail(report.error().to_string())), "second pass");
  out.pages = static_cast<int>(page_ms.size());
  out.page = figures(page_ms);
}

} // namespace

int main(int argc, char** argv) {
  program = "sentinel_pass_bench";
  const std::uint64_t tracks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  const std::uint64_t folders = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2'000;
  const fs::path dir = fs::temp_directory_path() / fmt::format("vornix-sentinel-bench-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir / "music");
  auto state = make_seeded_state(dir, tracks);
  lay_out_files(state, dir / "music", make_source_files(dir), folders);
  auto app = std::make_shared<Application>();
  app->manage(state);
  auto sink = std::make_shared<CountingSink>();
  app->events().add_sink(sink);
  call(state, "get_tracks_page", R"({"offset":0,"limit":200})");

  // 1. One pass.
  auto pass = timed_pass(*app, state);
  paged_pass(*app, state, tracks, pass);
  fmt::print("idle pass over {} tracks: {:.0f} ms, longest lock wait {:.1f} ms, {} events\n", tracks, pass.pass_ms,
             pass.longest_wait_ms, sink->count.load());
  report(fmt::format("get_tracks_page, 200 scrolled, during the pass, {}", tracks), pass.pages, pass.page, kPageBudgetMs);

  // 2. The integrity step beside sqlite3.
  const Figures ours = measure(3, [&] {
    auto db = must(lock_db(state->db), "lock");
    (void)must(check_database_integrity(*db), "integrity");
  });
  const Figures theirs = measure(3, [&] {
    const std::string cmd = fmt::format("sqlite3 '{}' 'PRAGMA integrity_check;' > /dev/null", (dir / "vornix.db").string());
    if (std::system(cmd.c_str()) != 0) must(Status(fail("sqlite3 failed")), "sqlite3");
  });
  fmt::print("integrity step p50 {:.0f} ms; sqlite3 PRAGMA integrity_check p50 {:.0f} ms\n", ours.p50, theirs.p50);

  // 3. The music folder vanishes.
  fs::rename(dir / "music", dir / "music-gone");
  sink->count = 0;
  const auto start = std::chrono::steady_clock::now();
  auto vanished = pass_on_idle_worker(*app, *state);
  const double vanished_ms = ms_since(start);
  const auto events = sink->count.load();
  fmt::print("pass after the music folder vanished: {:.0f} ms, {} missing, {} events\n", vanished_ms,
             vanished ? vanished->missing_files : 0, events);

  fs::remove_all(dir);
  fmt::print("RESULT sentinel_pass_ms={:.0f} ms\n", pass.pass_ms);
  fmt::print("RESULT pass_lock_hold_max_ms={:.1f} ms\n", pass.longest_wait_ms);
  fmt::print("RESULT page_during_pass_p95_ms={:.2f} ms\n", pass.page.p95);
  fmt::print("RESULT integrity_check_ms={:.0f} ms\n", ours.p50);
  fmt::print("RESULT sqlite3_integrity_check_ms={:.0f} ms\n", theirs.p50);
  fmt::print("RESULT vanished_pass_ms={:.0f} ms\n", vanished_ms);
  fmt::print("RESULT vanished_pass_events={} events\n", events);
  return 0;
}
