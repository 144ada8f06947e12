// Acoustic fingerprints and the duplicate scan.
//
// 1. fingerprint_audio_file on generated 150 s files beside `fpcalc -raw -length 120` alone on the same
//    files in the same run.
// 2. The full duplicate scan over synthetic libraries of 10,000 and 50,000 tracks whose Chromaprint
//    texts are 940 words (120 s of audio): bit-flipped copies in the same bucket, skewed buckets (30 %
//    of the rows in buckets of about 150) and one bucket of 300, over the cap. For each: the scan's
//    time, the process's peak RSS during it, the longest wait of a thread that takes the library lock
//    over and over meanwhile (an upper bound of the scan's longest hold), and the latency of the
//    library pages the window asks for while it scrolls during the scan: through the dispatcher from a
//    command thread of its own, 200 tracks at the next offset each time, so each is read from the library.
//
//   build/dev/bench/dup_bench [files=4]

#include <fmt/format.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "bench_util.hpp"
#include "command_bench.hpp"
#include "fingerprint_library.hpp"
#include "vornix/analysis/acoustic_fingerprint.hpp"
#include "vornix/analysis/chromaprint.hpp"
#include "vornix/db/rows.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/library/library_prefetch.hpp"
#include "vornix/library_intel/chromaprint_duplicates.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace fs = std::filesystem;
using namespace vornix;
using namespace vornix::bench;

namespace {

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
    write_fingerprints(*db, track_ids_by_rowid(*db));
    fmt::print("fingerprinted {} tracks in {:.0f} ms\n", tracks, ms_since(start));
  }
  call(state, "get_tracks_page", R"({"offset":0,"limit":200})");
  std::ofstream("/proc/self/clear_refs") << "5"; // the peak RSS from here on

  // First scan: a thread takes the lock over and over; its longest wait bounds the scan's longest hold.
  ScanFigures out;
  DuplicateScanReport report;
  out.longest_lock_wait_ms = longest_library_lock_wait(state->db, [&] {
    const auto start = std::chrono::steady_clock::now();
    report = must(scan_fingerprint_duplicates(*state->db), "scan");
    out.seconds = ms_since(start) / 1000.0;
  });
  out.peak_rss_mb = static_cast<double>(peak_rss_kb()) / 1024.0;

  // Second scan (the same groups, updated in place): the window scrolls the library meanwhile.
  WindowCommands window(state);
  const auto page_ms = scrolled_pages_during(window, tracks,
                                             [&] { (void)must(scan_fingerprint_duplicates(*state->db), "second scan"); });
  out.pages = static_cast<int>(page_ms.size());
  out.page = figures(page_ms);
  const auto quiet = scrolled_pages_during(window, tracks, [] { std::this_thread::sleep_for(std::chrono::seconds(2)); });
  vornix::bench::report(fmt::format("get_tracks_page, 200 scrolled, with no scan, {}", tracks), static_cast<int>(quiet.size()),
                        figures(quiet), kPageBudgetMs);
  fmt::print("scan of {}: processed {}, groups {}, pending {}, {:.2f} s\n", tracks, report.processed, report.duplicates_found,
             report.pending_groups, out.seconds);
  vornix::bench::report(fmt::format("get_tracks_page, 200 scrolled, during the scan of {}", tracks), out.pages, out.page,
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
