/*
 * Checks duplicate detection, scoring and resolution, using a real database in a temporary folder
 * wherever rows are involved. Fingerprints are generated with a known number of differing bits, so
 * each expected similarity can be worked out by hand. The fixture's helpers for adding tracks and
 * reading groups take the library lock themselves, as do the scan and the shared form of the
 * store. A test that holds the fixture's own guard must therefore release it before using them.
 * The scoring tests work on plain track values and need no database.
 */
#include "vornix/library_intel/chromaprint_duplicates.hpp"

#include <gtest/gtest.h>

#include "vornix/analysis/chromaprint.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/duplicates_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {
using testing::TempDir;

// 40 words of a bucket; `flips` low bits of word 1 and after are turned over, so 40 words make
// 64 differing bits (5 %) the threshold.
ChromaprintWords words_of(std::uint32_t bucket, std::uint32_t seed, int flips = 0) {
  // 40 words of 32 bits are 1,280 bits, of which 64 are exactly 5 %.
  ChromaprintWords w(40);
  // The added 1 keeps seed 0 from starting the xorshift at zero, where it would stay.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : w) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = x;
  }
  // Only the upper half names the bucket; the lower half stays as generated.
  w[0] = (bucket << 16) | (w[0] & 0xFFFF);
  // Sixteen flips go into each word, starting at word 1: 64 flips fill the low halves of words 1
  // to 4, and a 65th reaches word 5. Word 0 is left alone, so the bucket stays the same.
  for (int i = 0; i < flips; ++i) w[1 + i / 16] ^= 1u << (i % 16);
  return w;
}

class DuplicatesTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto db = open_database(dir_ / "vornix.db");
    ASSERT_TRUE(db) << db.error().to_string();
    shared_ = share_database(std::move(*db));
  }
  // Valid only between lock() and unlock(); outside them there is no guard to dereference.
  Database& db() { return **locked_; }
  void lock() { locked_.emplace(*lock_db(shared_)); }
  void unlock() { locked_.reset(); }

  // Fills in whatever the test left empty and returns the track as stored, with its fingerprint
  // text if it got one. Only a row is written; no file is made at the path.
  Track add(std::string id, std::optional<ChromaprintWords> words, Track base = {}) {
    base.id = std::move(id);
    if (base.title.empty()) base.title = "T " + base.id;
    base.file_path = "/music/" + base.id + ".flac";
    if (base.created_at.empty()) base.created_at = "2024-01-01 00:00:00";
    auto g = lock_db(shared_);
    EXPECT_TRUE(upsert_track(**g, base));
    if (words) {
      base.acoustic_fingerprint = format_chromaprint_text(*words);
      EXPECT_TRUE(set_track_acoustic_fingerprint(**g, base.id, *base.acoustic_fingerprint));
    }
    return base;
  }
  std::vector<LibraryDuplicateRecord> open_groups() {
    auto g = lock_db(shared_);
    auto r = list_unresolved_duplicate_groups(**g);
    EXPECT_TRUE(r);
    // A failed read has already been reported above; the empty list lets the test go on without
    // dereferencing an error.
    return r ? *r : std::vector<LibraryDuplicateRecord>{};
  }

  // Members are destroyed in reverse order: the guard goes before the database it locks, and the
  // database before the folder that holds its file.
  TempDir dir_;
  SharedDatabase shared_;
  std::optional<DbGuard> locked_;
};

