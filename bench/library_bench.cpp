// The library commands through the dispatcher on a synthetic library of 100,000 tracks: the page command
// (a miss and a hit, at offsets 0, 4,000 and 99,800), narrow and broad paged search, the album and artist
// summaries, an artist's and an album's tracks and the track count. Pages of 200, as the front-end asks.
// The prefetch threads are off (eco tier) so that each figure is the command alone.
//
//   build/dev/bench/library_bench [tracks=100000] [runs=30]

#include <fmt/format.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_util.hpp"
#include "command_bench.hpp"
#include "vornix/db/database.hpp"
#include "vornix/library/library_cache.hpp"
#include "vornix/library/library_prefetch.hpp"

namespace fs = std::filesystem;
using namespace vornix;
using namespace vornix::bench;

namespace {

// The audit's budget for showing a library page.
constexpr double kPageBudgetMs = 12;

struct Figure {
  std::string result_name;
  Figures figures;
};

} // namespace

int main(int argc, char** argv) {
  program = "library_bench";
  const std::uint64_t tracks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 30;
  const fs::path dir = fs::temp_directory_path() / fmt::format("vornix-library-bench-{}", ::getpid());
  fs::create_directories(dir);
  set_prefetch_hooks({.effective_tier = [] { return kEcoTier; }, .spawn = {}});
  auto state = make_seeded_state(dir, tracks);

  std::vector<Figure> out;
  auto run = [&](std::string label, std::string result_name, const std::string& name, const std::string& args, bool miss,
                 double budget = 0) {
    call(state, name, args); // the first read of the file's pages is not part of the figure
    const Figures f = measure(runs, [&] {
      if (miss) invalidate_library_caches();
      call(state, name, args);
    });
    report(label, runs, f, budget);
    out.push_back({std::move(result_name), f});
  };
  // The miss includes the invalidation: one atomic increment per cache.
  for (const std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{4000}, tracks - 200}) {
    const std::string args = fmt::format(R"({{"offset":{},"limit":200}})", offset);
    run(fmt::format("get_tracks_page ({}, 200) miss", offset), fmt::format("tracks_page_miss_{}_p95_ms", offset),
        "get_tracks_page", args, true, kPageBudgetMs);
    run(fmt::format("get_tracks_page ({}, 200) hit", offset), fmt::format("tracks_page_hit_{}_p95_ms", offset), "get_tracks_page",
        args, false, kPageBudgetMs);
  }
  run("search_tracks_page narrow \"track 12345\"", "search_narrow_p95_ms", "search_tracks_page",
      R"({"query":"track 12345","offset":0,"limit":200})", false);
  run("search_tracks_page broad \"track\"", "search_broad_p95_ms", "search_tracks_page",
      R"({"query":"track","offset":0,"limit":200})", false);
  run("get_album_summaries (0, 200)", "album_summaries_p95_ms", "get_album_summaries", R"({"offset":0,"limit":200})", false);
  run("get_artist_summaries (0, 200)", "artist_summaries_p95_ms", "get_artist_summaries", R"({"offset":0,"limit":200})", false);
  run("get_tracks_by_artist \"Artist 42\" miss", "artist_tracks_miss_p95_ms", "get_tracks_by_artist", R"({"artist":"Artist 42"})",
      true);
  run("get_tracks_by_artist \"Artist 42\" hit", "artist_tracks_hit_p95_ms", "get_tracks_by_artist", R"({"artist":"Artist 42"})",
      false);
  run("get_tracks_by_album \"Artist 42\" / \"Album 42\"", "album_tracks_p95_ms", "get_tracks_by_album",
      R"({"artist":"Artist 42","album":"Album 42"})", false);
  run("get_track_count", "track_count_p95_ms", "get_track_count", "{}", false);

  for (const auto& f : out) {
    fmt::print("RESULT {}={:.2f} ms\n", f.result_name, f.figures.p95);
    fmt::print("RESULT {}={:.2f} ms\n", f.result_name.substr(0, f.result_name.size() - 7) + "_p50_ms", f.figures.p50);
  }
  const auto headline = std::find_if(out.begin(), out.end(), [&](const Figure& f) {
    return f.result_name == fmt::format("tracks_page_miss_{}_p95_ms", tracks - 200);
  });
  state.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  fmt::print("RESULT tracks_page_100k_p95_ms={:.2f} ms\n", headline->figures.p95);
  return 0;
}
