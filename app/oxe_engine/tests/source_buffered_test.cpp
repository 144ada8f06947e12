/*
 * Drives a BufferedSource over a ring that the test fills by hand, so no decoder runs beside it
 * and the outcome of a pull is known in advance. The BufferShared is the meeting point: the test
 * pushes samples, changes the gain or sets done on it, and the source reads that state on its next
 * pull. QuietHooks supplies the hooks the source is built with, and the last two tests use them to
 * observe the spatial stage, the tap and the seek report.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "buffer_fakes.hpp"
#include "vornix/oxe_engine/channel_command.hpp"
#include "vornix/oxe_engine/dsp_presets.hpp"
#include "vornix/oxe_engine/source_buffered.hpp"

namespace vornix {
namespace {

using oxetest::QuietHooks;

// Leaves done unset, so a drained ring counts as an underrun until the test sets it. The capacity
// is 4096 samples, not frames; the largest input here, 500 frames of 7 channels, takes 3500.
std::shared_ptr<BufferShared> ring_with(std::vector<float> samples, std::uint16_t channels = 2, float gain = 1.0f) {
  auto shared = std::make_shared<BufferShared>(44100, channels, gain, 4096);
  shared->ring.push(samples);
  return shared;
}

TEST(BufferedSource, AnEmptyRingIsAnUnderrunUntilSamplesComeAndEndsOnceDone) {
  auto shared = std::make_shared<BufferShared>(44100, 2, 1.0f, 4096);
  QuietHooks q;
  BufferedSource source({.shared = shared, .hooks = q.hooks()});
  std::vector<float> out(8);
  auto r = source.pull(out);
  EXPECT_EQ(r.samples, 0u);
  EXPECT_FALSE(r.ended);

  shared->ring.push(std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f});
  r = source.pull(out);
  EXPECT_EQ(r.samples, 4u);
  EXPECT_FALSE(r.ended);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 4), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));

  // An empty ring alone does not end the source; it takes done as well.
  shared->done = true;
  r = source.pull(out);
  EXPECT_EQ(r.samples, 0u);
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(source.channels(), 2);
  EXPECT_EQ(source.sample_rate(), 44100u);
  EXPECT_FALSE(source.try_seek(1.0));
}

TEST(BufferedSource, BlocksSplitNoFrameWhateverTheChannelCount) {
  // None of these counts divides a power of two, so a processing block of such a size would cut a
  // frame unless it were rounded down to whole frames.
  for (std::uint16_t channels : {3, 5, 6, 7}) {
    SCOPED_TRACE(channels);
    std::vector<float> frames;
    // The value names the channel (0.1 for the first, 0.7 for the seventh), so a slip by one
    // sample shows up in the comparison.
    for (int f = 0; f < 500; ++f)
      for (std::uint16_t c = 0; c < channels; ++c) frames.push_back(0.1f * static_cast<float>(c + 1));
    auto shared = ring_with(frames, channels);
    QuietHooks q;
    BufferedSource source({.shared = shared, .hooks = q.hooks()});
    std::vector<float> out(frames.size());
    ASSERT_EQ(source.pull(out).samples, frames.size());
    EXPECT_EQ(out, frames);
  }
}

TEST(BufferedSource, ReturnsWholeFramesAndAdvancesThePositionByThem) {
  // Nine stereo samples make four whole frames and one half.
  auto shared = ring_with(std::vector<float>(9, 0.25f));
  QuietHooks q;
  BufferedSource source({.shared = shared, .hooks = q.hooks()});
  std::vector<float> out(8);
  EXPECT_EQ(source.pull(out).samples, 8u);
  EXPECT_EQ(shared->ring.position_frame(), 4u);
  // One sample of an unfinished frame waits for its partner...
  EXPECT_EQ(source.pull(out).samples, 0u);
  // ...and is played padded with silence once the file is over.
  shared->done = true;
  auto r = source.pull(out);
  ASSERT_EQ(r.samples, 2u);
  EXPECT_EQ(out[0], 0.25f);
  EXPECT_EQ(out[1], 0.0f);
  // The padded frame still counts as audio, so the end is reported one pull later.
  EXPECT_TRUE(source.pull(out).ended);
}

TEST(BufferedSource, GainActsOnceBeforeTheLimiterAndFollowsChanges) {
  // At gain 2, 0.3 becomes 0.6; applied twice it would be 1.2. The 0.5 reaches 1.0 and comes out
  // as 0.945, which shows the limiter running after the gain.
  auto shared = ring_with({0.3f, -0.3f, 0.5f, -0.5f, 0.2f, 0.2f}, 2, 2.0f);
  QuietHooks q;
  BufferedSource source({.shared = shared, .hooks = q.hooks()});
  std::vector<float> out(4);
  ASSERT_EQ(source.pull(out).samples, 4u);
  EXPECT_FLOAT_EQ(out[0], 0.6f);
  EXPECT_FLOAT_EQ(out[1], -0.6f);
  EXPECT_FLOAT_EQ(out[2], 0.945f); // soft_limit(1.0)
  EXPECT_FLOAT_EQ(out[3], -0.945f);
  // The last pair is still in the ring and takes the gain in force when it is pulled: 0.2 * 0.5 =
  // 0.1.
  shared->gain = 0.5f;
  ASSERT_EQ(source.pull(out).samples, 2u);
  EXPECT_FLOAT_EQ(out[0], 0.1f);
}

TEST(BufferedSource, RunsPresetSpatialGainAndLimiterInThatOrder) {
  std::vector<float> input;
  for (int i = 0; i < 400; ++i) input.push_back(oxetest::fake_sample(static_cast<std::uint64_t>(i) * 977));
  auto shared = ring_with(input, 2, 3.0f);
  QuietHooks q;
  q.spatial.enabled = true;
  q.spatial.profile = 1;
  q.record_tap = true;
  BufferedSource source({.shared = shared, .preset = kPresetConcertHall, .hooks = q.hooks()});
  std::vector<float> out(input.size());
  ASSERT_EQ(source.pull(out).samples, input.size());

  // Rebuilds the result with the stage functions, starting from fresh memory and state as the
  // source does. The comparison is exact, so swapping two stages or losing filter state midway
  // would fail it.
  auto expected = input;
  DspMemory memory;
  apply_dsp_preset(kPresetConcertHall, expected, memory);
  SpatialState state;
  apply_spatial_stage(expected, 2, 44100, state, q.spatial);
  apply_gain_and_limit(expected, 3.0f);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(q.tapped, expected); // the LAN tap sees exactly what is returned
}

TEST(BufferedSource, ReportsAPendingSeekOnceWithTheTimeOfItsFirstBlock) {
  struct Report {
    std::uint64_t requested, produced;
  };
  std::vector<Report> reports;
  ManualClock clock(std::chrono::system_clock::time_point{std::chrono::seconds{1000}});
  auto shared = ring_with(std::vector<float>(16, 0.1f));
  QuietHooks q;
  auto hooks = q.hooks();
  hooks.clock = &clock;
  hooks.seek_latency = [&](std::uint64_t requested, std::uint64_t produced) { reports.push_back({requested, produced}); };
  // The seek was asked for at 999 s and the manual clock stands at 1000 s, so the two reported
  // times cannot be confused.
  BufferedSource source({.shared = shared, .pending_seek_unix_ns = 999'000'000'000ull, .hooks = hooks});
  std::vector<float> out(4);
  (void)source.pull(out);
  (void)source.pull(out);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].requested, 999'000'000'000ull);
  EXPECT_EQ(reports[0].produced, 1000'000'000'000ull);

  // Same hooks but no pending seek: the callback must stay silent.
  BufferedSource plain({.shared = shared, .hooks = hooks});
  (void)plain.pull(out);
  EXPECT_EQ(reports.size(), 1u);
}

} // namespace
} // namespace vornix
