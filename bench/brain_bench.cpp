// The listening brain on a synthetic library: event intake through the dispatcher (events applied
// per second, emit-to-row latency, drops past 4,096), the brain's open, the crossfade and shuffle
// commands, similar tracks over 100,000 tracks (vectors stored for 90 %), and the longest hold of
// the library lock by any background step (idle-worker cycle, full crates pass, precompute pick),
// bounded by a thread that takes the lock over and over meanwhile.
//
// Sizes (bounded so the program runs in a few minutes): 100,000 tracks; 200,000 listen sessions over
// 60 months; 100,000 events.

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <random>
#include <thread>

#include "bench_util.hpp"
#include "command_bench.hpp"
#include "vornix/brain/brain_db.hpp"
#include "vornix/brain/crates.hpp"
#include "vornix/brain/crossfade.hpp"
#include "vornix/brain/idle_worker.hpp"
#include "vornix/brain/processor.hpp"
#include "vornix/brain/store.hpp"
#include "vornix/db/track_data.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/emit/emit.hpp"
#include "vornix/oxe/decoder.hpp"
#include "vornix/precompute/precompute.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace fs = std::filesystem;
using namespace vornix;
using namespace vornix::bench;

namespace {

// The event count equals the track count, so in events() the id index i % kTracks never repeats:
// each of the 100,000 tracks gets one event. Raising kEvents alone would send further events to
// the same tracks.
constexpr std::uint64_t kTracks = 100'000;
constexpr std::uint64_t kSessions = 200'000;
constexpr std::uint64_t kEvents = 100'000;

// Needs a state whose tracks already exist, since both the vectors and the sessions take their ids
// from the listing. The database handle is held until the function returns, so the lock covers the
// whole seeding.
void seed_vectors_and_sessions(AppState& state) {
  auto db = must(lock_db(state.db), "lock");
  auto ids = must(list_library_tracks(*db), "tracks");
  // A fixed seed repeats the same random sequence in every run with the same library, so figures
  // can be compared. Session dates still move, because they count back from the current time.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  // One transaction spans the vectors and the sessions. Without it each session insert would
  // commit by itself, and 200,000 commits would dominate the seeding time.
  must((*db).writer.execute_batch("BEGIN"), "begin");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i % 10 == 9) continue; // 90 % stored
    // Only the first 8 of 16 slots get random values in 0 to 1; the rest stay zero.
    // similar_tracks() also writes within those 8 slots.
    std::vector<float> v(16, 0.0f);
    for (int k = 0; k < 8; ++k) v[static_cast<std::size_t>(k)] = unit(rng);
    must(set_track_feature_vector(*db, ids[i].id, v), "vector");
  }
  const auto now = std::chrono::system_clock::now();
  // The library must hold at least one track: with an empty list, ids.size() - 1 wraps to the
  // largest size_t and pick would index past the end.
  std::uniform_int_distribution<std::size_t> pick(0, ids.size() - 1);
  // 60 months of 30 days are 1,800 days or 2,592,000 minutes, which fits an int.
  std::uniform_int_distribution<int> minutes(0, 60 * 30 * 24 * 60);
  for (std::uint64_t i = 0; i < kSessions; ++i) {
    const auto started = now - std::chrono::minutes(minutes(rng));
    // Durations run from 20 to 319 seconds and every third row is completed. Both follow i, so
    // completed rows have durations of 20, 23, 26 and so on, not an independent mix.
    must((*db).writer.execute(
             "INSERT INTO listen_sessions (track_id, started_at, duration_secs, completed) VALUES (?1, ?2, ?3, ?4)",
             ids[pick(rng)].id, rfc3339(started), 20.0 + static_cast<double>(i % 300), (i % 3) == 0 ? 1 : 0),
         "session");
  }
  must((*db).writer.execute_batch("COMMIT"), "commit");
}

