#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "library_fixture.hpp"
#include "vornix/base/clock.hpp"
#include "vornix/library/expiring_cache.hpp"

namespace vornix::library_test {
namespace {

using namespace std::chrono_literals;

struct Lookups {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  static Lookups now() { return {cache_lookup_counters().hits.load(), cache_lookup_counters().misses.load()}; }
  Lookups since(const Lookups& before) const { return {hits - before.hits, misses - before.misses}; }
};

TEST(ExpiringCache, EntriesLiveFromTheirStoringWithinTheBound) {
  ExpiringCache<int> cache(3, 8s);
  const SteadyTime t0{};
  cache.store("lib", "a", 1, cache.generation(), t0);
  EXPECT_EQ(cache.find("lib", "a", t0 + 7999ms), 1);
  EXPECT_EQ(cache.find("lib", "a", t0 + 8s), std::nullopt) << "reading does not extend the life";

  cache.store("lib", "a", 2, cache.generation(), t0 + 5s); // replaced: its 8 seconds start again
  EXPECT_EQ(cache.find("lib", "a", t0 + 12s), 2);
  EXPECT_EQ(cache.find("other-lib", "a", t0 + 12s), std::nullopt) << "an entry belongs to its library";

  cache.store("lib", "b", 3, cache.generation(), t0 + 6s);
  cache.store("lib", "c", 4, cache.generation(), t0 + 6s);
  EXPECT_EQ(cache.find("lib", "a", t0 + 6s), 2); // "b" is now the least recently used
  cache.store("lib", "d", 5, cache.generation(), t0 + 6s);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.find("lib", "b", t0 + 6s), std::nullopt);
  EXPECT_EQ(cache.find("lib", "a", t0 + 6s), 2);
  EXPECT_EQ(cache.find("lib", "d", t0 + 6s), 5);
}

TEST(ExpiringCache, InvalidationHidesOlderEntriesAndReadsThatOverlapIt) {
  ExpiringCache<int> cache(4, 8s);
  const SteadyTime t0{};
  cache.store("lib", "old", 1, cache.generation(), t0);
  const std::uint64_t read_began = cache.generation();
  cache.invalidate();
  cache.store("lib", "overlapping", 2, read_began, t0);
  cache.store("lib", "fresh", 3, cache.generation(), t0);
  EXPECT_EQ(cache.find("lib", "old", t0), std::nullopt);
  EXPECT_EQ(cache.find("lib", "overlapping", t0), std::nullopt);
  EXPECT_EQ(cache.find("lib", "fresh", t0), 3);
}

TEST(ExpiringCache, EveryLookupMovesOneCounter) {
  ExpiringCache<int> cache(2, 8s);
  cache.store("lib", "a", 1, cache.generation(), SteadyTime{});
  const auto before = Lookups::now();
  (void)cache.find("lib", "a", SteadyTime{});
  (void)cache.find("lib", "b", SteadyTime{});
  (void)cache.find("lib", "a", SteadyTime{} + 9s);
  const auto moved = Lookups::now().since(before);
  EXPECT_EQ(moved.hits, 1u);
  EXPECT_EQ(moved.misses, 2u);
  EXPECT_GT(cache_hit_rate(), 0.0);
}

class PageCacheTest : public LibraryFixture {
protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    set_library_cache_clock(&clock);
    invalidate_library_caches();
    for (int i = 0; i < 120; ++i) add(make_track(fmt::format("t{}", i), fmt::format("Artist {}", i % 7), "A", i));
  }
  Result<TracksPage> page(std::uint64_t offset, std::uint64_t limit) {
    auto db = TRY(state->db->lock());
    return get_cached_library_page(*db, offset, limit);
  }
  ManualClock clock;
};

TEST_F(PageCacheTest, ServesTheStoredPageUntilItExpiresOrIsInvalidated) {
  ASSERT_EQ(page(0, 50)->total, 120u);
  add(make_track("late", "Artist 1", "A", 59));

  auto before = Lookups::now();
  auto again = page(0, 50);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->total, 120u) << "a hit is the first read's page";
  EXPECT_EQ(Lookups::now().since(before).hits, 1u);

  EXPECT_EQ(page(0, 100)->total, 121u) << "another limit is another entry";

  clock.advance(7999ms);
  EXPECT_EQ(page(0, 50)->total, 120u);
  clock.advance(1ms);
  EXPECT_EQ(page(0, 50)->total, 121u) << "8 seconds after storing the page is read again";

  add(make_track("later", "Artist 1", "A", 58));
  invalidate_library_caches();
  EXPECT_EQ(page(0, 50)->total, 122u);
}

TEST_F(PageCacheTest, PageShapesAndAFailedRead) {
  auto beyond = page(1000, 50);
  ASSERT_TRUE(beyond);
  EXPECT_TRUE(beyond->tracks.empty());
  EXPECT_EQ(beyond->offset, 120u);
  EXPECT_EQ(beyond->limit, 50u);

  {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->writer.execute_batch("ALTER TABLE tracks RENAME TO tracks_away;"));
  }
  EXPECT_FALSE(page(50, 50));
  {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->writer.execute_batch("ALTER TABLE tracks_away RENAME TO tracks;"));
  }
  auto read_again = page(50, 50);
  ASSERT_TRUE(read_again) << "a failed read leaves no entry";
  EXPECT_EQ(read_again->tracks.size(), 50u);
}

TEST_F(PageCacheTest, HoldsItsBound) {
  for (std::uint64_t i = 0; i < 30; ++i) ASSERT_TRUE(page(i, 10));
  EXPECT_LE(library_cache_entries().pages, kLibraryPageCacheCapacity);
}

TEST_F(PageCacheTest, AnotherActiveLibraryForgetsTheEntries) {
  auto other = make_state(home.home() / "other");
  {
    auto db = lock_db(other->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE(upsert_track(**db, make_track("o1", "Other", "B", 1)));
  }
  auto other_page = [&] {
    auto db = lock_db(other->db);
    return get_cached_library_page(**db, 0, 50);
  };
  ASSERT_EQ(page(0, 50)->total, 120u);
  EXPECT_EQ(other_page()->total, 1u) << "the same key in another library is not this library's page";
  add(make_track("late", "Artist 1", "A", 59));
  EXPECT_EQ(page(0, 50)->total, 121u) << "coming back reads again: the switch invalidated the caches";
}

TEST_F(PageCacheTest, ArtistNamesDifferingInCaseAndBlanksShareAnEntry) {
  add(make_track("abba-1", "ABBA", "Gold", 1));
  auto artist = [&](std::string_view name) -> Result<std::vector<Track>> {
    auto db = TRY(state->db->lock());
    return get_cached_artist_tracks(*db, name);
  };
  ASSERT_EQ(artist("ABBA")->size(), 1u);
  add(make_track("abba-2", "ABBA", "Gold", 2));
  const auto before = Lookups::now();
  EXPECT_EQ(artist(" abba")->size(), 1u);
  EXPECT_EQ(artist("Abba ")->size(), 1u);
  EXPECT_EQ(Lookups::now().since(before).hits, 2u);

  clock.advance(11s);
  EXPECT_EQ(artist("abba")->size(), 1u);
  invalidate_library_caches();
  EXPECT_EQ(artist("abba")->size(), 2u) << "earlier entries are gone after the invalidation";
}

} // namespace
} // namespace vornix::library_test
