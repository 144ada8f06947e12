/*
 * Checks the engine's pure planning functions against tables of inputs and expected results, with
 * no engine, device or clock running. The fade tests go from bounded lengths to step sizes, then
 * to the gain at a given frame. The others cover the choice and timing of a device switch, and
 * when a track counts as ended.
 */
#include <gtest/gtest.h>

#include <optional>

#include "vornix/oxe_engine/engine_plan.hpp"
#include "vornix/oxe_engine/gain.hpp"

namespace vornix {
namespace {

TEST(OxeEnginePlan, FadeBoundsAndSteps) {
  struct Case {
    std::uint32_t asked;
    std::uint32_t fade_out;
    long step_ms;
    std::uint32_t crossfade;
  };
  // Fade-outs are held to 50..2000 ms and crossfades to 100..10000 ms; a step is a tenth of the
  // bounded fade-out, so 20000 gives 2000 / 10 = 200 ms.
  const Case cases[] = {{0, 50, 5, 100}, {50, 50, 5, 100}, {500, 500, 50, 500}, {5000, 2000, 200, 5000}, {20000, 2000, 200, 10000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(bounded_fade_out_ms(c.asked), c.fade_out);
    EXPECT_EQ(fade_out_step(c.asked).count(), c.step_ms);
    EXPECT_EQ(bounded_crossfade_ms(c.asked), c.crossfade);
  }
  // The argument counts tenths of volume left, so a fade runs from 10 down to 0.
  EXPECT_FLOAT_EQ(fade_out_volume(10), 1.0f);
  EXPECT_FLOAT_EQ(fade_out_volume(3), 0.3f);
  EXPECT_FLOAT_EQ(fade_out_volume(0), 0.0f);
}

TEST(OxeEnginePlan, FadeOutRampInFramesAndItsDeadline) {
  struct Case {
    const char* name;
    std::uint32_t fade_ms, rate;
    std::uint64_t step_frames;
    long deadline_ms;
  };
  // The fade is bounded before it is split: 10 ms becomes 50, a step 5 ms, and 44100 * 5 / 1000 =
  // 220.5 is cut to 220 frames. The deadline is twice the eleven steps: 2 * 11 * 5 = 110 ms.
  const Case cases[] = {{"100 ms at 48 kHz", 100, 48000, 480, 220},
                        {"shortest fade", 10, 44100, 220, 110},
                        {"longest fade", 9000, 96000, 19200, 4400},
                        {"a rate too low for one frame a step", 50, 100, 1, 110}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fade_out_step_frames(c.fade_ms, c.rate), c.step_frames);
    EXPECT_EQ(fade_out_deadline(c.fade_ms).count(), c.deadline_ms);
  }

  struct Frame {
    std::uint64_t frame;
    std::optional<float> gain;
  };
  // With 10 frames a step, frame 55 lies in step 5 and plays at 0.5. Step 10 is a full step of
  // silence; from frame 110 no gain is left, which marks the fade as over.
  const Frame frames[] = {{0, 1.0f},  {9, 1.0f},   {10, 0.9f},  {55, 0.5f},
                          {99, 0.1f}, {100, 0.0f}, {109, 0.0f}, {110, std::nullopt}};
  for (const auto& f : frames) {
    SCOPED_TRACE(f.frame);
    EXPECT_EQ(fade_out_gain_at(f.frame, 10), f.gain);
  }
}

TEST(OxeEnginePlan, SwitchTargetAndTiming) {
  // A blank id gives no target, while spaces inside a name survive the trimming.
  EXPECT_EQ(switch_target("   "), std::nullopt);
  EXPECT_EQ(switch_target(""), std::nullopt);
  EXPECT_EQ(switch_target(" out-2\t"), "out-2");
  EXPECT_EQ(switch_target("USB DAC"), "USB DAC");

  struct Case {
    const char* name;
    std::uint32_t rate;
    float measured;
    std::uint32_t override_ms;
    bool exclusive;
    std::uint32_t frames;
    std::uint32_t drain;
  };
  const float m = 512.0f / 48000.0f * 1000.0f;
  // An override replaces the measured length but stays within frame limits: 500 ms would be 24000
  // frames and is held to 8192, 1 ms would be 44 and is raised to 128.
  const Case cases[] = {{"shared 48 kHz", 48000, m, 0, false, 512, 45},
                        {"exclusive 48 kHz", 48000, m, 0, true, 320, 37},
                        {"override 500 ms", 48000, m, 500, false, 8192, 180},
                        {"override 1 ms", 44100, m, 1, false, 128, 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SwitchTiming t = plan_switch_timing(c.rate, c.measured, c.override_ms, c.exclusive);
    EXPECT_EQ(t.buffer_frames, c.frames);
    EXPECT_EQ(t.drain_ms, c.drain);
  }
}

TEST(OxeEnginePlan, EndOfTrackIsTheEndOfDecodingWhateverTheDeclaredLength) {
  struct Case {
    const char* name;
    bool drained;
    double position;
    double declared;
    bool ended;
    double duration;
  };
  // Only a drained decoder ends a track. At 9.93 of 10.0 the gap is 70 ms, so the declared length
  // stands; at 4.5 the position replaces it.
  const Case cases[] = {{"drained at the declared end", true, 9.95, 10.0, true, 10.0},
                        {"within 80 ms keeps the declared length", true, 9.93, 10.0, true, 10.0},
                        {"truncated: ends short, reports what played", true, 4.5, 10.0, true, 4.5},
                        {"no declared length", true, 3.0, 0.0, true, 3.0},
                        {"longer than declared", true, 12.0, 10.0, true, 12.0},
                        {"still decoding at the declared end", false, 10.0, 10.0, false, 10.0},
                        {"still decoding past it", false, 11.0, 10.0, false, 10.0},
                        {"very short track", true, 0.0, 0.05, true, 0.05}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TrackEnd end = end_of_track(c.drained, c.position, c.declared);
    EXPECT_EQ(end.ended, c.ended);
    EXPECT_EQ(end.duration_secs, c.duration);
  }
}

} // namespace
} // namespace vornix
