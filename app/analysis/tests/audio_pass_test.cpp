// The one decode of a track against readers nobody here wrote: loudgain (libebur128) for loudness and true peak,
// fpcalc for the Chromaprint words, ffmpeg's silencedetect for the silent spans; and its meters on signals whose
// answer is known.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ebur128.h>

#include <cmath>
#include <functional>
#include <random>
#include <sstream>

#include "vornix/analysis/audio_pass.hpp"
#include "vornix/analysis/chromaprint.hpp"
#include "vornix/analysis/loudness.hpp"
#include "vornix/analysis/signal_meters.hpp"
#include "vornix/lazy/ebur128.hpp"
#include "vornix/sidecar/sidecar.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/programs.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::make_audio;
using testing::TempDir;

// What loudgain reports of a file: its loudness (none for "-inf LUFS") and true peak (linear).
struct Loudgain {
  std::optional<double> lufs;
  double true_peak = 0;
};

Loudgain loudgain_of(const fs::path& file) {
  const auto out = testing::program_output({"loudgain", "-q", "-O", file.string()});
  if (!out) throw std::runtime_error("loudgain failed on " + file.string());
  std::istringstream lines(*out);
  std::string header, row;
  std::getline(lines, header);
  std::getline(lines, row);
  std::vector<std::string> cells;
  std::istringstream split(row);
  for (std::string cell; std::getline(split, cell, '\t');) cells.push_back(cell);
  if (cells.size() < 4) throw std::runtime_error("loudgain printed: " + *out);
  Loudgain g;
  if (!cells[1].starts_with("-inf")) g.lufs = std::stod(cells[1]);
  g.true_peak = std::stod(cells[3]);
  return g;
}

double db(double linear) { return 20 * std::log10(linear); }

