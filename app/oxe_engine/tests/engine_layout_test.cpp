// Surround files through the real engine to a stereo device of the File backend: every layout
// folds its centre and surrounds into the pair.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_test_rig.hpp"

namespace vornix {
namespace {

using oxetest::EngineRig;
using vornix::testing::make_audio;

constexpr float kMinus3dB = 0.70710678f; // -3 dB

TEST(OxeEngineLayouts, EverySurroundLayoutFoldsDownOnAStereoDevice) {
  struct Case {
    const char* name;
    const char* layout; // FFmpeg's name
    int channels;
    const char* file;
    std::vector<std::string> codec;
    float left, right;
  };
  // Channel n holds the constant (n + 1) / 10, in the layout's own order.
  const Case cases[] = {
      {"3.0 FLAC",
       "3.0",
       3,
       "c3.flac",
       {"-c:a", "flac"},
       (0.1f + kMinus3dB * 0.3f) / (1 + kMinus3dB),
       (0.2f + kMinus3dB * 0.3f) / (1 + kMinus3dB)},
      {"quad FLAC",
       "quad",
       4,
       "c4.flac",
       {"-c:a", "flac"},
       (0.1f + kMinus3dB * 0.3f) / (1 + kMinus3dB),
       (0.2f + kMinus3dB * 0.4f) / (1 + kMinus3dB)},
      {"4.0 WAV",
       "4.0",
       4,
       "c4.wav",
       {"-c:a", "pcm_f32le"},
       (0.1f + kMinus3dB * 0.3f + 0.5f * 0.4f) / (1.5f + kMinus3dB),
       (0.2f + kMinus3dB * 0.3f + 0.5f * 0.4f) / (1.5f + kMinus3dB)},
      {"5.0 FLAC",
       "5.0",
       5,
       "c5.flac",
       {"-c:a", "flac"},
       (0.1f + kMinus3dB * 0.3f + kMinus3dB * 0.4f) / (1 + 2 * kMinus3dB),
       (0.2f + kMinus3dB * 0.3f + kMinus3dB * 0.5f) / (1 + 2 * kMinus3dB)},
      {"5.1 FLAC",
       "5.1",
       6,
       "c6.flac",
       {"-c:a", "flac"},
       (0.1f + kMinus3dB * 0.3f + kMinus3dB * 0.5f) / (1 + 2 * kMinus3dB),
       (0.2f + kMinus3dB * 0.3f + kMinus3dB * 0.6f) / (1 + 2 * kMinus3dB)},
      {"6.1 FLAC",
       "6.1",
       7,
       "c7.flac",
       {"-c:a", "flac"},
       (0.1f + kMinus3dB * 0.3f + 0.5f * 0.5f + kMinus3dB * 0.6f) / (1.5f + 2 * kMinus3dB),
       (0.2f + kMinus3dB * 0.3f + 0.5f * 0.5f + kMinus3dB * 0.7f) / (1.5f + 2 * kMinus3dB)},
      {"7.1 FLAC",
       "7.1",
       8,
       "c8.flac",
       {"-c:a", "flac"},
       (0.1f + kMinus3dB * 0.3f + kMinus3dB * 0.5f + kMinus3dB * 0.7f) / (1 + 3 * kMinus3dB),
       (0.2f + kMinus3dB * 0.3f + kMinus3dB * 0.6f + kMinus3dB * 0.8f) / (1 + 3 * kMinus3dB)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig;
    std::string exprs;
    for (int n = 0; n < c.channels; ++n) exprs += (n > 0 ? "|" : "") + std::to_string((n + 1) / 10.0);
    const auto file = make_audio(rig.dir / c.file, "aevalsrc=exprs='" + exprs + "':c=" + c.layout + ":s=48000:d=0.5", c.codec);
    rig.play(file);
    ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.active; }));
    rig.host->pump(960);
    const auto captured = rig.close_and_capture();
    ASSERT_GE(captured.size(), 960u * 2);
    // Every frame, also past the first source block (1024 samples is no whole number of 3, 5 or 7
    // channel frames).
    for (std::size_t f = 0; f < 960; f += 7) {
      SCOPED_TRACE(f);
      ASSERT_NEAR(captured[f * 2], c.left, 1e-4); // FLAC holds 16-bit samples
      ASSERT_NEAR(captured[f * 2 + 1], c.right, 1e-4);
    }
  }
}

} // namespace
} // namespace vornix
