/*
 * Follows a seek index from its making to its use: built from an audio file or fed positions
 * directly, written as JSON and read back, searched for a start frame, and handed to a decoder for
 * seeking. The tests that need a file encode the same twelve-second tone in a temporary folder, so
 * the expected frame numbers can be worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "oxe_test_support.hpp"
#include "vornix/oxe/decoder.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

using testing::make_audio;
using testing::TempDir;

// 529,200 frames, so the marks at 0, 5 and 10 seconds fall inside it and the one at 15 does not.
const std::string kTone12s = "aevalsrc=exprs='0.5*sin(2*PI*1000*t)':s=44100:d=12";

TEST(OxeSeekIndex, BuildsOneEntryEveryFiveSeconds) {
  TempDir dir;
  const auto path = make_audio(dir / "long.flac", kTone12s);
  auto index = build_seek_index(path);
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  EXPECT_EQ(index->sample_rate, 44100u);
  const std::vector<SeekEntry> expected = {{0, 0}, {220500, 0}, {441000, 0}};
  EXPECT_EQ(index->entries, expected);
  EXPECT_EQ(serialize_seek_index(*index), "{\"sample_rate\":44100,\"entries\":[{\"frame\":0,\"byte_offset\":0},"
                                          "{\"frame\":220500,\"byte_offset\":0},{\"frame\":441000,\"byte_offset\":0}]}");
  EXPECT_FALSE(build_seek_index(dir / "missing.flac").has_value());
}

// With a rate of 0 the step between marks is 0 too, and a loop adding it would never pass the
// position; just the entry at frame 0 is expected.
TEST(OxeSeekIndex, BuilderNeverLoopsOnARateOfZero) {
  SeekIndexBuilder zero(0);
  zero.advance_to(10'000'000);
  zero.advance_to(UINT64_MAX);
  EXPECT_EQ(std::move(zero).finish().entries, (std::vector<SeekEntry>{{0, 0}}));

  // An hour at 48 kHz needs 721 entries, recorded in steps of 240,000 frames.
  SeekIndexBuilder hour(48000);
  // 4096 does not divide the hour's 172,800,000 frames: the loop stops at 172,797,952, and the
  // call after it reaches the last mark. Entries hold the marks, not the reported positions: the
  // first position past 240,000 is 241,664.
  for (std::uint64_t pos = 0; pos <= 3600ull * 48000; pos += 4096) hour.advance_to(pos);
  hour.advance_to(3600ull * 48000);
  auto entries = std::move(hour).finish().entries;
  ASSERT_EQ(entries.size(), 721u);
  EXPECT_EQ(entries[1].frame, 240000u);
  EXPECT_EQ(entries.back().frame, 3600ull * 48000);
}

TEST(OxeSeekIndex, StoredFormReadsStrictly) {
  struct Case {
    std::string_view name;
    std::string_view json;
    bool ok;
    std::size_t entries = 0;
  };
  // Unknown keys and any key order pass; missing, repeated or out-of-range values do not.
  // 4294967296 is one more than a 32-bit rate can hold. The entry count is compared only for
  // accepted forms.
  const Case cases[] = {
      {"compact", R"({"sample_rate":44100,"entries":[{"frame":0,"byte_offset":0}]})", true, 1},
      {"any order, white space, extra key",
       " { \"entries\" : [ ] , \"extra\": [1,{}], \"sample_rate\" : 48000 } ", true, 0},
      {"entry keys in any order", R"({"sample_rate":1,"entries":[{"byte_offset":0,"frame":5}]})", true, 1},
      {"only sample_rate", R"({"sample_rate":48000})", false},
      {"entry without byte_offset", R"({"sample_rate":1,"entries":[{"frame":5}]})", false},
      {"repeated key", R"({"sample_rate":1,"sample_rate":2,"entries":[]})", false},
      {"negative frame", R"({"sample_rate":1,"entries":[{"frame":-1,"byte_offset":0}]})", false},
      {"fractional frame", R"({"sample_rate":1,"entries":[{"frame":1.5,"byte_offset":0}]})", false},
      {"rate beyond 32 bits", R"({"sample_rate":4294967296,"entries":[]})", false},
      {"text after the object", R"({"sample_rate":1,"entries":[]} x)", false},
      {"not json", "sample_rate=1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto index = deserialize_seek_index(c.json);
    ASSERT_EQ(index.has_value(), c.ok) << (index ? "" : index.error().to_string());
    if (index) {
      EXPECT_EQ(index->entries.size(), c.entries);
    } else {
      EXPECT_FALSE(index.error().to_string().empty());
    }
  }
  // byte_offset is always written as 0.
  SeekIndex odd{.sample_rate = 8000, .entries = {{0, 7}, {40000, 9}}};
  auto back = deserialize_seek_index(serialize_seek_index(odd));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->entries, (std::vector<SeekEntry>{{0, 0}, {40000, 0}}));
}

TEST(OxeSeekIndex, StartFrameIsTheLastEntryAtOrBeforeTheTarget) {
  const std::vector<SeekEntry> entries = {{0, 0}, {220500, 0}, {441000, 0}};
  struct Case {
    std::uint64_t target;
    std::uint64_t start;
  };
  for (const Case& c : {Case{0, 0}, Case{308700, 220500}, Case{441000, 441000}, Case{UINT64_MAX, 441000}}) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(seek_index_start_frame(entries, c.target).value(), c.start);
  }
  // Nothing lies at or before frame 10 here, so the first entry is given though it is past the
  // target; an empty list is an error instead.
  const std::vector<SeekEntry> late = {{1000, 0}, {2000, 0}};
  EXPECT_EQ(seek_index_start_frame(late, 10).value(), 1000u);
  auto empty = seek_index_start_frame({}, 10);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), "Índice vacío");
}

TEST(OxeSeekIndex, IndexedSeeksLandWhereAccurateSeeksDo) {
  TempDir dir;
  for (const char* name : {"long.flac", "long.mp3", "long.m4a"}) {
    SCOPED_TRACE(name);
    const auto path = make_audio(dir / name, kTone12s);
    auto built = build_seek_index(path);
    ASSERT_TRUE(built.has_value());
    auto shared = std::make_shared<const SeekIndex>(*built);
    auto plain = open_audio_decoder(path);
    auto indexed = open_audio_decoder(path, shared);
    ASSERT_TRUE(plain.has_value() && indexed.has_value());
    // Pointer equality: the decoder holds the very index it was given, not a copy.
    EXPECT_EQ(indexed->seek_index(), shared);
    // Forward, back and forward again on the same two decoders. At 7 s the nearest earlier entry
    // is 220,500, yet the seek must end at 308,700.
    for (double secs : {7.0, 2.5, 11.0}) {
      SCOPED_TRACE(secs);
      ASSERT_TRUE(seek_decoder(*plain, secs).has_value());
      ASSERT_TRUE(seek_decoder(*indexed, secs).has_value());
      EXPECT_EQ(indexed->position(), static_cast<std::uint64_t>(secs * 44100));
      EXPECT_EQ(indexed->position(), plain->position());
      auto a = read_samples(*plain, 2048);
      auto b = read_samples(*indexed, 2048);
      ASSERT_TRUE(a.has_value() && b.has_value());
      ASSERT_EQ(*a, *b);
      // Equal positions would not show that the audio matches, so the samples are compared too.
      // They are not consumed, so the next seek begins with samples still waiting.
      for (std::size_t i = 0; i < *a; ++i) ASSERT_NEAR(plain->samples()[i], indexed->samples()[i], 1e-4) << i;
    }
  }
}

TEST(OxeSeekIndex, AnEntryBeyondTheTargetIsWhereTheSeekStops) {
  TempDir dir;
  const auto path = make_audio(dir / "long.flac", kTone12s);
  // Two entries are enough for the index to be used: 1 s is frame 44,100, before both, so the
  // start frame is 220,500 and the decoder stays there.
  auto late = std::make_shared<const SeekIndex>(SeekIndex{44100, {{220500, 0}, {441000, 0}}});
  auto d = open_audio_decoder(path, late);
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(seek_decoder(*d, 1.0).has_value());
  EXPECT_EQ(d->position(), 220500u);
  // A single entry skips the index: the accurate seek is taken.
  auto single = std::make_shared<const SeekIndex>(SeekIndex{44100, {{441000, 0}}});
  auto s = open_audio_decoder(path, single);
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(seek_decoder(*s, 1.0).has_value());
  EXPECT_EQ(s->position(), 44100u);
}

} // namespace
} // namespace vornix