// Events through the dispatcher into the processor: applied per second and emit-to-row latency.
void events(const std::shared_ptr<AppState>& state) {
  auto queue = std::make_shared<BrainEventQueue>();
  // The queue must be installed before the first emit command, as this is the one link between the
  // dispatcher calls below and the processor thread.
  set_brain_event_sender(queue);
  // Written by the processor thread and polled here, hence atomic. It is declared before the
  // jthread, whose destructor joins, so the counter outlives the callback that refers to it.
  std::atomic<std::uint64_t> applied{0};
  std::jthread processor([&](std::stop_token stop) {
    brain_processor_thread_main(queue, stop, {.on_applied = [&](std::size_t n) { applied += n; }});
  });
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t retried = 0;
  for (std::uint64_t i = 0; i < kEvents; ++i) {
    // Waiting for room keeps events from being dropped. That matters beyond the figure: the wait
    // after this loop ends only once applied reaches kEvents, so an event that never arrived would
    // keep it waiting.
    while (queue->size() >= kBrainQueueCapacity) {
      // Counts turns of the wait loop, not events held back; one full spell can add many.
      ++retried;
      std::this_thread::yield();
    }
    // Doubled braces are fmt's escape for literal JSON braces. For i = 501 this yields a skip of
    // bench-syn-501 by Artist 1 on Album 501.
    const std::string args = fmt::format(
        R"({{"event":{{"kind":"{}","track_id":"bench-syn-{}","artist":"Artist {}","album":"Album {}","position_secs":3,"genre":"Rock"}}}})",
        i % 2 == 0 ? "play" : "skip", i % kTracks, i % 500, i % 900);
    call(state, "emit_brain_event_cmd", args);
  }
  // Taken when the last call returns, while events may still be queued. all_ms runs from the same
  // start until the last one is applied, so the second rate includes the drain.
  const double sent_ms = ms_since(start);
  while (applied.load() < kEvents) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double all_ms = ms_since(start);
  fmt::print("emit_brain_event_cmd: {} calls in {:.0f} ms ({:.0f}/s); all applied after {:.0f} ms; {} waits on a full queue\n",
             kEvents, sent_ms, kEvents / (sent_ms / 1000), all_ms, retried);
  fmt::print("RESULT brain_emit_cmd_per_s={:.0f} events/s\n", kEvents / (sent_ms / 1000));
  fmt::print("RESULT brain_events_per_s={:.0f} events/s\n", kEvents / (all_ms / 1000));

  // Latency: single events under light traffic, emitted then waited for in the brain file.
  std::vector<double> latency;
  for (int i = 0; i < 40; ++i) {
    // Read before emitting: if the event were applied first, the loop would wait for a change that
    // had already happened. It relies on the queue having drained above, so that only this event
    // can move the counter.
    const std::uint64_t before = applied.load();
    const auto t0 = std::chrono::steady_clock::now();
    call(state, "emit_brain_event_cmd",
         R"({"event":{"kind":"skip","track_id":"lat","artist":"a","album":"b","position_secs":1}})");
    while (applied.load() == before) std::this_thread::sleep_for(std::chrono::microseconds(200));
    // The poll sleeps 200 µs between looks, so a reading can include that much waiting on top of
    // the real latency.
    latency.push_back(ms_since(t0));
    // The pause keeps the events apart, so each one is timed alone rather than behind its
    // predecessor. Over 40 rounds it adds 18 seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
  }
  report("emit-to-row latency", figures(latency));
  fmt::print("RESULT brain_emit_to_row_p95_ms={:.2f} ms\n", figures(latency).p95);
  processor.request_stop();
  processor.join();

  // Drops: a queue nobody reads takes exactly 4,096.
  BrainEventQueue stalled;
  // With room for 4,096, the other 904 offers are refused. The results are discarded because the
  // queue's own counters are printed next.
  for (int i = 0; i < 5000; ++i) (void)stalled.offer({BrainEvent{BrainSkip{}}, {}});
  fmt::print("stalled queue: {} kept, {} dropped of 5000\n", stalled.size(), stalled.dropped());
}

