// The readers of ffmpeg's reports: loudness, levels, stream facts, duration and high-band level.

#include <gtest/gtest.h>

#include "vornix/analysis/high_band.hpp"
#include "vornix/analysis/loudness.hpp"
#include "vornix/analysis/stream_info.hpp"

namespace vornix {
namespace {

// The per-frame line also holds "I: -70.0 LUFS", so a reader that stopped at its first match would
// return -70 instead of the summary's -16.3. A later line that does not parse, such as "I:   n/a
// LUFS", leaves the earlier value standing.
TEST(LoudnessReport, LastIntegratedValueWins) {
  struct Case {
    std::string_view name;
    std::string_view report;
    std::optional<double> lufs;
  };
  const Case cases[] = {
      {"frames then summary",
       "[Parsed_ebur128_0 @ 0x1] t: 0.1  TARGET:-23 LUFS    M: -70.0 S:-120.7     I: -70.0 LUFS       LRA:   0.0 LU\n"
       "[Parsed_ebur128_0 @ 0x1] Summary:\n\n  Integrated loudness:\n    I:         -16.3 LUFS\n    Threshold: -26.4 LUFS\n",
       -16.3},
      {"no loudness line", "Duration: 00:00:02.00\nPeak level dB: -3.0\n", std::nullopt},
      {"number without fraction", "    I:   -9 LUFS\n", -9.0},
      {"trailing dot", "    I:   -12. LUFS\n", -12.0},
      {"last line is not a match", "    I:   -14.0 LUFS\n    I:   n/a LUFS\n", -14.0},
      {"space required after the colon", "    I:-14.0 LUFS\n", std::nullopt},
      {"unit required", "    I:   -14.0 dB\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison is exact, so the reader must yield the same double as the literal; "-9" and
    // "-12." have to convert as whole numbers without a fraction.
    EXPECT_EQ(parse_integrated_lufs(c.report), c.lufs);
  }
}

// Peak and RMS are gathered independently, each as a maximum, and a result exists only when both
// were found. In the first case the peaks -3.10 and -1.20 give -1.20, the lone "-" is skipped, and
// the RMS values -20.5 and -18.25 give -18.25.
TEST(LoudnessReport, HighestPeakAndRmsSkippingWhatDoesNotParse) {
  struct Case {
    std::string_view name;
    std::string_view report;
    std::optional<SignalLevels> levels;
  };
  // A malformed number is dropped whole: reading "1.2.3" as 1.2 would beat the real peak of -6.0.
  // "-inf" does not count as an RMS value, while a peak of 0.0 is a real level and must not be
  // taken for a missing one.
  const Case cases[] = {
      {"highest of each",
       "Peak level dB: -3.10\nRMS level dB: -20.5\nPeak level dB: -1.20\nPeak level dB: -\nRMS level dB: -18.25\n",
       SignalLevels{-1.20, -18.25}},
      {"peaks without RMS", "Peak level dB: -3.10\n", std::nullopt},
      {"RMS only -inf", "Peak level dB: -3.10\nRMS level dB: -inf\n", std::nullopt},
      {"zero peak", "Peak level dB: 0.000000\nRMS level dB: -3.010300\n", SignalLevels{0.0, -3.0103}},
      {"malformed number", "Peak level dB: 1.2.3\nPeak level dB: -6.0\nRMS level dB: -9\n", SignalLevels{-6.0, -9.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_signal_levels(c.report), c.levels);
  }
}

// Each field is filled on its own by the first audio line that has it. In the two-stream case the
// first line gives 44100 Hz, the second adds one channel and 64 kb/s, and its 22050 Hz is ignored.
TEST(StreamReport, FieldsFromTheFirstAudioLineThatSuppliesThem) {
  struct Case {
    std::string_view name;
    std::string_view report;
    StreamInfo info;
  };
  // The values stand in the order sample rate, channels, kb/s, track id. Stream lines after
  // "Output #0" are ignored, yet the id is still read from that section. A rate too large for its
  // field leaves only that field open: the stereo of the same line is kept and 32000 comes from
  // the next one. Of the ids, 10 characters are enough and 7 are not.
  const Case cases[] = {
      {"mp3 stereo 320", "  Stream #0:0: Audio: mp3, 44100 Hz, stereo, fltp, 320 kb/s\n", {44100, 2, 320, std::nullopt}},
      {"lossless without kb/s; duration line has no Audio:",
       "  Duration: 00:00:02.00, start: 0.000000, bitrate: 900 kb/s\n  Stream #0:0: Audio: flac, 48000 Hz, mono, s16\n",
       {48000, 1, std::nullopt, std::nullopt}},
      {"5.1 layout", "  Stream #0:0: Audio: aac (LC), 48000 Hz, 5.1(side), fltp, 384 kb/s\n", {48000, 6, 384, std::nullopt}},
      {"channels in words",
       "  Stream #0:0: Audio: pcm_s16le, 8000 Hz, 6 channels, s16, 768 kb/s\n",
       {8000, 6, 768, std::nullopt}},
      {"second stream fills the gaps",
       "  Stream #0:0: Audio: flac, 44100 Hz, s16\n  Stream #0:1: Audio: mp3, 22050 Hz, mono, 64 kb/s\n",
       {44100, 1, 64, std::nullopt}},
      {"output streams are not the file's",
       "  Stream #0:0: Audio: flac, 48000 Hz, s16\nStream mapping:\n  Stream #0:0 -> #0:0 (flac (native) -> pcm_s16le (native))\n"
       "Output #0, null, to 'pipe:':\n    MUSICBRAINZ_TRACKID: 12345678-9abc\n"
       "  Stream #0:0: Audio: pcm_s16le, 48000 Hz, stereo, s16, 1536 kb/s\n",
       {48000, std::nullopt, std::nullopt, "12345678-9abc"}},
      {"too large a rate",
       "  Stream #0:0: Audio: x, 99999999999 Hz, stereo\n  Stream #0:1: Audio: y, 32000 Hz\n",
       {32000, 2, std::nullopt, std::nullopt}},
      {"track id in capitals",
       "    MUSICBRAINZ_TRACKID: 0F1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n",
       {std::nullopt, std::nullopt, std::nullopt, "0F1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}},
      {"recording id with spaces",
       "    MusicBrainz Recording Id: 12345678-aaaa\n",
       {std::nullopt, std::nullopt, std::nullopt, "12345678-aaaa"}},
      {"plain id key", "    musicbrainz_id : abcdef0123\n", {std::nullopt, std::nullopt, std::nullopt, "abcdef0123"}},
      {"album id is not taken", "    MUSICBRAINZ_ALBUMID: 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n", {}},
      {"id too short", "    MUSICBRAINZ_TRACKID: 0f1e2d3\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_stream_info(c.report), c.info);
  }
}

TEST(HighBandReport, DurationAndLastRms) {
  // "N/A" does not end the search, so the second line supplies 4 * 60 + 0.5 = 240.5 seconds.
  EXPECT_EQ(parse_report_duration("  Duration: N/A\n  Duration: 00:04:00.50, start\n"), 240.5);
  // Fields need no leading zeros: 1 * 3600 + 2 * 60 + 3 = 3723.
  EXPECT_EQ(parse_report_duration("  Duration: 1:2:3\n"), 3723.0);
  EXPECT_EQ(parse_report_duration("  Duration: N/A\n"), std::nullopt);
  // The last value counts here, not the highest as in parse_signal_levels: -95.25 replaces the
  // louder -60.5. An "-inf" after it would be passed over, as the next check shows.
  EXPECT_EQ(parse_last_rms_db("RMS level dB: -60.5\nRMS level dB: -95.25\n"), -95.25);
  EXPECT_EQ(parse_last_rms_db("RMS level dB: -60.5\nRMS level dB: -inf\n"), -60.5);
  // The space after the colon is optional for this reader, whereas parse_integrated_lufs requires
  // one.
  EXPECT_EQ(parse_last_rms_db("RMS level dB:-80\n"), -80.0);
  EXPECT_EQ(parse_last_rms_db("Peak level dB: -3\n"), std::nullopt);
}

// Either the format or the extension is enough, in any letter case, so "mp3" with a .flac path is
// lossless. A name that is only ".flac" has no extension. This rule differs from
// classify_audio_quality: "wv" is lossless there but not here.
TEST(HighBandCheck, LosslessByFormatOrExtension) {
  struct Case {
    std::optional<std::string> format;
    std::string_view path;
    bool lossless;
  };
  const Case cases[] = {
      {"mp3", "/m/a.mp3", false},     {"mp3", "/m/a.flac", true}, {std::nullopt, "/m/a.FLAC", true},
      {"FLAC", "/m/a", true},         {"ApE", "/m/a.x", true},    {std::nullopt, "/m/.flac", false},
      {std::nullopt, "/m/..", false}, {"wv", "/m/a.wv", false},   {std::nullopt, "/m/a.b.aiff", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.format.value_or("-"));
    EXPECT_EQ(is_lossless_source(c.format, c.path), c.lossless);
  }
}

} // namespace
} // namespace vornix