// Faults the levels once had: the last frame's peak taken for the file's, and ffmpeg's -70 LUFS floor taken for a
// loudness.
TEST(TrackLevels, AgreeWithLoudgain) {
  ASSERT_TRUE(testing::installed("loudgain"));
  TempDir dir;
  struct Case {
    std::string_view name;
    std::string source;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"fade-out", "aevalsrc=0.6*sin(2*PI*440*t)*(1-t/12):s=44100:d=12", {"-ac", "2"}},
      {"quiet track with one loud hit",
       "aevalsrc=0.03*sin(2*PI*220*t)+if(between(t\\,6\\,6.05)\\,0.7*sin(2*PI*1500*t)\\,0):s=48000:d=12",
       {"-ac", "2"}},
      {"noise", "anoisesrc=d=8:c=pink:a=0.4:r=44100", {}},
      {"0.3 s file", "anoisesrc=d=0.3:c=white:a=0.5:r=44100", {}},
      {"silence", "anullsrc=r=44100:cl=stereo:d=4", {}},
      {"24-bit mp3-free wav", "sine=frequency=997:sample_rate=96000:duration=5,volume=0.9", {"-c:a", "pcm_s24le"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ext = c.name.starts_with("24-bit") ? ".wav" : ".flac";
    const auto file = make_audio(dir / (std::string(c.name.substr(0, 4)) + ext), c.source, c.args);
    const Loudgain reference = loudgain_of(file);
    const LoudnessAnalysis m = measure_loudness(file);
    EXPECT_TRUE(m.measured);
    ASSERT_EQ(m.integrated_lufs.has_value(), reference.lufs.has_value());
    if (reference.lufs) {
      EXPECT_NEAR(*m.integrated_lufs, *reference.lufs, 0.1);
    }
    if (reference.true_peak == 0) {
      EXPECT_FALSE(m.levels); // digital silence: no level figure at all
      EXPECT_FALSE(m.peak_linear);
      continue;
    }
    ASSERT_TRUE(m.levels);
    ASSERT_TRUE(m.peak_linear);
    EXPECT_NEAR(m.levels->peak_db, db(reference.true_peak), 0.1);
    EXPECT_NEAR(*m.peak_linear, std::pow(10.0, m.levels->peak_db / 20), 1e-12);
  }
}

TEST(TrackLevels, RmsIsTheWholeFilesAndTheTagsComeFromTheOpen) {
  TempDir dir;
  // 6 s at -6.02 dBFS peak, then a quiet last second: the whole file's RMS, not the last frame's.
  const auto file = make_audio(dir / "a.flac", "aevalsrc=if(lt(t\\,6)\\,0.5\\,0.005)*sin(2*PI*1000*t):s=44100:d=7",
                               {"-metadata", "BPM=128.5", "-metadata", "INITIALKEY=Am"});
  const auto m = measure_loudness(file);
  ASSERT_TRUE(m.levels);
  const double expected = 10 * std::log10((6 * 0.125 + 1 * 0.0000125) / 7); // mean square of the two parts
  EXPECT_NEAR(m.levels->rms_db, expected, 0.05);
  EXPECT_NEAR(m.levels->peak_db, -6.02, 0.05);
  EXPECT_EQ(m.bpm, 128.5);
  EXPECT_EQ(m.musical_key, "Am");
}

// The fingerprint of the one decode is the one fpcalc prints, whatever the decoded format and length.
TEST(TrackFingerprint, EqualsFpcalcs) {
  ASSERT_TRUE(testing::installed("fpcalc"));
  TempDir dir;
  struct Case {
    std::string_view file;
    std::string source;
    std::vector<std::string> args;
  };
  // Pink noise under a slow vibrato: sound whose fingerprint changes all along.
  const auto music = [](int secs, int rate) {
    return fmt::format("anoisesrc=d={0}:c=pink:r={1}:a=0.2:s=7,vibrato=f=0.7:d=0.8", secs, rate);
  };
  const Case cases[] = {
      {"stereo.flac", music(20, 44100), {"-ac", "2"}},
      {"mono24.wav", music(15, 48000), {"-c:a", "pcm_s24le"}},
      {"long.flac", music(130, 44100), {"-ac", "2"}}, // past the 120 s the fingerprint covers
      {"lossy.mp3", music(125, 44100), {"-ac", "2", "-b:a", "192k"}},
  };
  const auto lookup = SidecarLookup::for_this_process();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto file = make_audio(dir / c.file, c.source, c.args);
    // fpcalc's own run and output, as its route reads them.
    const auto text = fpcalc_fingerprint_text(lookup, file, "120");
    ASSERT_TRUE(text);
    const auto fpcalc = parse_chromaprint_text(*text);
    ASSERT_TRUE(fpcalc);
    const auto alone = run_audio_pass(file, {.fingerprint_secs = 120}, std::chrono::minutes(5));
    EXPECT_EQ(alone.fingerprint, fpcalc);
    // The same words when the decode serves everything else too.
    const auto all = run_audio_pass(file, {.levels = true, .silence = true, .high_band = true, .fingerprint_secs = 120},
                                    std::chrono::minutes(5));
    EXPECT_EQ(all.fingerprint, fpcalc);
    EXPECT_TRUE(all.integrated_lufs);
  }
}

