// The ingest pipeline end to end: a 4-minute file served on 127.0.0.1 ingested through real yt-dlp
// and ffmpeg (analysis off and on), against the bare tools doing the same download and conversion;
// then twenty links through the queue at worker limits 1 and 5 with a yt-dlp stand-in that copies a
// short file, watching that no more jobs run than the limit.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "bench_util.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/ingest_jobs.hpp"
#include "vornix/ingest_queue/dispatch.hpp"
#include "vornix/ingest_queue/job_runner.hpp"
#include "vornix/ingest_queue/queue.hpp"
#include "vornix/ingest_queue/requests.hpp"
#include "vornix/pipeline/convert.hpp"
#include "vornix/pipeline/output_plan.hpp"
#include "vornix/profiles/manager.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/process_tree.hpp"
#include "vornix/sidecar/sidecar.hpp"

using namespace vornix;
namespace fs = std::filesystem;
using bench::must;

namespace {

double secs_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void step(std::string_view what) { fmt::print(stderr, "ingest_bench: {}\n", what); }

void run_or_die(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    fmt::print(stderr, "ingest_bench: failed: {}\n", command);
    std::exit(2);
  }
}

struct World {
  fs::path data;
  std::shared_ptr<AppState> state;
  std::shared_ptr<Application> app = std::make_shared<Application>();
};

World make_world(const fs::path& root) {
  World w;
  w.data = root;
  fs::create_directories(w.data / "music");
  auto db = must(open_database(w.data / "vornix.db"), "open library");
  auto bus = must(create_event_bus(16), "event bus");
  w.state = std::make_shared<AppState>(AppStateInit{.db = share_database(std::move(db)),
                                                    .db_path = w.data / "vornix.db",
                                                    .data_dir = w.data,
                                                    .current_data_dir = w.data,
                                                    .profile_manager = std::make_shared<ProfileManager>(w.data),
                                                    .music_root = w.data / "music",
                                                    .event_bus = std::move(bus),
                                                    .flight_recorder = std::make_shared<FlightRecorder>(10),
                                                    .path_guard = create_path_guard(w.data, w.data / "music"),
                                                    .output_backend = nullptr,
                                                    .node_id = "00000000-0000-4000-8000-000000000000",
                                                    .safe_mode = false});
  w.app->manage(w.state);
  install_ingest_queue(w.app);
  set_ingest_job_runner(run_claimed_ingest_job);
  return w;
}

// One job from queueing to its closed row.
double ingest_once(World& w, const std::string& url, bool analyze) {
  const auto start = std::chrono::steady_clock::now();
  auto job = must(queue_ingest_request(*w.app,
                                       IngestRequest{.url = url, .quality = "premium", .normalize = false, .analyze = analyze}),
                  "queue");
  wait_for_ingest_workers();
  auto db = must(lock_db(w.state->db), "lock");
  auto done = must(get_ingest_job(*db, job.id), "job");
  if (!done || done->status != IngestJobStatus::Complete) {
    fmt::print(stderr, "ingest_bench: job did not complete: {}\n", done && done->error ? *done->error : "?");
    std::exit(2);
  }
  return secs_since(start);
}

} // namespace

