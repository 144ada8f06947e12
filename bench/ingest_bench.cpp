// The ingest pipeline end to end: a 4-minute file served on 127.0.0.1 ingested through real yt-dlp
// and ffmpeg (analysis off and on, and the one decode that serves the analysis on its own), against
// the bare tools doing the same download and conversion, with the time of each stage of both ingests;
// then twenty links through the queue at worker limits 1 and 5 with a yt-dlp stand-in that copies a
// short file (and prints the document when asked, as yt-dlp does), watching that no more jobs run
// than the limit. Beside them: probing 200 files, the known-files check over 10,000 files, and the
// perf audit's two ingest-side floors (the binary progress hot path, reading a segmented download's
// fragments).

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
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
#include "vornix/analysis/audio_pass.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/ingest_jobs.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/emit/download_progress.hpp"
#include "vornix/emit/emitters.hpp"
#include "vornix/ingest_queue/dispatch.hpp"
#include "vornix/ingest_queue/job_runner.hpp"
#include "vornix/ingest_queue/queue.hpp"
#include "vornix/ingest_queue/requests.hpp"
#include "vornix/library/import.hpp"
#include "vornix/oxe_engine/delta_watch_frames.hpp"
#include "vornix/pipeline/convert.hpp"
#include "vornix/pipeline/output_plan.hpp"
#include "vornix/pipeline/work_folder.hpp"
#include "vornix/profiles/manager.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/events.hpp"
#include "vornix/shell/process_tree.hpp"
#include "vornix/sidecar/sidecar.hpp"

using namespace vornix;
namespace fs = std::filesystem;
using bench::must;

namespace {

// The steady clock doesn't follow changes of the system time, so these can't bend a figure.
double secs_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Goes to stderr, which leaves stdout to the figures.
void step(std::string_view what) { fmt::print(stderr, "ingest_bench: {}\n", what); }

// The command passes through the shell, so callers put paths in single quotes. Any nonzero status
// ends the bench with code 2.
void run_or_die(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    fmt::print(stderr, "ingest_bench: failed: {}\n", command);
    std::exit(2);
  }
}

// Stamps the first ingest-progress event of each stage, in arrival order.
class StageClock final : public EventSink {
public:
  // Compares with the last entry only, so repeats in a row collapse but a stage that comes back
  // later gets a second entry: A, A, B, A is kept as A, B, A. Other events and payloads without a
  // stage are passed over with success, so the sender sees no error from this sink.
  Status deliver(std::string_view name, std::string_view payload) override {
    if (name != kIngestProgressEvent) return {};
    auto v = json::parse(payload);
    if (!v || !v->is_object() || !v->find("stage")) return {};
    const std::string stage = v->find("stage")->text;
    auto seen = seen_.lock();
    if (seen && ((*seen)->empty() || (*seen)->back().first != stage))
      (*seen)->emplace_back(stage, std::chrono::steady_clock::now());
    return {};
  }
  // Empties the list while reading it, so the next ingest starts with no stages from the one
  // before. A lock that can't be had gives an empty list.
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> take() {
    auto seen = seen_.lock();
    return seen ? std::exchange(**seen, {}) : decltype(take()){};
  }

private:
  // Guarded because events may arrive on a worker thread while main takes the list.
  Guarded<std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>>> seen_;
};

// One separate application with its own data folder, library and events. Members are built in the
// order they are declared, and `app` is made from `hub`, so `hub` has to stay above it.
struct World {
  fs::path data;
  std::shared_ptr<AppState> state;
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  std::shared_ptr<Application> app = std::make_shared<Application>(hub);
};

