// Loudness, stream facts and the high-band check over files made by ffmpeg, against what the ffmpeg
// program's own filters report of the whole file.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "analysis_support.hpp"
#include "vornix/analysis/audio_pass.hpp"
#include "vornix/analysis/high_band.hpp"
#include "vornix/analysis/loudness.hpp"
#include "vornix/analysis/stream_info.hpp"
#include "vornix/testing/audio_fixtures.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::make_audio;
using testing::TempDir;

// A 1 kHz sine at half of full scale (-6.02 dBFS peak), both channels.
constexpr std::string_view kHalfScaleSine = "aevalsrc=0.5*sin(2*PI*1000*t)|0.5*sin(2*PI*1000*t):s=44100:d=3";

TEST(MeasureLoudness, RealFilesInEachFormat) {
  TempDir dir;
  struct Case {
    std::string_view file;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"a.flac", {"-metadata", "BPM=128.5", "-metadata", "INITIALKEY=Am"}},
      {"a.wav", {}},
      {"a.mp3", {"-b:a", "192k"}},
      {"a.m4a", {"-c:a", "aac", "-b:a", "192k"}},
      {"a.opus", {"-b:a", "128k"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto file = make_audio(dir / c.file, std::string(kHalfScaleSine), c.args);
    const auto m = measure_loudness(file);
    ASSERT_TRUE(m.integrated_lufs);
    EXPECT_NEAR(*m.integrated_lufs, -6.0, 1.0); // two channels of -9 LUFS each
    ASSERT_TRUE(m.levels);
    EXPECT_NEAR(m.levels->peak_db, -6.02, 0.6);
    // The RMS of the whole file: a lossy file's padding hardly moves it.
    EXPECT_NEAR(m.levels->rms_db, -9.03, 0.3);
    ASSERT_TRUE(m.peak_linear);
    EXPECT_NEAR(*m.peak_linear, std::pow(10.0, m.levels->peak_db / 20), 1e-12);
    if (c.file == "a.flac") {
      EXPECT_EQ(m.bpm, 128.5);
      EXPECT_EQ(m.musical_key, "Am");
    }
  }
}

// The one decode gives what the program's own filters report of the whole file (its EBU R128 filter's integrated
// loudness and true peak, its statistics filter's highest RMS), whatever the decoded sample format (16- and 24-bit
// integers, floats, planar or not), the channels and the length.
TEST(MeasureLoudness, AgreesWithTheProgramsOwnFiltersOverTheWholeFile) {
  TempDir dir;
  struct Case {
    std::string_view file;
    std::string source;
    std::vector<std::string> args;
  };
  const std::string music = "sine=frequency=330:sample_rate=44100:duration=7,volume=0.7";
  const Case cases[] = {
      {"s16.flac", music, {"-ac", "2"}},
      {"s24.flac", music, {"-ac", "2", "-sample_fmt", "s32", "-bits_per_raw_sample", "24"}},
      {"packed.wav", music, {"-ac", "2"}},
      {"mono.wav", music, {"-ac", "1", "-c:a", "pcm_s24le"}},
      {"fltp.mp3", music, {"-ac", "2", "-b:a", "160k"}},
      {"aac.m4a", music, {"-ac", "2", "-c:a", "aac"}},
      {"flt.opus", music, {"-ac", "2"}},
      {"six.flac", "sine=frequency=200:sample_rate=48000:duration=3", {"-ac", "6"}},
      {"fading.flac", "aevalsrc=0.8*sin(2*PI*440*t)*(1-t/6):s=44100:d=6", {"-ac", "2"}},
  };
  const auto lookup = SidecarLookup::for_this_process();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto file = make_audio(dir / c.file, c.source, c.args);
    const auto report = [&](std::string_view filter) {
      const std::vector<std::string> args = {"-hide_banner", "-i", file.string(), "-af", std::string(filter), "-f", "null", "-"};
      auto run = run_ffmpeg_long(lookup, args);
      EXPECT_TRUE(run) << (run ? "" : run.error().to_string());
      return run ? std::string(run->stderr_bytes.begin(), run->stderr_bytes.end()) : std::string();
    };
    const auto m = measure_loudness(file);
    const auto lufs = parse_integrated_lufs(report("ebur128=peak=true"));
    ASSERT_TRUE(lufs);
    ASSERT_TRUE(m.integrated_lufs);
    EXPECT_NEAR(*m.integrated_lufs, *lufs, 0.1);
    const std::string loudness = report("ebur128=peak=true");
    const auto peak_at = loudness.rfind("Peak:");
    ASSERT_NE(peak_at, std::string::npos);
    const double true_peak_db = std::stod(loudness.substr(peak_at + 5));
    // Whole-file statistics, not restarted per frame.
    const auto whole = parse_signal_levels(report("astats"));
    ASSERT_TRUE(whole);
    ASSERT_TRUE(m.levels);
    EXPECT_NEAR(m.levels->peak_db, true_peak_db, 0.1);
    EXPECT_GE(m.levels->peak_db, whole->peak_db - 0.01); // a true peak is never below the sample peak
    EXPECT_NEAR(m.levels->rms_db, whole->rms_db, 0.05);
  }
}

TEST(MeasureLoudness, APathThatIsNotUtf8IsMeasuredByItsBytes) {
  TempDir dir;
  const fs::path odd = dir / std::string("bad\xff.flac");
  make_audio(odd, std::string(kHalfScaleSine));
  const auto m = measure_loudness(odd);
  ASSERT_TRUE(m.integrated_lufs);
  EXPECT_NEAR(*m.integrated_lufs, -6.0, 1.0);
  EXPECT_TRUE(m.levels);
}

