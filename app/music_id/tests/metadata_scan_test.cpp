/*
 * Checks scan_acoustic_metadata, which repairs placeholder titles and artists by copying the tags
 * of a properly tagged track with the same fingerprint. The tests store donors and placeholders,
 * run a scan on the application state, then compare both the report and the rows read back. Where
 * a track has no fingerprint, the scan may compute one from its file if the given programs allow
 * it. The order field of the seeds matters, as it sets the creation time by which tracks are
 * visited.
 */
#include "vornix/music_id/metadata_scan.hpp"

#include <gtest/gtest.h>

#include "music_id_fixture.hpp"
#include "vornix/db/search.hpp"
#include "vornix/testing/audio_fixtures.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using music_id_test::TrackSeed;

TEST(AcousticScanLimit, DefaultsAndBounds) {
  struct Case {
    std::optional<std::uint32_t> given;
    std::uint32_t effective;
  };
  // An absent limit means 12, and given values are held within 1 to 40, so 0 becomes 1 and 100
  // becomes 40. The 999 below is only a label for the absent case.
  for (const Case& c : {Case{std::nullopt, 12}, Case{0, 1}, Case{7, 7}, Case{40, 40}, Case{100, 40}}) {
    SCOPED_TRACE(c.given.value_or(999));
    EXPECT_EQ(acoustic_scan_limit(c.given), c.effective);
  }
}

class MetadataScanTest : public music_id_test::LibraryTest {
protected:
  // The default lookup finds no programs, so such scans work with stored fingerprints alone.
  Result<AcousticScanReport> scan(std::optional<std::uint32_t> limit = std::nullopt, SidecarLookup programs = {}) {
    return scan_acoustic_metadata(*state, limit, programs);
  }
};

TEST_F(MetadataScanTest, PlaceholderTagsAreRepairedFromTheSameFingerprint) {
  const std::string fp = music_id_test::cp_text(0x50000);
  const std::string lonely = music_id_test::cp_text(0x60000);
  add({.id = "donor",
       .title = "Real Title",
       .artist = "Real Artist",
       .album = "Real Album",
       .fingerprint = fp,
       .genre = "Rock",
       .year = 1999,
       .order = 1});
  // The added word makes this a different text from the first donor's, although the first eight
  // words agree. The track "no-genre" must take its tags from here, which shows that fingerprints
  // are compared whole.
  add({.id = "plain-donor", .title = "Other Title", .artist = "Other", .album = "", .fingerprint = fp + ",1", .order = 2});
  add({.id = "placeholder", .title = "Track 01", .artist = "", .fingerprint = fp, .genre = "Mine", .year = 2001, .order = 9});
  add({.id = "no-genre", .title = "02", .artist = "", .fingerprint = fp + ",1", .genre = "Kept", .year = 2010, .order = 8});
  add({.id = "alone", .title = "Track 03", .artist = "", .fingerprint = lonely, .order = 7});
  add({.id = "alone-2", .title = "Track 04", .artist = "unknown", .fingerprint = lonely, .order = 6});

  auto r = scan();
  ASSERT_TRUE(r) << r.error().to_string();
  // The four placeholders are counted; the two donors, tagged and fingerprinted already, are not.
  EXPECT_EQ(r->scanned, 4u);
  EXPECT_EQ(r->matched, 2u);
  ASSERT_EQ(r->repairs.size(), 2u);
  // Newest first: "placeholder" has order 9 and "no-genre" has 8.
  EXPECT_EQ(r->repairs[0], (AcousticRepair{.track_id = "placeholder",
                                           .old_title = "Track 01",
                                           .new_title = "Real Title",
                                           .new_artist = "Real Artist",
                                           .new_album = "Real Album",
                                           .fingerprint = fp}));
  // Comparing the text pins the field names, their order and that an empty album is written as ""
  // and not left out.
  EXPECT_EQ(json::to_text(r->repairs[1]),
            R"({"track_id":"no-genre","old_title":"02","new_title":"Other Title","new_artist":"Other","new_album":"",)"
            R"("fingerprint":")" +
                fp + R"(,1"})");

  {
    auto g = guard();
    auto found = search_tracks_fts(*g, "Real Title");
    ASSERT_TRUE(found) << found.error().to_string();
    // The donor and the repaired track are both found, so the repair also reached the search
    // index.
    ASSERT_EQ(found->size(), 2u);
  }
  const auto repaired = read("placeholder");
  EXPECT_EQ(repaired->title, "Real Title");
  // The donor's genre and year replace the track's own "Mine" and 2001, unlike the next track,
  // whose donor has neither.
  EXPECT_EQ(repaired->genre, SharedText("Rock"));
  EXPECT_EQ(repaired->year, 1999);
  // A donor without genre or year leaves the track's own.
  const auto kept = read("no-genre");
  EXPECT_EQ(kept->title, "Other Title");
  EXPECT_EQ(kept->genre, SharedText("Kept"));
  EXPECT_EQ(kept->year, 2010);
  // Placeholders never lend each other tags.
  EXPECT_EQ(read("alone")->title, "Track 03");
  EXPECT_EQ(read("alone-2")->title, "Track 04");
}

