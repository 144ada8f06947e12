// What the window waits for while long work runs. A page of 200 tracks and the player's status, each through
// the dispatcher from the window's own command thread (the long commands are posted to it too, as the page
// posts them), asked for over and over during each of five works on one library of 100,000 tracks:
//
// 1. similar tracks: the first call (every vector read) and then calls that each follow a written track;
// 2. the duplicate scan of 50,000 fingerprints;
// 3. the sentinel's idle pass over 100,000 files, on its idle worker as the application runs it;
// 4. the import of a folder of 10,000 new files;
// 5. a loudness scan of 20 tracks.
//
// The window scrolls meanwhile: each page is the next 200 tracks, so it is read from the library (the page
// prefetch is off, as in the eco tier). Per work the p95 of both calls, and the worst of them as the headline.
//
//   build/dev/bench/responsiveness_bench

#include <fmt/format.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "bench_util.hpp"
#include "command_bench.hpp"
#include "fingerprint_library.hpp"
#include "library_files.hpp"
#include "vornix/db/track_data.hpp"
#include "vornix/library/library_prefetch.hpp"
#include "vornix/sentinel/boot_check.hpp"
#include "vornix/workers/workers.hpp"

namespace fs = std::filesystem;
using namespace vornix;
using namespace vornix::bench;

namespace {

constexpr std::uint64_t kTracks = 100'000;
constexpr std::uint64_t kImportFiles = 10'000;
constexpr double kBudgetMs = 12;

// 90 % of the tracks get a stored vector; every other track (by rowid) a Chromaprint text.
void seed_vectors_and_fingerprints(AppState& state) {
  auto db = must(lock_db(state.db), "lock");
  const auto ids = track_ids_by_rowid(*db);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  must(db->writer.execute_batch("BEGIN"), "begin");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i % 10 == 9) continue;
    std::vector<float> v(16, 0.0f);
    for (int k = 0; k < 8; ++k) v[static_cast<std::size_t>(k)] = unit(rng);
    must(set_track_feature_vector(*db, ids[i], v), "vector");
  }
  must(db->writer.execute_batch("COMMIT"), "commit");
  std::vector<std::string> half;
  for (std::size_t i = 0; i < ids.size(); i += 2) half.push_back(ids[i]);
  write_fingerprints(*db, half);
}

struct Calls {
  std::vector<double> page;
  std::vector<double> status;
  double work_ms = 0;
};

