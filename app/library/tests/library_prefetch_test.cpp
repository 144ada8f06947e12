/*
 * Checks which pages and artists a warm-up puts in the library caches, and when a background
 * thread is started for it. The tests judge warmth from outside: they note the global hit counter,
 * make the lookup a command would make, and see whether it added one hit. A warm-up is either run
 * directly on the test's thread or started through the hooks, and in both cases a lookup through
 * serve comes first where the warmed content is checked, because it makes this library the active
 * one.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "library_fixture.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix::library_test {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

class PrefetchTest : public LibraryFixture {
protected:
  // The base SetUp must come first, since add needs its state. The 300 tracks are dealt to five
  // artists in turn, so each artist has 60 and a page of 50 has full neighbours well past the
  // first one.
  void SetUp() override {
    LibraryFixture::SetUp();
    invalidate_library_caches();
    for (int i = 0; i < 300; ++i) add(make_track(fmt::format("t{}", i), fmt::format("Artist {}", i % 5), "A", i));
    library = home.home() / "data" / "vornix.db";
  }
  // Whether the command's next lookup of the page finds it warmed.
  bool page_warm(std::uint64_t offset, std::uint64_t limit) {
    // The counter is shared by the whole process, so only its change across this one lookup
    // counts. The checks are EXPECT because gtest's ASSERT cannot be used in a function that
    // returns a value.
    const auto hits = cache_lookup_counters().hits.load();
    auto db = lock_db(state->db);
    EXPECT_TRUE(db);
    EXPECT_TRUE(get_shared_library_page(**db, offset, limit));
    return cache_lookup_counters().hits.load() == hits + 1;
  }
  bool artist_warm(std::string_view artist) {
    const auto hits = cache_lookup_counters().hits.load();
    auto db = lock_db(state->db);
    EXPECT_TRUE(db);
    EXPECT_TRUE(get_cached_artist_tracks(**db, artist));
    return cache_lookup_counters().hits.load() == hits + 1;
  }
  // The command's own lookup, so that the library is the active one.
  void serve(std::uint64_t offset, std::uint64_t limit) { (void)page_warm(offset, limit); }
  std::filesystem::path library;
};

TEST_F(PrefetchTest, WarmsTheNextAndThePreviousPage) {
  struct Case {
    std::string_view name;
    std::uint64_t offset;
    std::uint64_t limit;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> warmed;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> cold;
  };
  // The neighbours lie one limit away on either side: offset 100 with limit 50 gives 150 and 50,
  // while 200 and 0 stay cold. At offset 0 there is no previous page. For kMax - 10 the sum with
  // 50 would wrap round, so the next offset stops at kMax, and the previous one is kMax - 60.
  const Case cases[] = {
      {"first page: only the next", 0, 50, {{50, 50}}, {}},
      {"a middle page: both sides", 100, 50, {{150, 50}, {50, 50}}, {{200, 50}, {0, 50}}},
      {"limit 0 is taken as 1", 10, 0, {{11, 1}, {9, 1}}, {}},
      {"limit 800 is taken as 500", 0, 800, {{500, 500}}, {}},
      {"the next offset is held at the largest value", kMax - 10, 50, {{kMax, 50}, {kMax - 60, 50}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    invalidate_library_caches();
    // Only the lookup gets the raised limit; the warm-up below receives the raw 0, so its own
    // clamping is what the case tests.
    serve(c.offset, std::max<std::uint64_t>(c.limit, 1));
    run_page_prefetch({.library = library, .offset = c.offset, .limit = c.limit});
    for (auto [offset, limit] : c.warmed) EXPECT_TRUE(page_warm(offset, limit)) << offset << ":" << limit;
    for (auto [offset, limit] : c.cold) EXPECT_FALSE(page_warm(offset, limit)) << offset << ":" << limit;
  }
}

TEST_F(PrefetchTest, TheThreadNeverWaitsForTheLibraryLock) {
  // Drops the fixture's eco tier, which would keep the thread from starting.
  set_prefetch_hooks({});
  serve(100, 50);
  {
    // A command holding the lock for the whole warm-up: a warm-up that took the lock would never end.
    auto held = lock_db(state->db);
    ASSERT_TRUE(held);
    start_page_prefetch({.library = library, .offset = 100, .limit = 50});
    wait_for_prefetch_threads();
  }
  // Checked after the scope above has released the lock, because page_warm takes it itself.
  EXPECT_TRUE(page_warm(150, 50));
  EXPECT_TRUE(page_warm(50, 50));
  EXPECT_EQ(running_prefetch_threads(), 0u);
}

TEST_F(PrefetchTest, WarmsTheArtistAndItsNeighbours) {
  struct Case {
    std::string_view name;
    std::string artist;
    std::vector<std::string> warmed;
    std::vector<std::string> cold;
  };
  // Neighbours follow the order of the artist names, one on each side. The mixed case in "artist
  // 1" and "ARTIST 3" shows that a lookup finds the warmed entry whatever the letter case.
  const Case cases[] = {
      {"a middle artist", "Artist 2", {"artist 1", "Artist 2", "ARTIST 3"}, {"Artist 0", "Artist 4"}},
      {"the first has no previous", "Artist 0", {"Artist 0", "Artist 1"}, {"Artist 2"}},
      {"the last has no next", "Artist 4", {"Artist 3", "Artist 4"}, {"Artist 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    invalidate_library_caches();
    serve(0, 1);
    run_artist_prefetch({.library = library, .artist = c.artist});
    for (const auto& a : c.warmed) EXPECT_TRUE(artist_warm(a)) << a;
    for (const auto& a : c.cold) EXPECT_FALSE(artist_warm(a)) << a;
  }
}

TEST_F(PrefetchTest, WhenNoThreadStarts) {
  int spawned = 0;
  // Runs the body on the calling thread, so the work is over when the start function returns and
  // the running count can be checked at once.
  const auto counting = [&](std::string name, std::function<void()> body) -> Status {
    EXPECT_EQ(name, kPrefetchThreadName);
    ++spawned;
    body();
    return {};
  };
  set_prefetch_hooks({.effective_tier = [] { return kEcoTier; }, .spawn = counting});
  start_page_prefetch({.library = library, .offset = 0, .limit = 50});
  start_artist_prefetch({.library = library, .artist = "Artist 1"});
  EXPECT_EQ(spawned, 0) << "the eco tier starts no thread";

  set_prefetch_hooks({.effective_tier = [] { return 1; }, .spawn = counting});
  start_artist_prefetch({.library = library, .artist = " \t "});
  EXPECT_EQ(spawned, 0) << "a blank artist starts no thread";
  // Blanks around a real name do not make it blank, so this one does start.
  start_artist_prefetch({.library = library, .artist = " Artist 1 "});
  EXPECT_EQ(spawned, 1);
  EXPECT_EQ(running_prefetch_threads(), 0u);
}

TEST_F(PrefetchTest, AThreadThatCannotStartIsLogged) {
  const auto logs = home.home() / "logs";
  std::filesystem::create_directories(logs);
  set_log_file(logs / "crash_log.txt", std::nullopt);
  // The spawn hook fails as a system out of threads would. Nothing is returned to the caller of
  // start_page_prefetch, so the log line is where the failure shows.
  set_prefetch_hooks({.effective_tier = {}, .spawn = [](std::string, std::function<void()>) -> Status {
                        return fail("Resource temporarily unavailable");
                      }});
  start_page_prefetch({.library = library, .offset = 0, .limit = 50});
  EXPECT_NE(vornix::testing::read_file(logs / "crash_log.txt")
                .find("ERROR (thread_spawn): vornix-l1-prefetch: Resource temporarily unavailable"),
            std::string::npos);
  EXPECT_EQ(running_prefetch_threads(), 0u) << "a thread that never began is not counted";
}

} // namespace
} // namespace vornix::library_test