TEST_F(MetadataScanTest, ADonorYearOutOfRangeIsLeftBehindAndTheScanGoesOn) {
  const std::string fp = music_id_test::cp_text(0x70000);
  // The fixture writes 1850 straight to the table, past the check in the tag writer. The scan has
  // to drop just the year and still copy title and artist.
  add({.id = "old-donor", .title = "Ancient", .artist = "Bard", .fingerprint = fp, .year = 1850, .order = 1});
  add({.id = "first", .title = "Track 01", .artist = "", .fingerprint = fp, .year = 2005, .order = 9});
  add({.id = "second", .title = "Track 02", .artist = "", .fingerprint = fp, .order = 8});
  // The second pass starts from rows already repaired and must succeed as well.
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    auto r = scan();
    ASSERT_TRUE(r) << r.error().to_string();
  }
  EXPECT_EQ(read("first")->title, "Ancient");
  EXPECT_EQ(read("first")->year, 2005);
  EXPECT_EQ(read("second")->title, "Ancient");
  EXPECT_FALSE(read("second")->year);
}

TEST_F(MetadataScanTest, FilesAreFingerprintedOnlyWhenTheyGiveSomethingDistinctive) {
  // ffmpeg without fpcalc: the internal fingerprint.
  const fs::path bin = home.home() / "bin";
  fs::create_directories(bin);
  // Linking ffmpeg alone into this folder, with an empty search path, hides an fpcalc installed on
  // the machine.
  fs::create_symlink("/usr/bin/ffmpeg", bin / "ffmpeg");
  testing::make_audio(music / "tone.flac", "sine=frequency=523:duration=5", {"-ac", "1"});
  // Two silent files would yield the same fingerprint. If it were stored, "silent" would wrongly
  // be renamed "Quiet", so both rows must stay without one.
  testing::make_audio(music / "silent-a.flac", "anullsrc=duration=5", {"-ac", "1"});
  testing::make_audio(music / "silent-b.flac", "anullsrc=duration=5", {"-ac", "1"});
  add({.id = "named", .title = "Tone", .artist = "Synth", .file_path = "tone.flac", .order = 1});
  add({.id = "silent-donor", .title = "Quiet", .artist = "Nobody", .file_path = "silent-a.flac", .order = 2});
  add({.id = "silent", .title = "Track 05", .artist = "", .file_path = "silent-b.flac", .order = 3});
  add({.id = "gone", .title = "Track 06", .artist = "", .file_path = "missing.flac", .order = 4});

  auto r = scan(std::nullopt, music_id_test::programs_in(bin));
  ASSERT_TRUE(r) << r.error().to_string();
  // The well tagged "named" counts because it lacks a fingerprint, and the missing file counts
  // without ending the scan.
  EXPECT_EQ(r->scanned, 4u);
  EXPECT_EQ(r->matched, 0u);
  const auto named = read("named");
  ASSERT_TRUE(named->acoustic_fingerprint);
  EXPECT_TRUE(named->acoustic_fingerprint->starts_with("ac:")) << *named->acoustic_fingerprint;
  EXPECT_FALSE(read("silent-donor")->acoustic_fingerprint);
  EXPECT_FALSE(read("silent")->acoustic_fingerprint);
  EXPECT_EQ(read("silent")->title, "Track 05");

  auto limited = scan(0, music_id_test::programs_in(bin));
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->scanned, 1u);
}

} // namespace
} // namespace vornix
