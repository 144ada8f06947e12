/*
 * Pins the numbers that a track is turned into, position by position, so that a change in scaling,
 * hashing or order shows up as a failed comparison. Text fields become a bucket index divided by
 * the bucket count, and the expected fractions in the position tests reuse the ones from the
 * bucket test.
 */
#include "vornix/pipeline/feature_vector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace vornix {
namespace {

TEST(TrackFeatureVector, TextBuckets) {
  // Reference hashes from another SipHash-1-3 (key 0) of the lower-cased bytes and 0xFF.
  struct Case {
    std::string_view text;
    std::size_t buckets;
    float value;
  };
  const Case cases[] = {
      {"unknown", 8, 6.0f / 8}, {"rock", 8, 5.0f / 8},  {"ROCK", 8, 5.0f / 8},  {"c#m", 12, 11.0f / 12},
      {"artist", 6, 0.0f / 6},  {"album", 6, 3.0f / 6}, {"Album", 6, 3.0f / 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_bucket(c.text, c.buckets), c.value);
  }
  EXPECT_EQ(text_bucket("ÉLECTRO", 8), text_bucket("électro", 8)); // full Unicode lower case
}

TEST(TrackFeatureVector, Positions) {
  Track bare;
  bare.artist = "artist";
  bare.album = "album";
  bare.duration_secs = 10;
  // Missing values do not all become 0: an absent tempo gives 0.5, an absent bit rate 0.4, and an
  // absent genre the bucket of "unknown".
  const auto v = build_track_feature_vector(bare);
  EXPECT_EQ(v[0], 0.5f);
  EXPECT_EQ(v[1], 0.0f);
  EXPECT_EQ(v[2], 0.4f);
  EXPECT_EQ(v[3], 6.0f / 8); // "unknown"
  EXPECT_EQ(v[4], 0.0f);
  EXPECT_EQ(v[5], 0.0f);
  EXPECT_EQ(v[6], 3.0f / 6);
  EXPECT_EQ(v[7], 0.0f);
  for (std::size_t i = 8; i < kFeatureVectorSize; ++i) EXPECT_EQ(v[i], 0.0f);

  struct Case {
    std::string_view name;
    std::optional<double> bpm;
    double duration;
    std::optional<std::int32_t> bitrate;
    float p0, p1, p2;
  };
  // 315 seconds lies halfway between 30 and 600, as 285 / 570 = 0.5, while 900 stays at 1. A tempo
  // of 0 that is present gives 0, not the 0.5 of an absent one.
  const Case cases[] = {
      {"bpm 40", 40.0, 30, 32, 0.0f, 0.0f, 0.2f},
      {"bpm 130", 130.0, 900, 128, 0.5f, 1.0f, 0.4f},
      {"bpm 250", 250.0, 315, 320, 1.0f, 0.5f, 1.0f},
      {"bpm 0 present", 0.0, 600, 1411, 0.0f, 1.0f, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Track t = bare;
    t.bpm = c.bpm;
    t.duration_secs = c.duration;
    t.bitrate = c.bitrate;
    t.genre = SharedText("Rock");
    t.musical_key = "C#m";
    t.replaygain_lufs = -9.0;
    const auto f = build_track_feature_vector(t);
    EXPECT_FLOAT_EQ(f[0], c.p0);
    EXPECT_FLOAT_EQ(f[1], c.p1);
    EXPECT_FLOAT_EQ(f[2], c.p2);
    EXPECT_EQ(f[3], 5.0f / 8);
    EXPECT_EQ(f[4], 11.0f / 12);
    EXPECT_EQ(f[7], 1.0f);
  }
  // A NaN tempo is passed on and not replaced by the default, so users of the vector can meet NaN.
  Track nan = bare;
  nan.bpm = std::nan("");
  EXPECT_TRUE(std::isnan(build_track_feature_vector(nan)[0]));
}

} // namespace
} // namespace vornix
