// The chain that plays an album: where a hand-over lands in the stream, sample for sample.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <vector>

#include "buffer_fakes.hpp"
#include "vornix/oxe_engine/source_buffered.hpp"
#include "vornix/oxe_engine/source_chain.hpp"
#include "vornix/oxe_engine/source_crossfade.hpp"

namespace vornix::chain_test {
namespace {

using oxetest::QuietHooks;

// Frame i of track `id` on every channel: every sample of a stream is told apart by its value.
float value(float id, std::size_t i) { return id * 0.1f + static_cast<float>(i + 1) * 1e-5f; }

// A decoded track in a ring; decoding has ended (done).
std::shared_ptr<BufferShared> track(float id, std::size_t frames, std::uint16_t channels = 2, std::uint32_t rate = 48000) {
  auto shared = std::make_shared<BufferShared>(rate, channels, 1.0f, frames * channels + channels);
  std::vector<float> samples;
  for (std::size_t i = 0; i < frames; ++i)
    for (std::uint16_t c = 0; c < channels; ++c) samples.push_back(value(id, i));
  shared->ring.push(samples);
  shared->done = true;
  return shared;
}

StreamFormat stereo() { return {.rate = 48000, .channels = 2, .mask = 0}; }

std::unique_ptr<EngineSource> alone(const std::shared_ptr<BufferShared>& t, QuietHooks& q,
                                    std::optional<StreamFormat> output = std::nullopt) {
  return std::make_unique<BufferedSource>(BufferedSourceConfig{.shared = t, .hooks = q.hooks(), .output = output});
}

std::unique_ptr<ChainHandOver> hand_over(const std::shared_ptr<BufferShared>& from, const std::shared_ptr<BufferShared>& to,
                                         std::uint64_t fade_frames, bool now, QuietHooks& q) {
  auto h = std::make_unique<ChainHandOver>();
  h->track = alone(to, q, stereo());
  h->buffer = to;
  h->now = now;
  if (fade_frames > 0) {
    h->fade = std::make_unique<CrossfadeMixerSource>(CrossfadeConfig{.outgoing = from,
                                                                     .outgoing_rate = from->ring.sample_rate(),
                                                                     .outgoing_channels = from->ring.channels(),
                                                                     .incoming = to,
                                                                     .fade_ms = 100,
                                                                     .hooks = q.hooks(),
                                                                     .output = stereo(),
                                                                     .end_with_fade = true});
    h->overlap_frames = fade_frames;
  }
  return h;
}

// Pulls the chain dry in blocks of `block` frames (an odd size, so that no hand-over falls on a block's
// edge); `at(frames)` runs before each pull with the frames pulled so far.
std::vector<float> play(TrackChainSource& chain, std::size_t block, const std::function<void(std::size_t)>& at = {}) {
  std::vector<float> out;
  std::vector<float> buf(block * 2);
  for (int guard = 0; guard < 100000; ++guard) {
    if (at) at(out.size() / 2);
    const PullResult r = chain.pull(buf);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.samples));
    if (r.ended) break;
  }
  return out;
}

// The left channel of frame f.
float left(const std::vector<float>& v, std::size_t f) { return f * 2 < v.size() ? v[f * 2] : NAN; }

