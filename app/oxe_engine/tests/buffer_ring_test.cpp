/*
 * Pins down the sample ring between the decoder and playback: order across the wrap, the frame
 * position, skips and fill labels. Most tests push a ramp, so a popped value tells its place in
 * the input. Capacity and counts are in samples, while positions and skip targets are in frames.
 * The last two tests run a second thread against the consumer, first as producer and then as the
 * side that skips.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

#include "vornix/oxe_engine/buffer_ring.hpp"

namespace vornix {
namespace {

// Consecutive whole numbers, which a float holds exactly up to 16,777,216, so the tests can
// compare with equality.
std::vector<float> ramp(std::size_t n, float start = 0.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(SampleRing, KeepsOrderAcrossTheWrapAndDropsWhatDoesNotFit) {
  SampleRing ring(48000, 2, 10);
  EXPECT_EQ(ring.push(ramp(6)), 6u);
  std::vector<float> out(4);
  ASSERT_EQ(ring.pop(out), 4u);
  EXPECT_EQ(out, (std::vector<float>{0, 1, 2, 3}));
  // 2 held, 8 free: of 10 pushed samples the last 2 are dropped.
  EXPECT_EQ(ring.push(ramp(10, 6)), 8u);
  EXPECT_EQ(ring.count(), 10u);
  EXPECT_EQ(ring.free_space(), 0u);
  std::vector<float> all(16);
  ASSERT_EQ(ring.pop(all), 10u);
  all.resize(10);
  // Samples 4 and 5 are left from the first push and 6 to 13 are from the second; 14 and 15 did
  // not fit.
  EXPECT_EQ(all, ramp(10, 4));
  EXPECT_EQ(ring.pop(all), 0u);
}

// The position is the reset frame plus the popped samples divided by the channels, rounded down.
TEST(SampleRing, PositionFollowsWholeFramesOfWhatWasPopped) {
  SampleRing ring(44100, 2, 100);
  ring.reset(1000);
  ring.push(ramp(40));
  std::vector<float> eight(8), seven(7), one(1);
  ring.pop(eight);
  EXPECT_EQ(ring.position_frame(), 1004u);
  ring.pop(seven);
  EXPECT_EQ(ring.position_frame(), 1007u); // 15 samples: 7 whole frames
  ring.pop(one);
  EXPECT_EQ(ring.position_frame(), 1008u); // the half frame is not lost
}

TEST(SampleRing, ResetEmptiesAndSetsThePosition) {
  SampleRing ring(48000, 2, 100);
  ring.push(ramp(30));
  // Discards the 30 held samples; the next pop must start with the new ramp, not with leftovers.
  ring.reset(500);
  EXPECT_EQ(ring.count(), 0u);
  EXPECT_EQ(ring.position_frame(), 500u);
  ring.push(ramp(4, 100));
  std::vector<float> out(4);
  ASSERT_EQ(ring.pop(out), 4u);
  EXPECT_EQ(out, ramp(4, 100));
  EXPECT_EQ(ring.position_frame(), 502u);
}

// A skip works only if the whole target frame is buffered. With 21 stereo samples from frame 100
// on, frames 100 to 109 are complete and 110 has just one of its two samples, so it is refused.
TEST(SampleRing, SkipsOnlyInsideTheBufferedRun) {
  struct Case {
    std::string_view name;
    std::uint64_t target;
    bool inside;
  };
  const Case cases[] = {
      {"at the position", 100, true},   {"one frame ahead", 101, true}, {"last whole frame", 109, true},
      {"just past the run", 110, false}, {"behind", 99, false},         {"far ahead", 1'000'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SampleRing ring(48000, 2, 100);
    ring.reset(100);
    ring.push(ramp(21)); // 10 whole frames and half of another
    EXPECT_EQ(ring.skip_to_frame(c.target), c.inside);
    if (c.inside) {
      EXPECT_EQ(ring.position_frame(), c.target);
      // For target 109, 18 samples are dropped and 3 stay, the first with value 18.
      EXPECT_EQ(ring.count(), 21 - (c.target - 100) * 2);
      std::vector<float> first(1);
      ASSERT_EQ(ring.pop(first), 1u);
      EXPECT_EQ(first[0], static_cast<float>((c.target - 100) * 2));
    } else {
      // A refused skip must not consume anything, so the caller can still restart from an
      // unchanged ring.
      EXPECT_EQ(ring.position_frame(), 100u);
      EXPECT_EQ(ring.count(), 21u);
    }
  }
}

// The limits are a quarter of the 768,000 samples, which already counts as ok, and the exact
// capacity, since one sample less is not yet full.
TEST(SampleRing, StateLabelsFollowTheFillLevel) {
  struct Case {
    std::string_view name;
    std::size_t held;
    std::string_view label;
  };
  const Case cases[] = {
      {"empty", 0, "empty"},       {"one", 1, "low"},         {"below a quarter", 191'999, "low"},
      {"a quarter", 192'000, "ok"}, {"one short", 767'999, "ok"}, {"full", 768'000, "full"},
  };
  const std::vector<float> block(kSampleRingCapacity, 0.1f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SampleRing ring(48000, 2);
    ring.push(std::span<const float>(block).first(c.held));
    EXPECT_EQ(buffer_state_label(&ring), c.label);
  }
  EXPECT_EQ(buffer_state_label(nullptr), "unknown");
}

// The chunk of 333, the block of 64 and the ring of 1000 do not divide evenly, so pushes and pops
// meet the wrap at shifting offsets.
TEST(SampleRing, ConcurrentProducerAndConsumerSeeEverySampleOnceInOrder) {
  constexpr std::size_t kTotal = 2'000'000;
  SampleRing ring(48000, 2, 1000);
  std::jthread producer([&] {
    std::vector<float> chunk(333);
    std::size_t next = 0;
    while (next < kTotal) {
      const std::size_t n = std::min(chunk.size(), kTotal - next);
      // The modulus keeps each value small enough to be exact in a float.
      for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<float>((next + i) % 1'000'003);
      std::size_t done = 0;
      while (done < n) {
        // A full ring takes only part of the chunk; the rest is offered again, so nothing is lost.
        done += ring.push(std::span<const float>(chunk).subspan(done, n - done));
        if (done < n) std::this_thread::yield();
      }
      next += n;
    }
  });
  std::vector<float> block(64);
  std::size_t seen = 0;
  std::size_t wrong = 0;
  while (seen < kTotal) {
    const std::size_t k = ring.pop(block);
    for (std::size_t i = 0; i < k; ++i)
      if (block[i] != static_cast<float>((seen + i) % 1'000'003)) ++wrong;
    seen += k;
    if (k == 0) std::this_thread::yield();
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(ring.position_frame(), kTotal / 2);
}

TEST(SampleRing, ASkipRacingAConsumerNeverHandsOutSkippedSamples) {
  // The consumer pops while the control side skips ahead: every popped sample must come after
  // the previous one in the file, and none may lie before a completed skip's target.
  SampleRing ring(48000, 1, 100'000);
  ring.reset(0);
  ring.push(ramp(100'000));
  // Target of the last completed skip. It is raised only after a skip succeeds, as a target the
  // consumer has already passed is refused.
  std::atomic<float> floor{0.0f};
  std::jthread skipper([&] {
    for (std::uint64_t target = 1000; target < 90'000; target += 1000) {
      if (ring.skip_to_frame(target)) floor.store(static_cast<float>(target));
      std::this_thread::yield();
    }
  });
  std::vector<float> block(7);
  // Below the first sample, 0, so that one passes the order check.
  float last = -1.0f;
  std::size_t disorder = 0;
  for (;;) {
    // Read before the pop: a skip that completes after the pop would otherwise make rightly
    // delivered samples look too old.
    const float min_allowed = floor.load();
    const std::size_t k = ring.pop(block);
    // Nothing is pushed any more, so an empty ring is final.
    if (k == 0) break;
    for (std::size_t i = 0; i < k; ++i) {
      if (block[i] <= last || block[i] < min_allowed) ++disorder;
      last = block[i];
    }
  }
  EXPECT_EQ(disorder, 0u);
}

} // namespace
} // namespace vornix
