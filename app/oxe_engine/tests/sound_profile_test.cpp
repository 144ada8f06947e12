// The sound profile's pieces: the filters against the analog prototypes they are the bilinear
// transform of, the limiter's curve, the cell between threads, and the processor's glide and limiter.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "sound_reference.hpp"
#include "vornix/oxe_engine/sound_profile.hpp"

namespace vornix::sound_profile_test {
namespace {

using soundtest::analog_db;
using soundtest::Kind;

// Builds the engine's filter for a kind; peaking uses Q 1, as analog_db assumes, so the two can be
// compared.
Biquad design(Kind kind, double rate, double f0, double gain_db) {
  switch (kind) {
  case Kind::Peaking: return peaking_biquad(rate, f0, 1.0, gain_db);
  case Kind::LowShelf: return low_shelf_biquad(rate, f0, gain_db);
  case Kind::HighShelf: return high_shelf_biquad(rate, f0, gain_db);
  }
  return {};
}

TEST(SoundProfileFilters, MatchTheirAnalogPrototypesAtTheBandCentreAndAround) {
  struct Case {
    const char* name;
    Kind kind;
    double rate;
    double f0;
    double gain_db;
    double at_centre_db; // the response at f0 itself
  };
  // A peaking filter has its full gain at f0, a shelf half of it in dB: there |H| is 10^(gain/40),
  // so +6 dB reads as 3.
  const Case cases[] = {
      {"peaking 1k +6", Kind::Peaking, 48000, 1000, 6, 6},          {"peaking 64 -12", Kind::Peaking, 44100, 64, -12, -12},
      {"peaking 8k +12", Kind::Peaking, 96000, 8000, 12, 12},       {"peaking 4k -6", Kind::Peaking, 48000, 4000, -6, -6},
      {"low shelf 32 +6", Kind::LowShelf, 48000, 32, 6, 3},         {"low shelf 100 +8 (bass)", Kind::LowShelf, 44100, 100, 8, 4},
      {"low shelf 32 -12", Kind::LowShelf, 192000, 32, -12, -6},    {"high shelf 16k -6", Kind::HighShelf, 48000, 16000, -6, -3},
      {"high shelf 16k +12", Kind::HighShelf, 44100, 16000, 12, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Biquad b = design(c.kind, c.rate, c.f0, c.gain_db);
    EXPECT_NEAR(biquad_magnitude_db(b, c.rate, c.f0), c.at_centre_db, 1e-9);
    // The multiples of f0 follow the slope on both sides, and 0.45 of the rate lies near Nyquist,
    // where the tangent warping is strongest.
    for (const double f : {20.0, c.f0 / 4, c.f0 / 2, c.f0 * 0.9, c.f0 * 1.1, c.f0 * 2, 1000.0, 10000.0, c.rate * 0.45}) {
      // Points at or past Nyquist are left out, such as 2 * f0 of the 16 kHz shelves: 32 kHz
      // exceeds 24.
      if (f >= c.rate / 2) continue;
      SCOPED_TRACE(f);
      EXPECT_NEAR(biquad_magnitude_db(b, c.rate, f), analog_db(c.kind, c.rate, c.f0, c.gain_db, f), 1e-6);
    }
  }
}

TEST(SoundProfileFilters, NoGainOrABandPastNyquistIsTheIdentityOrTheShelfsConstant) {
  EXPECT_TRUE(peaking_biquad(48000, 1000, 1, 0).identity());
  EXPECT_TRUE(low_shelf_biquad(48000, 32, 0).identity());
  EXPECT_TRUE(high_shelf_biquad(48000, 16000, 0).identity());
  // At 32 kHz the 16 kHz band is Nyquist itself; at 22.05 kHz past it.
  EXPECT_TRUE(high_shelf_biquad(32000, 16000, 6).identity());
  EXPECT_TRUE(peaking_biquad(22050, 16000, 1, 6).identity());
  // With the corner at Nyquist the whole band lies under the low shelf, so all that remains is a
  // constant factor, 10^(6/20) ≈ 1.995; a high shelf there has nothing left to raise.
  EXPECT_NEAR(low_shelf_biquad(16000, 8000, 6).b0, std::pow(10.0, 6.0 / 20.0), 1e-12);
  // The neutral profile makes eleven identities: nothing to run.
  for (const Biquad& b : sound_profile_filters(SoundProfile{}, 48000)) EXPECT_TRUE(b.identity());
}

TEST(SoundProfileLimiter, CurveIsFlatBelowTheKneeQuadraticInsideAndOneOverRatioAbove) {
  const LimiterSettings standard = limiter_settings(LimiterMode::Standard, -1.0);
  EXPECT_EQ(standard.threshold_db, -1.0);
  EXPECT_EQ(standard.knee_db, 2.0);
  EXPECT_EQ(standard.ratio, 12.0);
  EXPECT_EQ(standard.attack_secs, 0.001);
  EXPECT_EQ(standard.release_secs, 0.12);
  const LimiterSettings light = limiter_settings(LimiterMode::Light, -5.0); // ceiling held to −3
  EXPECT_EQ(light.threshold_db, -3.0);
  EXPECT_EQ(light.knee_db, 8.0);
  EXPECT_EQ(light.ratio, 3.5);
  struct Case {
    const char* name;
    const LimiterSettings& s;
    double level;
    double gain;
  };
  // Gain in dB per dB over the threshold: a ratio of 12 leaves 1/12 of the excess, so the slope is
  // −11/12.
  const double s12 = 1.0 / 12.0 - 1.0;
  const double s35 = 1.0 / 3.5 - 1.0;
  // Inside a knee of width W the gain is slope * (level − threshold + W/2)² / (2W). Standard at −1
  // gives 1²/4 of the slope, about −0.23 dB; at 0 it gives 2²/4 = 1, which meets the straight line
  // slope * (level − threshold), so the curve has no jump there.
  const Case cases[] = {
      {"standard, far below", standard, -20, 0},
      {"standard, at the knee's start", standard, -2, 0},
      {"standard, at the threshold", standard, -1, s12 * 1.0 / 4.0},
      {"standard, at the knee's end", standard, 0, s12 * 1.0},
      {"standard, +3 dBFS", standard, 3, s12 * 4.0},
      {"light, at the threshold", light, -3, s35 * 4.0 * 4.0 / 16.0},
      {"light, 10 dB over", light, 7, s35 * 10.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(limiter_gain_db(c.level, c.s), c.gain, 1e-12);
  }
}

TEST(SoundProfileCell, CarriesAProfileOrNoneAndCountsEachStore) {
  SoundProfileCell cell;
  // Both variables start with values the empty cell must replace: load has to clear the optional,
  // not just leave it.
  std::optional<SoundProfile> got = SoundProfile{};
  std::uint32_t serial = 99;
  ASSERT_TRUE(cell.load(got, serial));
  EXPECT_FALSE(got);
  SoundProfile p;
  p.preamp_db = -2.5;
  p.eq_gains_db[3] = 7;
  p.limiter = LimiterMode::Light;
  p.ceiling_db = -2;
  p.volume_boost = 1.5;
  const std::uint32_t before = cell.serial();
  cell.store(p);
  EXPECT_NE(cell.serial(), before);
  ASSERT_TRUE(cell.load(got, serial));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, p);
  EXPECT_EQ(serial, cell.serial());
  cell.store(std::nullopt);
  ASSERT_TRUE(cell.load(got, serial));
  EXPECT_FALSE(got);
}

// ---- the processor -------------------------------------------------------------------------------

std::vector<float> stereo_sine(double freq, double amplitude, double secs, double rate = 48000) {
  const auto frames = static_cast<std::size_t>(secs * rate);
  std::vector<float> v(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto x = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / rate));
    v[2 * i] = x;
    // The right channel is the left negated: both have the same peaks, and mixing the two would
    // cancel to silence.
    v[2 * i + 1] = -x;
  }
  return v;
}

// Runs the processor block by block, as a source does.
void run(SoundProcessor& p, std::vector<float>& v, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  to = std::min(to, v.size());
  // Positions count interleaved samples, so a block of 1024 is 512 stereo frames, and from must be
  // even to start on a left sample. The last block is cut to what remains.
  for (std::size_t i = from; i < to; i += 1024) p.process(std::span<float>(v).subspan(i, std::min<std::size_t>(1024, to - i)));
}

// Largest magnitude over both channels in dBFS; from and to count samples, two per frame, and an
// all-zero range gives minus infinity.
double peak_db(const std::vector<float>& v, std::size_t from, std::size_t to) {
  float peak = 0;
  for (std::size_t i = from; i < to; ++i) peak = std::max(peak, std::fabs(v[i]));
  return 20.0 * std::log10(peak);
}

TEST(SoundProcessor, ANeutralProfileIsIdleAndTouchesNoSample) {
  SoundProcessor p;
  p.reset(SoundProfile{}, 48000, 2);
  EXPECT_TRUE(p.idle());
  auto v = stereo_sine(1000, 0.5, 0.1);
  const auto before = v;
  run(p, v);
  EXPECT_EQ(v, before);
  // A profile that glides back to neutral ends idle again.
  SoundProfile eq;
  eq.eq_gains_db[5] = 6;
  p.retarget(eq);
  // A new target ends idleness at once, before any block has run.
  EXPECT_FALSE(p.idle());
  run(p, v);
  p.retarget(SoundProfile{});
  run(p, v);
  EXPECT_TRUE(p.idle());
}

TEST(SoundProcessor, TheSameProfileFromACarriedStateGoesOnSampleForSample) {
  SoundProfile eq;
  eq.eq_gains_db[0] = 6;
  eq.eq_gains_db[4] = -4;
  eq.bass_boost_db = 5;
  eq.limiter = LimiterMode::Light;
  auto whole = stereo_sine(70, 0.9, 0.5);
  auto split = whole;
  SoundProcessor one;
  one.reset(eq, 48000, 2);
  run(one, whole);
  // Two tracks: the second starts from the first's memories with the same profile.
  SoundProcessor first;
  first.reset(eq, 48000, 2);
  // 18002 samples is no multiple of 1024, so the blocks after the cut fall differently from those
  // of the whole run, and the result must not depend on it.
  const std::size_t cut = 2 * 9001;
  run(first, split, 0, cut);
  SoundProcessor second;
  second.reset(eq, 48000, 2);
  // Read before the assignment below, which replaces the whole processor, target included. Setting
  // it again afterwards keeps the first track's filter and limiter memories, and an equal profile
  // must start no glide.
  const SoundProfile own = second.target();
  second = first;
  second.retarget(own);
  run(second, split, cut);
  EXPECT_EQ(whole, split);
}

TEST(SoundProcessor, StandardLimiterHoldsAPlus3DbfsSineAtItsCurveAndOffLeavesItAlone) {
  auto v = stereo_sine(1000, std::pow(10.0, 3.0 / 20.0), 1.0);
  SoundProfile lim;
  lim.limiter = LimiterMode::Standard;
  lim.ceiling_db = -1.0;
  SoundProcessor p;
  p.reset(lim, 48000, 2);
  run(p, v);
  // The first half second is left out so that only the settled level is measured.
  const double settled = peak_db(v, v.size() / 2, v.size());
  // A ratio of 12 lets 1/12 of the 4 dB excess through: −1 + 4/12 dB.
  EXPECT_LE(settled, -1.0 + 4.0 / 12.0 + 0.05);
  EXPECT_GE(settled, -1.0 + 4.0 / 12.0 - 0.1);
  // The limiter follows within its attack: after 20 ms the level is already held.
  EXPECT_LE(peak_db(v, 2 * 960, 2 * 1920), -1.0 + 4.0 / 12.0 + 0.3);

  // Switched off while it holds the level, it lets go smoothly and then touches nothing.
  p.retarget(SoundProfile{});
  // One second holds exactly 1000 cycles, so this sine, starting at phase 0, carries on where v
  // stopped.
  auto tail = stereo_sine(1000, std::pow(10.0, 3.0 / 20.0), 0.2);
  const auto raw = tail;
  run(p, tail);
  EXPECT_TRUE(p.idle());
  EXPECT_NEAR(peak_db(tail, tail.size() / 2, tail.size()), 3.0, 1e-4);
  float step = 0;
  // Two places back is the previous sample of the same channel.
  for (std::size_t i = 2; i < tail.size(); ++i) step = std::max(step, std::fabs(tail[i] - tail[i - 2]));
  float own = 0;
  for (std::size_t i = 2; i < raw.size(); ++i) own = std::max(own, std::fabs(raw[i] - raw[i - 2]));
  // A sudden gain change would add a jump larger than the raw sine's own steepest step, about
  // 0.185 here.
  EXPECT_LE(step, own * 1.0001f);
}

} // namespace
} // namespace vornix::sound_profile_test