// Amplitude ratio to decibels: a sine of peak 0.8 has an RMS of 0.8 / √2 = 0.566, giving -4.95 dB.
// Zero gives minus infinity.
double db_of(double linear) { return 20.0 * std::log10(linear); }

// RMS of the first channel over `secs` seconds from where the decoder stands (to the end when it ends sooner).
double oxe_window_rms(OxeDecoder& d, double secs) {
  const std::size_t ch = d.channels();
  // The window is counted in frames, one sample per channel: 5 seconds at 44,100 Hz are 220,500
  // frames, whatever the channel count.
  std::uint64_t frames_left = static_cast<std::uint64_t>(secs * d.sample_rate());
  double sum = 0;
  std::uint64_t n = 0;
  while (frames_left > 0) {
    const std::size_t got = must(read_samples(d, 8192), "decode");
    if (got == 0) break;
    // The samples are summed before consume() gives them back to the decoder. The loop steps by ch
    // and reads s[i], so got counts interleaved samples and only the first channel enters the sum.
    const auto s = d.samples().first(got);
    for (std::size_t i = 0; i + ch <= got && frames_left > 0; i += ch, --frames_left, ++n)
      sum += static_cast<double>(s[i]) * s[i];
    // The whole chunk is consumed even when the window ends inside it, so the decoder may stop
    // past the window. The caller therefore seeks before measuring the tail instead of counting on
    // the position.
    d.consume(got);
  }
  return n == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(n));
}

// The crossfade windows of a 5-minute track: the two ffmpeg runs of the analysis beside the same windows
// decoded in-process; a loud first half and a quiet second half, so each window holds one steady level.
void crossfade_windows(const fs::path& dir) {
  const auto lookup = SidecarLookup::for_this_process();
  for (const char* ext : {"flac", "mp3"}) {
    const fs::path file = dir / fmt::format("five-minutes.{}", ext);
    // The arguments go to ffmpeg as a list. The backslashes keep ffmpeg's filter parser from
    // splitting at the commas, and the bar separates the channels: 440 Hz and 660 Hz, both at 0.8
    // before second 150 and 0.05 after.
    const std::vector<std::string> make = {
        "-hide_banner",
        "-loglevel",
        "error",
        "-y",
        "-f",
        "lavfi",
        "-i",
        "aevalsrc=exprs=if(lt(t\\,150)\\,0.8\\,0.05)*sin(2*PI*440*t)|if(lt(t\\,150)\\,0.8\\,0.05)*sin(2*PI*660*t)"
        ":s=44100:d=300",
        file.string()};
    // must() ends the program when ffmpeg can't be run at all; a run that reports failure only
    // skips this format, so the other one is still measured.
    const auto made = must(run_ffmpeg_long(lookup, make), "make fixture");
    if (!made.success) {
      fmt::print("fixture {} not made: {}\n", ext, made.stderr_bytes);
      continue;
    }
    // Declared outside the timed body so that the result of the last of the five runs remains for
    // the level comparison.
    std::optional<CrossfadeLevels> levels;
    const auto ff = measure(5, [&] { levels = analyze_track_crossfade(lookup, file); });
    double attack = 0, tail = 0;
    // Opening the file is part of every run. The tail starts at duration minus 5, second 295 here,
    // which supposes a file of at least 5 seconds.
    const auto oxe = measure(5, [&] {
      auto d = must(open_audio_decoder(file), "open decoder");
      attack = oxe_window_rms(d, 5);
      must(seek_decoder(d, d.duration_secs() - 5), "seek");
      tail = oxe_window_rms(d, 5);
    });
    report(fmt::format("crossfade analysis, 5-minute {} (two ffmpeg runs)", ext), ff);
    report(fmt::format("same windows decoded by vornix-oxe ({})", ext), oxe);
    // Without levels there is nothing to compare, so the timings stay printed but this format gets
    // no dB or RESULT lines.
    if (!levels) {
      fmt::print("ffmpeg analysis of {} gave nothing\n", ext);
      continue;
    }
    // Both channels carry the same amplitude, so the in-process level, taken from the first
    // channel alone, can be set against ffmpeg's.
    const double attack_diff = std::abs(db_of(levels->attack_rms) - db_of(attack));
    const double tail_diff = std::abs(db_of(levels->tail_rms) - db_of(tail));
    fmt::print(
        "{}: attack ffmpeg {:.2f} dB, oxe {:.2f} dB; tail ffmpeg {:.2f} dB, oxe {:.2f} dB (sine 0.8 → -4.95, 0.05 → -29.03)\n",
        ext, db_of(levels->attack_rms), db_of(attack), db_of(levels->tail_rms), db_of(tail));
    fmt::print("RESULT crossfade_ffmpeg_5min_{}_p95_ms={:.2f} ms\n", ext, ff.p95);
    fmt::print("RESULT crossfade_oxe_5min_{}_p95_ms={:.2f} ms\n", ext, oxe.p95);
    fmt::print("RESULT crossfade_db_diff_{}_max={:.3f} dB\n", ext, std::max(attack_diff, tail_diff));
  }
}

