// The library commands through the dispatcher on a synthetic library of 100,000 tracks: the page command
// (a miss and a hit, at offsets 0, 4,000 and 99,800), the paged search (narrow, broad at the first and the
// last page, one letter, no match, the first of the process and right after an edit), the album summaries
// and the track count (each a miss and a hit), the artist summaries, an artist's and an album's tracks and
// the library's own benchmark command; then a playlist of 2,000 tracks whose files exist (added after the
// other figures, so that they keep their library of exactly `tracks`). Pages of 200, as the front-end asks.
// The prefetch threads are off (eco tier) so that each figure is the command alone.
//
//   build/dev/bench/library_bench [tracks=100000] [runs=30] [only=]
//
// `only`, a comma-separated list of result names, measures just those figures (the rest still runs once, unmeasured).

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_util.hpp"
#include "command_bench.hpp"
#include "vornix/base/time.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/playlists_store.hpp"
#include "vornix/db/search.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/library/library_cache.hpp"
#include "vornix/library/library_prefetch.hpp"

namespace fs = std::filesystem;
using namespace vornix;
using namespace vornix::bench;

namespace {

// The audit's budget for showing a library page.
constexpr double kPageBudgetMs = 12;

// A playlist of `count` new tracks, each with an empty file of its own (the listing skips tracks whose
// file is gone). Returns the playlist's id.
std::string make_playlist(AppState& state, const fs::path& folder, std::size_t count) {
  fs::create_directories(folder);
  auto db = must(lock_db(state.db), "lock");
  const Playlist playlist = must(insert_playlist(*db, {.name = "Bench"}), "playlist");
  const std::string created_at = rfc3339(std::chrono::system_clock::now());
  for (std::size_t i = 0; i < count; ++i) {
    Track t;
    t.id = fmt::format("bench-pl-{}", i);
    t.title = fmt::format("Playlist track {}", i);
    t.artist = SharedText(fmt::format("Artist {}", i % 50));
    t.album = SharedText(fmt::format("Album {}", i % 20));
    t.duration_secs = 200;
    t.file_path = (folder / fmt::format("{}.flac", i)).string();
    t.created_at = created_at;
    std::ofstream{t.file_path};
    must(upsert_track(*db, t), "track");
    (void)must(add_playlist_track(*db, playlist.id, t.id), "playlist track");
  }
  return playlist.id;
}

struct Figure {
  std::string result_name;
  Figures figures;
};

} // namespace

