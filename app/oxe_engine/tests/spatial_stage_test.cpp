/*
 * Calls the spatial stage directly on small interleaved blocks and checks when it must keep its
 * hands off, how it treats equal channels, and the delays and filter coefficients behind it.
 * Settings say what to apply, while a SpatialState carries the filter history and the cached rate
 * from one call to the next, so tests that need a clean start create a new one. The last test
 * covers the conversion of profile names and widths from and to text and numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "vornix/oxe_engine/spatial_stage.hpp"

namespace vornix {
namespace {

void enable(SpatialSettings& s, std::uint8_t profile = 0, std::uint16_t width = kSpatialDefaultWidth) {
  s.enabled = true;
  s.bit_perfect = false;
  s.profile = profile;
  s.width = width;
}

// The fixed seed makes the noise the same on every run. Dropping 8 bits leaves 24, which a float
// holds exactly, and dividing by 2^24 gives values from -0.5 up to but not including 0.5.
std::vector<float> noise(std::size_t n) {
  std::vector<float> v(n);
  std::uint32_t x = 12345;
  for (float& f : v) {
    x = x * 1664525u + 1013904223u;
    f = static_cast<float>(x >> 8) / 16777216.0f - 0.5f;
  }
  return v;
}

TEST(SpatialStage, LeavesBlocksAloneWhenItDoesNotApply) {
  struct Case {
    std::string_view name;
    std::uint16_t channels;
    std::size_t samples;
    bool enabled;
    bool bit_perfect;
  };
  const Case cases[] = {
      {"mono", 1, 64, true, false},        {"5.1", 6, 60, true, false},        {"one sample", 2, 1, true, false},
      {"switched off", 2, 64, false, false}, {"bit-perfect", 2, 64, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpatialSettings settings;
    // Set by hand because enable() clears bit_perfect, which the last case needs on together with
    // enabled.
    settings.enabled = c.enabled;
    settings.bit_perfect = c.bit_perfect;
    SpatialState state;
    auto block = noise(c.samples);
    const auto before = block;
    apply_spatial_stage(block, c.channels, 48000, state, settings);
    EXPECT_EQ(block, before);
  }
}

TEST(SpatialStage, AnOddLastSampleStaysUntouched) {
  SpatialSettings settings;
  enable(settings);
  SpatialState state;
  // Seven samples are three stereo frames and one left over.
  auto block = noise(7);
  const auto before = block;
  apply_spatial_stage(block, 2, 48000, state, settings);
  EXPECT_EQ(block[6], before[6]);
  // Shows that the stage really ran, so the untouched last sample means something.
  EXPECT_NE(block[0], before[0]);
}

TEST(SpatialStage, EqualChannelsStayEqualAndAConstantSettlesOnItself) {
  SpatialSettings settings;
  enable(settings, 2, 1000);
  SpatialState state;
  auto mono = noise(2000);
  std::vector<float> block;
  for (float x : mono) {
    block.push_back(x);
    block.push_back(x);
  }
  apply_spatial_stage(block, 2, 44100, state, settings);
  // Exact equality: left and right must go through identical arithmetic, or rounding would pull
  // them apart.
  for (std::size_t i = 0; i < block.size(); i += 2) ASSERT_EQ(block[i], block[i + 1]) << i;

  // The state used above still holds noise history, which would disturb the constant.
  SpatialState fresh;
  std::vector<float> constant(20'000, 0.4f);
  apply_spatial_stage(constant, 2, 48000, fresh, settings);
  EXPECT_NEAR(constant[constant.size() - 2], 0.4f, 1e-5);
  EXPECT_NEAR(constant.back(), 0.4f, 1e-5);
}

TEST(SpatialStage, WoodworthDelaysOfTheProfiles) {
  struct Case {
    std::string_view name;
    std::uint8_t profile;
    float width;
    std::uint32_t rate;
    float delay;
    float tolerance;
  };
  const Case cases[] = {
      {"over-ear open", 0, 1.0f, 48000, 36.0f, 0.05f},
      {"over-ear closed", 1, 1.0f, 48000, 34.8f, 0.05f},
      {"in-ear", 2, 1.0f, 48000, 32.8f, 0.05f},
      {"unknown profile uses the first row", 7, 1.0f, 48000, 36.0f, 0.05f},
      {"default width", 0, 0.72f, 48000, 29.8f, 0.05f},
      {"clamped at high rates", 0, 1.0f, 192000, 62.0f, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Delays are in samples, so they grow with the rate: 36 at 48 kHz is 0.75 ms, which would be
    // 144 at 192 kHz but is held at 62. The delay does not shrink in proportion to the width: 0.72
    // gives 29.8, not 25.9.
    EXPECT_NEAR(spatial_delay_samples(1.0f, c.width, c.profile, c.rate), c.delay, c.tolerance);
  }
}

TEST(SpatialStage, FilterCoefficientsFollowTheRate) {
  SpatialSettings settings;
  enable(settings);
  SpatialState state;
  std::vector<float> block{0.1f, -0.1f};
  apply_spatial_stage(block, 2, 48000, state, settings);
  EXPECT_EQ(state.cached_rate, 48000u);
  EXPECT_NEAR(state.k_low, 0.023287, 1e-5);
  EXPECT_NEAR(state.k_high, 0.36755, 1e-5);
  // Reuses the same state, so a change of rate has to refresh the cached coefficients.
  apply_spatial_stage(block, 2, 44100, state, settings);
  EXPECT_EQ(state.cached_rate, 44100u);
  EXPECT_NEAR(state.k_low, 0.025320, 1e-5);
  EXPECT_NEAR(state.k_high, 0.39266, 1e-5);
}

TEST(SpatialSettingsText, ProfileNamesAndWidths) {
  EXPECT_EQ(spatial_profile_name(0), "over_ear_open");
  EXPECT_EQ(spatial_profile_name(1), "over_ear_closed");
  EXPECT_EQ(spatial_profile_name(2), "in_ear");
  EXPECT_EQ(spatial_profile_name(200), "over_ear_open");
  EXPECT_EQ(spatial_profile_code("in_ear"), 2);
  // An unknown name gives no code, whereas an unknown code above falls back to the first name.
  EXPECT_EQ(spatial_profile_code("studio"), std::nullopt);
  EXPECT_EQ(spatial_width_thousandths(0.1), 350);
  EXPECT_EQ(spatial_width_thousandths(0.7204), 720);
  EXPECT_EQ(spatial_width_thousandths(2.0), 1000);
  // NaN has no place in the range of 350 to 1000, so it becomes the default rather than a limit.
  EXPECT_EQ(spatial_width_thousandths(std::nan("")), kSpatialDefaultWidth);
  EXPECT_TRUE(SpatialSettings{}.enabled == false);
}

} // namespace
} // namespace vornix