// Builds the library, state and queue below `root`. The job runner is set without naming a world,
// while the queue is installed on this world's application.
World make_world(const fs::path& root) {
  World w;
  w.data = root;
  fs::create_directories(w.data / "music");
  auto db = must(open_database(w.data / "vornix.db"), "open library");
  auto bus = must(create_event_bus(16), "event bus");
  w.state = std::make_shared<AppState>(AppStateInit{.db = share_database(std::move(db)),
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
  // Comes before the library is locked: workers use the same library, and holding it during the
  // wait would stall them.
  wait_for_ingest_workers();
  auto db = must(lock_db(w.state->db), "lock");
  auto done = must(get_ingest_job(*db, job.id), "job");
  // A job that failed early would give a flattering time, so anything but Complete ends the bench,
  // with the row's error text if it has one.
  if (!done || done->status != IngestJobStatus::Complete) {
    fmt::print(stderr, "ingest_bench: job did not complete: {}\n", done && done->error ? *done->error : "?");
    std::exit(2);
  }
  return secs_since(start);
}

// Tries one TCP connection to the loopback address. No socket and a refused connection both give
// false, so the caller simply asks again; main does so up to 200 times, 50 ms apart, about 10 s
// plus the attempts.
bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Each stage's time: from its first event to the next stage's first, the last one to the end.
std::vector<std::pair<std::string, double>> stage_times(
    const std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>>& seen,
    std::chrono::steady_clock::time_point end) {
  // With A first seen at 0 s, B at 2 s and the end at 3 s, A gets 2000 ms and B 1000 ms. Time
  // before the first event belongs to no stage, and an empty list gives an empty result.
  std::vector<std::pair<std::string, double>> out;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const auto until = i + 1 < seen.size() ? seen[i + 1].second : end;
    out.emplace_back(seen[i].first, std::chrono::duration<double, std::milli>(until - seen[i].second).count());
  }
  return out;
}

// Perf audit, binary hot path: the engine's telemetry record, an ingest-progress record and the
// length of the frame that carries it; `reps` times, the whole run timed.
double binary_hotpath_ms(std::uint32_t reps) {
  OxeStatusReport status;
  status.active = true;
  status.preset = "flat";
  status.position_secs = 12.0;
  status.duration_secs = 240.0;
  status.gain_linear = 0.9f;
  status.last_seek_latency_ms = 2.0f;
  // Volatile, so the compiler has to keep each update and can't drop the encoding as unused work.
  volatile std::size_t sink = 0;
  const auto start = std::chrono::steady_clock::now();
  for (std::uint32_t i = 0; i < reps; ++i) {
    const auto telemetry = encode_engine_telemetry(status);
    const auto record = ingest_progress_record(3, ingest_progress_thousandths(42.0), "job-hotpath");
    // The frame counts as the record's length plus 2; no frame is put together in this loop.
    sink = sink + telemetry.size() + record.size() + 2;
  }
  return bench::ms_since(start);
}

// Perf audit, fragment throughput: twelve 64 KiB "source.frag.N" files; each repetition checks the
// folder for a resumable download and reads the fragments back whole.
bench::Figures fragment_read(const fs::path& root, int reps) {
  // The fragments are written once, outside the timed part. Each repetition then times the folder
  // check, twelve reads and the joining of the pieces.
  const fs::path folder = root / "ytdlp-frags";
  fs::create_directories(folder);
  const std::string block(65536, '\x5A');
  // 12 × 65,536 = 786,432 bytes, or 0.75 MiB. The read loop, the size check and the MiB/s result
  // repeat these numbers, so a change here has to reach them too.
  for (int i = 0; i < 12; ++i) must(write_file_with_retry(folder / fmt::format("source.frag.{}", i), block), "write fragment");
  return bench::measure(reps, [&] {
    if (!has_partial_download(folder)) {
      fmt::print(stderr, "ingest_bench: the fragment folder reads as no partial download\n");
      std::exit(2);
    }
    std::vector<std::uint8_t> all;
    // Room for the whole download at once, so the figure holds no regrowth of the buffer.
    all.reserve(12 * 65536);
    for (int i = 0; i < 12; ++i) {
      auto bytes = must(read_file_with_retry(folder / fmt::format("source.frag.{}", i)), "read frag");
      all.insert(all.end(), bytes.begin(), bytes.end());
    }
    // A short read would look fast, so the total size must match exactly.
    if (all.size() != 12 * 65536) std::exit(2);
  });
}

} // namespace

