/*
 * Checks two track fingerprints against fixed values: the current one, computed from an input
 * gathered from the track and its file, and v1, which takes the track alone. A shared example
 * track is then varied to show which changes keep the fingerprint and which alter it. The last
 * test fixes how a duration is rounded to two decimals.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "vornix/db/track.hpp"
#include "vornix/identity/fingerprint.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;

Track worked_example(const fs::path& file) {
  Track t;
  t.title = "  Song Title ";
  t.artist = "Some Artist";
  t.album = "Some Album";
  t.duration_secs = 215.5;
  t.bitrate = 320;
  t.sample_rate = 44100;
  t.channels = 2;
  t.file_path = file.string();
  return t;
}

TEST(PortableFingerprint, WorkedExample) {
  testing::TempDir dir;
  const fs::path file = dir / "song.mp3";
  // 7340032 bytes are 7 MiB. The size enters the current fingerprint, so another length would
  // break the first constant below.
  testing::write_file(file, std::string(7340032, 'x'));
  Track t = worked_example(file);
  EXPECT_EQ(portable_track_fingerprint(fingerprint_input_from_track(t)), "5ADEA7781143ADB3");
  EXPECT_EQ(portable_track_fingerprint_v1(t), "CE964F08BF1CB1DD");
  t.file_path = (dir / "gone.mp3").string();
  t.bitrate.reset();
  t.sample_rate.reset();
  t.channels.reset();
  EXPECT_EQ(portable_track_fingerprint(fingerprint_input_from_track(t)), "CEDD6355E1FAC3AA");
  // A MusicBrainz id replaces the hash entirely; it is trimmed, put in capitals and prefixed.
  t.musicbrainz_id = " 0a1b-c2 ";
  EXPECT_EQ(portable_track_fingerprint(fingerprint_input_from_track(t)), "MBID:0A1B-C2");
}

TEST(PortableFingerprint, Rules) {
  testing::TempDir dir;
  const fs::path file = dir / "a.flac";
  testing::write_file(file, "12345");
  Track base = worked_example(file);
  const auto fp = [](const Track& t) { return portable_track_fingerprint(fingerprint_input_from_track(t)); };
  const std::string ref = fp(base);
  ASSERT_EQ(ref.size(), 16u);
  EXPECT_EQ(ref.find_first_not_of("0123456789ABCDEF"), std::string::npos);

  Track blank_mbid = base;
  // An id of white space alone counts as absent, so the hash form is used.
  blank_mbid.musicbrainz_id = " \t";
  EXPECT_EQ(fp(blank_mbid), ref);
  Track cased = base;
  cased.title = "SONG TITLE\u00a0";
  cased.artist = "some artist";
  EXPECT_EQ(fp(cased), ref);
  Track inner = base;
  // Trimming works on the ends only: the doubled blank inside is kept and changes the result.
  inner.title = "Song  Title";
  EXPECT_NE(fp(inner), ref);
  Track unicode = base;
  unicode.title = "ÉTÉ";
  Track unicode_lower = base;
  unicode_lower.title = "été";
  EXPECT_EQ(fp(unicode), fp(unicode_lower));

  // v2 follows the file, v1 does not.
  const std::string v1 = portable_track_fingerprint_v1(base);
  testing::write_file(file, "123456");
  EXPECT_NE(fp(base), ref);
  // A directory at the path exists but gives no size, while the link further down gives the 3
  // bytes of its target.
  fs::remove(file);
  fs::create_directories(file);
  EXPECT_EQ(fingerprint_input_from_track(base).file_size, std::nullopt);
  EXPECT_EQ(portable_track_fingerprint_v1(base), v1);
  const fs::path real = dir / "real.ogg";
  testing::write_file(real, "abc");
  fs::create_symlink(real, dir / "link.ogg");
  Track linked = base;
  linked.file_path = (dir / "link.ogg").string();
  EXPECT_EQ(fingerprint_input_from_track(linked).file_size, 3u);
}

TEST(PortableFingerprint, TwoDecimalDuration) {
  struct Case {
    double secs;
    std::string_view text;
  };
  // 2.675 is stored slightly below its decimal value and so gives 2.67. 1.125 is exact in binary,
  // and its tie goes to the even digit, 1.12.
  for (Case c : {Case{0, "0.00"}, Case{243.956, "243.96"}, Case{2.675, "2.67"}, Case{1.125, "1.12"}, Case{215.5, "215.50"}}) {
    SCOPED_TRACE(c.secs);
    EXPECT_EQ(two_decimal_duration(c.secs), c.text);
  }
}

} // namespace
} // namespace vornix
