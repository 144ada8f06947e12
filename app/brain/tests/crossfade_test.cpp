/*
 * Checks crossfade planning from the bottom up: reading a level from a report, choosing a duration
 * from two levels, measuring generated audio, and the step that takes queued tracks and stores
 * their levels. The first two use plain tables of cases, while the others create real audio files.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "brain_fixture.hpp"
#include "vornix/brain/crossfade.hpp"
#include "vornix/brain/store.hpp"
#include "vornix/sidecar/sidecar.hpp"
#include "vornix/testing/audio_fixtures.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;

// Levels become linear amplitude as 10^(dB/20), so -20 dB gives 0.1, and 3.5 dB is capped at 1.0.
// The first finite reading wins: -inf, -40, -20 gives 0.01. With only -inf readings there is no
// value.
TEST(CrossfadeLevels, ReportParsing) {
  struct Case {
    std::string report;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"[Parsed_astats_0] RMS level dB: -20.000000\n", 0.1},
      {"RMS level dB: -6.0206", 0.5},
      {"RMS level dB:0", 1.0},
      {"RMS level dB: -20", 0.1},
      {"RMS level dB: 3.5", 1.0},
      {"RMS level dB: -inf\nRMS level dB: -inf\n", std::nullopt},
      {"RMS level dB: -inf\nRMS level dB: -40.0\nRMS level dB: -20.0", 0.01},
      {"no levels here", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    auto got = parse_rms_level(c.report);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_NEAR(*got, *c.want, 1e-4);
    }
  }
}

// With both levels missing the result is 6000 whatever the fallback. Where the fallback decides,
// it is held between 800 and 6000: for tail 0.22 and attack 0.1, 0 gives 800, 5000 stays and 9000
// gives 6000.
TEST(CrossfadeDuration, RulesInOrder) {
  struct Case {
    std::optional<float> tail, attack;
    std::uint32_t fallback, want;
  };
  const Case cases[] = {
      {{}, {}, 1000, 6000},      {0.1f, 0.5f, 1000, 800},   {0.1f, {}, 1000, 1000},
      {0.1f, {}, 100, 800},      {0.3f, 0.4f, 1000, 3500},  {0.22f, 0.1f, 0, 800},
      {0.22f, 0.1f, 5000, 5000}, {0.22f, 0.1f, 9000, 6000}, {0.25f, 0.3f, 1000, 3500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.tail.value_or(-1) << " " << c.attack.value_or(-1) << " " << c.fallback);
    EXPECT_EQ(crossfade_duration_ms(c.tail, c.attack, c.fallback), c.want);
  }
  // NaN is a present value that satisfies no comparison, so the fallback is used and not the 6000
  // for missing levels.
  EXPECT_EQ(crossfade_duration_ms(std::nanf(""), std::nanf(""), 2000), 2000u);
}

TEST(CrossfadeAnalysis, LoudAttackQuietTailSilenceAndTruncatedFiles) {
  testing::TempDir dir;
  const auto lookup = SidecarLookup::for_this_process();
  const auto shaped = testing::make_audio(dir / "-shaped: a.flac",
                                          "aevalsrc=if(lt(t\\,5)\\,0.9*sin(2*PI*440*t)\\,0.01*sin(2*PI*440*t)):s=44100:d=12");
  auto levels = analyze_track_crossfade(lookup, shaped);
  ASSERT_TRUE(levels);
  // A sine of peak 0.9 has an RMS of about 0.64, and one of peak 0.01 about 0.007.
  EXPECT_GT(levels->attack_rms, 0.5);
  EXPECT_LT(levels->tail_rms, 0.02);

  // The level of the whole window, not of its last frame: loud for 4.8 of the first 5 seconds.
  const auto early = testing::make_audio(dir / "early.flac",
                                         "aevalsrc=if(lt(t\\,4.8)\\,0.9*sin(2*PI*440*t)\\,0.01*sin(2*PI*440*t)):s=44100:d=12");
  const auto early_levels = analyze_track_crossfade(lookup, early);
  ASSERT_TRUE(early_levels);
  EXPECT_GT(early_levels->attack_rms, 0.5);

  const auto silent = testing::make_audio(dir / "silence.flac", "anullsrc=r=44100:cl=mono:d=8");
  // Silence has no finite level in dB, so there is nothing to return.
  EXPECT_FALSE(analyze_track_crossfade(lookup, silent));

  const auto whole = testing::make_audio(dir / "whole.mp3", "sine=frequency=440:sample_rate=44100:duration=10");
  const fs::path cut = dir / "cut.mp3";
  fs::copy_file(whole, cut);
  fs::resize_file(cut, 200);
  EXPECT_FALSE(analyze_track_crossfade(lookup, cut));

  // The byte 0xff never occurs in valid UTF-8.
  EXPECT_FALSE(analyze_track_crossfade(lookup, fs::path(std::string("bad\xff.flac"))));
}

class CrossfadeStep : public testing::BrainLibrary {};

// "gone" has priority 9 and is taken before "good" with 5. Its failure puts it to rest, which lets
// the second step, at the same instant, reach "good".
TEST_F(CrossfadeStep, ATrackThatGivesNothingRestsWhileTheNextIsMeasured) {
  const auto good = testing::make_audio(dir / "music" / "good.flac", "sine=frequency=440:sample_rate=44100:duration=12");
  add_track("gone", "A", std::nullopt, (dir / "music" / "missing.flac").string());
  add_track("good", "A", std::nullopt, "good.flac"); // relative: resolved inside the music root
  ASSERT_TRUE(upsert_prefetch_entry(brain, "gone", "", 9, "x"));
  ASSERT_TRUE(upsert_prefetch_entry(brain, "good", "", 5, "x"));
  const auto lookup = SidecarLookup::for_this_process();
  CrossfadeRest rest;
  const auto now = std::chrono::system_clock::now();
  EXPECT_FALSE(run_crossfade_step(brain, *state, lookup, rest, now));
  EXPECT_TRUE(run_crossfade_step(brain, *state, lookup, rest, now));
  auto row = *get_crossfade_analysis(brain, "good");
  ASSERT_TRUE(row);
  EXPECT_NEAR(*row->attack_rms, 0.125f / std::sqrt(2.0f), 0.01f); // the default sine peaks at 1/8
  // The failed track gets no analysis row; its rest is held in the CrossfadeRest object.
  EXPECT_FALSE(*get_crossfade_analysis(brain, "gone"));
  // After its day of rest the missing track is offered again.
  EXPECT_EQ(rest.resting(now + std::chrono::hours(25)).size(), 0u);
}

} // namespace
} // namespace vornix