// ffmpeg's silencedetect, as the trims once ran it, finds the same spans.
TEST(TrackSilence, SpansEqualSilencedetects) {
  TempDir dir;
  struct Case {
    std::string_view file;
    std::string source;
    std::vector<std::string> args;
  };
  const std::string shape = "if(between(t\\,1.2\\,6.5)\\,0.5*sin(2*PI*440*t)\\,0.001*sin(2*PI*50*t))";
  const Case cases[] = {
      {"lead and tail.flac", "aevalsrc=" + shape + ":s=44100:d=8", {"-ac", "2"}},
      {"float.wav", "aevalsrc=" + shape + ":s=48000:d=8", {"-c:a", "pcm_f32le"}},
      {"no silence.flac", "sine=frequency=440:sample_rate=44100:duration=3", {}},
      {"gap in the middle.flac", "aevalsrc=if(between(t\\,2\\,3)\\,0\\,0.4*sin(2*PI*300*t)):s=44100:d=5", {}},
  };
  const auto lookup = SidecarLookup::for_this_process();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto file = make_audio(dir / c.file, c.source, c.args);
    const std::vector<std::string> args = {"-hide_banner", "-i", file.string(), "-af", "silencedetect=noise=-40dB:d=0.35", "-f",
                                           "null",         "-"};
    const auto run = run_ffmpeg(lookup, args);
    ASSERT_TRUE(run);
    std::optional<double> first_start, last_end;
    std::istringstream report(std::string(run->stderr_bytes.begin(), run->stderr_bytes.end()));
    for (std::string line; std::getline(report, line);) {
      if (auto at = line.find("silence_start: "); at != std::string::npos && !first_start)
        first_start = std::stod(line.substr(at + 15));
      if (auto at = line.find("silence_end: "); at != std::string::npos) last_end = std::stod(line.substr(at + 13));
    }
    const auto pass = run_audio_pass(file, {.silence = true}, std::chrono::minutes(1));
    ASSERT_TRUE(pass.complete);
    ASSERT_EQ(pass.first_silence_start.has_value(), first_start.has_value());
    ASSERT_EQ(pass.last_silence_end.has_value(), last_end.has_value());
    if (first_start) {
      EXPECT_NEAR(*pass.first_silence_start, *first_start, 1e-4);
    }
    if (last_end) {
      EXPECT_NEAR(*pass.last_silence_end, *last_end, 1e-4);
    }
  }
}

