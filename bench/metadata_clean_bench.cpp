// Title cleaning over a synthetic library of 100,000 tracks, 30 % of which carry a tag or a video
// remark, and the database lock hold of one poll that queues 500 new links.
//
//   metadata_clean_bench [tracks]

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/metadata_clean/metadata_clean.hpp"
#include "vornix/playlist_watch/playlist_watch.hpp"

using namespace vornix;
using namespace vornix::bench;
namespace fs = std::filesystem;

// Times three things in one run: the text cleaner on bare strings, the batch clean on a seeded
// database, and two passes of queueing the same links under the database lock. The database is
// seeded once and shared by the later stages, so their order matters: the second clean sees what
// the first left, and the second queueing finds the links of the first. Timings are kept in locals
// and printed as RESULT lines after the temporary folder is gone.
int main(int argc, char** argv) {
  program = "metadata_clean_bench";
  const std::uint64_t tracks = argc > 1 ? std::stoull(argv[1]) : 100'000;
  const fs::path dir = fs::temp_directory_path() / fmt::format("vornix-clean-bench-{}", ::getpid());
  fs::create_directories(dir);

  // The texts alone: 30 % with something to strip.
  std::vector<std::string> titles;
  titles.reserve(tracks);
  // The last digit of i decides: 12 gives "track 12 (official video) [HD]", 13 gives "Track 13".
  for (std::uint64_t i = 0; i < tracks; ++i)
    titles.push_back(i % 10 < 3 ? fmt::format("track {} (official video) [HD]", i) : fmt::format("Track {}", i));
  const auto text_start = std::chrono::steady_clock::now();
  std::uint64_t changed = 0;
  // The comparison binds tighter than +=, so each title adds 0 or 1.
  for (const auto& t : titles) changed += title_case_words(clean_metadata_text(t)) != t;
  const double text_ms = ms_since(text_start);
  fmt::print("texts: {} titles cleaned and title-cased in {:.1f} ms, {} changed\n", tracks, text_ms, changed);

  auto db = share_database(must(open_database(dir / "vornix.db"), "open"));
  {
    // The block ends the lock before the clean starts, which is handed the shared database and not
    // this locked one.
    auto locked = must(db->lock(), "lock");
    must(seed_synthetic_tracks(*locked, "bench", tracks), "seed");
    must(locked->writer.execute("UPDATE tracks SET title = title || ' (official video) [HD]' WHERE rowid % 10 < 3"), "tag");
    must(locked->writer.execute("UPDATE tracks SET source_url = 'https://www.youtube.com/watch?v=' || substr(id, 1, 11)"),
         "sources");
  }
  // The longest stretch between two turns: what a page asked meanwhile waits for at most.
  double longest_turn_ms = 0;
  // Set before the clean starts, so the first turn has a beginning to measure from.
  auto turn_start = std::chrono::steady_clock::now();
  const CleanTurns turns{.between_turns = [&] {
    longest_turn_ms = std::max(longest_turn_ms, ms_since(turn_start));
    turn_start = std::chrono::steady_clock::now();
  }};
  auto start = std::chrono::steady_clock::now();
  const auto counts = must(batch_clean_metadata(*db, true, turns), "clean");
  const double clean_ms = ms_since(start);
  // The callback runs only between turns, so the stretch after its last call is added here. With
  // calls at 8 and 20 ms and an end at 35 ms, the stretches are 8, 12 and 15, and 15 would be lost
  // without this line.
  longest_turn_ms = std::max(longest_turn_ms, ms_since(turn_start));
  start = std::chrono::steady_clock::now();
  const auto again = must(batch_clean_metadata(*db, true), "clean again");
  const double clean_again_ms = ms_since(start);
  fmt::print("library: {} tracks, {} updated in {:.0f} ms; second run {} updated in {:.0f} ms\n", tracks, counts.tracks_updated,
             clean_ms, again.tracks_updated, clean_again_ms);

  // One poll's lock hold: 500 new links, half general, half YouTube watch links (six variants each).
  std::vector<std::string> links;
  for (int i = 0; i < 500; ++i)
    links.push_back(i % 2 == 0 ? fmt::format("https://site.test/entry/{}?utm_source=feed", i)
                               : fmt::format("https://www.youtube.com/watch?v=v{:010d}", i));
  // The clock starts before the lock is taken and is read after the block has released it, so both
  // are part of the figure.
  start = std::chrono::steady_clock::now();
  std::uint32_t queued = 0;
  {
    auto locked = must(db->lock(), "lock");
    queued = must(queue_playlist_urls(*locked, links), "queue");
  }
  const double hold_ms = ms_since(start);
  start = std::chrono::steady_clock::now();
  {
    auto locked = must(db->lock(), "lock");
    must(queue_playlist_urls(*locked, links), "queue again");
  }
  const double hold_again_ms = ms_since(start);
  fmt::print("poll: 500 links, {} queued, lock held {:.0f} ms; the same links again (all pending) {:.0f} ms\n", queued, hold_ms,
             hold_again_ms);

  // The database is still open here; Linux lets open files be unlinked and frees their space once
  // they are closed.
  fs::remove_all(dir);
  fmt::print("RESULT clean_text_100k_ms={:.1f} ms\n", text_ms);
  fmt::print("RESULT clean_library_100k_ms={:.0f} ms\n", clean_ms);
  fmt::print("RESULT clean_library_100k_tracks_updated={} tracks\n", counts.tracks_updated);
  fmt::print("RESULT clean_library_100k_longest_turn_ms={:.1f} ms\n", longest_turn_ms);
  fmt::print("RESULT poll_500_lock_hold_ms={:.0f} ms\n", hold_ms);
  fmt::print("RESULT poll_500_lock_hold_repeat_ms={:.0f} ms\n", hold_again_ms);
  return 0;
}
