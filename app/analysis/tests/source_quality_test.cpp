// The source-quality rating of a track row.

#include <gtest/gtest.h>

#include <cmath>

#include "vornix/analysis/source_quality.hpp"
#include "vornix/db/quality_store.hpp"
#include "vornix/db/track.hpp"

namespace vornix {
namespace {

// Builds a track with just the fields these tests vary. The id "t1" is what the last test expects
// back as track_id.
Track row(std::optional<std::string> format, std::optional<std::int32_t> bitrate, std::optional<double> lufs = std::nullopt,
          std::optional<double> peak = std::nullopt) {
  Track t;
  t.id = "t1";
  t.format = std::move(format);
  t.bitrate = bitrate;
  t.replaygain_lufs = lufs;
  t.replaygain_track_peak = peak;
  return t;
}

// Each lossy codec has its own bitrate steps, and the rows sit on both sides of them: mp3 changes
// class between 319 and 320 and between 95 and 96, aac between 191 and 192.
TEST(SourceQuality, ClassAndCodecByFormatAndBitrate) {
  struct Case {
    std::optional<std::string> format;
    std::optional<std::int32_t> bitrate;
    std::string_view codec;
    SourceQuality quality;
    bool lossless;
  };
  // Lossless formats ignore the bitrate, so "wv" at 64 is still Excellent, and is_lossless does
  // not depend on the codec being known. For mp3 a bitrate of 0 or below rates Good instead of
  // Low, while opus and aac without a bitrate rate Compressed. An absent format and an empty one
  // are different inputs.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "unknown", SourceQuality::Good, false},
      {"FLAC", std::nullopt, "flac", SourceQuality::Excellent, true},
      {"wv", 64, "unknown", SourceQuality::Excellent, true},
      {"tta", std::nullopt, "unknown", SourceQuality::Excellent, true},
      {"wav", 1411, "pcm", SourceQuality::Excellent, true},
      {"mp3", 320, "mp3", SourceQuality::Good, false},
      {"mp3", 319, "mp3", SourceQuality::Compressed, false},
      {"mp3", 96, "mp3", SourceQuality::Compressed, false},
      {"mp3", 95, "mp3", SourceQuality::Low, false},
      {"mp3", 0, "mp3", SourceQuality::Good, false},
      {"mp3", -5, "mp3", SourceQuality::Good, false},
      {"opus", 160, "opus", SourceQuality::Excellent, false},
      {"ogg", 128, "opus", SourceQuality::Good, false},
      {"webm", 127, "opus", SourceQuality::Compressed, false},
      {"opus", std::nullopt, "opus", SourceQuality::Compressed, false},
      {"m4a", 256, "aac", SourceQuality::Excellent, false},
      {"mp4", 192, "aac", SourceQuality::Good, false},
      {"aac", 191, "aac", SourceQuality::Compressed, false},
      {"aac", std::nullopt, "aac", SourceQuality::Compressed, false},
      {"", 500, "unknown", SourceQuality::Compressed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format.value_or("-") + " " + (c.bitrate ? std::to_string(*c.bitrate) : "-"));
    const auto a = classify_audio_quality(row(c.format, c.bitrate));
    EXPECT_EQ(a.codec_kind, c.codec);
    EXPECT_EQ(a.source_quality, c.quality);
    EXPECT_EQ(a.is_lossless, c.lossless);
    EXPECT_EQ(a.engine_version, 2u);
  }
}

// The range estimate is the distance between the peak in dB and the loudness. A peak of 0.5 is
// about -6.02 dB, so with -14 LUFS the range is about 7.98, and with -5.5 LUFS only about 0.52.
TEST(SourceQuality, NotesFiguresAndProfile) {
  struct Case {
    std::string_view name;
    Track track;
    std::vector<std::string> notes;
    DspProfile profile;
    std::optional<double> range;
  };
  // The notes are compared in order. Loudness limits are exclusive: -8.0 is not yet loud and -20.0
  // not yet quiet, while -5.5 and -21.0 are. Clean needs a lossless source with headroom and
  // range; a full-scale peak or a narrow range turns it into Enhanced. Ultra follows from a low
  // bitrate or a quiet track. A peak of 1.0 with -60 LUFS would give 60, which is capped at 40,
  // and a zero peak has no logarithm to use.
  const Case cases[] = {
      {"nothing known", row(std::nullopt, std::nullopt), {}, DspProfile::Enhanced, std::nullopt},
      {"lossless at full scale",
       row("flac", std::nullopt, std::nullopt, 1.0),
       {"Fuente lossless", "True peak cerca de 0 dBTP"},
       DspProfile::Enhanced,
       std::nullopt},
      {"lossless with headroom",
       row("flac", std::nullopt, -14.0, 0.5),
       {"Fuente lossless"},
       DspProfile::Clean,
       std::abs(20 * std::log10(0.5) + 14.0)},
      {"lossless narrow range",
       row("flac", std::nullopt, -5.5, 0.5),
       {"Fuente lossless", "Master muy loud"},
       DspProfile::Enhanced,
       std::abs(20 * std::log10(0.5) + 5.5)},
      {"low and quiet", row("mp3", 64, -19.0), {"Bitrate bajo"}, DspProfile::Ultra, std::nullopt},
      {"compressed moderate", row("mp3", 192, -14.0, 0.5), {}, DspProfile::Enhanced, std::abs(20 * std::log10(0.5) + 14.0)},
      {"quiet track", row("mp3", 192, -21.0), {"Pista quieta"}, DspProfile::Ultra, std::nullopt},
      {"bounds excluded", row("mp3", 320, -8.0), {}, DspProfile::Enhanced, std::nullopt},
      {"minus twenty adds nothing", row("mp3", 320, -20.0), {}, DspProfile::Enhanced, std::nullopt},
      {"range capped at 40", row("mp3", 192, -60.0, 1.0), {"True peak cerca de 0 dBTP", "Pista quieta"}, DspProfile::Ultra, 40.0},
      {"zero peak gives no figures", row("mp3", 192, -14.0, 0.0), {}, DspProfile::Enhanced, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = classify_audio_quality(c.track);
    EXPECT_EQ(a.notes, c.notes);
    EXPECT_EQ(a.dsp_profile, c.profile);
    // This has to be an ASSERT: the dereference below is valid only when both sides agree that a
    // range exists.
    ASSERT_EQ(a.dynamic_range_est.has_value(), c.range.has_value());
    if (c.range) {
      // The expected value goes through log10 as well, so rounding may differ in the last digits.
      EXPECT_NEAR(*a.dynamic_range_est, *c.range, 1e-9);
    }
    EXPECT_EQ(a.lufs, c.track.replaygain_lufs);
  }
  // A peak alone gives the true peak figure, but the range also needs a loudness.
  const auto peakless = classify_audio_quality(row("mp3", 192, std::nullopt, 0.5));
  EXPECT_TRUE(peakless.true_peak_db);
  EXPECT_FALSE(peakless.dynamic_range_est);
}

// The stored row carries the enums as lower-case texts and the notes as one JSON array in the
// classifier's order.
TEST(SourceQuality, RowCarriesTextsAndNotesAsJson) {
  const auto q = audio_quality_row(row("flac", std::nullopt, std::nullopt, 1.0));
  EXPECT_EQ(q.track_id, "t1");
  EXPECT_EQ(q.source_quality, "excellent");
  EXPECT_EQ(q.dsp_profile, "enhanced");
  EXPECT_EQ(q.codec_kind, "flac");
  EXPECT_TRUE(q.is_lossless);
  EXPECT_EQ(q.engine_version, 2);
  EXPECT_EQ(q.notes_json, R"(["Fuente lossless","True peak cerca de 0 dBTP"])");
  EXPECT_FALSE(q.file_size);
}

} // namespace
} // namespace vornix
