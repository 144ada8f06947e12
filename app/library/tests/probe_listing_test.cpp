/*
 * Feeds short listings written by hand to parse_ffmpeg_tag_listing and compares the complete
 * record it returns. Neither audio files nor the ffmpeg program are involved, so a failure here
 * points to the parsing rules alone. New rules are covered by adding a row to the one table.
 */
#include <gtest/gtest.h>

#include <string>

#include "vornix/library/audio_probe.hpp"

namespace vornix {
namespace {

// The whole record is compared, so a field left out of want must come back empty: the row also
// checks that nothing extra was read.
struct ListingCase {
  std::string_view name;
  std::string report;
  EmbeddedTags want;
};

TEST(ParseFfmpegTagListing, ReadsTheFirstOfEachTagAndTheDurationLine) {
  // One value on each side of the length limit for a genre: 64 bytes are still taken, 65 are not.
  const std::string g64(64, 'g'), g65(65, 'g');
  // A value that breaks a rule does not use up its field; the next line for it gets its turn. So
  // the 13-byte key is passed over for "Am", tempos of 300 and 40 for 120, and track numbers "0"
  // and "A1" for 4. Once a usable value is found, later ones are ignored, except that a later
  // album artist replaces the earlier one. The album artist also fills a missing artist, which is
  // why the first row expects "Second" twice. The duration is summed in seconds: 3 * 60 + 25.47 =
  // 205.47.
  const ListingCase cases[] = {
      {"container title wins over the stream's; the second album artist wins",
       "Input #0, mp3, from 'a.mp3':\n  Metadata:\n    title           : Song A\n    album_artist    : First\n"
       "    album_artist    : Second\n  Stream #0:0: Audio: mp3\n    Metadata:\n      title           : Song B\n",
       {.title = "Song A", .artist = "Second", .album_artist = "Second"}},
      {"an artist line beats the album artist",
       "  artist : Real\n  album_artist : Other\n",
       {.artist = "Real", .album_artist = "Other"}},
      {"a compilation by its ID3 frame, with its album artist",
       "TPE1: Luna Roja\nTPE2: Various Artists\nTCMP: 1\n",
       {.artist = "Luna Roja", .album_artist = "Various Artists", .compilation = true}},
      {"the MP4 flag and the Vorbis comment", "cpil: 1\n", {.compilation = true}},
      {"a flag of 0 is no compilation; the first flag wins", "compilation: 0\nCOMPILATION: 1\n", {.compilation = false}},
      {"id3 frame names",
       "TIT2: T\nTPE1: P\nTALB: L\nTCON: Jazz\nTYER: 1987\n",
       {.title = "T", .artist = "P", .album = "L", .year = 1987, .genre = "Jazz"}},
      {"a full date gives its year", "    date            : 2019-05-01\n", {.year = 2019}},
      {"a day-first date gives no year; a later year line does", "date: 05/01/2019\nyear: 1998\n", {.year = 1998}},
      {"years outside 1900..2100 are dropped", "date: 1899\ndate: 2101\ntdrc: 2100\n", {.year = 2100}},
      {"three digits are no year", "date: 199\n", {}},
      {"decimal bpm", "TBPM : 128.5\n", {.bpm = 128.5}},
      {"bpm bounds are excluded; a later bpm line is read", "bpm: 300\nfbpm: 40\nTBPM: 120\n", {.bpm = 120}},
      {"a bpm key without a number", "bpm: fast\n", {}},
      {"genre of 64 bytes is taken", "genre: " + g64 + "\n", {.genre = g64}},
      {"genre of 65 bytes is ignored, the next one taken", "genre: " + g65 + "\ntcon: Pop\n", {.genre = "Pop"}},
      {"musical key up to 12 bytes", "initialkey: 0123456789abc\nTKEY: Am\nkey: C\n", {.musical_key = "Am"}},
      {"duration with start and bitrate",
       "  Duration: 00:03:25.47, start: 0.025057, bitrate: 128 kb/s\n  Duration: 00:00:01.00\n",
       {.duration_secs = 205.47}},
      {"duration without digits", "  Duration: N/A, bitrate: N/A\n", {}},
      {"a lower-case duration label does not match the expression", "DURATION: 00:01:00.00\n", {}},
      {"escaped line breaks in lyrics; carriage returns removed", "lyrics-eng : one\\ntwo\\r\n", {.lyrics = "one\ntwo"}},
      {"uslt is a lyrics key", "USLT: la la\n", {.lyrics = "la la"}},
      {"a continuation line with an empty key matches nothing",
       "    lyrics          : first\n                    : second\n",
       {.lyrics = "first"}},
      {"lines without a colon and empty values are skipped", "title\ntitle:   \r\ntitle: Kept\r\n", {.title = "Kept"}},
      {"keys are trimmed and lower-cased", "   TiTlE   :  Spaced  \n", {.title = "Spaced"}},
      {"track and disc of a set",
       "    track           : 3/12\n    disc            : 2/2\n",
       {.track_number = 3, .disc_number = 2}},
      {"zero-padded numbers and frame names", "TRCK: 07\nTPOS: 01\n", {.track_number = 7, .disc_number = 1}},
      {"the first readable number wins",
       "tracknumber: 0\ntrack: A1\ntrack: 4\ndiscnumber: 99999\ndisc: 1\n",
       {.track_number = 4, .disc_number = 1}},
  };
  for (const ListingCase& c : cases) {
    // Names the row in a failure message, since all rows share the one comparison below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_ffmpeg_tag_listing(c.report), c.want);
  }
}

} // namespace
} // namespace vornix