TEST_F(DuplicatesTest, IncrementalCheckAtTheThreshold) {
  add("b", words_of(7, 1, 64)); // exactly 5 %: a duplicate
  add("c", words_of(7, 1, 65)); // just over: not
  add("d", words_of(8, 1));     // another bucket: never compared
  add("e", std::nullopt);
  // Stored without a fingerprint, so the call under test is what first brings it into the
  // comparison.
  auto a = add("a", std::nullopt);
  lock();
  const auto text = format_chromaprint_text(words_of(7, 1));
  auto notice = store_track_fingerprint(db(), a, text);
  ASSERT_TRUE(notice) << notice.error().to_string();
  ASSERT_TRUE(*notice);
  EXPECT_EQ((*notice)->kind, "duplicate_detected");
  EXPECT_EQ((*notice)->path, "/music/a.flac");
  EXPECT_EQ((*notice)->track_id, "a");
  unlock();
  const auto groups = open_groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].track_ids, (std::vector<std::string>{"a", "b"}));
  // The score starts as a float and is widened, so it equals 0.95f as a double and not the literal
  // 0.95.
  EXPECT_EQ(groups[0].similarity_score, static_cast<double>(0.95f));
  EXPECT_EQ(groups[0].fingerprint, text);

  // The text was stored with its bucket; an "ac:" text takes part in nothing.
  const auto f = add("f", std::nullopt);
  lock();
  auto stored = get_track_by_id(db(), "a");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->acoustic_fingerprint, text);
  auto none = store_track_fingerprint(db(), f, "ac:0011223344556677");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The check works from the text it is given and not from the stored one: no row lies in bucket
  // 9, so the track stays alone.
  auto lone = check_track_duplicates(db(), a, format_chromaprint_text(words_of(9, 3)));
  ASSERT_TRUE(lone);
  EXPECT_FALSE(*lone);
}

// The form for the shared library writes and groups as the held one does, in short holds of its own.
TEST_F(DuplicatesTest, SharedLibraryFormStoresAndGroupsAsTheHeldOne) {
  // Each case has its own bucket and id prefix, so the tracks of the second cannot match those
  // left by the first.
  struct Case {
    const char* name;
    bool shared;
    std::uint32_t bucket;
  };
  for (const Case c : {Case{"held", false, 21}, Case{"shared", true, 22}}) {
    SCOPED_TRACE(c.name);
    const std::string a_id = std::string(c.name) + "-a", b_id = std::string(c.name) + "-b";
    const std::string f_id = std::string(c.name) + "-f";
    // 10 of 1,280 bits differ, a similarity of about 0.99, well above the threshold.
    add(b_id, words_of(c.bucket, 5, 10));
    const auto a = add(a_id, std::nullopt);
    const auto f = add(f_id, std::nullopt);
    const auto text = format_chromaprint_text(words_of(c.bucket, 5));
    // The shared form takes the lock itself and is called with no guard held; the other form needs
    // one around it.
    const auto store = [&](const Track& t, std::string_view print) {
      if (c.shared) return store_track_fingerprint(*shared_, t, print);
      lock();
      auto r = store_track_fingerprint(db(), t, print);
      unlock();
      return r;
    };
    auto notice = store(a, text);
    ASSERT_TRUE(notice) << notice.error().to_string();
    ASSERT_TRUE(*notice);
    EXPECT_EQ((*notice)->kind, "duplicate_detected");
    EXPECT_EQ((*notice)->path, "/music/" + a_id + ".flac");
    EXPECT_EQ((*notice)->track_id, a_id);
    auto none = store(f, "ac:0011223344556677");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    lock();
    EXPECT_EQ((*get_track_by_id(db(), a_id))->acoustic_fingerprint, text);
    EXPECT_EQ((*get_track_by_id(db(), f_id))->acoustic_fingerprint, "ac:0011223344556677");
    unlock();
    const auto groups = open_groups();
    ASSERT_FALSE(groups.empty());
    // The newest group is listed first, so this is the current case's group even while the earlier
    // one is still open.
    EXPECT_EQ(groups[0].track_ids, (std::vector<std::string>{a_id, b_id}));
    EXPECT_EQ(groups[0].fingerprint, text);
  }
}

