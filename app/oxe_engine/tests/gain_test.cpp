// Playback gain from the caller or ReplayGain, and the seek-index cache filled from the library.

#include <gtest/gtest.h>

#include <cmath>

#include "vornix/db/track_data.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/oxe_engine/gain.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

// A caller's gain wins over the track's loudness data and is held to 0..4; a NaN or infinite one
// gives 1 on an untagged track. Without a caller, album values go before track values and the
// result may not exceed 1/peak.
TEST(OxeGain, CallerGainOrReplayGainLimitedByPeak) {
  struct Case {
    const char* name;
    std::optional<float> caller;
    std::optional<double> lufs, track_peak, track_gain, album_lufs, album_peak, album_gain;
    float expected;
  };
  const double nan = std::nan("");
  // The loudness rows aim at −18 LUFS: −23 asks for +5 dB, or 10^(5/20) = 1.778, which a peak of
  // 0.5 allows since 1/0.5 = 2, while a peak of 0.8 stops it at 1.25. Without a peak, boosts stop
  // at 1 but cuts go through, so −8 gives −10 dB, or 0.316.
  const Case cases[] = {
      {"caller 2.5", 2.5f, {}, {}, {}, {}, {}, {}, 2.5f},
      {"caller above 4", 9.0f, -8.0, {}, {}, {}, {}, {}, 4.0f},
      {"caller negative", -3.0f, {}, {}, {}, {}, {}, {}, 0.0f},
      {"caller NaN", std::nanf(""), {}, {}, {}, {}, {}, {}, 1.0f},
      {"caller infinity", INFINITY, {}, {}, {}, {}, {}, {}, 1.0f},
      {"loud track without peak is capped at unity", {}, -23.0, {}, {}, {}, {}, {}, 1.0f},
      {"quiet track with peak 0.5", {}, -23.0, 0.5, {}, {}, {}, {}, 1.7782794f},
      {"loud track is attenuated", {}, -8.0, {}, {}, {}, {}, {}, 0.31622776f},
      {"album loudness decides", {}, -8.0, 0.5, {}, -23.0, {}, {}, 1.7782794f},
      {"album peak decides", {}, -23.0, 0.5, {}, {}, 0.8, {}, 1.25f},
      {"track gain with peak", {}, {}, 0.9, 3.0, {}, {}, {}, 1.1111112f},
      {"album gain before track gain", {}, {}, {}, 3.0, {}, {}, -6.0, 0.50118723f},
      {"peaks alone", {}, {}, 0.2, {}, {}, 0.3, {}, 1.0f},
      {"zero peak lets the gain reach 4", {}, -40.0, 0.0, {}, {}, {}, {}, 4.0f},
      {"NaN peak counts as the smallest", {}, -30.0, nan, {}, {}, {}, {}, 3.9810717f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Track t;
    t.replaygain_lufs = c.lufs;
    t.replaygain_track_peak = c.track_peak;
    t.replaygain_track_gain_db = c.track_gain;
    t.replaygain_album_lufs = c.album_lufs;
    t.replaygain_album_peak = c.album_peak;
    t.replaygain_album_gain_db = c.album_gain;
    EXPECT_NEAR(compute_playback_gain(t, c.caller), c.expected, 1e-5);
  }
}

// Repeated slashes and single dots drop out of a key, but a double dot stays, because folding it
// is wrong when the directory before it is a symbolic link. Relative and absolute paths, and names
// differing only in case, keep separate keys.
TEST(OxeSeekIndexCache, KeysComparePathsByComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {{"/m/a.flac", "/m//a.flac", true},   {"/m/./a.flac", "/m/a.flac", true},
                        {"m/a.flac", "./m/a.flac", true},    {"/m/a.flac", "m/a.flac", false},
                        {"/m/b/../a.flac", "/m/a.flac", false}, {"/m/A.flac", "/m/a.flac", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(SeekIndexCache::key_of(c.a) == SeekIndexCache::key_of(c.b), c.same);
  }
}

// Gives each test a database of three tracks: t1 with a usable seek index, t2 with text that is
// not JSON, t3 with none.
class OxeSeekIndexLibrary : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = open_database(dir / "vornix.db");
    ASSERT_TRUE(opened) << opened.error().to_string();
    db = share_database(std::move(*opened));
    // The guard goes out of scope when SetUp returns, before a test body hands the database to the
    // cache.
    auto guard = lock_db(db);
    ASSERT_TRUE(guard);
    for (const char* id : {"t1", "t2", "t3"}) {
      Track t;
      t.id = id;
      t.title = id;
      t.file_path = (dir / (std::string(id) + ".flac")).string();
      t.created_at = "2024-01-01T00:00:00+00:00";
      ASSERT_TRUE(upsert_track(**guard, t));
    }
    // The second entry sits 5 s into the track: 220500 / 44100.
    ASSERT_TRUE(upsert_seek_index(**guard, "t1", 10, 20, R"({"sample_rate":44100,"entries":[{"frame":0,"byte_offset":0},{"frame":220500,"byte_offset":0}]})"));
    ASSERT_TRUE(upsert_seek_index(**guard, "t2", 10, 20, "not json"));
  }

  // Declared before db so that it is destroyed after it, and the directory outlasts this handle on
  // the database.
  vornix::testing::TempDir dir;
  SharedDatabase db;
};

TEST_F(OxeSeekIndexLibrary, StoredIndexesAreCachedByPathAndFailuresCacheNothing) {
  SeekIndexCache cache;
  cache.cache_track(*db, "t1", dir / "t1.flac");
  cache.cache_track(*db, "t2", dir / "t2.flac"); // text that does not parse
  cache.cache_track(*db, "t3", dir / "t3.flac"); // no stored index
  cache.cache_track(*db, "nope", dir / "x.flac");
  // One entry after four calls: a failed load must not leave an empty entry behind.
  EXPECT_EQ(cache.size(), 1u);
  auto index = cache.get(dir / "." / "t1.flac");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->sample_rate, 44100u);
  ASSERT_EQ(index->entries.size(), 2u);
  EXPECT_EQ(index->entries[1].frame, 220500u);
  EXPECT_FALSE(cache.get(dir / "t2.flac"));

  // A decoder's reference outlives a clear.
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(index->sample_rate, 44100u);
  EXPECT_FALSE(cache.get(dir / "t1.flac"));
}

// These free functions work on one cache for the whole process, so the closing clear also keeps
// this entry from later tests.
TEST_F(OxeSeekIndexLibrary, ProcessCacheIsEmptyUntilAPlayFillsIt) {
  EXPECT_FALSE(cached_seek_index(dir / "t1.flac"));
  cache_track_seek_index(*db, "t1", dir / "t1.flac");
  EXPECT_TRUE(cached_seek_index(dir / "t1.flac"));
  clear_oxe_preload_cache();
  EXPECT_FALSE(cached_seek_index(dir / "t1.flac"));
}

} // namespace
} // namespace vornix
