// The binary form of a search answer: the optional track fields, left out or tagged, in their order.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "vornix/search/response.hpp"

namespace vornix {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the low `size` bytes of v, lowest byte first, whatever the byte order of the machine.
// put_u(b, 400, 8) gives 0x90, 0x01 and six zeros. `size` may be at most 8, because a shift by 64
// bits or more is undefined.
void put_u(Bytes& b, std::uint64_t v, int size) {
  for (int i = 0; i < size; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Goes through the bit pattern, so the comparison is exact, with no rounding: 1.5 becomes six zero
// bytes, then 0xF8, 0x3F.
void put_f(Bytes& b, double v) { put_u(b, std::bit_cast<std::uint64_t>(v), 8); }
// The length counts bytes, not characters: "A · B" is written with length 6, since the middle dot
// takes two bytes in UTF-8.
void put_text(Bytes& b, std::string_view s) {
  put_u(b, s.size(), 8);
  b.insert(b.end(), s.begin(), s.end());
}

// Sets just the fields that are written without a tag; all the optional ones stay empty, so a test
// adds what it wants to see.
Track bare() {
  Track t;
  t.id = "i";
  t.title = "T";
  t.artist = "A";
  t.album = "B";
  t.duration_secs = 1.5;
  t.file_path = "/f";
  t.created_at = "c";
  return t;
}

// The hit's own values are fixed here and spelled out again as bytes in hit_head, so a change to
// one needs the same change in the other.
GlobalSearchResponse one_track(Track t) {
  GlobalSearchResponse r;
  r.results.push_back({.kind = SearchHitKind::Track,
                       .id = "i",
                       .title = "T",
                       .subtitle = "A · B",
                       .section = std::nullopt,
                       .score = 400,
                       .track = std::move(t)});
  r.elapsed_ms = 7;
  return r;
}

// The bytes both tests share, from the number of hits to the track's album. They end there because
// year, the next field, is the first one in which the two tests differ.
Bytes hit_head() {
  Bytes b;
  put_u(b, 1, 8);
  put_u(b, 2, 4);
  put_text(b, "i");
  put_text(b, "T");
  b.push_back(1);
  put_text(b, "A · B");
  // The empty section is a lone 0, while the subtitle above has a 1 before its text.
  b.push_back(0);
  put_u(b, 400, 8);
  // The track is itself optional in the hit, so it gets a tag before its first field.
  b.push_back(1);
  put_text(b, "i");
  put_text(b, "T");
  put_text(b, "A");
  put_text(b, "B");
  return b;
}

// An empty optional field before created_at still costs one 0 byte; one after it costs nothing, so
// the elapsed time follows the text "c" directly.
TEST(GlobalSearchBinary, AbsentFieldsLeaveNoByteAfterCreatedAt) {
  Bytes want = hit_head();
  want.insert(want.end(), {0, 0}); // year, genre
  put_f(want, 1.5);
  put_text(want, "/f");
  want.insert(want.end(), {0, 0, 0}); // cover_path, bitrate, format
  put_text(want, "c");
  put_u(want, 7, 8); // elapsedMs at once
  EXPECT_EQ(global_search_binary(one_track(bare())), want);
}

// The numeric fields that share a width hold different values, 1 to 9 for the doubles, so two
// fields written in swapped order would break the comparison.
TEST(GlobalSearchBinary, EveryFieldInItsOrder) {
  Track t = bare();
  t.year = -2;
  t.genre = SharedText("g");
  t.cover_path = "/c";
  t.bitrate = 320;
  t.format = "flac";
  t.replaygain_lufs = 1;
  t.replaygain_track_peak = 2;
  t.replaygain_track_gain_db = 3;
  t.replaygain_album_lufs = 4;
  t.replaygain_album_peak = 5;
  t.replaygain_album_gain_db = 6;
  t.bpm = 7;
  t.musical_key = "Am";
  t.source_url = "u";
  t.lead_trim_secs = 8;
  t.tail_trim_secs = 9;
  t.audio_suspicious = true;
  t.sample_rate = 44100;
  t.channels = 2;
  t.musicbrainz_id = "m";
  t.acoustic_fingerprint = "f";
  t.file_missing = false;
  t.audio_corrupt = true;
  t.semantic_tags = std::vector<std::string>{"x", "yz"};
  Bytes want = hit_head();
  want.push_back(1);
  // A negative year travels as its 32-bit two's complement: -2 becomes 0xFE, 0xFF, 0xFF, 0xFF.
  put_u(want, static_cast<std::uint32_t>(-2), 4);
  want.push_back(1);
  put_text(want, "g");
  put_f(want, 1.5);
  put_text(want, "/f");
  want.push_back(1);
  put_text(want, "/c");
  want.push_back(1);
  put_u(want, 320, 4);
  want.push_back(1);
  put_text(want, "flac");
  put_text(want, "c");
  for (double v : {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0}) {
    want.push_back(1);
    put_f(want, v);
  }
  want.push_back(1);
  put_text(want, "Am");
  want.push_back(1);
  put_text(want, "u");
  for (double v : {8.0, 9.0}) {
    want.push_back(1);
    put_f(want, v);
  }
  want.insert(want.end(), {1, 1});
  want.push_back(1);
  put_u(want, 44100, 4);
  want.push_back(1);
  put_u(want, 2, 4);
  want.push_back(1);
  put_text(want, "m");
  want.push_back(1);
  want.push_back(1); // has a fingerprint: the text never leaves
  // A flag set to false is not an absent one: file_missing gives 1, 0 (present, false), and
  // audio_corrupt gives 1, 1.
  want.insert(want.end(), {1, 0, 1, 1});
  want.push_back(1);
  // After its tag the list has a count of eight bytes; its texts then carry their lengths but no
  // tags of their own.
  put_u(want, 2, 8);
  put_text(want, "x");
  put_text(want, "yz");
  put_u(want, 7, 8);
  EXPECT_EQ(global_search_binary(one_track(t)), want);
}

TEST(GlobalSearchBinary, BytesAsAJsonArray) {
  EXPECT_EQ(byte_array_json({}), "[]");
  EXPECT_EQ(byte_array_json({0, 255, 7}), "[0,255,7]");
  // With no hits, what remains is the count and the elapsed time, eight zero bytes each.
  EXPECT_EQ(byte_array_json(global_search_binary({})), "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]");
}

} // namespace
} // namespace vornix