// The true-peak meter reads what libebur128's own true-peak mode reads of the same samples.
TEST(TruePeakMeter, EqualsLibebur128) {
  ASSERT_TRUE(lazy::open_ebur128());
  struct Case {
    std::string_view name;
    std::uint32_t rate;
    std::uint32_t channels;
    std::function<float(std::size_t, std::uint32_t)> sample;
  };
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-0.7f, 0.7f);
  std::vector<float> white(2 * 48000);
  for (auto& s : white) s = noise(random);
  const Case cases[] = {
      {"near-Nyquist tone", 44100, 2,
       [](std::size_t i, std::uint32_t c) { return static_cast<float>(0.9 * std::sin(0.49 * M_PI * i + 0.3 + c)); }},
      {"white noise", 48000, 2, [&](std::size_t i, std::uint32_t c) { return white[(2 * i + c) % white.size()]; }},
      {"one click", 44100, 1, [](std::size_t i, std::uint32_t) { return i == 30000 ? 0.8f : (i == 30001 ? -0.8f : 0.0f); }},
      {"twice oversampled at 96 kHz", 96000, 2,
       [](std::size_t i, std::uint32_t c) { return static_cast<float>(0.8 * std::sin(0.45 * M_PI * i + c)); }},
      {"not oversampled at 192 kHz", 192000, 1,
       [](std::size_t i, std::uint32_t) { return static_cast<float>(0.5 * std::sin(0.4 * i)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t frames = 60000;
    std::vector<float> samples(frames * c.channels);
    for (std::size_t i = 0; i < frames; ++i)
      for (std::uint32_t ch = 0; ch < c.channels; ++ch) samples[i * c.channels + ch] = c.sample(i, ch);
    ebur128_state* st = ebur128_init(c.channels, c.rate, EBUR128_MODE_TRUE_PEAK);
    ASSERT_NE(st, nullptr);
    TruePeakMeter meter(c.channels, c.rate);
    // Uneven pieces: what one call leaves is the next one's history.
    for (std::size_t at = 0, n = 1; at < frames; at += n, n = n * 3 + 1) {
      const std::size_t take = std::min(n, frames - at);
      ASSERT_EQ(ebur128_add_frames_float(st, samples.data() + at * c.channels, take), EBUR128_SUCCESS);
      meter.add(std::span<const float>(samples).subspan(at * c.channels, take * c.channels));
    }
    double expected = 0;
    for (std::uint32_t ch = 0; ch < c.channels; ++ch) {
      double peak = 0;
      ASSERT_EQ(ebur128_true_peak(st, ch, &peak), EBUR128_SUCCESS);
      expected = std::max(expected, peak);
    }
    ebur128_destroy(&st);
    EXPECT_NEAR(meter.true_peak(), expected, 2e-6 * expected);
    EXPECT_GE(meter.true_peak(), meter.sample_peak());
  }
}

TEST(SignalMeters, SilenceRunsAsSilencedetectCountsThem) {
  // 10 frames a second, two channels, runs of at least 0.5 s (5 frames, 10 samples).
  struct Case {
    std::string_view name;
    std::vector<float> left; // the right channel is silent throughout
    std::optional<double> first_start;
    std::optional<double> last_end;
  };
  const std::vector<float> loud(3, 0.5f);
  const auto with = [](std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Case cases[] = {
      {"no run long enough", with({loud, std::vector<float>(4, 0.0f), loud}), std::nullopt, std::nullopt},
      {"a run ended by sound", with({loud, std::vector<float>(6, 0.0f), loud}), 0.3, 0.9},
      {"a run that lasts to the end", with({loud, std::vector<float>(7, 0.005f)}), 0.3, 1.0},
      {"two runs: the first start, the last end", with({std::vector<float>(5, 0.0f), loud, std::vector<float>(5, 0.0f), loud}),
       0.0, 1.3},
      {"the threshold itself is sound", with({loud, std::vector<float>(6, 0.01f), loud}), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> interleaved;
    for (float s : c.left) interleaved.insert(interleaved.end(), {s, 0.0f});
    SilenceDetector d(2, 10, 0.01, 0.5);
    // Fed in two parts: a run goes on across calls.
    const std::size_t half = (interleaved.size() / 4) * 2;
    d.add(std::span<const float>(interleaved).first(half));
    d.add(std::span<const float>(interleaved).subspan(half));
    d.finish();
    EXPECT_EQ(d.first_start().has_value(), c.first_start.has_value());
    EXPECT_EQ(d.last_end().has_value(), c.last_end.has_value());
    if (c.first_start && d.first_start()) {
      EXPECT_NEAR(*d.first_start(), *c.first_start, 1e-9);
    }
    if (c.last_end && d.last_end()) {
      EXPECT_NEAR(*d.last_end(), *c.last_end, 1e-9);
    }
  }
  // An integer format's noise level is a whole number of steps: -40 dBFS in 16 bits is 327 steps.
  EXPECT_DOUBLE_EQ(silence_threshold(0.01, 16), 327.0 / 32768);
  EXPECT_DOUBLE_EQ(silence_threshold(0.01, 0), static_cast<double>(0.01f));
}

TEST(SignalMeters, LevelsOfKnownSignals) {
  ChannelRms rms(2);
  EXPECT_FALSE(rms.highest_db());
  rms.add(std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f});
  EXPECT_FALSE(rms.highest_db()) << "digital silence has no level";
  rms.add(std::vector<float>{0.5f, 0.0f, -0.5f, 0.0f});
  EXPECT_NEAR(*rms.highest_db(), 10 * std::log10(0.5 / 4), 1e-9); // two squares of 0.25 over four frames

  HighBandMeter below(2, 32000);
  below.add(std::vector<float>(200, 0.5f));
  EXPECT_FALSE(below.rms_db()) << "no band above 17 kHz at 32 kHz";
  HighBandMeter tone(1, 44100), top(1, 44100);
  std::vector<float> low(44100), high(44100);
  for (std::size_t i = 0; i < low.size(); ++i) {
    low[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * i / 44100.0));
    high[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 19000 * i / 44100.0));
  }
  tone.add(low);
  top.add(high);
  EXPECT_LT(*tone.rms_db(), -80);
  EXPECT_NEAR(*top.rms_db(), -9.03, 1.0);
}

} // namespace
} // namespace vornix
