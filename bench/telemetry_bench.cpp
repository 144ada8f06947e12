// Black-box writes beside a plain O_APPEND of the same line, the error breadcrumb, a telemetry recorder
// with 0 and 1,000 queued events, the start-up pass, the support bundle, and the diagnostic archive of a
// 100,000-track library with a 512 KiB crash log beside `zip -qr` of the same files.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "bench_util.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/blackbox/blackbox.hpp"
#include "vornix/blackbox/diagnostics.hpp"
#include "vornix/blackbox/support.hpp"
#include "vornix/core/event_bus.hpp"
#include "vornix/core/path_guard.hpp"
#include "vornix/db/database.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/profiles/manager.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/telemetry/telemetry.hpp"

// Runs its steps in a fixed order over one temporary data folder, prints a table row for each as
// it goes and the RESULT lines at the end. time_each, or a hand-written loop, collects raw
// milliseconds and figures reduces them to percentiles. The steps share state: the recorder is
// timed empty and then again after the same store has been filled, and the archive reads the
// library, crash log and config written just before it. Moving a step can therefore change what a
// later one measures.
extern char** environ;

namespace fs = std::filesystem;
using namespace vornix;
using vornix::bench::figures;
using vornix::bench::ms_since;
using vornix::bench::must;
using vornix::bench::report;

namespace {

// mkdtemp replaces the six X characters inside the buffer it is given, so the template has to be a
// mutable string; that same string then holds the new folder's name.
fs::path temp_folder() {
  std::string tmpl = (fs::temp_directory_path() / "vornix-telemetry-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::exit(2);
  return tmpl;
}

// Takes args by value because posix_spawnp wants mutable char pointers, and these point into the
// strings owned here until the call returns. The result is the raw wait status, not the exit code:
// exit code 1 comes back as 256. It is -1 if the program could not be started.
int run(std::vector<std::string> args, const fs::path& cwd) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Changes folder in the child only, so relative names in args resolve against cwd while this
  // process stays where it is.
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// Times each call on its own, not the whole loop, so that percentiles can be taken. The body gets
// the zero-based run number to vary its input; storing the result falls outside the measured span.
std::vector<double> time_each(int runs, const std::function<void(int)>& body) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    body(i);
    ms.push_back(ms_since(start));
  }
  return ms;
}

} // namespace

