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
  const auto lookup = SidecarLookup::for_this_process();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto file = make_audio(dir / c.file, std::string(kHalfScaleSine), c.args);
    const auto m = measure_loudness(lookup, file);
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

TEST(MeasureLoudness, ReportOfAFailedRunIsStillRead) {
  FakeFfmpeg ffmpeg("t: 0.1 M: -70.0 S: -70.0 I: -70.0 LUFS LRA: 0.0 LU\n  Summary:\n    I:  -16.3 LUFS\n"
                    "Peak level dB: -3.10\nPeak level dB: -1.20\nPeak level dB: -\nRMS level dB: -20.0\n",
                    1);
  TempDir dir;
  testing::write_file(dir / "x.flac", "not audio");
  const auto m = measure_loudness(ffmpeg.lookup, dir / "x.flac");
  EXPECT_EQ(m.integrated_lufs, -16.3);
  ASSERT_TRUE(m.levels);
  EXPECT_EQ(m.levels->peak_db, -1.20);
  EXPECT_NEAR(*m.peak_linear, 0.871, 0.001);
  EXPECT_EQ(ffmpeg.runs(), 2);
  const auto log = testing::read_file(ffmpeg.dir / "calls.log");
  const std::string path = "file:" + (dir / "x.flac").string();
  EXPECT_EQ(log, "-hide_banner\n-protocol_whitelist\nfile\n-i\n" + path +
                     "\n-af\nebur128=framelog=verbose\n-f\nnull\n-\n--\n"
                     "-hide_banner\n-protocol_whitelist\nfile\n-i\n" +
                     path + "\n-af\nastats=metadata=1:reset=1,ametadata=print:file=-\n-f\nnull\n-\n--\n");
}

TEST(MeasureLoudness, APathThatIsNotUtf8IsMeasuredByItsBytes) {
  FakeFfmpeg ffmpeg("    I:  -16.3 LUFS\n");
  TempDir dir;
  const fs::path odd = dir / std::string("bad\xff.flac");
  testing::write_file(odd, "x");
  EXPECT_EQ(measure_loudness(ffmpeg.lookup, odd).integrated_lufs, -16.3);
  (void)probe_stream_info(ffmpeg.lookup, odd);
  EXPECT_EQ(ffmpeg.runs(), 3);
  const auto log = testing::read_file(ffmpeg.dir / "calls.log");
  EXPECT_NE(log.find("file:" + odd.native() + "\n"), std::string::npos) << log;
}

TEST(MeasureLoudness, MissingProgramLeavesEverythingAbsent) {
  TempDir dir;
  const auto file = make_audio(dir / "a.wav", std::string(kHalfScaleSine));
  const SidecarLookup nowhere{.binaries_dir = dir / "none", .search_path = (dir / "none").string()};
  const auto m = measure_loudness(nowhere, file);
  EXPECT_FALSE(m.integrated_lufs);
  EXPECT_FALSE(m.levels);
  EXPECT_FALSE(m.peak_linear);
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
