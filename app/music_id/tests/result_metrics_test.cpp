/*
 * Checks how identification results are tiered, written as JSON and rebuilt from stored rows, and
 * how lookup timings add up into figures. The JSON checks compare whole strings, so key order and
 * number format are part of what they hold fixed. The stored-row test fills a library through the
 * fixture, then feeds hand-built identity rows to result_from_identity_row and compares both the
 * overall and the composition figures. The metrics tests give a PipelineMetrics of their own to
 * the recording functions and timers, so their counts start from zero and do not mix.
 */
#include <gtest/gtest.h>

#include "music_id_fixture.hpp"
#include "vornix/db/identity_store.hpp"
#include "vornix/music_id/identification.hpp"
#include "vornix/music_id/pipeline_metrics.hpp"

namespace vornix {
namespace {

// Both limits are inclusive: 0.75 is already confirmed and 0.45 already probable, while 0.7499 and
// 0.4499 fall one tier lower. NaN compares false with any limit and has to end as unknown.
TEST(IdentityTiers, BoundariesAndStoredTexts) {
  struct Case {
    double c;
    IdentityConfidence tier;
  };
  for (const Case& c : {Case{0.75, IdentityConfidence::confirmed}, Case{0.7499, IdentityConfidence::probable},
                        Case{0.45, IdentityConfidence::probable}, Case{0.4499, IdentityConfidence::unknown},
                        Case{NAN, IdentityConfidence::unknown}}) {
    SCOPED_TRACE(c.c);
    EXPECT_EQ(tier_of(c.c), c.tier);
  }
  EXPECT_EQ(read_tier("confirmed"), IdentityConfidence::confirmed);
  // Stored tiers are matched with their case; a text that is not recognised reads as unknown
  // instead of failing.
  EXPECT_EQ(read_tier("Confirmed"), IdentityConfidence::unknown);
  EXPECT_EQ(read_tier(""), IdentityConfidence::unknown);
}

TEST(IdentityResultJson, KeysInOrderAndNullsForAbsentFields) {
  const IdentificationResult r = unresolved_result("t1", kStatusNoMatch, kMessageNoMatch);
  // Absent ids and names must appear as null rather than be left out, and a zero confidence prints
  // as 0.0, so a reader finds the same keys whether or not a match was found.
  EXPECT_EQ(json::to_text(r),
            R"({"trackId":"t1","confidence":0.0,"confidenceTier":"unknown","compositionConfidence":0.0,)"
            R"("compositionTier":"unknown","recordingConfidence":0.0,"recordingTier":"unknown","engineVersion":"1",)"
            R"("fromCache":false,"isCover":false,"compositionId":null,"compositionTitle":null,"compositionArtist":null,)"
            R"("recordingId":null,"recordingArtist":null,"recordingAlbum":null,"musicbrainzRecordingId":null,)"
            R"("source":"no_match","message":"Sin coincidencia AcoustID / biblioteca local"})");
}

class StoredResultTest : public music_id_test::LibraryTest {};

TEST_F(StoredResultTest, AStoredRowReadsAsAResult) {
  add({.id = "t1"});
  auto g = guard();
  ASSERT_TRUE(upsert_composition(g->writer, Composition{.id = "comp_a", .title = "Yesterday", .artist_credit = "The Beatles"}));
  // The recording names comp_a as its composition, so that row is written first.
  ASSERT_TRUE(upsert_recording(
      g->writer, Recording{.id = "rec_a", .composition_id = "comp_a", .artist = "Singer", .album = "Covers", .is_cover = true}));
  // One tier and one confidence serve as the expected value for both the overall and the
  // composition fields, because the cases are built so that the two end up equal.
  struct Case {
    std::string name;
    TrackIdentity row;
    IdentityConfidence tier;
    double confidence;
    std::string message;
  };
  // The first two rows spoil one half of the composition pair each: a tier of unknown beside 0.6,
  // then a confidence of 0 beside probable. In both the overall pair, 0.6 and probable, replaces
  // it. The second and fourth rows lead to no stored composition, one having no id and the other
  // naming comp_gone, so the message is the generic cache text; a dangling id is no error and
  // leaves the confidence at 0.9.
  const std::vector<Case> cases{
      {"composition tier unknown falls back",
       {.track_id = "t1",
        .composition_id = "comp_a",
        .confidence = 0.6,
        .confidence_tier = "probable",
        .composition_confidence = 0.6,
        .composition_tier = "unknown"},
       IdentityConfidence::probable,
       0.6,
       "«Yesterday» · The Beatles"},
      {"composition confidence 0 falls back",
       {.track_id = "t1",
        .confidence = 0.6,
        .confidence_tier = "probable",
        .composition_confidence = 0,
        .composition_tier = "probable"},
       IdentityConfidence::probable,
       0.6,
       "Identidad en cache"},
      {"cover recording",
       {.track_id = "t1",
        .recording_id = "rec_a",
        .composition_id = "comp_a",
        .confidence = 0.9,
        .confidence_tier = "confirmed",
        .composition_confidence = 0.9,
        .composition_tier = "confirmed"},
       IdentityConfidence::confirmed,
       0.9,
       "Cover → «Yesterday» (The Beatles)"},
      {"missing composition row",
       {.track_id = "t1",
        .composition_id = "comp_gone",
        .confidence = 0.9,
        .confidence_tier = "confirmed",
        .composition_confidence = 0.9,
        .composition_tier = "confirmed"},
       IdentityConfidence::confirmed,
       0.9,
       "Identidad en cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IdentificationResult r = result_from_identity_row(*g, c.row, true, "cache");
    EXPECT_EQ(r.confidence_tier, c.tier);
    EXPECT_EQ(r.composition_tier, c.tier);
    EXPECT_DOUBLE_EQ(r.confidence, c.confidence);
    EXPECT_DOUBLE_EQ(r.composition_confidence, c.confidence);
    EXPECT_EQ(r.message, c.message);
    EXPECT_TRUE(r.from_cache);
    EXPECT_EQ(r.source, "cache");
  }
  // Index 2 is the cover case above, so a case inserted before it would change what is checked
  // here. The row holds just ids; artist, album and title come from the stored recording and
  // composition.
  const IdentificationResult cover = result_from_identity_row(*g, cases[2].row, false, "local_identity");
  EXPECT_TRUE(cover.is_cover);
  EXPECT_EQ(cover.recording_artist, "Singer");
  EXPECT_EQ(cover.recording_album, "Covers");
  EXPECT_EQ(cover.composition_title, "Yesterday");
}

TEST(PipelineMetricsFigures, AveragesHitRatesAndTheLastCalibration) {
  PipelineMetrics m;
  // With no calls yet the averages and rates must be 0 and not the result of a division by zero,
  // and the calibration is null.
  EXPECT_EQ(json::to_text(m.snapshot()),
            R"({"idMs":0,"idAvgMs":0,"idCalls":0,"idCacheHits":0,"idCacheHitRate":0.0,"lyricsMs":0,"lyricsAvgMs":0,)"
            R"("lyricsCalls":0,"lyricsCacheHits":0,"lyricsCacheHitRate":0.0,"fpCpuMs":0,"fpAvgMs":0,"fpCalls":0,)"
            R"("lastCalibrate":null})");
  // Hits count in the average like other calls: (0 + 900) / 2 gives 450, and one hit in two calls
  // gives the rate 0.5.
  m.record_sample(LookupKind::id, 0, true);
  m.record_sample(LookupKind::id, 900, false);
  m.record_sample(LookupKind::fingerprint, 500, true); // a fingerprint never counts a hit
  m.record_sample(LookupKind::fingerprint, 500, false);
  m.record_sample(LookupKind::lyrics, 1000, false);
  m.record_sample(LookupKind::lyrics, 0, false);
  m.record_sample(LookupKind::lyrics, 0, true);
  const PipelineMetricsSnapshot s = m.snapshot();
  EXPECT_EQ(s.id_calls, 2u);
  EXPECT_EQ(s.id_cache_hits, 1u);
  EXPECT_DOUBLE_EQ(s.id_cache_hit_rate, 0.5);
  EXPECT_EQ(s.id_avg_ms, 450u);
  EXPECT_EQ(s.id_ms, 900u);
  EXPECT_EQ(s.fp_calls, 2u);
  EXPECT_EQ(s.fp_avg_ms, 500u);
  EXPECT_EQ(s.lyrics_avg_ms, 333u); // truncated
  // The samples were 1000, 0 and 0, so 0 here shows that this figure is the latest sample and not
  // the sum, which would be 1000.
  EXPECT_EQ(s.lyrics_ms, 0u);

  record_pipeline_metric("a", 120, "manual", m);
  // The second calibration replaces the first, and its negative offset must keep its sign.
  record_pipeline_metric("b", -250, "auto_correct", m);
  const auto last = m.snapshot().last_calibrate;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->track_id, "b");
  EXPECT_EQ(last->offset_ms, -250);
  EXPECT_EQ(last->source, "auto_correct");
  // The bound is a moment in September 2020 in milliseconds since the Unix epoch, so a time given
  // in seconds would fail.
  EXPECT_GT(last->at_unix_ms, 1'600'000'000'000u);
}

TEST(PipelineMetricsFigures, ATimerRecordsOnceAlsoWhenDropped) {
  PipelineMetrics m;
  {
    // The first timer is finished twice and then destroyed, yet must count once. The second is
    // never finished, so its destructor records it when the block ends; the snapshot has to be
    // taken after that. The single hit comes from the first timer's true flag.
    LookupTimer finished(LookupKind::id, true, m);
    finish_lookup_timer(finished);
    finish_lookup_timer(finished);
    LookupTimer abandoned(LookupKind::id, false, m);
  }
  const auto s = m.snapshot();
  EXPECT_EQ(s.id_calls, 2u);
  EXPECT_EQ(s.id_cache_hits, 1u);
}

} // namespace
} // namespace vornix