int main() {
  bench::program = "ingest_bench";
  // The process id keeps the folders of two runs apart.
  const fs::path root = fs::temp_directory_path() / fmt::format("vornix-ingest-bench-{}", ::getpid());
  fs::create_directories(root / "www");
  // Four minutes of stereo tone, made before any clock starts. Both the HTTP server and the single
  // decode further down read this file.
  run_or_die(fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=330:sample_rate=44100:duration=240' -ac 2 '{}'",
                         (root / "www" / "song.flac").string()));

  // A plain HTTP server on loopback: real yt-dlp reads the direct media link.
  const int port = 18000 + ::getpid() % 2000;
  auto server = must(spawn_process_group({"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                                          "--directory", (root / "www").string()},
                                         {.inherit_output = false}),
                     "http server");
  // The server is ready once it accepts a connection (a loaded machine may take seconds).
  for (int i = 0; i < 200 && !accepts_connections(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string base = fmt::format("http://127.0.0.1:{}/", port);

  // The bare tools: the same download and the same conversion, nothing around them.
  const auto lookup = SidecarLookup::for_this_process();
  step("bare tools");
  const auto bare_start = std::chrono::steady_clock::now();
  // yt-dlp fills in the extension itself. The link ends in .flac, so the file becomes bare.flac,
  // the name the conversion below reads.
  run_or_die(fmt::format("yt-dlp -q --no-progress -o '{}' -- '{}song.flac'", (root / "bare.%(ext)s").string(), base));
  // Uses the same premium quality as the ingests, so that both sides do the same conversion and
  // the ratio compares like with like.
  must(convert_output_audio(lookup, plan_output_audio(IngestQuality::premium, "flac"), root / "bare.flac", root / "bare.opus"),
       "bare conversion");
  const double bare = secs_since(bare_start);

  step("ingest");
  World single = make_world(root / "single");
  auto clock = std::make_shared<StageClock>();
  // Has to be attached before the first ingest, or its early stages would be missed.
  single.hub->add_sink(clock);
  const double ingest = ingest_once(single, base + "song.flac", false);
  const auto stages = stage_times(clock->take(), std::chrono::steady_clock::now());
  {
    // The block releases the library before the next ingest needs it. Clearing the tracks keeps
    // the second ingest from meeting the track that the first one stored.
    auto db = must(lock_db(single.state->db), "lock");
    must(db->writer.execute("DELETE FROM tracks"), "clear");
  }
  // The query makes this a different link for the queue, while Python's file server ignores it and
  // sends the same song.
  const double analysed = ingest_once(single, base + "song.flac?analysed=1", true);
  const auto analysed_stages = stage_times(clock->take(), std::chrono::steady_clock::now());
  // The decode that serves every analysis of the ingest, alone on the same file.
  const auto decode_start = std::chrono::steady_clock::now();
  // Reads the served file straight from disk, without download or conversion. The time can be set
  // against the difference between the ingests with and without analysis.
  const AudioPass pass = run_audio_pass(root / "www" / "song.flac",
                                        {.levels = true, .silence = true, .high_band = true, .fingerprint_secs = 120},
                                        std::chrono::minutes(5));
  const double one_decode_ms = bench::ms_since(decode_start);
  // Without a complete pass, a loudness value and a fingerprint, the time would stand for less
  // than the full analysis.
  if (!pass.complete || !pass.integrated_lufs || !pass.fingerprint) std::exit(2);

  step("twenty links");
  // Twenty links at limits 1 and 5 with a stand-in yt-dlp that copies a short file.
  run_or_die(fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=550:sample_rate=44100:duration=3' '{}'",
                         (root / "short.flac").string()));
  // Both arrays share the index of `limits`: slot 0 is one worker, slot 1 is five.
  double twenty[2] = {0, 0};
  std::int64_t most_running[2] = {0, 0};
  const std::uint32_t limits[2] = {1, 5};
  for (int k = 0; k < 2; ++k) {
    // A new world per limit, so the second round starts with an empty queue and library although
    // it queues the same twenty links.
    World w = make_world(root / fmt::format("twenty-{}", limits[k]));
    fs::create_directories(w.data / "binaries");
    // The script treats its last argument as the link and prints it as the title, so the twenty
    // tracks get different titles. Asked for the single JSON document, it prints that and stops;
    // without -o it does nothing more. Otherwise it copies the short file to the -o path with
    // %(ext)s turned into flac, so source.%(ext)s becomes source.flac. The stream is a temporary
    // and closes at the end of the statement, which matters because Linux refuses to run a file
    // still open for writing.
    std::ofstream(w.data / "binaries" / "yt-dlp")
        << "#!/bin/sh\nfor a; do last=$a; done\n"
           "case \" $* \" in *' --dump-single-json '*) printf '{\"title\":\"%s\",\"uploader\":\"Banco\",\"duration\":3}\\n' \"$last\"; exit 0;; esac\n"
           "out=''; prev=''; for a; do if [ \"$prev\" = '-o' ]; then out=$a; fi; prev=$a; done\n"
           "[ -z \"$out\" ] && exit 0\n"
           "case \" $* \" in *' --print '*) printf '{\"title\":\"%s\",\"uploader\":\"Banco\",\"duration\":3}\\n' \"$last\";; esac\n"
           "cp '" +
               (root / "short.flac").string() + "' \"$(printf '%s' \"$out\" | sed 's/%(ext)s/flac/')\"\n";
    fs::permissions(w.data / "binaries" / "yt-dlp", fs::perms::owner_all);
    **w.state->max_ingest_workers.lock() = limits[k];
    // Holds the jobs back until all twenty are queued, so that none runs before the clock starts.
    w.state->ingest_paused = true;
    for (int i = 0; i < 20; ++i)
      must(queue_ingest_request(*w.app, IngestRequest{.url = fmt::format("https://bench.test/v/{}", i), .analyze = false}),
           "queue");
    std::atomic<bool> watching{true};
    // Samples the number of running jobs about every 5 ms and keeps the highest. A peak between
    // two samples can go unseen, so the figure is the most that was observed. A failed lock or
    // count adds nothing.
    std::thread watcher([&] {
      while (watching) {
        // The lock lives as long as this `if`, so it is released before the sleep and the workers
        // can get at the library.
        if (auto db = lock_db(w.state->db))
          most_running[k] = std::max(most_running[k], count_running_ingest_jobs(**db).value_or(0));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const auto start = std::chrono::steady_clock::now();
    // The pause is lifted before the dispatch, so that the dispatch finds a queue that may run.
    w.state->ingest_paused = false;
    ingest_dispatch(*w.app);
    // The rows decide when the round is over, not the return of the wait, since jobs may still be
    // queued when the current workers finish. Error counts as closed too, so a failed job can't
    // keep the loop going.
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
    // Read before the watcher is stopped, so that its last sleep isn't in the figure.
    twenty[k] = secs_since(start);
    watching = false;
    // The watcher uses locals of this round by reference, and destroying a thread that was not
    // joined would end the program.
    watcher.join();
  }

  step("probing 200 files");
  fs::create_directories(root / "probe");
  run_or_die(fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=440:sample_rate=44100:duration=2' '{}'",
                         (root / "probe" / "0.flac").string()));
  // One file is encoded and 199 are copied from it, which keeps the set-up short.
  std::vector<fs::path> probe_files{root / "probe" / "0.flac"};
  for (int i = 1; i < 200; ++i) {
    probe_files.push_back(root / "probe" / fmt::format("{}.flac", i));
    fs::copy_file(probe_files.front(), probe_files.back());
  }
  const auto probe_start = std::chrono::steady_clock::now();
  const auto probed = probe_audio_with_timeout(probe_files);
  const double probe_200_ms = bench::ms_since(probe_start);
  // One result per file is required; a shorter list would mean that some files were not probed.
  if (probed.size() != probe_files.size()) std::exit(2);

  step("known-files check over 10,000 files");
  fs::create_directories(root / "known");
  std::vector<fs::path> known_files;
  std::unordered_map<std::string, TrackFileStats> known;
  for (int i = 0; i < 10000; ++i) {
    known_files.push_back(root / "known" / fmt::format("{}.mp3", i));
    // The temporary stream closes at the end of the statement, so size and time are settled before
    // the stamp is read.
    std::ofstream(known_files.back()) << "x";
    const FileStamp stamp = read_file_stamp(known_files.back());
    // The stored time and size come from the file itself, so the check should find all 10,000
    // unchanged.
    known.emplace(known_files.back().string(),
                  TrackFileStats{.duration_secs = 200, .file_mtime = stamp.mtime, .file_size = stamp.size});
  }
  const auto known_figures = bench::measure(5, [&] {
    const auto check = check_known_track_files(known_files, known);
    // A file that isn't reused takes another path than the one measured here, so a single miss
    // ends the bench.
    if (check.reused != known_files.size()) {
      fmt::print(stderr, "ingest_bench: known-files check reused {} of {}\n", check.reused, known_files.size());
      std::exit(2);
    }
  });

  step("perf-audit floors");
  constexpr std::uint32_t kAuditIterations = 25; // the audit's default I
  // 25 × 400 = 10,000 repetitions per run, enough to time work that is far too short to time
  // singly.
  const std::uint32_t hot_reps = kAuditIterations * 400;
  std::vector<double> hot_runs;
  for (int i = 0; i < 5; ++i) hot_runs.push_back(binary_hotpath_ms(hot_reps));
  // The median of five runs, divided by the repetitions: a run of 30 ms gives 0.003 ms.
  const double hot_ms = bench::figures(hot_runs).p50 / hot_reps;
  const auto frag = fragment_read(root, static_cast<int>(std::max<std::uint32_t>(kAuditIterations, 6)));

  // The server is stopped and then reaped before the folder it serves is removed.
  kill_process_tree(static_cast<std::uint32_t>(server));
  ::waitpid(static_cast<pid_t>(server), nullptr, 0);
  std::error_code ec;
  fs::remove_all(root, ec);

  fmt::print("bare yt-dlp + ffmpeg {:.2f} s; ingest {:.2f} s, with analysis {:.2f} s\n", bare, ingest, analysed);
  fmt::print("RESULT ingest_local_link_s={:.3f} s\n", ingest);
  fmt::print("RESULT ingest_local_link_analysis_s={:.3f} s\n", analysed);
  fmt::print("RESULT bare_ytdlp_ffmpeg_s={:.3f} s\n", bare);
  fmt::print("RESULT ingest_vs_bare_ratio={:.3f} x\n", ingest / bare);
  fmt::print("RESULT ingest_with_analysis_vs_bare_ratio={:.3f} x\n", analysed / bare);
  fmt::print("RESULT analysis_one_decode_ms={:.1f} ms\n", one_decode_ms);
  // Seconds to milliseconds: an ingest of 3.2 s beside 2.5 s for the bare tools gives 700 ms. It
  // can come out negative when the bare run happened to be slower.
  fmt::print("RESULT pipeline_overhead_ms={:.1f} ms\n", (ingest - bare) * 1000.0);
  fmt::print("RESULT twenty_links_limit1_s={:.3f} s\n", twenty[0]);
  fmt::print("RESULT twenty_links_limit5_s={:.3f} s\n", twenty[1]);
  fmt::print("RESULT twenty_links_limit1_max_running={} jobs\n", most_running[0]);
  fmt::print("RESULT twenty_links_limit5_max_running={} jobs\n", most_running[1]);
  // The stage's name becomes part of the result's name, so a renamed stage changes the names
  // printed here.
  for (const auto& [stage, ms] : stages) fmt::print("RESULT ingest_stage_{}_ms={:.1f} ms\n", stage, ms);
  for (const auto& [stage, ms] : analysed_stages) fmt::print("RESULT ingest_analysis_stage_{}_ms={:.1f} ms\n", stage, ms);
  fmt::print("RESULT probe_200_files_ms={:.1f} ms\n", probe_200_ms);
  fmt::print("RESULT check_known_track_files_10k_ms={:.2f} ms\n", known_figures.p50);
  // The audit's value for a sample without p95 is its time per repetition; floors 2 ms and 40 ms.
  fmt::print("RESULT binary_hotpath_ms={:.6f} ms\n", hot_ms);
  // The floor works as an upper limit: 1 means the time is at or below 2 ms, 0 that it is above.
  fmt::print("RESULT binary_hotpath_within_floor={} bool\n", hot_ms <= 2.0 ? 1 : 0);
  // This is a time in milliseconds, the 95th percentile of one whole repetition, and so smaller is
  // better; the rate in MiB/s follows below.
  fmt::print("RESULT ytdlp_fragment_throughput_ms={:.3f} ms\n", frag.p95);
  fmt::print("RESULT ytdlp_fragment_throughput_within_floor={} bool\n", frag.p95 <= 40.0 ? 1 : 0);
  // The 0.75 MiB of one repetition over its median in seconds: 3 ms gives 250 MiB/s. A median of 0
  // prints 0 instead of dividing by it.
  fmt::print("RESULT ytdlp_fragment_mib_per_s={:.1f} MiB/s\n", frag.p50 > 0 ? 0.75 / (frag.p50 / 1000.0) : 0.0);
  return 0;
}
