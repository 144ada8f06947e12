/*
 * Checks the preset and limiter arithmetic sample by sample, with no engine. Presets carry a
 * DspMemory from one sample to the next, so their tests either let a constant input settle or
 * follow the memory by hand. The limiter keeps no state, and its block form is compared with the
 * single-sample form.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "vornix/oxe_engine/channel_command.hpp"
#include "vornix/oxe_engine/dsp_presets.hpp"

namespace vornix {
namespace {

// Starts from an empty memory and returns the last output, by which time filters and delays have
// reached their steady value for a constant input.
float settle(std::uint8_t code, float x, int samples = 20'000) {
  DspMemory memory;
  float y = 0.0f;
  for (int i = 0; i < samples; ++i) y = apply_dsp_preset_sample(code, x, memory);
  return y;
}

TEST(DspPresets, ConstantInputsSettleWhereTheFormulasSay) {
  struct Case {
    std::string_view name;
    std::uint8_t code;
    float input;
    double expected;
  };
  const Case cases[] = {
      {"transparent", kPresetTransparent, 0.5f, 0.5},
      {"unknown code is transparent", 9, -0.7f, -0.7},
      {"vinyl_warmth", kPresetVinylWarmth, 0.5f, std::tanh(0.575) * 0.96}, // ≈ 0.49826
      {"concert_hall", kPresetConcertHall, 1.0f, 0.933125},
      {"studio_dry", kPresetStudioDry, 1.0f, 0.98},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(settle(c.code, c.input), c.expected, 1e-5);
  }
  EXPECT_NEAR(settle(kPresetVinylWarmth, 0.5f), 0.49826, 1e-5);
  EXPECT_NEAR(soft_limit(settle(kPresetConcertHall, 1.0f)), 0.92098, 1e-5);
}

TEST(DspPresets, OneMemoryRunsThroughInterleavedChannels) {
  // Stereo with a silent right channel: the vinyl low-pass sees 1, 0, 1, 0, …
  std::vector<float> block{1.0f, 0.0f, 1.0f, 0.0f};
  DspMemory memory;
  apply_dsp_preset(kPresetVinylWarmth, block, memory);
  const double m1 = 0.08;
  const double m2 = m1 + 0.08 * (0.0 - m1);
  // The memory holds single precision, hence the casts. In numbers, it goes from 0.08 to 0.0736
  // and then to 0.147712, so the silent channel is not silent in the output.
  const double m3 = static_cast<float>(m2) + 0.08 * (1.0 - static_cast<float>(m2));
  EXPECT_NEAR(block[0], std::tanh(1.15 * m1) * 0.96, 1e-7);
  EXPECT_NEAR(block[1], std::tanh(1.15 * m2) * 0.96, 1e-7);
  EXPECT_NEAR(block[2], std::tanh(1.15 * m3) * 0.96, 1e-7);
}

TEST(SoftLimiter, KneeAndCeiling) {
  struct Case {
    float in;
    float out;
    float tolerance;
  };
  // Up to 0.89 the input passes unchanged. Above it, with d = |x| - 0.89, the output is 0.89 +
  // 0.11 * d / (d + 0.11). An input of 1.0 gives d = 0.11 and so 0.945, and the sign is kept.
  const Case cases[] = {
      {-0.5f, -0.5f, 0.0f}, {0.89f, 0.89f, 0.0f},   {1.0f, 0.945f, 1e-6f},
      {2.0f, 0.99008f, 1e-5f}, {100.0f, 0.99988f, 1e-5f}, {-2.0f, -0.99008f, 1e-5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_NEAR(soft_limit(c.in), c.out, c.tolerance);
  }
  // Below full scale for any level a gain of at most 4 can make; single precision rounds the
  // knee of absurd levels up to exactly 1.0, never beyond.
  for (float y : {1.0f, 10.0f, 100.0f, -100.0f}) EXPECT_LT(std::fabs(soft_limit(y)), 1.0f) << y;
  for (float y : {1e6f, 3.4e38f, -3.4e38f}) EXPECT_LE(std::fabs(soft_limit(y)), 1.0f) << y;
}

TEST(SoftLimiter, TheBlockPathMatchesTheFormulaAfterTheGain) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
  // 1003 is no multiple of 4, 8 or 16, so samples left over after full groups are checked too.
  std::vector<float> block(1003);
  for (float& x : block) x = dist(rng);
  for (float gain : {0.0f, 0.5f, 1.0f, 2.7f, 4.0f}) {
    SCOPED_TRACE(gain);
    auto got = block;
    apply_gain_and_limit(got, gain);
    for (std::size_t i = 0; i < block.size(); ++i) ASSERT_FLOAT_EQ(got[i], soft_limit(gain * block[i])) << i;
  }
}

} // namespace
} // namespace vornix
