// Loudness, stream facts and the high-band check over files made by ffmpeg, and over a fake ffmpeg
// for what a real one rarely prints.

#include <gtest/gtest.h>

#include <cmath>

#include "analysis_support.hpp"
#include "vornix/analysis/high_band.hpp"
#include "vornix/analysis/loudness.hpp"
#include "vornix/analysis/stream_info.hpp"
#include "vornix/testing/audio_fixtures.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::FakeFfmpeg;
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
    // The statistics restart every frame, so the RMS figure is the last frame's: a lossy file's
    // padding makes it lower.
    if (c.file == "a.flac" || c.file == "a.wav") {
      EXPECT_NEAR(m.levels->rms_db, -9.03, 0.3);
    }
    ASSERT_TRUE(m.peak_linear);
    EXPECT_NEAR(*m.peak_linear, std::pow(10.0, m.levels->peak_db / 20), 1e-12);
    if (c.file == "a.flac") {
      EXPECT_EQ(m.bpm, 128.5);
      EXPECT_EQ(m.musical_key, "Am");
    }
  }
}

// The one decode gives what the program's own two passes print, to their last digit, whatever the decoded sample
// format (16- and 24-bit integers, floats, planar or not), the channels and the length.
TEST(MeasureLoudness, EqualsWhatTheProgramsOwnPassesReport) {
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
      {"silent.flac", "anullsrc=r=44100:cl=stereo:d=2", {}},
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
    EXPECT_EQ(m.integrated_lufs, parse_integrated_lufs(report("ebur128=framelog=verbose")));
    EXPECT_EQ(m.levels, parse_signal_levels(report("astats=metadata=1:reset=1,ametadata=print:file=-")));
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

TEST(MeasureLoudness, WhatHoldsNoSoundLeavesEverythingAbsent) {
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
  }
}

TEST(StreamInfoProbe, RealFiles) {
  TempDir dir;
  const auto lookup = SidecarLookup::for_this_process();
  const auto mp3 = make_audio(dir / "a.mp3", "sine=frequency=440:sample_rate=44100:duration=2", {"-ac", "2", "-b:a", "320k"});
  EXPECT_EQ(probe_stream_info(lookup, mp3), (StreamInfo{44100, 2, 320, std::nullopt}));
  const auto flac = make_audio(dir / "b.flac", "sine=frequency=440:sample_rate=48000:duration=2",
                               {"-ac", "1", "-metadata", "MUSICBRAINZ_TRACKID=9f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"});
  // The decoded output's stream line ("pcm_s16le, … 768 kb/s") is not the file's.
  EXPECT_EQ(probe_stream_info(lookup, flac), (StreamInfo{48000, 1, std::nullopt, "9f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}));
}

TEST(HighBandCheck, SignsFromAFakeReport) {
  struct Case {
    std::string_view name;
    std::string_view file;
    std::optional<std::string> format;
    std::optional<std::uint32_t> bitrate;
    std::string report;
    std::optional<std::uintmax_t> size;
    bool verdict;
    int runs;
  };
  const std::string four_minutes = "  Duration: 00:04:00.00, start: 0.000000\n";
  const Case cases[] = {
      {"mp3 is never examined", "a.mp3", "mp3", 64, four_minutes + "RMS level dB: -120\n", 1000, false, 0},
      {"low bit rate and small file", "a.flac", "flac", 320, four_minutes + "RMS level dB: -20\n", 6'000'000, true, 2},
      {"only a silent high band", "a.flac", "flac", 900, four_minutes + "RMS level dB: -95\n", 30'000'000, false, 2},
      {"silent high band and small file", "a.FLAC", std::nullopt, std::nullopt, four_minutes + "RMS level dB: -95\n", 6'000'000,
       true, 2},
      {"exactly -80 is no sign", "a.flac", "flac", 449, four_minutes + "RMS level dB: -80\n", 30'000'000, false, 2},
      {"bit rate 450 is no sign", "a.flac", "flac", 450, four_minutes + "RMS level dB: -81\n", 30'000'000, false, 2},
      {"bit rate 449 is a sign", "a.flac", "flac", 449, four_minutes + "RMS level dB: -81\n", 30'000'000, true, 2},
      {"bit rate 0 is no sign", "a.flac", "flac", 0, four_minutes + "RMS level dB: -81\n", 30'000'000, false, 2},
      {"short file has no size sign", "a.flac", "flac", 320, "  Duration: 00:00:50.00\nRMS level dB: -20\n", 1000, false, 2},
      {"unreadable facts skip the size run", "a.wav", "wav", 320, four_minutes + "RMS level dB: -90\n", std::nullopt, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFfmpeg ffmpeg(c.report);
    const auto size = c.size;
    const bool verdict = measure_high_band_energy(ffmpeg.lookup, ffmpeg.dir / c.file, c.format, c.bitrate,
                                                  [size](const fs::path&) { return size; });
    EXPECT_EQ(verdict, c.verdict);
    EXPECT_EQ(ffmpeg.runs(), c.runs);
  }
}

TEST(HighBandCheck, RealUpscaledAndGenuineFiles) {
  TempDir dir;
  const auto lookup = SidecarLookup::for_this_process();
  // Nothing but a quiet low tone above 17 kHz stands for the lost band of an upscaled lossy source.
  const auto fake = make_audio(dir / "fake.flac", "sine=frequency=440:sample_rate=44100:duration=70", {"-af", "volume=0.16"});
  const auto genuine = make_audio(dir / "genuine.flac", "anoisesrc=d=70:c=white:a=0.3:r=44100");

  EXPECT_TRUE(measure_high_band_energy(lookup, fake, std::string("flac"), 320));
  EXPECT_FALSE(measure_high_band_energy(lookup, fake, std::string("flac"), 1411));
  EXPECT_FALSE(measure_high_band_energy(lookup, genuine, std::string("flac"), 320));
}

} // namespace
} // namespace vornix
