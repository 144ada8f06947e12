/*
 * Checks the rules that turn a source extension and a quality setting into an output plan, which
 * says whether the audio is kept, copied or encoded, and under which extension and bitrate. The
 * message shown to the user and the answer to whether the source's own audio survives are both
 * derived from that plan. Short videos use a separate rule that depends on the codec name alone.
 * Nothing here touches a file or runs a program.
 */
#include "vornix/pipeline/output_plan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vornix {
namespace {

using M = AudioExtractMode;
using Q = IngestQuality;

TEST(IngestOutputPlan, EveryRowAndQuality) {
  // The recorded bitrate is not the same as the encoder's. An opus source at efficient quality is
  // kept as it is, yet its plan records 192, while opus_kbps matters only when something is
  // encoded.
  struct Case {
    std::string_view ext;
    Q quality;
    M mode;
    std::string_view out_ext;
    std::optional<std::uint32_t> recorded;
    std::uint8_t flac_level; // checked on "flac" plans
    std::uint32_t opus_kbps; // checked on opus_encode plans
    std::string_view message;
  };
  const std::string_view keep = "Conservando audio nativo (sin recodificar)";
  // Lossless sources stay lossless except at efficient quality: flac is kept, while wav and alac
  // become FLAC at level 8 for premium and 12 for max. An mp3 is kept only at max. Extensions the
  // rules do not know, such as mkv or none at all, are encoded to Opus at 256 even at max.
  // Matching is case-sensitive, so FLAC in capitals is one of those. An ogg source is kept but
  // takes the extension opus.
  const Case cases[] = {
      {"flac", Q::premium, M::keep_native, "flac", {}, 8, 0, keep},
      {"flac", Q::max, M::keep_native, "flac", {}, 12, 0, keep},
      {"flac", Q::efficient, M::opus_encode, "opus", 192, 0, 192, "Transcodificando a Opus 192 kbps VBR"},
      {"wav", Q::premium, M::flac_encode, "flac", {}, 8, 0, "Transcodificando a FLAC (nivel 8)"},
      {"wav", Q::max, M::flac_encode, "flac", {}, 12, 0, "Transcodificando a FLAC (nivel 12)"},
      {"alac", Q::max, M::flac_encode, "flac", {}, 12, 0, "Transcodificando a FLAC (nivel 12)"},
      {"wv", Q::efficient, M::opus_encode, "opus", 192, 0, 192, "Transcodificando a Opus 192 kbps VBR"},
      {"opus", Q::premium, M::keep_native, "opus", {}, 0, 0, keep},
      {"ogg", Q::max, M::keep_native, "opus", {}, 0, 0, keep},
      {"opus", Q::efficient, M::keep_native, "opus", 192, 0, 0, keep},
      {"webm", Q::premium, M::opus_from_webm, "opus", {}, 0, 0, "Extrayendo Opus nativo (sin pérdida)"},
      {"webm", Q::efficient, M::opus_from_webm, "opus", 192, 0, 0, "Extrayendo Opus nativo (sin pérdida)"},
      {"m4a", Q::premium, M::aac_copy, "m4a", {}, 0, 0, "Extrayendo audio sin recodificar"},
      {"aac", Q::max, M::aac_copy, "m4a", {}, 0, 0, "Extrayendo audio sin recodificar"},
      {"mp4", Q::efficient, M::opus_encode, "opus", 192, 0, 192, "Transcodificando a Opus 192 kbps VBR"},
      {"3gp", Q::premium, M::opus_encode, "opus", 256, 0, 256, "Transcodificando a Opus 256 kbps VBR"},
      {"3gp", Q::max, M::aac_copy, "m4a", {}, 0, 0, "Extrayendo audio sin recodificar"},
      {"mp3", Q::premium, M::opus_encode, "opus", 256, 0, 256, "Transcodificando a Opus 256 kbps VBR"},
      {"mp3", Q::max, M::keep_native, "mp3", {}, 0, 0, keep},
      {"mp3", Q::efficient, M::opus_encode, "opus", 192, 0, 192, "Transcodificando a Opus 192 kbps VBR"},
      {"", Q::premium, M::opus_encode, "opus", 256, 0, 256, "Transcodificando a Opus 256 kbps VBR"},
      {"mkv", Q::max, M::opus_encode, "opus", 256, 0, 256, "Transcodificando a Opus 256 kbps VBR"},
      {"FLAC", Q::premium, M::opus_encode, "opus", 256, 0, 256, "Transcodificando a Opus 256 kbps VBR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ext) + " quality " + std::to_string(static_cast<int>(c.quality)));
    const auto p = plan_output_audio(c.quality, c.ext);
    EXPECT_EQ(p.mode, c.mode);
    EXPECT_EQ(p.extension, c.out_ext);
    EXPECT_EQ(p.format, c.out_ext);
    EXPECT_EQ(p.bitrate_kbps, c.recorded);
    // A kept flac is checked as well: its plan carries the level of the chosen quality although
    // nothing is encoded.
    if (p.extension == "flac") {
      EXPECT_EQ(p.flac_level, c.flac_level);
    }
    if (p.mode == M::opus_encode) {
      EXPECT_EQ(p.opus_kbps, c.opus_kbps);
    }
    EXPECT_EQ(output_plan_message(p), c.message);
  }
}

// What is measured of the download stands for the track only where the plan copies its stream.
TEST(IngestOutputPlan, KeepsTheSourcesAudioOnlyWhereItCopiesIt) {
  struct Case {
    std::string_view ext;
    Q quality;
    bool normalized;
    bool keeps;
  };
  // The flac source at premium quality appears twice: its stream is copied as it stands, but once
  // normalized is set the same plan no longer keeps the source's audio. The wav row is false
  // although FLAC loses nothing, because the output is a newly encoded stream.
  const Case cases[] = {
      {"flac", Q::premium, false, true}, {"flac", Q::premium, true, false},    {"opus", Q::max, false, true},
      {"webm", Q::premium, false, true}, {"m4a", Q::premium, false, true},     {"mp3", Q::max, false, true},
      {"wav", Q::premium, false, false}, {"flac", Q::efficient, false, false}, {"mp3", Q::premium, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ext) + (c.normalized ? " normalised" : ""));
    EXPECT_EQ(output_keeps_source_audio(plan_output_audio(c.quality, c.ext), c.normalized), c.keeps);
  }
}

TEST(IngestOutputPlan, StoredQualityText) {
  // Both max and flac are read as max. Text that is not recognised, such as MAX in capitals, and a
  // missing value fall back to premium instead of failing.
  EXPECT_EQ(ingest_quality_from_text("max"), Q::max);
  EXPECT_EQ(ingest_quality_from_text("flac"), Q::max);
  EXPECT_EQ(ingest_quality_from_text("efficient"), Q::efficient);
  EXPECT_EQ(ingest_quality_from_text("premium"), Q::premium);
  EXPECT_EQ(ingest_quality_from_text("MAX"), Q::premium);
  EXPECT_EQ(ingest_quality_from_text(std::nullopt), Q::premium);
}

TEST(IngestOutputPlan, ShortVideosKeepNativeStreamsAndCopyTheRest) {
  struct Case {
    std::string_view input;
    AudioExtractMode mode;
    std::string_view extension;
  };
  using enum AudioExtractMode;
  // Here webm is copied into m4a, whereas plan_output_audio takes the Opus stream out of it. Names
  // are matched case-sensitively, so MP3 in capitals gets the same copy plan as an empty name.
  const Case cases[] = {{"mp4a", keep_native, "m4a"}, {"m4a", keep_native, "m4a"}, {"opus", keep_native, "opus"},
                        {"ogg", keep_native, "opus"}, {"mp3", keep_native, "mp3"}, {"webm", aac_copy, "m4a"},
                        {"MP3", aac_copy, "m4a"},     {"", aac_copy, "m4a"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const AudioOutputPlan plan = audio_extension_for_codec(c.input);
    EXPECT_EQ(plan.mode, c.mode);
    EXPECT_EQ(plan.extension, c.extension);
    EXPECT_EQ(plan.format, c.extension);
    // No bitrate is recorded, since neither of these modes encodes to a chosen rate.
    EXPECT_FALSE(plan.bitrate_kbps.has_value());
  }
}

} // namespace
} // namespace vornix