TEST(TrackChain, HandOversLandOnTheirSample) {
  constexpr std::size_t kA = 2000, kB = 1500;
  struct Case {
    const char* name;
    std::uint64_t fade = 0;   // frames; 0: gapless
    std::size_t offer_at = 0; // frames pulled when the hand-over is offered
    bool now = false;
    std::uint64_t trimmed_end = 0; // A's given end; 0: its own
  };
  const Case cases[] = {
      {.name = "gapless"},
      {.name = "gapless, offered in the last block", .offer_at = kA - 100},
      {.name = "crossfade at the end", .fade = 300},
      {.name = "crossfade offered with less than its length left", .fade = 300, .offer_at = kA - 120},
      {.name = "crossfade to a trimmed end", .fade = 300, .trimmed_end = 1700},
      {.name = "gapless from a trimmed end", .trimmed_end = 1700},
      {.name = "crossfade now", .fade = 300, .offer_at = 500, .now = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuietHooks q;
    auto a = track(1, kA);
    auto b = track(2, kB);
    if (c.trimmed_end > 0) a->end_frame = c.trimmed_end;
    TrackChainSource chain(alone(a, q), a, stereo());
    bool offered = false;
    std::size_t offered_at = 0;
    const auto out = play(chain, 97, [&](std::size_t frames) {
      if (offered || frames < c.offer_at) return;
      auto h = hand_over(a, b, c.fade, c.now, q);
      ASSERT_TRUE(chain.offer(h));
      offered = true;
      offered_at = frames;
    });
    ASSERT_TRUE(offered);
    EXPECT_EQ(chain.switches(), 1u);
    // Where A stops and the fade begins: at A's end less the fade; an offer later than that fades over
    // what is left; a crossfade now begins at once.
    const std::size_t end = c.trimmed_end > 0 ? c.trimmed_end : kA;
    std::size_t a_until = end;
    std::size_t faded = 0;
    if (c.now) {
      a_until = offered_at;
      faded = c.fade;
    } else if (c.fade > 0) {
      a_until = std::max<std::size_t>(end - c.fade, offered_at);
      faded = end - a_until;
    }
    ASSERT_EQ(out.size() / 2, a_until + faded + (kB - faded)) << "the stream is shorter by the overlap only";
    for (std::size_t f : {std::size_t{0}, a_until - 1}) EXPECT_FLOAT_EQ(left(out, f), value(1, f)) << f;
    // Under the fade both tracks play on from where they are, with equal-power weights.
    for (std::size_t j = 0; j < faded; j += faded / 3) {
      const auto w = equal_power_weights((j + 1) * 2, faded * 2);
      EXPECT_NEAR(left(out, a_until + j), value(1, a_until + j) * w.out + value(2, j) * w.in, 1e-6) << j;
    }
    // Then B alone, every sample once, to its end.
    for (std::size_t i : {faded, faded + 1, kB - 1}) EXPECT_FLOAT_EQ(left(out, a_until + i), value(2, i)) << i;
    EXPECT_TRUE(chain.ended());
  }
}

TEST(TrackChain, AHandOverTakenBackPlaysNothingMore) {
  QuietHooks q;
  auto a = track(1, 1000);
  auto b = track(2, 1000);
  TrackChainSource chain(alone(a, q), a, stereo());
  std::vector<float> buf(200);
  ASSERT_EQ(chain.pull(buf).samples, 200u);
  auto h = hand_over(a, b, 0, false, q);
  ASSERT_TRUE(chain.offer(h));
  auto again = hand_over(a, b, 0, false, q);
  EXPECT_FALSE(chain.offer(again)) << "one hand-over at a time";
  EXPECT_TRUE(again) << "a refused offer stays the caller's";
  auto back = chain.withdraw();
  ASSERT_TRUE(back);
  EXPECT_FALSE(chain.withdraw());
  const auto rest = play(chain, 97);
  EXPECT_EQ(rest.size() / 2, 900u);
  EXPECT_EQ(chain.switches(), 0u);
  EXPECT_TRUE(chain.ended());
  // Once made, a hand-over cannot be taken back, and its slot opens when the audio thread collects.
  QuietHooks q2;
  auto c = track(1, 100);
  auto d = track(2, 100);
  TrackChainSource made(alone(c, q2), c, stereo());
  auto h2 = hand_over(c, d, 0, true, q2);
  ASSERT_TRUE(made.offer(h2));
  ASSERT_GT(made.pull(buf).samples, 0u);
  EXPECT_FALSE(made.withdraw());
  EXPECT_EQ(made.switches(), 1u);
  auto h3 = hand_over(d, track(3, 100), 0, false, q2);
  EXPECT_FALSE(made.offer(h3));
  made.collect();
  EXPECT_TRUE(made.offer(h3));
}

TEST(TrackChain, TheNextTrackPlaysInTheStreamsFormat) {
  // A 48 kHz stereo stream; the next track is mono at 24 kHz.
  QuietHooks q;
  auto a = track(1, 480);
  auto b = track(2, 240, 1, 24000);
  TrackChainSource chain(alone(a, q), a, stereo());
  auto h = hand_over(a, b, 0, false, q);
  ASSERT_TRUE(chain.offer(h));
  const auto out = play(chain, 97);
  EXPECT_EQ(chain.sample_rate(), 48000u);
  EXPECT_EQ(chain.channels(), 2);
  // Twice as many frames, the mono track on both sides, halfway values in between.
  EXPECT_NEAR(static_cast<double>(out.size() / 2), 480.0 + 480.0, 2.0);
  EXPECT_FLOAT_EQ(out[2 * 480], value(2, 0));
  EXPECT_FLOAT_EQ(out[2 * 480 + 1], value(2, 0));
  EXPECT_NEAR(out[2 * 481], (value(2, 0) + value(2, 1)) / 2, 1e-7);
  EXPECT_FLOAT_EQ(out[2 * 482], value(2, 1));
}

} // namespace
} // namespace vornix::chain_test
