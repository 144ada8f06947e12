/*
 * Checks that kept library reads are reused while they are right and dropped once they are not.
 * ExpiringCache is tested alone with times passed in by hand; the page and artist reads run on a
 * fixture database with a manual clock, so no test waits for an expiry. Hit and miss counters show
 * whether an answer came from the cache, and fresh reads show whether it is correct. Writes,
 * commits and a change of library come between the reads, because a kept answer must not outlive
 * them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "library_fixture.hpp"
#include "vornix/base/clock.hpp"
#include "vornix/db/history_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/db/track_visibility.hpp"
#include "vornix/library/expiring_cache.hpp"

namespace vornix::library_test {
namespace {

using namespace std::chrono_literals;

// A reading of the lookup counters. They keep running across caches and tests, so a test takes one
// reading before and one after and checks the difference.
struct Lookups {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  // The two counters are loaded one after the other, so a reading is exact only while no other
  // thread is looking something up.
  static Lookups now() { return {cache_lookup_counters().hits.load(), cache_lookup_counters().misses.load()}; }
  // The argument must be the earlier reading: the subtraction is unsigned and would wrap around to
  // a huge number the other way round.
  Lookups since(const Lookups& before) const { return {hits - before.hits, misses - before.misses}; }
};

TEST(ExpiringCache, EntriesLiveFromTheirStoringWithinTheBound) {
  // Room for three entries, each living 8 seconds.
  ExpiringCache<int> cache(3, 8s);
  const SteadyTime t0{};
  cache.store("lib", "a", 1, cache.generation(), t0);
  // An entry is still there at 7999 ms and gone at exactly 8 s.
  EXPECT_EQ(cache.find("lib", "a", t0 + 7999ms), 1);
  EXPECT_EQ(cache.find("lib", "a", t0 + 8s), std::nullopt) << "reading does not extend the life";

  cache.store("lib", "a", 2, cache.generation(), t0 + 5s); // replaced: its 8 seconds start again
  // Stored again at 5 s, the entry lives until 13 s, so 12 s is within its life. Times are passed
  // in by the caller and may go back, as the stores at 6 s below do.
  EXPECT_EQ(cache.find("lib", "a", t0 + 12s), 2);
  EXPECT_EQ(cache.find("other-lib", "a", t0 + 12s), std::nullopt) << "an entry belongs to its library";

  cache.store("lib", "b", 3, cache.generation(), t0 + 6s);
  cache.store("lib", "c", 4, cache.generation(), t0 + 6s);
  EXPECT_EQ(cache.find("lib", "a", t0 + 6s), 2); // "b" is now the least recently used
  // With a, b and c the cache is full, so one has to go. It is b, although a was stored earlier,
  // because the lookup above counted as a use of a.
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
  // Stands for a read that begins before the invalidation and ends after it. Its value may come
  // from old rows, so storing it under this earlier generation must not make it findable.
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
  // The first lookup is the hit. The unknown key is one miss, and the entry asked for at 9 s, past
  // its 8 seconds, is the other.
  const auto moved = Lookups::now().since(before);
  EXPECT_EQ(moved.hits, 1u);
  EXPECT_EQ(moved.misses, 2u);
  EXPECT_GT(cache_hit_rate(), 0.0);
}

// A library of 120 tracks, t0 to t119, spread over seven artists and read through the page cache.
class PageCacheTest : public LibraryFixture {
protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    set_library_cache_clock(&clock);
    // The caches are not part of the fixture, so entries left by an earlier test have to be
    // dropped before this one counts its hits and misses.
    invalidate_library_caches();
    for (int i = 0; i < 120; ++i) add(make_track(fmt::format("t{}", i), fmt::format("Artist {}", i % 7), "A", i));
  }
  // Returns a copy of the shared page, made while the database lock is still held. The lock is
  // taken here, so a caller must not be holding it already.
  Result<TracksPage> page(std::uint64_t offset, std::uint64_t limit) {
    auto db = TRY(state->db->lock());
    return *TRY(get_shared_library_page(*db, offset, limit));
  }
  // Given to the caches in SetUp; a test moves it on with advance.
  ManualClock clock;
};

TEST_F(PageCacheTest, ServesTheStoredPageUntilItExpiresOrIsInvalidated) {
  // This read also stores the entry that the next one is expected to hit.
  ASSERT_EQ(page(0, 50)->total, 120u);
  // Reads one page and returns how far that single read moved the counters.
  const auto read = [&](std::uint64_t limit) {
    const auto before = Lookups::now();
    EXPECT_TRUE(page(0, limit));
    return Lookups::now().since(before);
  };
  EXPECT_EQ(read(50).hits, 1u) << "a second read of the same page is a hit";
  EXPECT_EQ(read(100).misses, 1u) << "another limit is another entry";

  clock.advance(7999ms);
  EXPECT_EQ(read(50).hits, 1u);
  // Together with the step before this makes 8000 ms since the storing; the hit at 7999 ms did not
  // extend the life.
  clock.advance(1ms);
  EXPECT_EQ(read(50).misses, 1u) << "8 seconds after storing the page is read again";

  // The miss just above stored the page anew at the current time, so the next miss can only come
  // from the invalidation, not from age.
  invalidate_library_caches();
  EXPECT_EQ(read(50).misses, 1u);
}

// Whatever writes the rows a page shows, the next page shows them: no writer has to remember to
// invalidate. Writes of other tables leave the stored pages alone.
TEST_F(PageCacheTest, AnyWriteOfTheShownRowsEndsTheStoredPages) {
  // One write and whether it touches what a library page shows; shown decides if the next read has
  // to be a miss.
  struct Case {
    std::string_view name;
    std::function<void(Database&)> write;
    bool shown;
  };
  const Case cases[] = {
      {"a track added", [](Database& db) { ASSERT_TRUE(upsert_track(db, make_track("late", "Artist 1", "A", 59))); }, true},
      {"a track flagged missing", [](Database& db) { ASSERT_TRUE(set_track_file_missing(db, "t3", true)); }, true},
      {"a plain update in a transaction",
       [](Database& db) {
         // Raw SQL goes past upsert_track and its like, so ending the stored page cannot depend on
         // those functions being called.
         ASSERT_TRUE(db.writer.execute_batch("BEGIN; UPDATE tracks SET title = 'Nuevo' WHERE id = 't0'; COMMIT;"));
       },
       true},
      {"a manual order",
       [](Database& db) {
         // No row of tracks changes here, yet the page must be read again, since a manual order
         // can move its tracks.
         ASSERT_TRUE(db.writer.execute_batch("INSERT INTO user_sort_order VALUES ('vornix:section:library', 't9', 1)"));
       },
       true},
      {"a track deleted", [](Database& db) { ASSERT_TRUE(delete_track(db, "t7")); }, true},
      {"a play elsewhere", [](Database& db) { ASSERT_TRUE(insert_play_history(db, "t1")); }, false},
  };
  // The cases run on one database and their writes add up. Each begins by reading the page, so a
  // current entry is in place before its write.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = page(0, 200);
    ASSERT_TRUE(first);
    {
      // The lock lives in its own block because page() below takes the same one.
      auto db = lock_db(state->db);
      ASSERT_TRUE(db);
      c.write(**db);
    }
    const auto before = Lookups::now();
    auto second = page(0, 200);
    ASSERT_TRUE(second);
    // One miss means the page was read again; none means the stored page was served, as expected
    // after the play history write.
    EXPECT_EQ(Lookups::now().since(before).misses, c.shown ? 1u : 0u);
    auto db = lock_db(state->db);
    // Read without the shared page, to compare contents: a miss alone would not prove that the new
    // page is right.
    auto fresh = get_library_page(**db, 0, 200);
    ASSERT_TRUE(fresh);
    // Has to stop the test on a mismatch, because the loop below indexes both lists by the size of
    // the fresh one.
    ASSERT_EQ(second->tracks.size(), fresh->tracks.size());
    EXPECT_EQ(second->total, fresh->total);
    for (std::size_t i = 0; i < fresh->tracks.size(); ++i) {
      EXPECT_EQ(second->tracks[i].id, fresh->tracks[i].id);
      EXPECT_EQ(second->tracks[i].title, fresh->tracks[i].title);
      EXPECT_EQ(second->tracks[i].file_missing, fresh->tracks[i].file_missing);
    }
  }
}

// A page read through another handle while a write is still being committed is not kept as current
// once the commit lands.
TEST_F(PageCacheTest, APageReadBeforeACommitLandsIsNotKept) {
  ASSERT_TRUE(page(0, 200));
  std::filesystem::path library;
  {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    library = (*db)->path;
    // The transaction stays open, so the new title is written but not yet visible to other
    // handles.
    ASSERT_TRUE((*db)->writer.execute_batch("BEGIN; UPDATE tracks SET title = 'Nuevo' WHERE id = 't0';"));
    auto reader = open_database_for_reading(library);
    ASSERT_TRUE(reader);
    auto seen = prefetch_library_page(*reader, 0, 200);
    ASSERT_TRUE(seen);
    // Makes sure the prefetch really saw the old title; otherwise the check after the commit would
    // prove nothing.
    ASSERT_TRUE(std::ranges::none_of(seen->tracks, [](const Track& t) { return t.title == "Nuevo"; }));
    ASSERT_TRUE((*db)->writer.execute_batch("COMMIT;"));
  }
  // Asks for the same offset and limit as the prefetch, so an old page kept from it would show up
  // here.
  auto now = page(0, 200);
  ASSERT_TRUE(now);
  EXPECT_TRUE(std::ranges::any_of(now->tracks, [](const Track& t) { return t.title == "Nuevo"; }));
}

TEST_F(PageCacheTest, PageShapesAndAFailedRead) {
  // An offset past the end is no error: 1000 is brought back to the total of 120, the page is
  // empty and the limit stays as asked.
  auto beyond = page(1000, 50);
  ASSERT_TRUE(beyond);
  EXPECT_TRUE(beyond->tracks.empty());
  EXPECT_EQ(beyond->offset, 120u);
  EXPECT_EQ(beyond->limit, 50u);

  {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    // With the table renamed the query has to fail. The page asked for next was not read before in
    // this test, so no stored entry can hide the failure.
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
  // Each offset is a key of its own, so this asks for 30 different pages.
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
  auto other_page = [&]() -> Result<TracksPage> {
    auto db = lock_db(other->db);
    return *TRY(get_shared_library_page(**db, 0, 50));
  };
  ASSERT_EQ(page(0, 50)->total, 120u);
  // Both libraries are asked for offset 0 and limit 50. An entry found by those two numbers alone
  // would answer 120 here.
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
  // Stores the entry that the other spellings of the name have to share.
  ASSERT_EQ(artist("ABBA")->size(), 1u);
  auto before = Lookups::now();
  EXPECT_EQ(artist(" abba")->size(), 1u);
  EXPECT_EQ(artist("Abba ")->size(), 1u);
  EXPECT_EQ(Lookups::now().since(before).hits, 2u);

  // Pages are read again after 8 seconds, but an artist's tracks are still a hit after 11: their
  // entries live longer.
  clock.advance(11s);
  before = Lookups::now();
  EXPECT_EQ(artist("abba")->size(), 1u);
  EXPECT_EQ(Lookups::now().since(before).hits, 1u);
  invalidate_library_caches();
  before = Lookups::now();
  EXPECT_EQ(artist("abba")->size(), 1u);
  EXPECT_EQ(Lookups::now().since(before).misses, 1u) << "earlier entries are gone after the invalidation";
  add(make_track("abba-2", "ABBA", "Gold", 2));
  EXPECT_EQ(artist("abba")->size(), 2u) << "a stored track ends the entry";
}

// The kept count and album summaries against the same read afresh on a handle of its own, for every filter.
class KeptReadsTest : public LibraryFixture {
protected:
  // Counts with plain SQL on a new handle, so neither the cache nor the filter code takes part. An
  // empty name leaves out only tracks with an empty artist; the tests store none, so it gives the
  // full count. A failure is recorded and 0 returned.
  static std::uint64_t fresh_count(const std::filesystem::path& file, const std::string& hidden_artist) {
    auto reader = open_database_for_reading(file);
    EXPECT_TRUE(reader) << reader.error().to_string();
    if (!reader) return 0;
    auto n = reader->reader.query_int64("SELECT COUNT(*) FROM tracks WHERE artist != ?1", hidden_artist);
    EXPECT_TRUE(n) << n.error().to_string();
    return n ? static_cast<std::uint64_t>(*n) : 0;
  }
  // Returns the summaries as JSON text, so one string comparison covers every field written out. A
  // null filter hides nothing, and a failed read gives an empty string.
  static std::string fresh_albums(const std::filesystem::path& file, const TrackFilter* f) {
    auto reader = open_database_for_reading(file);
    EXPECT_TRUE(reader) << reader.error().to_string();
    if (!reader) return {};
    auto page = list_album_summaries_page(*reader, 0, 200, f);
    EXPECT_TRUE(page) << page.error().to_string();
    return page ? json::to_text(*page) : std::string();
  }
  // Compares the kept reads of db with fresh ones for several filters. Changes must be committed
  // before the call, since the fresh reads use other handles. A failed ASSERT leaves only this
  // function, and the test goes on with its next step.
  static void expect_counts(Database& db, const std::string& step) {
    SCOPED_TRACE(step);
    // The first filter is the one the step before ended with: what it kept is asked for again after the change.
    for (const std::string hidden : {"Artist 2", "", "Artist 1", "Artist 2"}) {
      const vornix::testing::HideArtist filter(hidden);
      // Points at the filter above, which has to live through all the calls below; null asks for
      // the unfiltered answer.
      const TrackFilter* f = hidden.empty() ? nullptr : &filter;
      const std::uint64_t want = fresh_count(db.path, hidden);
      const std::string albums = fresh_albums(db.path, f);
      // Whatever the first call had to work out, the second can take from what was kept, and both
      // must match the fresh read.
      for (int call = 0; call < 2; ++call) {
        auto got = get_cached_track_count(db, f);
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(*got, want) << "hiding \"" << hidden << "\", call " << call;
        auto page = get_cached_album_summaries_page(db, 0, 200, f);
        ASSERT_TRUE(page) << page.error().to_string();
        EXPECT_EQ(json::to_text(*page), albums) << "hiding \"" << hidden << "\", call " << call;
      }
      // Starts at the second album and takes two, so a wrong cut from the kept list would show.
      auto second = get_cached_album_summaries_page(db, 1, 2, f);
      ASSERT_TRUE(second);
      auto reader = open_database_for_reading(db.path);
      ASSERT_TRUE(reader) << reader.error().to_string();
      auto fresh_second = list_album_summaries_page(*reader, 1, 2, f);
      ASSERT_TRUE(fresh_second) << fresh_second.error().to_string();
      EXPECT_EQ(json::to_text(*second), json::to_text(*fresh_second)) << "a later page of the kept list";
    }
  }
};

TEST_F(KeptReadsTest, StayRightAcrossImportDeleteHideAndAnotherLibrary) {
  // Locks for a single step and lets go afterwards, so that add() can be called between the steps.
  const auto in_library = [&](const std::function<void(Database&)>& step) {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    step(**db);
  };
  // Ten tracks for each of three artists: 30 in all, 20 with one artist hidden.
  for (int i = 0; i < 30; ++i)
    add(make_track(fmt::format("t{}", i), fmt::format("Artist {}", i % 3), fmt::format("Album {}", i % 4), i));
  in_library([](Database& db) { expect_counts(db, "first import"); });

  // Five more by Artist 1 make 35. Hiding Artist 2 now leaves 25, while hiding Artist 1 still
  // leaves 20, so a kept count has to belong to its filter.
  for (int i = 30; i < 35; ++i) add(make_track(fmt::format("t{}", i), "Artist 1", "B", i));
  in_library([](Database& db) { expect_counts(db, "a second import"); });

  in_library([](Database& db) {
    // t0 is by Artist 0 and t4 by Artist 1, so 33 remain, 23 of them with Artist 2 hidden.
    ASSERT_TRUE(delete_track(db, "t0"));
    ASSERT_TRUE(delete_track(db, "t4"));
    expect_counts(db, "two deleted");
  });

  // A retag moves a track into and out of what the vault hides while the library's size stays.
  in_library([](Database& db) {
    // t3 was by Artist 0. The total stays 33 but the count without Artist 2 drops from 23 to 22,
    // so comparing the number of rows would miss the change.
    ASSERT_TRUE(update_track_title_artist(db, "t3", "Title 3", std::string("Artist 2")));
    expect_counts(db, "a track moved to a hidden artist");
  });

  // Another profile's library: its own count, then the first one's again.
  const auto other_file = home.home() / "other" / "vornix.db";
  std::filesystem::create_directories(other_file.parent_path());
  {
    auto other = open_database(other_file);
    ASSERT_TRUE(other) << other.error().to_string();
    // All seven are by Artist 2, so hiding that artist leaves 0 here, against 22 in the first
    // library.
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(upsert_track(*other, make_track(fmt::format("o{}", i), "Artist 2", "C", i)));
    expect_counts(*other, "the other library");
  }
  in_library([](Database& db) { expect_counts(db, "back to the first library"); });

  in_library([](Database& db) {
    // t1 is by Artist 1: 32 tracks remain, 21 with Artist 2 hidden. Writes must still end the kept
    // answers after the change of library and back.
    ASSERT_TRUE(delete_track(db, "t1"));
    expect_counts(db, "a delete after the switch back");
  });
}

} // namespace
} // namespace vornix::library_test
