// Acoustic fingerprints and the duplicate scan.
//
// 1. fingerprint_audio_file on generated 150 s files beside `fpcalc -raw -length 120` alone on the same
//    files in the same run.
// 2. The full duplicate scan over synthetic libraries of 10,000 and 50,000 tracks whose Chromaprint
//    texts are 940 words (120 s of audio): bit-flipped copies in the same bucket, skewed buckets (30 %
//    of the rows in buckets of about 150) and one bucket of 300, over the cap. For each: the scan's
//    time, the process's peak RSS during it, the longest wait of a thread that takes the library lock
//    over and over meanwhile (an upper bound of the scan's longest hold), and the latency of the
//    library page (0, 200), a cache miss each time, asked for over and over during the scan.
//
//   build/dev/bench/dup_bench [files=4]

#include <fmt/format.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "bench_util.hpp"
#include "command_bench.hpp"
#include "vornix/analysis/acoustic_fingerprint.hpp"
#include "vornix/analysis/chromaprint.hpp"
#include "vornix/db/rows.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/library/library_cache.hpp"
#include "vornix/library/library_prefetch.hpp"
#include "vornix/library_intel/chromaprint_duplicates.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace fs = std::filesystem;
using namespace vornix;
using namespace vornix::bench;

namespace {

constexpr std::size_t kWords = 940;
constexpr double kPageBudgetMs = 12;

std::string tune(int seed, int secs) {
  return fmt::format("aevalsrc='0.4*sin(2*PI*t*(220+110*mod(floor(t*(2+{0})),5)))+0.2*sin(2*PI*t*(660+55*mod(floor(t*3*{0}),7)))'"
                     ":d={1}:s=44100",
                     seed, secs);
}

double fingerprint_ratio(const fs::path& dir, int files) {
  fs::create_directories(dir);
  const auto lookup = SidecarLookup::for_this_process();
  std::vector<fs::path> paths;
  for (int i = 0; i < files; ++i) {
    paths.push_back(dir / fmt::format("tune{}.flac", i));
    const std::vector<std::string> args{"-v", "error", "-y", "-f", "lavfi", "-i", tune(i + 1, 150), paths.back().string()};
    auto made = must(run_ffmpeg_long(lookup, args), "ffmpeg fixture");
    if (!made.success) must(Status(fail("ffmpeg fixture failed")), "fixture");
  }
  double ours = 0, theirs = 0;
  for (int round = 0; round < 3; ++round) {
    for (const auto& p : paths) {
      auto start = std::chrono::steady_clock::now();
      if (!fingerprint_audio_file(lookup, p)) must(Status(fail("no fingerprint")), "fingerprint_audio_file");
      ours += ms_since(start);
      start = std::chrono::steady_clock::now();
      const std::vector<std::string> args{"-raw", "-length", "120", p.string()};
      (void)must(run_fpcalc(lookup, args), "fpcalc");
      theirs += ms_since(start);
    }
  }
  const double n = 3.0 * files;
  fmt::print("fingerprint_audio_file  mean {:8.1f} ms per file\n", ours / n);
  fmt::print("fpcalc -raw -length 120 mean {:8.1f} ms per file\n", theirs / n);
  return ours / theirs;
}

struct Rng {
  std::uint64_t s;
  std::uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<std::uint32_t>(s >> 16);
  }
};

// Writes a Chromaprint text on every track of the library.
void write_fingerprints(Database& db, std::size_t tracks) {
  std::vector<std::string> ids;
  {
    auto st = must(db.writer.prepare("SELECT id FROM tracks ORDER BY rowid"), "ids");
    while (must(st.step(), "step")) ids.push_back(must(read_column<std::string>(st, 0), "id"));
  }
  Rng rng{0x9E3779B97F4A7C15ull};
  const std::size_t hot = std::max<std::size_t>(1, tracks * 3 / 10 / 150);
  std::vector<ChromaprintWords> recent(16);
  must(db.writer.execute_batch("BEGIN"), "begin");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ChromaprintWords w;
    if (i >= 300 && i % 20 == 0) {
      w = recent[(i - 7) % 16]; // a copy with about 1 % of its bits turned over
      for (std::size_t k = 0; k < kWords * 32 / 100; ++k) w[1 + rng.next() % (kWords - 1)] ^= 1u << (rng.next() % 32);
    } else {
      w.resize(kWords);
      for (auto& v : w) v = rng.next();
      std::uint32_t bucket;
      if (i < 300) bucket = 0xBEEF;
      else if (i % 10 < 3) bucket = static_cast<std::uint32_t>(0x1000 + rng.next() % hot);
      else bucket = rng.next() & 0xFFFF;
      w[0] = (bucket << 16) | (w[0] & 0xFFFF);
    }
    must(set_track_acoustic_fingerprint(db, ids[i], format_chromaprint_text(w)), "fingerprint");
    recent[i % 16] = std::move(w);
  }
  must(db.writer.execute_batch("COMMIT"), "commit");
  // The seeding's log is folded into the file now, not by the scan's first write.
  must(db.writer.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
}