int main() {
  vornix::bench::program = "telemetry_bench";
  const fs::path root = temp_folder();
  const fs::path data = root / "data";
  fs::create_directories(data / "logs");
  // Has to come before the first log_error, so that the breadcrumbs timed below go into the
  // temporary folder.
  set_log_file(data / "logs" / "crash_log.txt", data);

  // ---- black-box writes -----------------------------------------------------------------------
  const PlaybackAutopsyEntry entry{.at = "2026-01-02T03:04:05.123+00:00",
                                   .engine = "html",
                                   .message = "decode failed",
                                   .last_buffer_state = "stalled",
                                   .media_error_code = 4};
  const int kWrites = 2000;
  auto write_ms = time_each(kWrites, [&](int) { write_blackbox_log_line(data, entry); });
  const auto write = figures(write_ms);
  report("write_blackbox_log_line (n=2000)", write, 2.0);

  // Built once, outside the timing, so the baseline is the write call alone, without formatting
  // the entry.
  const std::string line = autopsy_line(entry) + "\n";
  // Opened once for all the runs; the baseline does not include opening or closing the file.
  const int fd = ::open((root / "plain.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  auto plain = figures(time_each(kWrites, [&](int) { (void)::write(fd, line.data(), line.size()); }));
  ::close(fd);
  report("plain O_APPEND of the same line (n=2000)", plain);

  // Each write meets a file past 256 KiB and cuts it to 120 lines first. The file is put back before each
  // write, outside the timing, and flushed to the disk as a log that grew over days long has been.
  std::string big;
  while (big.size() <= kBlackboxRotateBytes) big += line;
  // A hand-written loop, because time_each would count the refill as part of the write. The refill
  // text ends just past the threshold: its loop stops only when the size is strictly greater.
  std::vector<double> rotate_ms;
  for (int i = 0; i < 200; ++i) {
    must(write_json_atomic(data / "blackbox.log", big), "refill");
    const auto start = std::chrono::steady_clock::now();
    write_blackbox_log_line(data, entry);
    rotate_ms.push_back(ms_since(start));
  }
  const auto rotate = figures(rotate_ms);
  report("write_blackbox_log_line, rotating (n=200)", rotate);

  // The message is formatted inside the timed body, so that small cost is part of the figure.
  auto crumbs = figures(time_each(2000, [&](int i) { log_error("bench", fmt::format("breadcrumb {}", i)); }));
  report("log_error (n=2000)", crumbs);

  // ---- recorders ------------------------------------------------------------------------------
  TelemetryEnv env;
  // Fixed answers in place of the machine's own: no environment variable is set, there are no
  // update facts and the hardware is constant, so the recorder figures do not depend on where the
  // bench runs.
  env.env = [](std::string_view) { return std::optional<std::string>(); };
  env.update_facts = [](const fs::path&) { return std::optional<UpdateFacts>(); };
  env.hardware = [] { return HardwareFacts{"balanced", 16}; };
  TelemetryStore store(env);
  const auto flush_start = std::chrono::steady_clock::now();
  // Timed once, before any recorder call, so it is a single figure and has no percentiles.
  store.run_telemetry_flush(data, true);
  const double flush_ms = ms_since(flush_start);
  fmt::print("{:<46} {:8.2f} ms\n", "run_telemetry_flush (log bootstrap)", flush_ms);
  // i % 20 cycles through f0 to f19, so each name is recorded 25 times in 500 runs and after the
  // first 20 calls no new name appears.
  auto rec0 = figures(time_each(500, [&](int i) { store.record_feature_usage({{fmt::format("f{}", i % 20), 1}}); }));
  report("recorder, 0 queued events (n=500)", rec0);
  // Queues the events in the store just timed, in one change, so the second recorder figure can be
  // compared with the first.
  store.change([](TelemetryState& s) {
    for (std::uint32_t i = 0; i < 1000; ++i) s.push_event(tev::Update{"0.1.86", "0.1.87", i % 2 == 0});
  });
  auto rec1000 = figures(time_each(500, [&](int i) { store.record_feature_usage({{fmt::format("f{}", i % 20), 1}}); }));
  report("recorder, 1,000 queued events (n=500)", rec1000);

  // ---- the support bundle ---------------------------------------------------------------------
  auto bundle = figures(time_each(5, [&](int) { (void)must(export_blackbox_log(data, 5), "bundle"); }));
  report("export_blackbox_log_cmd (n=5)", bundle);

  // ---- the diagnostic archive -----------------------------------------------------------------
  {
    // The block closes this connection before the same file is opened again for AppState.
    auto db = must(open_database(data / "vornix.db"), "library");
    // One transaction for all the rows; without it SQLite would commit each insert separately and
    // the seeding would take far longer.
    must(db.writer.execute_batch("BEGIN"), "begin");
    auto st = must(db.writer.prepare(
                       "INSERT INTO tracks (id, title, artist, album, file_path, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"),
                   "prepare");
    // The remainders spread the tracks over 900 artists and 5,000 albums: track 5001 gets "Artista
    // 501", "Álbum 1" and /música/501/5001.flac.
    for (int i = 0; i < 100'000; ++i) {
      must(st.bind_all(fmt::format("t{}", i), fmt::format("Tema {}", i), fmt::format("Artista {}", i % 900),
                       fmt::format("Álbum {}", i % 5000), fmt::format("/música/{}/{}.flac", i % 900, i), "2026-01-01 00:00:00"),
           "bind");
      (void)must(st.step(), "insert");
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      st.reset();
    }
    // The checkpoint comes after COMMIT because it can only move committed pages; it copies them
    // into the main file and cuts the write-ahead log to zero length.
    must(db.writer.execute_batch("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);"), "commit");
  }
  std::string log;
  while (log.size() < 512 * 1024) log += "[2026-01-02T03:04:05.123+00:00] ERROR (bench): una línea del registro de fallos\n";
  // This is the path given to set_log_file, so it is written only after the log_error runs are
  // over.
  must(write_file_with_retry(data / "logs" / "crash_log.txt", log), "crash log");
  must(write_file_with_retry(data / "vornix_config.json", R"({"telemetry_enabled":true})"), "config");

  auto bus = must(create_event_bus(16), "bus");
  AppState state(AppStateInit{.db = share_database(must(open_database(data / "vornix.db"), "reopen")),
                              .data_dir = data,
                              .current_data_dir = data,
                              .profile_manager = std::make_shared<ProfileManager>(data),
                              .music_root = data / "music",
                              .event_bus = std::move(bus),
                              .flight_recorder = std::make_shared<FlightRecorder>(10),
                              .path_guard = create_path_guard(data, data / "music"),
                              .node_id = "00000000-0000-4000-8000-000000000000"});
  // Lies outside both folders the path guard was made with, which is why it is registered as a
  // picked save path before the export.
  const fs::path out = root / "out" / "diag.zip";
  fs::create_directories(out.parent_path());
  (void)(*state.path_guard.lock())->register_picked_path(out, PickKind::Save);
  auto zip = figures(time_each(5, [&](int) { must(export_diagnostic_zip(state, out), "diagnostic zip"); }));
  report("export_diagnostic_zip_cmd, 100,000 tracks (n=5)", zip);
  // The old archive is removed in each run because zip updates an existing file instead of
  // starting a new one.
  auto tool = figures(time_each(5, [&](int) {
    fs::remove(root / "tool.zip");
    // The files the archive copies whole; its other entries are built from samples and queries.
    (void)run({"zip", "-qr", (root / "tool.zip").string(), "logs/crash_log.txt", "vornix_config.json"}, data);
  }));
  report("zip -qr of the same files (n=5)", tool);

  // The figures are in milliseconds, so times 1000 gives microseconds: 0.012 ms prints as 12.0.
  // Steps with only five runs report p50, since a p95 of five samples is little more than the
  // slowest run.
  fmt::print("RESULT blackbox_write_p95_us={:.1f} us\n", write.p95 * 1000.0);
  fmt::print("RESULT blackbox_plain_append_p95_us={:.1f} us\n", plain.p95 * 1000.0);
  fmt::print("RESULT blackbox_rotate_write_ms={:.2f} ms\n", rotate.p95);
  fmt::print("RESULT log_error_p95_us={:.1f} us\n", crumbs.p95 * 1000.0);
  fmt::print("RESULT recorder_0_p95_us={:.1f} us\n", rec0.p95 * 1000.0);
  fmt::print("RESULT recorder_1000_p95_us={:.1f} us\n", rec1000.p95 * 1000.0);
  fmt::print("RESULT blackbox_export_ms={:.1f} ms\n", bundle.p50);
  fmt::print("RESULT diagnostic_zip_ms={:.1f} ms\n", zip.p50);
  fmt::print("RESULT zip_tool_ms={:.1f} ms\n", tool.p50);
  fmt::print("RESULT telemetry_flush_ms={:.2f} ms\n", flush_ms);
  std::error_code ec;
  // The error_code overload does not throw, so a folder that cannot be removed leaves the results
  // and the exit code as they are.
  fs::remove_all(root, ec);
  return 0;
}