// Growth: the brain file per events applied (plays and skips over 10,000 tracks), and listen_sessions per
// 100,000 rows (the library file before and after, both checkpointed).
void growth(const fs::path& dir) {
  // Must stay a multiple of 64: the loop writes full batches only, and 200,000 / 64 = 3,125 leaves
  // no remainder. A leftover partial batch would never be applied.
  constexpr std::uint64_t kGrowthEvents = 200'000;
  const fs::path brain_dir = dir / "growth-brain";
  {
    auto brain = must(open_brain_db(brain_dir), "open brain");
    const auto before = fs::file_size(brain_dir / "vornix-brain.db");
    std::vector<BrainEvent> batch;
    // Both i % 2 and i % 10,000 keep parity, so even-numbered tracks get only plays and odd ones
    // only skips, 20 events each.
    for (std::uint64_t i = 0; i < kGrowthEvents; ++i) {
      const std::string id = fmt::format("growth-{}", i % 10'000);
      const std::string artist = fmt::format("Artist {}", i % 500);
      const std::string album = fmt::format("Album {}", i % 900);
      if (i % 2 == 0)
        batch.push_back({BrainPlay{.track_id = id, .artist = artist, .album = album, .genre = std::string("Rock"), .at = {}}});
      else
        batch.push_back(
            {BrainSkip{.track_id = id, .artist = artist, .album = album, .position_secs = 3, .duration_secs = 200.0}});
      if (batch.size() == 64) {
        must(brain.conn.execute_batch("BEGIN"), "begin");
        process_brain_event(brain, batch);
        must(brain.conn.execute_batch("COMMIT"), "commit");
        batch.clear();
      }
    }
    // A truncating checkpoint moves the write-ahead log into the main file; otherwise the size
    // read next would miss pages still in the log.
    must(brain.conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
    const auto after = fs::file_size(brain_dir / "vornix-brain.db");
    fmt::print("brain file: {} bytes empty, {} bytes after {} events over 10,000 tracks\n", before, after, kGrowthEvents);
    fmt::print("RESULT brain_file_bytes_per_200k_events={} bytes\n", after);
  }

  constexpr std::uint64_t kGrowthSessions = 100'000;
  const fs::path lib_dir = dir / "growth-library";
  fs::create_directories(lib_dir);
  // The 1,000 tracks match the i % 1,000 in the session inserts, so every session names a seeded
  // id.
  auto state = make_seeded_state(lib_dir, 1'000);
  auto db = must(lock_db(state->db), "lock");
  // Flushing the seeding first keeps its pages out of the growth, which is the difference between
  // two checkpointed sizes.
  must((*db).writer.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  const auto before = fs::file_size(lib_dir / "vornix.db");
  const auto now = std::chrono::system_clock::now();
  must((*db).writer.execute_batch("BEGIN"), "begin");
  // Sessions lie 26 minutes apart going back from now; the last, 99,999 × 26 minutes ago, is about
  // 1,805 days old.
  for (std::uint64_t i = 0; i < kGrowthSessions; ++i)
    must((*db).writer.execute(
             "INSERT INTO listen_sessions (track_id, started_at, duration_secs, completed) VALUES (?1, ?2, ?3, ?4)",
             fmt::format("bench-syn-{}", i % 1'000), rfc3339(now - std::chrono::minutes(i * 26)),
             20.0 + static_cast<double>(i % 300), (i % 3) == 0 ? 1 : 0),
         "session");
  must((*db).writer.execute_batch("COMMIT"), "commit");
  // Has to follow the COMMIT, since SQLite can't checkpoint inside the connection's own write
  // transaction.
  must((*db).writer.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  const auto after = fs::file_size(lib_dir / "vornix.db");
  fmt::print("library file: {} bytes before, {} after {} listen sessions\n", before, after, kGrowthSessions);
  fmt::print("RESULT listen_sessions_bytes_per_100k={} bytes\n", after - before);
}

void similar_tracks(const std::shared_ptr<AppState>& state) {
  // Similar tracks as the window asks for them: through the dispatcher from a command thread of its own.
  WindowCommands window(state);
  const std::string similar_args = R"({"trackId":"bench-syn-12345","limit":12})";
  // Timed apart from the 20 repeats, so one-time work on the first call does not blur their
  // percentiles.
  const double first_similar = window.call_ms("get_similar_tracks_cmd", similar_args);
  std::vector<double> similar_ms;
  const double similar_hold = longest_library_lock_wait(state->db, [&] {
    for (int i = 0; i < 20; ++i) similar_ms.push_back(window.call_ms("get_similar_tracks_cmd", similar_args));
  });
  // With 20 samples p95 is index round(19 × 0.95) = 18, the second slowest; with the ten samples
  // further down it is index 9, the maximum.
  const auto similar = figures(similar_ms);
  fmt::print("get_similar_tracks_cmd over 100k, first call: {:.2f} ms\n", first_similar);
  report("get_similar_tracks_cmd over 100k (dispatcher)", similar);
  // After each call one track's vector changes, as an analysis would write it.
  std::vector<double> after_write_ms;
  // The inner scope lets go of the library lock before the timed call, which runs on the window's
  // thread and would otherwise compete with this one. Tracks 500 to 509 change, one per round.
  for (int i = 0; i < 10; ++i) {
    {
      auto db = must(lock_db(state->db), "lock");
      std::vector<float> v(16, 0.0f);
      v[static_cast<std::size_t>(i % 8)] = 1.0f;
      must(set_track_feature_vector(*db, fmt::format("bench-syn-{}", 500 + i), v), "vector");
    }
    after_write_ms.push_back(window.call_ms("get_similar_tracks_cmd", similar_args));
  }
  const auto after_write = figures(after_write_ms);
  report("get_similar_tracks_cmd after one track changed", after_write);
  fmt::print("  longest library-lock wait during the calls: {:.2f} ms\n", similar_hold);
  fmt::print("RESULT similar_tracks_100k_p95_ms={:.2f} ms\n", similar.p95);
  fmt::print("RESULT similar_tracks_100k_first_call_ms={:.2f} ms\n", first_similar);
  fmt::print("RESULT similar_tracks_100k_after_write_p95_ms={:.2f} ms\n", after_write.p95);
  fmt::print("RESULT similar_tracks_lock_hold_max_ms={:.2f} ms\n", similar_hold);
}

} // namespace

// "figures" runs only the crossfade windows and the growth figures, "similar" only the similar tracks.
int main(int argc, char** argv) {
  program = "brain_bench";
  const fs::path dir = fs::temp_directory_path() / fmt::format("vornix-brain-bench-{}", ::getpid());
  fs::create_directories(dir);
  // No argument gives an empty mode, and that or an unknown word runs everything.
  const std::string_view mode = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  if (mode != "similar") {
    crossfade_windows(dir);
    growth(dir);
  }
  if (mode == "figures") {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
  }
  auto state = make_seeded_state(dir, kTracks);
  {
    const auto t0 = std::chrono::steady_clock::now();
    seed_vectors_and_sessions(*state);
    fmt::print("seeded vectors (90 %) and {} sessions in {:.0f} ms\n", kSessions, ms_since(t0));
  }
  if (mode == "similar") {
    similar_tracks(state);
    // The state is let go before its directory is deleted; the full run keeps the same order at
    // its end.
    state.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
  }

  report("open_brain_db", measure(20, [&] { (void)must(open_brain_db(dir), "open brain"); }));
  // Measures 20 fresh opens, so this p95 can differ from the line printed just before.
  fmt::print("RESULT open_brain_db_p95_ms={:.2f} ms\n", measure(20, [&] { (void)open_brain_db(dir); }).p95);

  events(state);

  {
    // The scope closes this connection before the timing starts. Only bench-syn-1 gets a crossfade
    // row; the command's second track gets none here.
    auto brain = must(open_brain_db(dir), "open brain");
    must(upsert_crossfade_analysis(brain, "bench-syn-1", 0.1, 0.5, "x"), "crossfade row");
  }
  const auto xf = measure(50, [&] {
    call(state, "get_crossfade_dj_duration_cmd", R"({"fromTrackId":"bench-syn-1","toTrackId":"bench-syn-2","fallbackMs":3000})");
  });
  report("get_crossfade_dj_duration_cmd (with its open)", xf);
  const auto bump = measure(50, [&] { call(state, "bump_shuffle_affinity_cmd", R"({"trackId":"bench-syn-3","delta":1})"); });
  report("bump_shuffle_affinity_cmd (with its open)", bump);

  similar_tracks(state);

  // Background steps: the idle worker's cycle (48 sessions, prefetch, crates, crossfade step), a full
  // crates pass, and precompute picks; the prober's longest wait bounds their longest hold.
  NullSink sink;
  BrainIdleWorker worker;
  double longest = 0;
  std::vector<double> cycle_ms;
  double idle_longest = 0;
  for (int i = 0; i < 5; ++i) {
    // The clock runs around the lock prober too, so cycle times include starting and stopping it
    // and any contention it causes.
    const auto t0 = std::chrono::steady_clock::now();
    idle_longest = std::max(idle_longest,
                            longest_library_lock_wait(state->db, [&] { (void)worker.work_cycle(*state, sink, 0); }));
    cycle_ms.push_back(ms_since(t0));
  }
  longest = idle_longest;
  report("brain idle cycle", figures(cycle_ms));
  fmt::print("  longest lock wait during idle cycles: {:.2f} ms\n", idle_longest);
  {
    auto brain = must(open_brain_db(dir), "open brain");
    const auto t0 = std::chrono::steady_clock::now();
    longest = std::max(longest, longest_library_lock_wait(state->db, [&] {
                         (void)must(run_auto_crates_pass(state->db, brain, dir,
                                                         std::chrono::system_clock::now() + std::chrono::hours(7)),
                                    "crates pass");
                       }));
    // The wait shown is the running maximum, not this pass alone: 12 ms in the idle cycles and 9
    // ms here print 12.
    fmt::print("full auto-crates pass: {:.0f} ms (longest lock wait so far {:.2f} ms)\n", ms_since(t0), longest);
  }
  PrecomputeIdleWorker precompute;
  std::vector<double> pick_ms;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    longest = std::max(longest, longest_library_lock_wait(state->db, [&] {
                         (void)precompute.cycle(*state, sink, std::chrono::system_clock::now());
                       }));
    pick_ms.push_back(ms_since(t0));
  }
  report("precompute cycle (missing files rest)", figures(pick_ms));
  fmt::print("  longest lock wait over all background steps: {:.2f} ms\n", longest);
  fmt::print("RESULT longest_library_lock_hold_ms={:.2f} ms\n", longest);
  fmt::print("brain file: {} bytes\n", fs::file_size(dir / "vornix-brain.db"));

  state.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
