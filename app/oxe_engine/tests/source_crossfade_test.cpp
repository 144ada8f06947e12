/*
 * Checks the crossfade from its arithmetic up to the whole mixer. The first tests pin the fade
 * length, the equal-power weights and the RingConverter that brings a ring to another rate and
 * layout. The mixer tests then feed two rings of constant samples, so that an output sample can be
 * predicted from the weights at its position, and watch the progress, the completion callback and
 * what is left in the outgoing ring. The final test replaces the hand-filled rings with two
 * buffers built over fake decoders.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "buffer_fakes.hpp"
#include "vornix/oxe_engine/channel_command.hpp"
#include "vornix/oxe_engine/source_crossfade.hpp"

namespace vornix {
namespace {

using oxetest::QuietHooks;

// The capacity equals the sample count, with a floor of one so that a count of zero still gives a
// valid size. Nothing more fits after the push, and done stays unset, so running dry is an
// underrun until a test says otherwise.
std::shared_ptr<BufferShared> constant_ring(std::uint32_t rate, std::uint16_t channels, std::size_t samples, float value,
                                            float gain = 1.0f) {
  auto shared = std::make_shared<BufferShared>(rate, channels, gain, std::max<std::size_t>(samples, 1));
  shared->ring.push(std::vector<float>(samples, value));
  return shared;
}

TEST(CrossfadePlan, FadeLengthsInSamples) {
  struct Case {
    std::string_view name;
    std::uint32_t fade_ms, rate;
    std::uint16_t channels;
    std::uint64_t samples;
  };
  // Lengths are counted in samples over all channels: 280 ms at 48 kHz is 13,440 frames, and mono
  // keeps that number. 1 ms at 44.1 kHz is 44.1 frames, cut to 44, hence 88 stereo samples. A fade
  // of 0 ms still gets one frame, six samples here.
  const Case cases[] = {
      {"1 s of 44.1 kHz stereo", 1000, 44100, 2, 88'200},
      {"the engine's floor of 100 ms", 100, 44100, 2, 8'820},
      {"280 ms of 48 kHz mono", 280, 48000, 1, 13'440},
      {"at least one frame", 0, 44100, 6, 6},
      {"whole frames only", 1, 44100, 2, 88},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crossfade_length_samples(c.fade_ms, c.rate, c.channels), c.samples);
  }
}

TEST(CrossfadePlan, EqualPowerWeights) {
  const auto start = equal_power_weights(0, 88'200);
  EXPECT_FLOAT_EQ(start.out, 1.0f);
  EXPECT_NEAR(start.in, 0.0f, 1e-7);
  const auto half = equal_power_weights(44'100, 88'200);
  EXPECT_NEAR(half.out, 0.70711f, 1e-5);
  EXPECT_NEAR(half.in, 0.70711f, 1e-5);
  // A position beyond the length is held at the end of the curve; otherwise the incoming weight
  // would start to fall again.
  const auto past = equal_power_weights(100'000, 88'200);
  EXPECT_NEAR(past.out, 0.0f, 1e-7);
  EXPECT_FLOAT_EQ(past.in, 1.0f);
  for (std::uint64_t p = 0; p <= 1000; p += 37) {
    const auto w = equal_power_weights(p, 1000);
    // Equal power means that the squares of the weights, not the weights themselves, add up to
    // one.
    EXPECT_NEAR(w.out * w.out + w.in * w.in, 1.0f, 1e-6);
  }
}

TEST(RingConverter, PassesThroughOrInterpolatesBetweenRates) {
  std::vector<float> ramp(50);
  std::iota(ramp.begin(), ramp.end(), 0.0f);
  {
    SampleRing ring(44100, 1, 100);
    ring.push(ramp);
    RingConverter same(44100, 1, 44100, 1);
    EXPECT_TRUE(same.passthrough());
    std::vector<float> out(10);
    ASSERT_EQ(same.read(ring, out), 10u);
    EXPECT_EQ(out, std::vector<float>(ramp.begin(), ramp.begin() + 10));
  }
  {
    SampleRing ring(22050, 1, 100);
    ring.push(ramp);
    RingConverter up(22050, 1, 44100, 2); // twice the rate, mono to stereo
    std::vector<float> out(12);
    ASSERT_EQ(up.read(ring, out), 12u);
    // Six output frames cover input positions 0 to 2.5 in half steps, and each mono value goes to
    // both sides. The last one already needs input frame 3, so the converter has to keep its
    // fractional position and neighbouring frames between reads.
    const std::vector<float> expected{0, 0, 0.5f, 0.5f, 1, 1, 1.5f, 1.5f, 2, 2, 2.5f, 2.5f};
    EXPECT_EQ(out, expected);
    // Reading on continues the ramp without a seam.
    std::vector<float> more(4);
    ASSERT_EQ(up.read(ring, more), 4u);
    EXPECT_EQ(more, (std::vector<float>{3, 3, 3.5f, 3.5f}));
  }
  {
    // Halving the rate lands on every second input frame: 0, 2, 4. The right side is the negated
    // left, so swapped or merged channels would show.
    SampleRing ring(96000, 2, 200);
    std::vector<float> stereo;
    for (float x : ramp) {
      stereo.push_back(x);
      stereo.push_back(-x);
    }
    ring.push(stereo);
    RingConverter down(96000, 2, 48000, 2);
    std::vector<float> out(6);
    ASSERT_EQ(down.read(ring, out), 6u);
    EXPECT_EQ(out, (std::vector<float>{0, 0, 2, -2, 4, -4}));
  }
  {
    // An empty ring yields no samples rather than silence, which lets the caller tell an underrun
    // from audio.
    SampleRing ring(22050, 1, 100);
    RingConverter dry(22050, 1, 44100, 1);
    std::vector<float> out(4);
    EXPECT_EQ(dry.read(ring, out), 0u);
  }
}

// The callback captures this, so a Mix has to outlive the mixer it makes and stay at its address;
// the tests declare it first for that reason.
struct Mix {
  QuietHooks q;
  int callbacks = 0;

  CrossfadeMixerSource make(std::shared_ptr<BufferShared> out, std::shared_ptr<BufferShared> in, std::uint32_t fade_ms,
                            std::uint8_t out_preset = 0, std::uint8_t in_preset = 0) {
    // Read before the configuration is filled in, because moving out into it leaves the pointer
    // null.
    const auto rate = out->ring.sample_rate();
    const auto ch = out->ring.channels();
    return CrossfadeMixerSource({.outgoing = std::move(out),
                                 .outgoing_rate = rate,
                                 .outgoing_channels = ch,
                                 .outgoing_preset = out_preset,
                                 .incoming = std::move(in),
                                 .incoming_preset = in_preset,
                                 .fade_ms = fade_ms,
                                 .on_fade_complete = [this] { ++callbacks; },
                                 .hooks = q.hooks()});
  }
};

TEST(CrossfadeMixer, FollowsTheEqualPowerRampThenPlaysTheIncomingAlone) {
  // 1000 ms of 44.1 kHz stereo: 88,200 samples of fade.
  auto out = constant_ring(44100, 2, 100'000, 0.5f);
  auto in = constant_ring(44100, 2, 100'000, 0.25f);
  Mix m;
  auto mixer = m.make(out, in, 1000);
  EXPECT_EQ(mixer.fade_length(), 88'200u);
  std::vector<float> got(90'000);
  ASSERT_EQ(mixer.pull(got).samples, 90'000u);
  for (std::size_t i : {0u, 1u, 44'098u, 44'099u, 70'000u, 88'198u}) {
    SCOPED_TRACE(i);
    // Both samples of a frame share one weight, taken at the end of that frame. Samples 44,098 and
    // 44,099 both give 44,100, exactly half of the fade, and sample 88,198 gives 88,200, where the
    // outgoing side has reached zero.
    const auto w = equal_power_weights(i / 2 * 2 + 2, 88'200);
    EXPECT_FLOAT_EQ(got[i], 0.5f * w.out + 0.25f * w.in);
  }
  EXPECT_NEAR(got[44'098], 0.5f * 0.70711f + 0.25f * 0.70711f, 1e-5);
  EXPECT_FLOAT_EQ(got[88'200], 0.25f); // after the fade: the incoming alone
  EXPECT_EQ(m.callbacks, 1);
  EXPECT_TRUE(mixer.fade_finished());
  // The outgoing ring is not read past the fade.
  EXPECT_EQ(out->ring.count(), 100'000u - 88'200u);
}

TEST(CrossfadeMixer, EndsWhenTheIncomingSideEnds) {
  auto out = constant_ring(44100, 2, 20'000, 0.5f);
  auto in = constant_ring(44100, 2, 20'000, 0.25f);
  Mix m;
  auto mixer = m.make(out, in, 100); // 8,820 samples
  std::vector<float> got(4096);
  std::size_t total = 0;
  PullResult r;
  while (!(r = mixer.pull(got)).ended) {
    if (r.samples == 0) {
      EXPECT_EQ(total, 20'000u); // the underrun at the end of the incoming ring
      // The ring is dry but not done, so the pull returned nothing without ending. Setting done
      // here lets the next pull end the loop, which would otherwise spin forever.
      in->done = true;
    }
    total += r.samples;
  }
  EXPECT_EQ(total, 20'000u);
  EXPECT_EQ(m.callbacks, 1);
}

TEST(CrossfadeMixer, AnIncomingTrackShorterThanTheFadeEndsItAndReleasesTheOutgoing) {
  auto out = constant_ring(44100, 2, 50'000, 0.5f);
  auto in = constant_ring(44100, 2, 1000, 0.25f);
  in->done = true;
  Mix m;
  auto mixer = m.make(out, in, 1000);
  std::vector<float> got(512);
  std::size_t total = 0;
  PullResult r;
  // Keeps a mixer that never reports its end from hanging the test.
  int guard = 0;
  while (!(r = mixer.pull(got)).ended && ++guard < 1000) total += r.samples;
  EXPECT_TRUE(r.ended);
  // The fade would last 88,200 samples, yet the stream stops with the 1000 incoming ones. The
  // outgoing samples still in the ring do not prolong it, and the callback fires although the ramp
  // was never completed.
  EXPECT_EQ(total, 1000u);
  EXPECT_EQ(m.callbacks, 1);
}

TEST(CrossfadeMixer, DryRingsDuringTheFade) {
  // The outgoing side runs dry: the incoming side goes on alone and progress keeps growing.
  auto out = constant_ring(44100, 2, 100, 0.5f);
  // Built by hand because constant_ring with no samples would leave room for just one, and 400 are
  // pushed later.
  auto in = std::make_shared<BufferShared>(44100, 2, 1.0f, 100'000);
  Mix m;
  auto mixer = m.make(out, in, 1000);
  std::vector<float> got(400);
  EXPECT_EQ(mixer.pull(got).samples, 100u); // outgoing only, incoming empty (not done)
  EXPECT_EQ(mixer.progress(), 100u);
  // Both dry: an underrun, and the fade waits.
  auto r = mixer.pull(got);
  EXPECT_EQ(r.samples, 0u);
  EXPECT_FALSE(r.ended);
  EXPECT_EQ(mixer.progress(), 100u);
  in->ring.push(std::vector<float>(400, 0.25f));
  ASSERT_EQ(mixer.pull(got).samples, 400u);
  EXPECT_EQ(mixer.progress(), 500u);
  // The fade resumes at 100, so the first new frame is weighted at 102. The incoming side keeps
  // its ramp weight and is not raised to make up for the missing partner.
  const auto w = equal_power_weights(102, 88'200);
  EXPECT_FLOAT_EQ(got[0], 0.25f * w.in);
}

TEST(CrossfadeMixer, ConvertsAnOutgoingTrackOfAnotherRateAndLayout) {
  // Outgoing 22.05 kHz mono, incoming 44.1 kHz stereo: the mix runs at the incoming format and
  // the outgoing side lasts as long in time as it holds.
  auto out = constant_ring(22050, 1, 10'000, 0.5f);
  // A silent incoming track leaves the weighted outgoing side as the whole output.
  auto in = constant_ring(44100, 2, 40'000, 0.0f);
  Mix m;
  auto mixer = m.make(out, in, 200); // 17,640 samples of fade
  EXPECT_EQ(mixer.channels(), 2);
  EXPECT_EQ(mixer.sample_rate(), 44100u);
  std::vector<float> got(4000);
  ASSERT_EQ(mixer.pull(got).samples, 4000u);
  for (std::size_t i = 0; i < 4000; i += 2) {
    const auto w = equal_power_weights(i + 2, 17'640);
    ASSERT_FLOAT_EQ(got[i], 0.5f * w.out) << i;
    ASSERT_FLOAT_EQ(got[i + 1], 0.5f * w.out) << i;
  }
  // 2000 output frames at twice the rate took about 1000 outgoing frames (plus one block read ahead).
  const auto taken = 10'000 - out->ring.count();
  EXPECT_GE(taken, 1000u);
  // The converter fetches input in blocks, so the ring may have given up to one block more than
  // has been heard.
  EXPECT_LE(taken, 1000u + kSourceBlockSamples + 1);
}

TEST(CrossfadeMixer, EachSideKeepsItsGainAndItsPreset) {
  auto out = constant_ring(44100, 2, 1000, 0.5f, 0.25f);
  auto in = constant_ring(44100, 2, 20'000, 0.5f, 2.0f);
  Mix m;
  auto mixer = m.make(out, in, 100, kPresetStudioDry, kPresetTransparent);
  std::vector<float> got(2);
  ASSERT_EQ(mixer.pull(got).samples, 2u);
  const auto w = equal_power_weights(2, 8820);
  // Gain and preset act per side before the sum, and the limiter acts on the sum. The outgoing
  // part is 0.25 * 0.98 * 0.5 = 0.1225; at position 2 of 8820 the incoming weight is below 0.001,
  // so this mainly checks the outgoing side.
  EXPECT_NEAR(got[0], soft_limit(0.25f * 0.98f * 0.5f * w.out + 2.0f * 0.5f * w.in), 1e-6);
  // Past the fade the incoming side alone, still at its own gain.
  std::vector<float> rest(10'000);
  ASSERT_EQ(mixer.pull(rest).samples, rest.size());
  EXPECT_TRUE(mixer.fade_finished());
  EXPECT_NEAR(rest.back(), soft_limit(2.0f * 0.5f), 1e-6);
}

TEST(CrossfadeMixer, BetweenTwoBuffersStopsTheOutgoingThreadWhenTheFadeEnds) {
  oxetest::FakeOpener a{.track = {.rate = 44100, .channels = 2, .frames = 100'000}};
  oxetest::FakeOpener b{.track = {.rate = 48000, .channels = 1, .frames = 100'000}};
  auto outgoing = build_oxe_source({.path = "a.flac"}, {.open_decoder = a.opener(), .seek_index = [](auto&) { return nullptr; }});
  auto incoming = build_oxe_source({.path = "b.flac", .preset = kPresetStudioDry},
                                   {.open_decoder = b.opener(), .seek_index = [](auto&) { return nullptr; }});
  ASSERT_TRUE(outgoing && incoming);
  QuietHooks q;
  auto mixer = CrossfadeMixerSource::between(**outgoing, **incoming, 100, q.hooks());
  // The mix takes the incoming format, here 48 kHz mono, so 100 ms makes the 4800 samples expected
  // below.
  EXPECT_EQ(mixer->channels(), 1);
  EXPECT_EQ(mixer->sample_rate(), 48000u);
  std::vector<float> got(480);
  std::size_t total = 0;
  while (!mixer->fade_finished()) {
    total += mixer->pull(got).samples;
    // The buffers may not have decoded anything yet; yielding gives their threads a chance to fill
    // the rings.
    if (total == 0) std::this_thread::yield();
  }
  EXPECT_EQ(total, 4800u);
  EXPECT_TRUE((*outgoing)->stop_requested());
  // The incoming buffer has to go on decoding, since its track plays on after the fade.
  EXPECT_FALSE((*incoming)->stop_requested());
}

} // namespace
} // namespace vornix
