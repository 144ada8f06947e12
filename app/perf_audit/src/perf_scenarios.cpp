/*
 * Builds a throwaway library of synthetic tracks and times work against it: start-up planning,
 * database opening, library pages, profile switches, message encoding, decoding and fragment
 * reads. run_perf_scenarios makes the fixture, lets its database file come to rest, then takes the
 * measurements one after another through timed, which turns repetitions into a sample with p50,
 * p95 and total time. The samples are then judged against the budgets and put into a report.
 * run_flame, and run_scenario for two of its names, instead loop over whole start-up or
 * profile-switch cycles without timing them. A failing step ends the run with its error instead of
 * giving a sample.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "perf_inputs.hpp"
#include "vornix/analysis/chromaprint.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/time.hpp"
#include "vornix/config/global_config.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/emit/download_progress.hpp"
#include "vornix/emit/emit.hpp"
#include "vornix/optimizer/governor.hpp"
#include "vornix/oxe/decoder.hpp"
#include "vornix/oxe_engine/delta_watch_frames.hpp"
#include "vornix/oxe_engine/status.hpp"
#include "vornix/perf_audit/perf.hpp"
#include "vornix/perf_audit/qa_folders.hpp"
#include "vornix/perf_audit/smoke.hpp"
#include "vornix/pipeline/work_folder.hpp"
#include "vornix/profiles/cache.hpp"
#include "vornix/profiles/creation.hpp"
#include "vornix/profiles/manager.hpp"
#include "vornix/profiles/migration.hpp"
#include "vornix/profiles/registry.hpp"
#include "vornix/profiles/session.hpp"

namespace vornix {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Tied to scroll_offset, which starts 400 rows before the end: a page of 200 there is full and
// still has 200 rows behind it.
constexpr std::uint64_t kPageLimit = 200;
// A Chromaprint text of 120 s of audio, as the analysis leaves on every track of a real library.
constexpr std::size_t kFingerprintWords = 940;
// The import beside the deep pages: rows per turn of the library, and a turn's pace (the import probes its
// files between turns).
constexpr std::uint64_t kImportRowsPerTurn = 16;
// With 16 rows to a turn, this pause holds the import to at most 800 rows a second, whatever the
// speed of the disk.
constexpr auto kImportTurn = std::chrono::milliseconds(20);
// 12 fragments of 65536 bytes make 786432 bytes, which is 0.75 MiB. measure_fragments has that
// 0.75 written out in its throughput note, so a change to either constant must be carried over
// there.
constexpr std::size_t kFragments = 12;
constexpr std::size_t kFragmentBytes = 65536;

// Keeps the hot path's result alive, so the encoding work cannot be optimised away.
volatile std::size_t g_barrier = 0;

// The boot tier the start-up sequence works out for the folder (its probe caches in the folder).
void boot_tier(const fs::path& root) { (void)init_boot_tier(root, BootProbeEnv{.app_version = std::string(kQaVersion)}); }

// Negative durations count as 0. Whole seconds and the remaining nanoseconds are converted apart,
// so the integer part stays exact: 1,234,567,890 ns gives 1 * 1000 + 234,567,890 / 1e6 =
// 1234.56789 ms.
double millis(SteadyClock::duration d) {
  if (d.count() < 0) return 0.0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return static_cast<double>(ns / 1'000'000'000) * 1000.0 + static_cast<double>(ns % 1'000'000'000) / 1e6;
}

// The timing rule: room for every timing first, each repetition timed whole, then sorted.
template <class Step>
Result<PerfSample> timed(std::string_view scenario, std::uint32_t repetitions, Step&& step) {
  // Reserving up front keeps push_back from reallocating in the middle of the run, which would
  // disturb the caches between two timed steps.
  std::vector<double> timings;
  timings.reserve(repetitions);
  const auto start = SteadyClock::now();
  for (std::uint32_t i = 0; i < repetitions; ++i) {
    const auto t0 = SteadyClock::now();
    // The first failing step leaves the function at once, and the timings taken so far are
    // dropped.
    TRY(step());
    timings.push_back(millis(SteadyClock::now() - t0));
  }
  // The samples are sorted in place before percentile is asked for the middle and the tail, so the
  // order in which the repetitions ran is lost here.
  std::ranges::sort(timings);
  PerfSample sample{.scenario = std::string(scenario), .iterations = repetitions};
  sample.p50_ms = percentile(timings, 0.5);
  sample.p95_ms = percentile(timings, 0.95);
  // Taken from before the first repetition until after the sort, so this total is a little more
  // than the sum of the single timings.
  sample.elapsed_ms = millis(SteadyClock::now() - start);
  return sample;
}

// open_database in the audit's shape: the mmap pragma on both connections, failures ignored.
Result<Database> open_audited(const fs::path& path) {
  auto db = open_database(path);
  if (!db) return fail(db.error().context("db open"));
  apply_mmap_pragma(*db);
  return db;
}

// A fingerprint text of its own for each row (xorshift from the row's number).
std::string fingerprint_text(std::uint64_t row) {
  // Row 0 starts from the first constant alone; the multiplication spreads neighbouring row
  // numbers far apart. The same row gives the same text in every run, which keeps fixtures
  // comparable. Each word takes bits 16 to 47 of the state, not its lowest bits.
  std::uint64_t x = 0x9E3779B97F4A7C15ull ^ (row * 0xBF58476D1CE4E5B9ull);
  ChromaprintWords words(kFingerprintWords);
  for (auto& w : words) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    w = static_cast<std::uint32_t>(x >> 16);
  }
  return format_chromaprint_text(words);
}

// Synthetic rows first to first + count - 1 of `prefix`, then their fingerprints in a second transaction.
Status seed_fingerprinted(Database& db, std::string_view prefix, std::uint64_t first, std::uint64_t count) {
  // The rows must exist before their fingerprints are set, since the second step addresses them by
  // id, in the form "perf-syn-0". If it fails, the rows of the first step are already in the
  // database without fingerprints.
  TRY(seed_synthetic_tracks(db, prefix, first, count));
  auto tx = TRY(sql::Transaction::begin(db.writer, sql::TxMode::Immediate));
  for (std::uint64_t i = first; i < first + count; ++i)
    TRY(set_track_acoustic_fingerprint(db, fmt::format("{}-syn-{}", prefix, i), fingerprint_text(i)));
  TRY(tx.commit());
  return {};
}

// An import writing beside the measured pages, on a connection of its own: fingerprinted rows in short turns,
// until it is destroyed. Its first failure is kept for the scenario's answer.
class ImportBeside {
public:
  // The thread starts inside the constructor and uses the other members at once, so thread_ has to
  // stay the last member declared: the others are then built before it starts and destroyed only
  // after it has been joined.
  explicit ImportBeside(const fs::path& db_path)
      : thread_([this, db_path](std::stop_token stop) {
          auto db = open_audited(db_path);
          if (!db) {
            // The error is stored before ended_ is raised. Other code reads it only in finish,
            // after the join, so failure_ needs no lock.
            failure_ = db.error();
            ended_ = true;
            return;
          }
          // A stop is noticed only between turns, so ending the import can take one turn of
          // writing plus the 20 ms pause. Numbering goes on from turn to turn (0, 16, 32), and the
          // "import" prefix keeps these ids apart from the fixture's "perf" ones.
          for (std::uint64_t next = 0; !stop.stop_requested(); next += kImportRowsPerTurn) {
            if (auto done = seed_fingerprinted(*db, "import", next, kImportRowsPerTurn); !done) {
              failure_ = done.error();
              ended_ = true;
              return;
            }
            // Counted only after the whole turn succeeded, so the total is a multiple of 16.
            // Relaxed order is enough because the final count is read after the join.
            rows_.fetch_add(kImportRowsPerTurn, std::memory_order_relaxed);
            std::this_thread::sleep_for(kImportTurn);
          }
        }) {}
  // Until its first turn is written (or it ended early), so that what is timed next runs beside it.
  void wait_until_writing() const {
    // Polls each millisecond for up to 60 seconds. It returns in the same way when the import
    // failed or the time ran out; a failure reaches the caller only through finish.
    const auto until = SteadyClock::now() + std::chrono::seconds(60);
    while (rows_.load() == 0 && !ended_.load() && SteadyClock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The rows written, and the failure that ended the import early; only after it ended.
  Status finish(std::uint64_t& rows) {
    // To be called once, since joining a thread that was already joined throws. Without a call the
    // jthread's destructor stops and joins as well, but the row count and the failure are then
    // lost. The count is handed out even when a failure is returned.
    thread_.request_stop();
    thread_.join();
    rows = rows_.load();
    if (failure_) return fail(*failure_);
    return {};
  }

private:
  std::optional<Error> failure_;
  std::atomic<std::uint64_t> rows_{0};
  std::atomic<bool> ended_{false};
  std::jthread thread_;
};

} // namespace

// Fixed values, so that each run encodes the same message. hotpath_status starts from this report
// and overrides part of it, which means a change here also reaches the binary_hotpath sample.
OxeStatusReport delta_status() {
  OxeStatusReport s;
  s.active = true;
  s.current_path = "/music/test.flac";
  s.preset = "flat";
  s.estimated_latency_ms = 12.0f;
  s.duration_secs = 240.0;
  s.gain_linear = 0.85f;
  s.last_seek_latency_ms = 3.0f;
  s.avg_output_latency_ms = 8.0f;
  s.last_tta_ms = 28.0f;
  s.spatial_profile.clear();
  return s;
}

OxeStatusReport hotpath_status() {
  OxeStatusReport s = delta_status();
  s.current_path.reset();
  s.position_secs = 12.0;
  s.gain_linear = 0.9f;
  s.last_seek_latency_ms = 2.0f;
  s.last_tta_ms = 20.0f;
  s.exclusive_active = true;
  s.named_workers = 6;
  s.cache_hit_rate = 0.92f;
  s.cache_entries = 24;
  s.vornix_ram_mb = 180.0f;
  s.output_peak = 0.3f;
  return s;
}

namespace {

// One encoding is too short to time well in small numbers, so the repetitions are multiplied: 10
// iterations become 2000. The copy of the report is made inside the timed step and counts towards
// it. The position moves 0.25 s each time, so successive inputs differ.
Result<PerfSample> measure_delta_encode(std::uint32_t iterations) {
  const OxeStatusReport a = delta_status();
  double position = 0.0;
  return timed("playback_delta_encode", saturating_mul(iterations, 200), [&]() -> Status {
    OxeStatusReport copy = a;
    copy.position_secs = position;
    copy.duration_secs = 240.0;
    (void)encode_playback_delta(copy);
    position += 0.25;
    return {};
  });
}

Result<PerfSample> measure_binary_hotpath(std::uint32_t iterations) {
  const OxeStatusReport b = hotpath_status();
  return timed("binary_hotpath", saturating_mul(iterations, 400), [&]() -> Status {
    // One repetition covers both messages, the telemetry and a framed progress record. Their sizes
    // go into the volatile g_barrier, which obliges the compiler to produce them.
    const auto vitals = encode_engine_telemetry(b);
    const auto progress = ingest_progress_record(3, ingest_progress_thousandths(42.0), "job-hotpath");
    g_barrier = vitals.size() + bin_frame(static_cast<std::uint8_t>(BinKind::IngestProgress), progress).size();
    return {};
  });
}

// Reading nothing is treated as a failure, because a decode that yields no samples would otherwise
// enter the timings as a very fast one.
Status decode_at_least_one(OxeDecoder& d, std::size_t count, std::string_view label) {
  auto n = read_samples(d, count);
  if (!n) return fail(n.error().context(std::string(label)));
  if (*n == 0) return fail("assertion failed: n > 0");
  return {};
}

// The WAV is written once, before timing starts. Each repetition opens the file anew, so the
// sample covers opening plus the first 4096 samples asked for. At least 4 repetitions run even
// when fewer are requested.
Result<PerfSample> measure_first_decode(const fs::path& root, std::uint32_t iterations) {
  const fs::path file = TRY(write_test_wav(root / "audit-tta.wav", 1.5f));
  return timed("tta_first_decode", std::max<std::uint32_t>(iterations, 4), [&]() -> Status {
    auto d = open_audio_decoder(file);
    if (!d) return fail(d.error().context("open wav"));
    auto n = read_samples(*d, 4096);
    if (!n) return fail(n.error().context("decode chunk"));
    if (*n == 0) return fail("assertion failed: n > 0");
    d->consume(*n);
    return {};
  });
}

// Opening the file is part of the timed step here too, so this is the time from a closed file to
// samples after the jump. The target of 0.75 lies well inside the 2 s file, which leaves audio to
// decode behind it.
Result<PerfSample> measure_seek(const fs::path& root, std::uint32_t iterations) {
  const fs::path file = TRY(write_test_wav(root / "audit-seek.wav", 2.0f));
  return timed("seek_latency", std::max<std::uint32_t>(iterations, 4), [&]() -> Status {
    auto d = open_audio_decoder(file);
    if (!d) return fail(d.error().context("open wav"));
    if (auto st = seek_decoder(*d, 0.75); !st) return fail(st.error().context("seek"));
    return decode_at_least_one(*d, 2048, "decode after seek");
  });
}

Result<PerfSample> measure_fragments(const fs::path& root, std::uint32_t iterations) {
  const fs::path folder = root / "ytdlp-frags";
  // Fragments from an earlier run in the same root would otherwise remain and could answer the
  // partial download check in place of the new ones.
  qa::remove_tree(folder);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::from_code(ec, path_to_text(folder)));
  const std::string buffer(kFragmentBytes, '\x5A');
  for (std::size_t i = 0; i < kFragments; ++i) TRY(write_file_with_retry(folder / fmt::format("source.frag.{}", i), buffer));
  constexpr std::size_t kTotal = kFragments * kFragmentBytes;
  auto sample = TRY(timed("ytdlp_fragment_throughput", std::max<std::uint32_t>(iterations, 6), [&]() -> Status {
    // The folder check is timed along with the reads, and it has to recognise names such as
    // "source.frag.0" as an unfinished download.
    if (!has_partial_download(folder))
      return fail(fmt::format("la comprobación de descarga parcial falló en {}", path_to_text(folder)));
    std::vector<std::uint8_t> bytes;
    bytes.reserve(kTotal);
    for (std::size_t i = 0; i < kFragments; ++i) {
      auto part = read_file_with_retry(folder / fmt::format("source.frag.{}", i));
      if (!part) return fail(part.error().context("read frag"));
      bytes.insert(bytes.end(), part->begin(), part->end());
    }
    if (bytes.size() != kTotal) return fail(fmt::format("fragmentos: {} bytes leídos, se esperaban {}", bytes.size(), kTotal));
    return {};
  }));
  // The guard avoids a division by zero when the median is missing or too small to measure. A p50
  // of 3 ms gives 0.75 / 0.003 = 250.0 in the note.
  if (sample.p50_ms && *sample.p50_ms > 0)
    sample.notes = fmt::format("{:.1f} MB/s p50 sobre {} fragmentos", 0.75 / (*sample.p50_ms / 1000.0), kFragments);
  return sample;
}

// The library file as the application finds it at a start: not written within the last moments. A
// file written just before is checked whole again at every open (its time stamp may not have moved
// yet), which no start of the application meets; the fixture was written an instant ago.
void wait_until_at_rest(const fs::path& db) {
  constexpr auto kRest = std::chrono::milliseconds(2100);
  std::error_code ec;
  const auto written = fs::last_write_time(db, ec);
  if (ec) return;
  const auto age = fs::file_time_type::clock::now() - written;
  // A file written 500 ms ago leads to a sleep of 1600 ms. If its time stamp lies in the future
  // the age is negative and the difference exceeds kRest, so the inner minimum caps the wait at
  // 2100 ms.
  if (age < kRest) std::this_thread::sleep_for(std::min<fs::file_time_type::duration>(kRest - age, kRest));
}

// Lowest byte first, as RIFF files require on any host: 44100 (0xAC44) becomes 44 AC 00 00.
void append_u32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

} // namespace

void append_u16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}

// Builds the 44 bytes that precede the samples. The RIFF size leaves out its own first 8 bytes,
// hence data_bytes + 36. The 16 after "fmt " is that chunk's length and the 1 marks plain PCM. For
// stereo at 44100 Hz a frame has 4 bytes and the byte rate is 176400.
std::string pcm16_wav_header(std::uint16_t channels, std::uint32_t sample_rate, std::uint32_t data_bytes) {
  const auto frame_bytes = static_cast<std::uint16_t>(channels * 2u);
  std::string wav = "RIFF";
  append_u32(wav, data_bytes + 36u);
  wav += "WAVEfmt ";
  append_u32(wav, 16);
  append_u16(wav, 1);
  append_u16(wav, channels);
  append_u32(wav, sample_rate);
  append_u32(wav, sample_rate * frame_bytes);
  append_u16(wav, frame_bytes);
  append_u16(wav, 16);
  wav += "data";
  append_u32(wav, data_bytes);
  return wav;
}

// 5000 tracks give offset 4600, and 401 give 1. With 400 or fewer the subtraction would reach zero
// or wrap around, so the deep page becomes the first page.
std::uint64_t scroll_offset(std::uint64_t track_count) { return track_count > 400 ? track_count - 400 : 0; }

// The product is formed in 64 bits and then capped: 30,000,000 * 200 would be 6,000,000,000 and
// comes back as 4,294,967,295 instead of a small wrapped number of repetitions.
std::uint32_t saturating_mul(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t product = static_cast<std::uint64_t>(a) * b;
  return product > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                             : static_cast<std::uint32_t>(product);
}

// ---- fixture ----

std::string test_wav_bytes(float seconds) {
  const float f = seconds * 44100.0f;
  std::uint32_t frames = 0;
  if (f >= static_cast<float>(std::numeric_limits<std::uint32_t>::max())) frames = std::numeric_limits<std::uint32_t>::max();
  else if (f > 0) frames = static_cast<std::uint32_t>(f); // NaN and negatives stay 0
  const std::uint32_t data = frames * 4u;
  std::string wav = pcm16_wav_header(2, 44100, data);
  wav.reserve(wav.size() + data);
  // Both channels get the same ramp, rising from 0 to 63 * 80 = 5040 and restarting every 64
  // frames, so the file holds a quiet tone and not silence. 1.5 seconds make 66150 frames, or
  // 264600 bytes of samples.
  for (std::uint32_t j = 0; j < data / 4u; ++j) {
    const auto v = static_cast<std::uint16_t>((j % 64) * 80);
    append_u16(wav, v);
    append_u16(wav, v);
  }
  return wav;
}

Result<fs::path> write_test_wav(const fs::path& path, float seconds) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(Error::from_code(ec, path_to_text(path.parent_path())));
  TRY(write_file_with_retry(path, test_wav_bytes(seconds)));
  return path;
}

Result<PerfFixture> build_perf_fixture(const fs::path& root, std::uint64_t track_count) {
  // Whatever is under root is deleted first, so a caller must pass only a folder whose contents
  // may be lost. Creating it exclusively afterwards makes the build fail if the old folder could
  // not be removed.
  qa::remove_tree(root);
  TRY(qa::create_folder_exclusively(root));
  TRY(ensure_global_config(root));
  const auto a = TRY(create_profile_entry(root, "Perf A", "#7c3aed"));
  const auto b = TRY(create_profile_entry(root, "Perf B", "#ec4899"));
  // Loaded only after both profiles were created, so that saving it back keeps their entries along
  // with the changed flag.
  auto registry = TRY(load_profiles_registry(root));
  registry.dual_enabled = true;
  TRY(save_profiles_registry(root, registry));
  std::uint64_t seeded = 0;
  {
    auto db = TRY(open_database(a.paths.database));
    // 2500 tracks are written as 1000, 1000 and 500. Only profile A's database is filled; B keeps
    // what its creation gave it.
    apply_mmap_pragma(db);
    // In turns of a thousand, each row with its fingerprint: the pages carry what a real library's carry.
    for (std::uint64_t first = 0; first < track_count; first += 1000)
      TRY(seed_fingerprinted(db, "perf", first, std::min<std::uint64_t>(1000, track_count - first)));
    seeded = track_count;
    // Moves the pages from the write-ahead log into the main file and empties the log, so later
    // measurements do not start with the whole seeding still in it. The inner block then closes
    // the database before the fixture is handed out.
    TRY(db.writer.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  return PerfFixture{
      .root = root, .db_path = a.paths.database, .profile_a_id = a.entry.id, .profile_b_id = b.entry.id, .track_count = seeded};
}

// One start from end to end: plan, boot tier, database, then the first and the deep page. Manager
// and connection are made anew on each call, so nothing stays open between cycles.
Status startup_cycle(const PerfFixture& fixture) {
  ProfileManager pm(fixture.root);
  if (auto plan = plan_startup(pm); !plan) return fail(plan.error().context("plan_startup"));
  boot_tier(fixture.root);
  auto db = TRY(open_audited(fixture.db_path));
  if (auto page = get_library_page(db, 0, kPageLimit); !page) return fail(page.error().context("page"));
  if (auto page = get_library_page(db, scroll_offset(fixture.track_count), kPageLimit); !page)
    return fail(page.error().context("page"));
  return {};
}

namespace {
Status profile_step(std::expected<void, ProfileError> done, std::string what) {
  if (!done) return fail(done.error().to_error().context(std::move(what)));
  return {};
}

// Mount A, leave, mount B, leave (audio hand-over outcome 3); a step that fails ends the round with its error,
// so a failed mount is never timed as a quick one.
Status switch_round(ProfileManager& pm, const PerfFixture& fixture) {
  // Leaving follows each mount, so the next mount, and the next round, begins with no active
  // profile.
  for (const auto& id : {fixture.profile_a_id, fixture.profile_b_id}) {
    if (auto mounted = mount_profile(pm, id, 3); !mounted) return fail(mounted.error().to_error().context("mount " + id));
    TRY(profile_step(leave_active_profile(pm), "leave " + id));
  }
  return {};
}
} // namespace

Status profile_switch_cycle(const PerfFixture& fixture) {
  ProfileManager pm(fixture.root);
  return switch_round(pm, fixture);
}

Result<PerfSample> measure_profile_switch(const PerfFixture& fixture, std::uint32_t iterations) {
  // One manager serves all repetitions, unlike profile_switch_cycle, which makes a new one for
  // each round. Its construction is therefore not part of the timings.
  ProfileManager pm(fixture.root);
  return timed("profile_switch_mount", iterations, [&]() -> Status { return switch_round(pm, fixture); });
}

// ---- scenarios ----

Result<PerfSample> measure_startup_plan(const PerfFixture& fixture, std::uint32_t iterations) {
  return timed("startup_plan", iterations, [&]() -> Status {
    ProfileManager pm(fixture.root);
    if (auto plan = plan_startup(pm); !plan) return fail(plan.error().context("plan_startup"));
    return {};
  });
}

Result<PerfSample> measure_db_open(const PerfFixture& fixture, std::uint32_t iterations) {
  // Kept between 1 and 10 repetitions: 0 becomes 1 and 50 becomes 10. The sample reports the
  // limited number. The connection is dropped inside the step, so closing it is timed as well.
  return timed("startup_db_open", std::clamp<std::uint32_t>(iterations, 1, 10), [&]() -> Status {
    TRY(open_audited(fixture.db_path));
    return {};
  });
}

Result<PerfSample> measure_library_page(const PerfFixture& fixture, std::string_view scenario, std::uint64_t offset,
                                        std::uint32_t iterations, bool require_tracks) {
  return timed(scenario, iterations, [&]() -> Status {
    // The library is opened in each repetition, so this sample includes the open. The scroll
    // scenario holds one connection instead, and the two figures are not directly comparable.
    auto db = TRY(open_audited(fixture.db_path));
    auto page = get_library_page(db, offset, kPageLimit);
    if (!page) return fail(page.error().context("page"));
    if (require_tracks && page->tracks.empty()) return fail("assertion failed: !page.tracks.is_empty()");
    return {};
  });
}

Result<std::vector<PerfSample>> measure_startup_and_library(const PerfFixture& fixture, std::uint32_t iterations) {
  std::vector<PerfSample> samples;
  samples.push_back(TRY(measure_startup_plan(fixture, iterations)));
  samples.push_back(TRY(timed("startup_benchmark", iterations, [&]() -> Status {
    boot_tier(fixture.root);
    return {};
  })));
  samples.push_back(TRY(measure_db_open(fixture, iterations)));
  samples.push_back(TRY(measure_library_page(fixture, "library_page_first", 0, iterations, true)));
  {
    // Deep in the library while an import writes: every turn of it changes what the page reads past. The library
    // stays open, as the window's does while it scrolls.
    auto db = TRY(open_audited(fixture.db_path));
    const std::uint64_t offset = scroll_offset(fixture.track_count);
    ImportBeside import(fixture.db_path);
    import.wait_until_writing();
    // The result is kept without being unwrapped, so the import can be stopped first. If both went
    // wrong, the import's failure is the one returned, as the scroll was then measured without its
    // intended company.
    auto scroll = timed("library_page_scroll", iterations, [&]() -> Status {
      if (auto page = get_library_page(db, offset, kPageLimit); !page) return fail(page.error().context("page"));
      return {};
    });
    std::uint64_t imported = 0;
    TRY(import.finish(imported));
    samples.push_back(TRY(std::move(scroll)));
    samples.back().notes = fmt::format("desplazamiento {}, {} filas importadas mientras tanto",
                                       scroll_offset(fixture.track_count), imported);
  }
  samples.push_back(TRY(timed("get_profile_cached", iterations, [&]() -> Status {
    auto db = TRY(open_audited(fixture.db_path));
    if (auto cached = get_cached_profile(db); !cached) return fail(cached.error().context("cached profile"));
    return {};
  })));
  return samples;
}

Result<PerfReport> run_perf_scenarios(const std::optional<fs::path>& temp_root, std::uint64_t track_count,
                                      std::uint32_t iterations, const PerfBudgets& budgets) {
  const fs::path root = temp_root ? *temp_root : qa::random_folder_path("vornix-perf-audit-");
  const auto fixture = TRY(build_perf_fixture(root, track_count));
  // Has to come after the fixture is built and before the first open, otherwise the database
  // timings would include the extra check of a freshly written file.
  wait_until_at_rest(fixture.db_path);
  PerfReport report{.gates = budgets};
  report.samples = TRY(measure_startup_and_library(fixture, iterations));
  // Profile switches are limited to 20 rounds, however many iterations the other scenarios get.
  report.samples.push_back(TRY(measure_profile_switch(fixture, std::min<std::uint32_t>(iterations, 20))));
  report.samples.push_back(TRY(measure_delta_encode(iterations)));
  report.samples.push_back(TRY(measure_binary_hotpath(iterations)));
  report.samples.push_back(TRY(measure_first_decode(root, iterations)));
  report.samples.push_back(TRY(measure_seek(root, iterations)));
  report.samples.push_back(TRY(measure_fragments(root, iterations)));
  report.all_gates_passed = gates_passed(report.samples, budgets);
  report.generated_at = rfc3339(std::chrono::system_clock::now());
  report.environment = {.vornix_version = std::string(kQaVersion),
                        .os = "linux",
                        .track_count = fixture.track_count,
                        .temp_root = path_to_text(root)};
  return report;
}

Result<fs::path> loop_folder(std::string_view name) { return TRY(qa::private_folder()) / name; }

// The number returned serves as an exit status: 0 for a finished loop or a report within budget, 1
// for a missed gate. Any name other than the two loops, a misspelt one included, runs the full set
// of scenarios. The switch loop has a fixed library of 2000 tracks and ignores track_count.
Result<int> run_scenario(std::string_view scenario, std::uint32_t iterations, std::uint64_t track_count, std::ostream& out) {
  if (scenario == "startup" || scenario == "profile-switch") {
    const bool startup = scenario == "startup";
    const auto root = TRY(loop_folder(startup ? "vornix-perf-flame-startup" : "vornix-perf-flame-switch"));
    const auto fixture = TRY(build_perf_fixture(root, startup ? track_count : 2000));
    for (std::uint32_t i = 0; i < iterations; ++i) TRY(startup ? startup_cycle(fixture) : profile_switch_cycle(fixture));
    return 0;
  }
  const auto report = TRY(run_perf_scenarios(std::nullopt, track_count, iterations, PerfBudgets{}));
  const auto text = TRY(write_report_json(report));
  out << text << '\n' << std::flush;
  return report.all_gates_passed ? 0 : 1;
}

Status run_flame(std::string_view scenario, std::uint32_t iterations, std::uint64_t track_count, std::ostream& err) {
  // At least 30 loops run, to give a profiler enough to sample. The header line is written before
  // the name is checked, so it also appears for an unknown scenario, which here is an error.
  const std::uint32_t loops = std::max<std::uint32_t>(iterations, 30);
  err << fmt::format("[vornix-perf-audit] flame scenario={} loops={}\n", scenario, loops) << std::flush;
  const bool startup = scenario == "startup";
  if (!startup && scenario != "profile-switch") return fail(fmt::format("escenario flame desconocido: {}", scenario));
  const auto root = TRY(loop_folder(startup ? "vornix-perf-flame-startup" : "vornix-perf-flame-switch"));
  const auto fixture = TRY(build_perf_fixture(root, startup ? track_count : std::min<std::uint64_t>(track_count, 5000)));
  for (std::uint32_t i = 0; i < loops; ++i) {
    TRY(startup ? startup_cycle(fixture) : profile_switch_cycle(fixture));
    // Progress goes out on every tenth loop starting with 0, so 30 loops report 0, 10 and 20.
    if (i % 10 == 0) err << fmt::format("[vornix-perf-audit] {} {}/{}\n", scenario, i, loops) << std::flush;
  }
  return {};
}

} // namespace vornix