TEST_F(DuplicatesTest, RecordNeedsTwoDistinctIds) {
  lock();
  // The repeated id collapses to one, so both lists count as a single track.
  for (const std::vector<std::string>& ids : {std::vector<std::string>{"x"}, std::vector<std::string>{"x", "x"}}) {
    auto r = record_duplicate_group(db(), "cp:1", ids, 1.0, "");
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  // Normalizing drops the second z and sorts the rest, which makes y the id the event names.
  // Neither id has a track row; recording does not ask for one.
  auto r = record_duplicate_group(db(), "cp:1", std::vector<std::string>{"z", "y", "z"}, 0.97, "p");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->track_id, "y");
  unlock();
  ASSERT_EQ(open_groups().size(), 1u);
  EXPECT_EQ(open_groups()[0].track_ids, (std::vector<std::string>{"y", "z"}));
}

TEST_F(DuplicatesTest, FullScanChainsCapsAndRescans) {
  // A–B and B–C match, A–C does not: one group of three through the chain.
  auto wa = words_of(3, 5);
  auto wb = wa;
  // 40 flips in words 20 to 22 leave A–B at 1 - 40/1280, about 0.969.
  for (int i = 0; i < 40; ++i) wb[20 + i / 16] ^= 1u << (i % 16);
  auto wc = wb;
  // Another 40, in words 30 to 32, do not overlap the first ones: B–C is about 0.969 as well, but
  // A–C differs in 80 bits and drops to about 0.938.
  for (int i = 0; i < 40; ++i) wc[30 + i / 16] ^= 1u << (i % 16);
  // These three relations are what the chain case rests on, so they are checked before any row is
  // added.
  ASSERT_GE(*chromaprint_similarity(wa, wb), 0.95f);
  ASSERT_GE(*chromaprint_similarity(wb, wc), 0.95f);
  ASSERT_LT(*chromaprint_similarity(wa, wc), 0.95f);
  add("ta", wa);
  add("tb", wb);
  add("tc", wc);
  // Shares the bucket of the chain but comes from another seed, so it is compared and joins
  // nothing.
  add("solo", words_of(3, 99));
  add("p1", words_of(4, 6));
  add("p2", words_of(4, 6, 10));
  add("gone", words_of(4, 6)); // its file is missing: not listed
  {
    auto g = lock_db(shared_);
    ASSERT_TRUE(set_track_file_missing(**g, "gone", true));
  }
  // 257 identical rows in one bucket: passed over.
  for (int i = 0; i < 257; ++i) add("big" + std::to_string(1000 + i), words_of(5, 1));

  auto report = scan_fingerprint_duplicates(*shared_);
  ASSERT_TRUE(report) << report.error().to_string();
  // Seven named rows and 257 identical ones, less the one marked missing: 263. Rows in the bucket
  // that is passed over still count.
  EXPECT_EQ(report->processed, 7u + 257u - 1u);
  EXPECT_EQ(report->duplicates_found, 2u);
  EXPECT_EQ(report->pending_groups, 2u);
  auto groups = open_groups();
  ASSERT_EQ(groups.size(), 2u);
  // Sorted by track ids so that the checks below do not depend on the order in which groups are
  // listed.
  std::sort(groups.begin(), groups.end(), [](auto& x, auto& y) { return x.track_ids < y.track_ids; });
  EXPECT_EQ(groups[0].track_ids, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(groups[1].track_ids, (std::vector<std::string>{"ta", "tb", "tc"}));
  // The group's score is that of its weakest pair, A–C, although these two never matched directly.
  EXPECT_EQ(groups[1].similarity_score, static_cast<double>(*chromaprint_similarity(wa, wc)));
  EXPECT_EQ(groups[1].fingerprint, format_chromaprint_text(wa));

  // Again over the same library: counted again, updated in place.
  const auto ids_before = std::vector{groups[0].id, groups[1].id};
  report = scan_fingerprint_duplicates(*shared_);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->duplicates_found, 2u);
  EXPECT_EQ(report->pending_groups, 2u);
  groups = open_groups();
  std::sort(groups.begin(), groups.end(), [](auto& x, auto& y) { return x.track_ids < y.track_ids; });
  EXPECT_EQ((std::vector{groups[0].id, groups[1].id}), ids_before);

  // Dismissed, then found again: a new open group with a new id.
  {
    auto g = lock_db(shared_);
    // After the sort this is the p1 and p2 group; the chain's group stays open.
    ASSERT_TRUE(set_duplicate_group_resolved(**g, ids_before[0], true));
    ASSERT_TRUE(set_duplicate_group_resolved(**g, 123456, true)); // no such row: no error
  }
  report = scan_fingerprint_duplicates(*shared_);
  ASSERT_TRUE(report);
  // The chain's group, still open, and the newly made one for p1 and p2; the dismissed row is not
  // counted.
  EXPECT_EQ(report->pending_groups, 2u);
  groups = open_groups();
  std::sort(groups.begin(), groups.end(), [](auto& x, auto& y) { return x.track_ids < y.track_ids; });
  // An id above both earlier ones shows that a new row was made and the dismissed one was not
  // reopened.
  EXPECT_GT(groups[0].id, ids_before[1]);
}