// The window's calls while `work` runs on this thread: a page at the next offset, then the status, every 20 ms.
Calls calls_during(WindowCommands& window, const std::function<void()>& work) {
  Calls out;
  std::atomic<bool> done = false;
  std::jthread asker([&] {
    for (std::uint64_t offset = 0; !done; offset = (offset + 200) % kTracks) {
      out.page.push_back(window.call_ms("get_tracks_page", fmt::format(R"({{"offset":{},"limit":200}})", offset)));
      out.status.push_back(window.call_ms("get_oxe_status_cmd", "{}"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  work();
  out.work_ms = ms_since(start);
  done = true;
  asker.join();
  return out;
}

// A long command posted to the window's command thread, as the page posts it; waits for its answer.
void long_command(WindowCommands& window, std::string name, std::string args) {
  std::promise<std::pair<bool, std::string>> answered;
  auto future = answered.get_future();
  window.post(name, std::move(args), [&](double, bool ok, const std::string& json) { answered.set_value({ok, json}); });
  const auto [ok, json] = future.get();
  if (!ok) {
    fmt::print(stderr, "{}: {}: {}\n", program, name, json);
    std::fflush(stdout);
    std::_Exit(2); // threads still ask; nothing is torn down under them
  }
}

Result<SentinelHealthSnapshot> pass_on_idle_worker(Application& app, AppState& state) {
  std::optional<Result<SentinelHealthSnapshot>> out;
  {
    auto worker = spawn_worker_thread("vornix-sentinel-idle", [&](std::stop_token) { out = run_sentinel_pass(app, state); });
    if (!worker) return fail(worker.error().to_string());
  }
  return out ? std::move(*out) : fail("the pass ended without a report");
}

struct WorkFigure {
  std::string name;
  double p95 = 0;
};

WorkFigure report_work(std::string_view label, std::string_view name, const Calls& calls) {
  std::vector<double> both = calls.page;
  both.insert(both.end(), calls.status.begin(), calls.status.end());
  const Figures all = figures(both);
  fmt::print("{} ({:.0f} ms):\n", label, calls.work_ms);
  report(fmt::format("  get_tracks_page, 200 scrolled (n={})", calls.page.size()), figures(calls.page), kBudgetMs);
  report(fmt::format("  get_oxe_status_cmd (n={})", calls.status.size()), figures(calls.status), kBudgetMs);
  report("  both", all, kBudgetMs);
  return {std::string(name), all.p95};
}

} // namespace

int main() {
  program = "responsiveness_bench";
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path dir = fs::temp_directory_path() / fmt::format("vornix-responsiveness-bench-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir / "music");
  set_prefetch_hooks({.effective_tier = [] { return kEcoTier; }, .spawn = {}});

  auto state = make_seeded_state(dir, kTracks);
  {
    const auto start = std::chrono::steady_clock::now();
    seed_vectors_and_fingerprints(*state);
    fmt::print("vectors (90 %) and 50,000 fingerprints in {:.0f} ms\n", ms_since(start));
  }
  const auto sources = make_source_files(dir / "sources");
  lay_out_files(state, dir / "music", sources, 2'000);
  // Outside the data folder, which the page may never name as a source.
  const fs::path incoming = fs::temp_directory_path() / fmt::format("vornix-responsiveness-incoming-{}", ::getpid());
  fs::remove_all(incoming);
  make_import_folder(incoming, sources, kImportFiles);
  {
    auto guard = must(state->path_guard.lock(), "path guard");
    if (!(*guard).register_picked_path(incoming, PickKind::Folder)) must(Status(fail("the import folder was not taken")), "pick");
  }
  auto app = std::make_shared<Application>();
  app->manage(state);
  app->events().add_sink(std::make_shared<NullSink>());
  WindowCommands window(state);
  window.call_ms("get_tracks_page", R"({"offset":0,"limit":200})");

  std::vector<WorkFigure> works;
  works.push_back(report_work("similar tracks over 100,000", "command_during_similar_tracks_p95_ms", calls_during(window, [&] {
                                long_command(window, "get_similar_tracks_cmd", R"({"trackId":"bench-syn-12345"})");
                                for (int i = 0; i < 20; ++i) {
                                  {
                                    auto db = must(lock_db(state->db), "lock");
                                    std::vector<float> v(16, 0.0f);
                                    v[static_cast<std::size_t>(i % 8)] = 1.0f;
                                    must(set_track_feature_vector(*db, fmt::format("bench-syn-{}", 700 + i), v), "vector");
                                  }
                                  long_command(window, "get_similar_tracks_cmd", R"({"trackId":"bench-syn-12345"})");
                                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                }
                              })));
  works.push_back(report_work("duplicate scan of 50,000 fingerprints", "command_during_dup_scan_p95_ms",
                              calls_during(window, [&] { long_command(window, "scan_library_duplicates_cmd", "{}"); })));
  works.push_back(report_work("sentinel pass over 100,000 files", "command_during_sentinel_pass_p95_ms",
                              calls_during(window, [&] { must(pass_on_idle_worker(*app, *state), "sentinel pass"); })));
  works.push_back(report_work("import of 10,000 files", "command_during_import_p95_ms", calls_during(window, [&] {
                                long_command(window, "import_folder_cmd",
                                             fmt::format(R"({{"folderPath":"{}"}})", incoming.string()));
                              })));
  works.push_back(report_work("loudness scan of 20 tracks", "command_during_loudness_scan_p95_ms", calls_during(window, [&] {
                                long_command(window, "scan_library_loudness_cmd", R"({"limit":20})");
                              })));

  double worst = 0;
  for (const auto& w : works) {
    fmt::print("RESULT {}={:.2f} ms\n", w.name, w.p95);
    worst = std::max(worst, w.p95);
  }
  fmt::print("RESULT command_during_long_work_p95_ms={:.2f} ms\n", worst);
  wait_for_async_commands();
  state.reset();
  app.reset();
  fs::remove_all(dir);
  fs::remove_all(incoming);
  return 0;
}