int main() {
  bench::program = "ingest_bench";
  const fs::path root = fs::temp_directory_path() / fmt::format("vornix-ingest-bench-{}", ::getpid());
  fs::create_directories(root / "www");
  run_or_die(fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=330:sample_rate=44100:duration=240' -ac 2 '{}'",
                         (root / "www" / "song.flac").string()));

  // A plain HTTP server on loopback: real yt-dlp reads the direct media link.
  const int port = 18000 + ::getpid() % 2000;
  auto server = must(spawn_process_group({"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                                          "--directory", (root / "www").string()},
                                         {.inherit_output = false}),
                     "http server");
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const std::string base = fmt::format("http://127.0.0.1:{}/", port);

  // The bare tools: the same download and the same conversion, nothing around them.
  const auto lookup = SidecarLookup::for_this_process();
  step("bare tools");
  const auto bare_start = std::chrono::steady_clock::now();
  run_or_die(fmt::format("yt-dlp -q --no-progress -o '{}' -- '{}song.flac'", (root / "bare.%(ext)s").string(), base));
  must(convert_output_audio(lookup, plan_output_audio(IngestQuality::premium, "flac"), root / "bare.flac", root / "bare.opus"),
       "bare conversion");
  const double bare = secs_since(bare_start);

  step("ingest");
  World single = make_world(root / "single");
  const double ingest = ingest_once(single, base + "song.flac", false);
  {
    auto db = must(lock_db(single.state->db), "lock");
    must(db->writer.execute("DELETE FROM tracks"), "clear");
  }
  const double analysed = ingest_once(single, base + "song.flac?analysed=1", true);

  step("twenty links");
  // Twenty links at limits 1 and 5 with a stand-in yt-dlp that copies a short file.
  run_or_die(fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=550:sample_rate=44100:duration=3' '{}'",
                         (root / "short.flac").string()));
  double twenty[2] = {0, 0};
  std::int64_t most_running[2] = {0, 0};
  const std::uint32_t limits[2] = {1, 5};
  for (int k = 0; k < 2; ++k) {
    World w = make_world(root / fmt::format("twenty-{}", limits[k]));
    fs::create_directories(w.data / "binaries");
    std::ofstream(w.data / "binaries" / "yt-dlp")
        << "#!/bin/sh\nfor a; do last=$a; done\n"
           "case \" $* \" in *' --dump-single-json '*) printf '{\"title\":\"%s\",\"uploader\":\"Banco\",\"duration\":3}\\n' \"$last\"; exit 0;; esac\n"
           "out=''; prev=''; for a; do if [ \"$prev\" = '-o' ]; then out=$a; fi; prev=$a; done\n"
           "[ -z \"$out\" ] && exit 0\n"
           "cp '" +
               (root / "short.flac").string() + "' \"$(printf '%s' \"$out\" | sed 's/%(ext)s/flac/')\"\n";
    fs::permissions(w.data / "binaries" / "yt-dlp", fs::perms::owner_all);
    **w.state->max_ingest_workers.lock() = limits[k];
    w.state->ingest_paused = true;
    for (int i = 0; i < 20; ++i)
      must(queue_ingest_request(*w.app, IngestRequest{.url = fmt::format("https://bench.test/v/{}", i), .analyze = false}),
           "queue");
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
      while (watching) {
        if (auto db = lock_db(w.state->db))
          most_running[k] = std::max(most_running[k], count_running_ingest_jobs(**db).value_or(0));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const auto start = std::chrono::steady_clock::now();
    w.state->ingest_paused = false;
    ingest_dispatch(*w.app);
    for (;;) {
      wait_for_ingest_workers();
      auto db = must(lock_db(w.state->db), "lock");
      auto jobs = must(list_ingest_jobs(*db), "jobs");
      if (std::ranges::all_of(jobs, [](const IngestJob& j) {
            return j.status == IngestJobStatus::Complete || j.status == IngestJobStatus::Error;
          }))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    twenty[k] = secs_since(start);
    watching = false;
    watcher.join();
  }

  kill_process_tree(static_cast<std::uint32_t>(server));
  ::waitpid(static_cast<pid_t>(server), nullptr, 0);
  std::error_code ec;
  fs::remove_all(root, ec);

  fmt::print("bare yt-dlp + ffmpeg {:.2f} s; ingest {:.2f} s, with analysis {:.2f} s\n", bare, ingest, analysed);
  fmt::print("RESULT ingest_local_link_s={:.3f} s\n", ingest);
  fmt::print("RESULT ingest_local_link_analysis_s={:.3f} s\n", analysed);
  fmt::print("RESULT bare_ytdlp_ffmpeg_s={:.3f} s\n", bare);
  fmt::print("RESULT ingest_vs_bare_ratio={:.3f} x\n", ingest / bare);
  fmt::print("RESULT pipeline_overhead_ms={:.1f} ms\n", (ingest - bare) * 1000.0);
  fmt::print("RESULT twenty_links_limit1_s={:.3f} s\n", twenty[0]);
  fmt::print("RESULT twenty_links_limit5_s={:.3f} s\n", twenty[1]);
  fmt::print("RESULT twenty_links_limit1_max_running={} jobs\n", most_running[0]);
  fmt::print("RESULT twenty_links_limit5_max_running={} jobs\n", most_running[1]);
  return 0;
}