TEST_F(DuplicatesTest, ScanOfTooFewRowsOnlyCounts) {
  add("one", words_of(1, 1));
  {
    auto g = lock_db(shared_);
    // Recorded directly, so the scan has an open group to count although it compares nothing.
    ASSERT_TRUE(upsert_library_duplicate_group(**g, "cp:1", std::vector<std::string>{"q", "r"}, 1.0));
  }
  auto report = scan_fingerprint_duplicates(*shared_);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->processed, 1u);
  EXPECT_EQ(report->duplicates_found, 0u);
  EXPECT_EQ(report->pending_groups, 1u);
}

TEST(DuplicateScores, FormatAndBitrate) {
  struct Case {
    std::optional<std::string> format;
    std::optional<std::int32_t> bitrate;
    int want;
  };
  // Most bitrates sit on the edge of a rung, as with m4a at 256 and 255. The upper-case names
  // check that case is ignored, and FLAC at 0 that its bitrate does not matter.
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, 10},
      {"", std::nullopt, 10},
      {"FLAC", 0, 100},
      {"alac", std::nullopt, 98},
      {"wav", 1411, 92},
      {"m4a", 256, 90},
      {"m4a", 255, 50},
      {"m4a", 128, 35},
      {"aac", 256, 88},
      {"aac", 127, 10},
      {"mp3", 320, 75},
      {"MPEG", 256, 65},
      {"mp3", 192, 55},
      {"mp3", 128, 40},
      {"mp3", 127, 25},
      {"mp3", std::nullopt, 25},
      {"opus", 192, 85},
      {"opus", 191, 35},
      {"opus", 128, 35},
      {"opus", 127, 10},
      {"ogg", 320, 70},
      {"ogg", 256, 60},
      {"ogg", 192, 50},
      {std::nullopt, 128, 35},
      {"", 64, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format.value_or("(none)") + " " + (c.bitrate ? std::to_string(*c.bitrate) : "(none)"));
    Track t;
    t.format = c.format;
    t.bitrate = c.bitrate;
    EXPECT_EQ(format_bitrate_score(t), c.want);
  }
}