std::uint64_t peak_rss_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

struct ScanFigures {
  double seconds = 0;
  double peak_rss_mb = 0;
  double longest_lock_wait_ms = 0;
  Figures page;
  int pages = 0;
};

ScanFigures scan_figures(const fs::path& dir, std::size_t tracks) {
  fs::create_directories(dir);
  auto state = make_seeded_state(dir, tracks);
  {
    auto db = must(lock_db(state->db), "lock");
    const auto start = std::chrono::steady_clock::now();
    write_fingerprints(*db, tracks);
    fmt::print("fingerprinted {} tracks in {:.0f} ms\n", tracks, ms_since(start));
  }
  call(state, "get_tracks_page", R"({"offset":0,"limit":200})");
  std::ofstream("/proc/self/clear_refs") << "5"; // the peak RSS from here on

  // First scan: a thread takes the lock over and over; its longest wait bounds the scan's longest hold.
  std::atomic<bool> done{false};
  double longest_wait = 0;
  std::jthread prober([&] {
    while (!done) {
      const auto start = std::chrono::steady_clock::now();
      {
        auto db = state->db->lock();
        longest_wait = std::max(longest_wait, ms_since(start));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const auto report = must(scan_fingerprint_duplicates(*state->db), "scan");
  ScanFigures out;
  out.seconds = ms_since(start) / 1000.0;
  done = true;
  prober.join();
  out.peak_rss_mb = static_cast<double>(peak_rss_kb()) / 1024.0;
  out.longest_lock_wait_ms = longest_wait;

  // Second scan (the same groups, updated in place): the library page asked for over and over.
  done = false;
  std::vector<double> page_ms;
  std::jthread pager([&] {
    while (!done) {
      const auto page_start = std::chrono::steady_clock::now();
      invalidate_library_caches();
      call(state, "get_tracks_page", R"({"offset":0,"limit":200})");
      page_ms.push_back(ms_since(page_start));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  (void)must(scan_fingerprint_duplicates(*state->db), "second scan");
  done = true;
  pager.join();
  out.pages = static_cast<int>(page_ms.size());
  out.page = figures(page_ms);
  const Figures alone = measure(20, [&] {
    invalidate_library_caches();
    call(state, "get_tracks_page", R"({"offset":0,"limit":200})");
  });
  vornix::bench::report(fmt::format("get_tracks_page (0, 200) with no scan, {}", tracks), 20, alone, kPageBudgetMs);
  fmt::print("scan of {}: processed {}, groups {}, pending {}, {:.2f} s\n", tracks, report.processed, report.duplicates_found,
             report.pending_groups, out.seconds);
  vornix::bench::report(fmt::format("get_tracks_page (0, 200) during the scan of {}", tracks), out.pages, out.page,
                        kPageBudgetMs);
  return out;
}

} // namespace

int main(int argc, char** argv) {
  program = "dup_bench";
  const int files = argc > 1 ? std::atoi(argv[1]) : 4;
  const fs::path dir = fs::temp_directory_path() / fmt::format("vornix-dup-bench-{}", ::getpid());
  fs::create_directories(dir);
  set_prefetch_hooks({.effective_tier = [] { return kEcoTier; }, .spawn = {}});

  const double ratio = fingerprint_ratio(dir / "audio", files);
  const auto small = scan_figures(dir / "10k", 10'000);
  fs::remove_all(dir / "10k");
  const auto large = scan_figures(dir / "50k", 50'000);
  fs::remove_all(dir);

  fmt::print("RESULT fingerprint_vs_fpcalc_ratio={:.3f} x\n", ratio);
  fmt::print("RESULT dup_scan_10k_s={:.3f} s\n", small.seconds);
  fmt::print("RESULT dup_scan_10k_peak_rss_mb={:.1f} MB\n", small.peak_rss_mb);
  fmt::print("RESULT dup_scan_10k_longest_lock_wait_ms={:.2f} ms\n", small.longest_lock_wait_ms);
  fmt::print("RESULT dup_scan_50k_s={:.3f} s\n", large.seconds);
  fmt::print("RESULT dup_scan_50k_peak_rss_mb={:.1f} MB\n", large.peak_rss_mb);
  fmt::print("RESULT dup_scan_50k_longest_lock_wait_ms={:.2f} ms\n", large.longest_lock_wait_ms);
  fmt::print("RESULT page_during_dup_scan_p95_ms={:.2f} ms\n", large.page.p95);
  return 0;
}