TEST(MeasureLoudness, WhatCannotBeReadLeavesEverythingAbsent) {
  TempDir dir;
  testing::write_file(dir / "notes.flac", "just text, no sound");
  // A playlist-like file naming a remote input is never followed.
  testing::write_file(dir / "list.m3u", "#EXTM3U\nhttp://127.0.0.1:9/a.mp3\n");
  for (const fs::path& p : {dir / "notes.flac", dir / "list.m3u", dir / "none.flac"}) {
    SCOPED_TRACE(p.filename().string());
    const auto m = measure_loudness(p);
    EXPECT_FALSE(m.integrated_lufs);
    EXPECT_FALSE(m.levels);
    EXPECT_FALSE(m.peak_linear);
    EXPECT_FALSE(m.measured); // nothing read: a stored loudness stays
  }
}

TEST(StreamInfoProbe, RealFiles) {
  TempDir dir;
  const auto lookup = SidecarLookup::for_this_process();
  struct Case {
    std::string_view file;
    std::string source;
    std::vector<std::string> args;
    StreamInfo info;
  };
  const Case cases[] = {
      {"a.mp3", "sine=frequency=440:sample_rate=44100:duration=2", {"-ac", "2", "-b:a", "320k"}, {44100, 2, 320, std::nullopt}},
      // The decoded output's stream line ("pcm_s16le, … 768 kb/s") is not the file's.
      {"b.flac",
       "sine=frequency=440:sample_rate=48000:duration=2",
       {"-ac", "1", "-metadata", "MUSICBRAINZ_TRACKID=9f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
       {48000, 1, std::nullopt, "9f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}},
      {"c.wav", "sine=frequency=440:sample_rate=22050:duration=1", {"-ac", "2"}, {22050, 2, 705, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto file = make_audio(dir / c.file, c.source, c.args);
    EXPECT_EQ(probe_stream_info(file), c.info);
    // What the ffmpeg program's own listing says of the file.
    const auto run = run_ffmpeg(lookup, std::vector<std::string>{"-hide_banner", "-i", file.string()});
    ASSERT_TRUE(run);
    EXPECT_EQ(parse_stream_info(std::string(run->stderr_bytes.begin(), run->stderr_bytes.end())), c.info);
  }
}

TEST(HighBandCheck, TwoSignsMakeTheVerdict) {
  struct Case {
    std::string_view name;
    HighBandSigns signs;
    bool verdict;
  };
  constexpr double kFourMinutes = 240;
  const Case cases[] = {
      {"low bit rate and small file", {320, 6'000'000, kFourMinutes, -20}, true},
      {"only a silent high band", {900, 30'000'000, kFourMinutes, -95}, false},
      {"silent high band and small file", {std::nullopt, 6'000'000, kFourMinutes, -95}, true},
      {"nothing at all above 17 kHz is a sign", {320, 30'000'000, kFourMinutes, -std::numeric_limits<double>::infinity()}, true},
      {"exactly -80 is no sign", {449, 30'000'000, kFourMinutes, -80}, false},
      {"bit rate 450 is no sign", {450, 30'000'000, kFourMinutes, -81}, false},
      {"bit rate 449 is a sign", {449, 30'000'000, kFourMinutes, -81}, true},
      {"bit rate 0 is no sign", {0, 30'000'000, kFourMinutes, -81}, false},
      {"short file has no size sign", {320, 1000, 50, -20}, false},
      {"unreadable facts are no size sign", {320, std::nullopt, kFourMinutes, -90}, true},
      {"no high band measured is no sign", {320, 30'000'000, kFourMinutes, std::nullopt}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judge_upscaled(c.signs), c.verdict);
  }
}

TEST(HighBandCheck, RealUpscaledAndGenuineFiles) {
  TempDir dir;
  const auto lookup = SidecarLookup::for_this_process();
  // Nothing but a quiet low tone above 17 kHz stands for the lost band of an upscaled lossy source.
  const auto fake = make_audio(dir / "fake.flac", "sine=frequency=440:sample_rate=44100:duration=70", {"-af", "volume=0.16"});
  const auto genuine = make_audio(dir / "genuine.flac", "anoisesrc=d=70:c=white:a=0.3:r=44100");

  EXPECT_TRUE(measure_high_band_energy(fake, std::string("flac"), 320));
  EXPECT_FALSE(measure_high_band_energy(fake, std::string("flac"), 1411));
  EXPECT_FALSE(measure_high_band_energy(genuine, std::string("flac"), 320));
  // A file that is not lossless is never opened, whatever it holds.
  testing::write_file(dir / "a.mp3", "not even audio");
  EXPECT_FALSE(measure_high_band_energy(dir / "a.mp3", std::string("mp3"), 64, [](const fs::path&) { return 10; }));

  // The band's level is the whole file's, as the program's own high-pass and statistics read it.
  for (const fs::path& file : {fake, genuine}) {
    SCOPED_TRACE(file.filename().string());
    const std::vector<std::string> args = {"-hide_banner", "-i", file.string(), "-af", "highpass=f=17000,astats", "-f",
                                           "null",         "-"};
    const auto run = run_ffmpeg_long(lookup, args);
    ASSERT_TRUE(run);
    const std::string report(run->stderr_bytes.begin(), run->stderr_bytes.end());
    const auto pass = run_audio_pass(file, {.high_band = true}, std::chrono::minutes(1));
    ASSERT_TRUE(pass.high_band_rms_db);
    EXPECT_NEAR(*pass.high_band_rms_db, *parse_last_rms_db(report), 0.5);
    EXPECT_NEAR(pass.duration_secs, *parse_report_duration(report), 0.01);
  }
}

} // namespace
} // namespace vornix