int main(int argc, char** argv) {
  program = "library_bench";
  const std::uint64_t tracks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 30;
  const std::string only = argc > 3 ? std::string(argv[3]) : std::string();
  auto wanted = [&](const std::string& result_name) {
    return only.empty() || ("," + only + ",").find("," + result_name + ",") != std::string::npos;
  };
  const fs::path dir = fs::temp_directory_path() / fmt::format("vornix-library-bench-{}", ::getpid());
  fs::create_directories(dir);
  set_prefetch_hooks({.effective_tier = [] { return kEcoTier; }, .spawn = {}});
  auto state = make_seeded_state(dir, tracks);

  std::vector<Figure> out;
  auto run = [&](std::string label, std::string result_name, const std::string& name, const std::string& args, bool miss,
                 double budget = 0) {
    call(state, name, args); // the first read of the file's pages is not part of the figure
    if (!wanted(result_name)) return;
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
  // The search box. Its first query of the process reads the library into the search memo; later ones rank
  // every match from it, and after a track's title changes it reads that one row again.
  const std::string size = tracks % 1000 == 0 ? fmt::format("{}k", tracks / 1000) : std::to_string(tracks);
  const std::string broad = R"({"query":"track","offset":0,"limit":200})";
  const auto first_search = std::chrono::steady_clock::now();
  call(state, "search_tracks_page", broad);
  const double first_search_ms = ms_since(first_search);
  fmt::print("search_tracks_page broad \"track\", the first of the process: {:.2f} ms\n", first_search_ms);
  run("search_tracks_page narrow \"track 12345\"", "search_narrow_p95_ms", "search_tracks_page",
      R"({"query":"track 12345","offset":0,"limit":200})", false);
  run("search_tracks_page broad \"track\"", fmt::format("search_tracks_page_broad_{}_p95_ms", size), "search_tracks_page", broad,
      false, kPageBudgetMs);
  run("search_tracks_page one letter \"a\"", fmt::format("search_tracks_page_one_letter_{}_p95_ms", size), "search_tracks_page",
      R"({"query":"a","offset":0,"limit":200})", false, kPageBudgetMs);
  run(fmt::format("search_tracks_page broad \"track\" ({}, 200)", tracks - 200),
      fmt::format("search_tracks_page_broad_last_{}_p95_ms", size), "search_tracks_page",
      fmt::format(R"({{"query":"track","offset":{},"limit":200}})", tracks - 200), false, kPageBudgetMs);
  run("search_tracks_page no match \"zqxj\"", fmt::format("search_tracks_page_no_match_{}_p95_ms", size), "search_tracks_page",
      R"({"query":"zqxj","offset":0,"limit":200})", false, kPageBudgetMs);
  if (wanted(fmt::format("search_tracks_page_after_edit_{}_p95_ms", size))) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      {
        auto db = must(lock_db(state->db), "lock");
        must(update_track_title_artist(*db, "bench-syn-77", fmt::format("Track 77 take {}", i), std::nullopt), "edit");
      }
      const auto start = std::chrono::steady_clock::now();
      call(state, "search_tracks_page", broad);
      ms.push_back(ms_since(start));
    }
    const Figures f = figures(std::move(ms));
    report("search_tracks_page broad \"track\" after an edit", runs, f, kPageBudgetMs);
    out.push_back({fmt::format("search_tracks_page_after_edit_{}_p95_ms", size), f});
  }
  {
    auto db = must(lock_db(state->db), "lock");
    const SearchMemoFacts memo = search_memo_facts(*db);
    fmt::print("search memo: {} tracks, {} terms, {:.1f} MB, {} whole reads, {} rows read again\n", memo.tracks, memo.terms,
               static_cast<double>(memo.bytes) / (1024.0 * 1024.0), memo.whole_reads, memo.rows_reread);
    fmt::print("RESULT search_memo_{}_mb={:.1f} MB\n", size, static_cast<double>(memo.bytes) / (1024.0 * 1024.0));
  }
  fmt::print("RESULT search_tracks_page_first_{}_ms={:.2f} ms\n", size, first_search_ms);
  // The summaries and the count are kept until the rows change: a miss reads them again.
  run("get_album_summaries (0, 200) miss", "album_summaries_miss_p95_ms", "get_album_summaries", R"({"offset":0,"limit":200})",
      true);
  run("get_album_summaries (0, 200)", "album_summaries_p95_ms", "get_album_summaries", R"({"offset":0,"limit":200})", false);
  run("get_artist_summaries (0, 200)", "artist_summaries_p95_ms", "get_artist_summaries", R"({"offset":0,"limit":200})", false);
  run("get_tracks_by_artist \"Artist 42\" miss", "artist_tracks_miss_p95_ms", "get_tracks_by_artist", R"({"artist":"Artist 42"})",
      true);
  run("get_tracks_by_artist \"Artist 42\" hit", "artist_tracks_hit_p95_ms", "get_tracks_by_artist", R"({"artist":"Artist 42"})",
      false);
  run("get_tracks_by_album \"Artist 42\" / \"Album 42\"", "album_tracks_p95_ms", "get_tracks_by_album",
      R"({"artist":"Artist 42","album":"Album 42"})", false);
  run("get_track_count miss", "track_count_miss_p95_ms", "get_track_count", "{}", true);
  run("get_track_count", "track_count_p95_ms", "get_track_count", "{}", false);
  run("benchmark_library_cmd", "benchmark_library_cmd_p95_ms", "benchmark_library_cmd", "{}", false);

  const bool playlist_wanted = wanted("playlist_tracks_2000_p95_ms");
  const auto made = std::chrono::steady_clock::now();
  const std::string playlist = make_playlist(*state, dir / "playlist", playlist_wanted ? 2000 : 0);
  if (playlist_wanted) fmt::print("made a playlist of 2000 tracks in {:.0f} ms\n", ms_since(made));
  if (playlist_wanted)
    run("get_playlist_tracks (2000)", "playlist_tracks_2000_p95_ms", "get_playlist_tracks",
        fmt::format(R"({{"playlistId":"{}"}})", playlist), false);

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
  if (headline != out.end()) fmt::print("RESULT tracks_page_100k_p95_ms={:.2f} ms\n", headline->figures.p95);
  return 0;
}