TEST(DuplicateScores, MetadataAndKeeper) {
  Track full;
  full.id = "full";
  full.title = "Song";
  full.artist = "Artist";
  full.album = "Album";
  full.genre = SharedText("Rock");
  full.year = 2001;
  full.bpm = 120;
  full.musical_key = "8A";
  full.cover_path = "/c.jpg";
  full.replaygain_lufs = -9;
  full.musicbrainz_id = "mbid";
  // Every field that earns points is set: 2+2+2+1+1+1+1+2+1+2 is 15.
  EXPECT_EQ(metadata_completeness_score(full), 15);
  Track t;
  t.title = "Track 1";
  EXPECT_EQ(metadata_completeness_score(t), 0);
  t.title = "track 1";
  EXPECT_EQ(metadata_completeness_score(t), 2);
  // A title of white space earns nothing, so the 2 points come from the artist, whose outer spaces
  // do no harm.
  t.title = "  \t";
  t.artist = " Artist ";
  EXPECT_EQ(metadata_completeness_score(t), 2);

  // The format and bitrate score decides before the metadata.
  Track opus;
  opus.id = "opus";
  opus.format = "opus";
  opus.bitrate = 192;
  full.format = "mp3";
  full.bitrate = 320;
  // Opus at 192 scores 85 against 75 for mp3 at 320. Were the scores added up, the mp3's 15
  // metadata points would make it 90 and turn the result round.
  EXPECT_EQ(choose_suggested_keeper(std::vector{full, opus}), "opus");
  // Equal scores: the later copy wins, then the higher bitrate, then the louder; equals keep the first.
  Track older = opus, newer = opus;
  older.id = "older";
  older.created_at = "2024-01-01";
  newer.id = "newer";
  newer.created_at = "2024-02-01";
  EXPECT_EQ(choose_suggested_keeper(std::vector{older, newer}), "newer");
  // Same date and bitrate as the older copy, so only the loudness is left to decide; the older
  // copy has none.
  Track loud = older;
  loud.id = "loud";
  loud.replaygain_lufs = -8;
  EXPECT_EQ(choose_suggested_keeper(std::vector{older, loud}), "loud");
  Track twin = older;
  twin.id = "twin";
  EXPECT_EQ(choose_suggested_keeper(std::vector{older, twin}), "older");
  EXPECT_EQ(choose_suggested_keeper(std::vector<Track>{}), std::nullopt);
}

TEST_F(DuplicatesTest, LoadedGroupsAndResolutionByKeeper) {
  Track flac;
  flac.format = "flac";
  add("k1", std::nullopt, flac);
  add("k2", std::nullopt);
  lock();
  // No row exists for ghost: its id stays in the group, but it gets no track entry.
  ASSERT_TRUE(upsert_library_duplicate_group(db(), "cp:5", std::vector<std::string>{"k1", "k2", "ghost"}, 0.96));
  // Neither id has a row, which gives a group without tracks and without a keeper.
  ASSERT_TRUE(upsert_library_duplicate_group(db(), "cp:6", std::vector<std::string>{"dead1", "dead2"}, 0.99));
  auto groups = load_duplicate_groups(db());
  ASSERT_TRUE(groups) << groups.error().to_string();
  ASSERT_EQ(groups->size(), 2u);
  const auto& dead = (*groups)[0]; // newest first
  EXPECT_TRUE(dead.tracks.empty());
  EXPECT_EQ(dead.suggested_keeper_id, std::nullopt);
  const auto& live = (*groups)[1];
  EXPECT_EQ(live.track_ids, (std::vector<std::string>{"ghost", "k1", "k2"}));
  ASSERT_EQ(live.tracks.size(), 2u);
  EXPECT_EQ(live.suggested_keeper_id, "k1");
  EXPECT_TRUE(live.tracks[0].is_suggested_keeper);
  // 100 for flac and 2 for the title "T k1", which does not start with "Track "; nothing else is
  // filled in.
  EXPECT_EQ(live.tracks[0].quality_score, 100 + 2);
  const auto json = json::to_text(dead);
  EXPECT_NE(json.find("\"tracks\":[],\"similarityScore\":0.99,\"suggestedKeeperId\":null,\"createdAt\""), std::string::npos)
      << json;

  auto resolved = resolve_duplicates_by_keeper(db());
  ASSERT_TRUE(resolved);
  // Only the group with a keeper is resolved; the one without tracks stays open, as the second
  // load shows.
  EXPECT_EQ(resolved->resolved_groups, 1u);
  EXPECT_EQ(resolved->kept_track_ids, (std::vector<std::string>{"k1"}));
  auto after = load_duplicate_groups(db());
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].id, dead.id);
  // Nothing about the tracks changed.
  EXPECT_TRUE(*get_track_by_id(db(), "k2"));
}

} // namespace
} // namespace vornix
