/*
 * Checks channel mixing with a table of cases, each sending a single frame through a mix built for
 * its channel counts and layout mask. The expected values spell out the weights, so a wrong
 * coefficient, a swapped side or a missing normalisation shows up in the output channel it
 * affects.
 */
#include "vornix/oxe/channel_mix.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace vornix {
namespace {

// Its square is 0.5, the -6 dB weight that a lone back centre gets on each side.
constexpr float kMinus3dB = 0.70710678f; // -3 dB

TEST(ChannelMix, FoldsEveryLayoutDownAndKeepsTheSimpleCases) {
  struct Case {
    std::string_view name;
    // 0 names no layout, so the input count alone picks the usual one. The stereo mask given with
    // three inputs must therefore yield the same result as the 3.0 case.
    std::uint64_t in_mask;
    std::vector<float> in;
    std::uint16_t out_channels;
    // Needs at least out_channels values, as the check indexes it by output channel.
    std::vector<float> out;
  };
  // Folds to stereo divide by the sum of the weights on a side, so full-scale input can't exceed
  // full scale. For 3.0 the left is (0.1 + 0.7071 * 0.3) / 1.7071, about 0.183.
  const std::vector<Case> cases = {
      {"same count, channel for channel", 0, {0.1f, 0.2f}, 2, {0.1f, 0.2f}},
      {"mono to the front pair", 0, {0.3f}, 2, {0.3f, 0.3f}},
      {"mono to 5.1: fronts only", 0, {0.3f}, 6, {0.3f, 0.3f, 0, 0, 0, 0}},
      {"stereo to mono averages", 0, {0.2f, 0.4f}, 1, {0.3f}},
      {"stereo to quad leaves the backs silent", 0, {0.5f, -0.5f}, 4, {0.5f, -0.5f, 0, 0}},
      {"3.0",
       0,
       {0.1f, 0.2f, 0.3f},
       2,
       {(0.1f + kMinus3dB * 0.3f) / (1 + kMinus3dB), (0.2f + kMinus3dB * 0.3f) / (1 + kMinus3dB)}},
      {"quad",
       0,
       {0.1f, 0.2f, 0.3f, 0.4f},
       2,
       {(0.1f + kMinus3dB * 0.3f) / (1 + kMinus3dB), (0.2f + kMinus3dB * 0.4f) / (1 + kMinus3dB)}},
      {"5.0",
       0,
       {0.1f, 0.2f, 0.3f, 0.4f, 0.5f},
       2,
       {(0.1f + kMinus3dB * 0.3f + kMinus3dB * 0.4f) / (1 + 2 * kMinus3dB),
        (0.2f + kMinus3dB * 0.3f + kMinus3dB * 0.5f) / (1 + 2 * kMinus3dB)}},
      {"5.1 drops the LFE",
       0,
       {1, 2, 3, 4, 5, 6},
       2,
       {(1 + kMinus3dB * 3 + kMinus3dB * 5) / (1 + 2 * kMinus3dB), (2 + kMinus3dB * 3 + kMinus3dB * 6) / (1 + 2 * kMinus3dB)}},
      {"6.1: back centre at -6 dB per side",
       0,
       {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f},
       2,
       {(0.1f + kMinus3dB * 0.3f + 0.5f * 0.5f + kMinus3dB * 0.6f) / (1.5f + 2 * kMinus3dB),
        (0.2f + kMinus3dB * 0.3f + 0.5f * 0.5f + kMinus3dB * 0.7f) / (1.5f + 2 * kMinus3dB)}},
      {"7.1",
       0,
       {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f},
       2,
       {(0.1f + kMinus3dB * 0.3f + kMinus3dB * 0.5f + kMinus3dB * 0.7f) / (1 + 3 * kMinus3dB),
        (0.2f + kMinus3dB * 0.3f + kMinus3dB * 0.6f + kMinus3dB * 0.8f) / (1 + 3 * kMinus3dB)}},
      {"a named layout: 4.0",
       AV_CH_LAYOUT_4POINT0,
       {0.1f, 0.2f, 0.3f, 0.4f},
       2,
       {(0.1f + kMinus3dB * 0.3f + 0.5f * 0.4f) / (1.5f + kMinus3dB),
        (0.2f + kMinus3dB * 0.3f + 0.5f * 0.4f) / (1.5f + kMinus3dB)}},
      {"a mask that does not match the count is the usual layout",
       AV_CH_LAYOUT_STEREO,
       {0.1f, 0.2f, 0.3f},
       2,
       {(0.1f + kMinus3dB * 0.3f) / (1 + kMinus3dB), (0.2f + kMinus3dB * 0.3f) / (1 + kMinus3dB)}},
      {"no usual layout: channel j to channel j", 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 2, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChannelMix mix(static_cast<std::uint16_t>(c.in.size()), c.in_mask, c.out_channels, 0);
    // Starting from 9 rather than 0 proves that silent channels are really written: one left
    // untouched would fail.
    std::vector<float> out(c.out_channels, 9.0f);
    mix.apply(c.in.data(), out.data());
    for (std::size_t j = 0; j < out.size(); ++j) EXPECT_NEAR(out[j], c.out[j], 1e-6) << j;
  }
}

} // namespace
} // namespace vornix
