// Audio-quality records: whole-record upserts, reads and the next-scan selector.

#include <gtest/gtest.h>

#include "history_fixture.hpp"
#include "vornix/db/quality_store.hpp"
#include "vornix/db/track_store.hpp"

namespace vornix::stores_test {
namespace {

using Quality = StoreTest;

// Builds a record in which only the id and engine version vary, so a test can call it again to get
// the value it expects back. The file_size of 123456789012 does not fit in 32 bits, so a narrowed
// column or field would break the round trip.
TrackAudioQuality full_record(std::string id, std::int64_t engine) {
  return {.track_id = std::move(id),
          .source_quality = "lossless",
          .dsp_profile = "neutral",
          .codec_kind = "flac",
          .is_lossless = true,
          .engine_version = engine,
          .lufs = -9.5,
          .true_peak_db = -0.3,
          .dynamic_range_est = 8,
          .notes_json = R"(["ok"])",
          .file_mtime = 1700000000,
          .file_size = 123456789012};
}

TEST_F(Quality, RecordRoundTripsAndARewriteReplacesEveryColumn) {
  // The dereference opens the result and leaves an optional: an unknown track is a successful read
  // with no record, not an error.
  EXPECT_FALSE(*get_track_audio_quality(db(), "t"));
  ASSERT_TRUE(upsert_track_audio_quality(db(), full_record("t", 2)));
  auto back = get_track_audio_quality(db(), "t");
  ASSERT_TRUE(back && *back) << (back ? "" : back.error().to_string());
  EXPECT_EQ(**back, full_record("t", 2));
  // full_record sets no analyzed_at, so a stamp that parses here was supplied by the write itself.
  auto stamp = text("SELECT analyzed_at FROM track_audio_quality WHERE track_id = 't'");
  EXPECT_TRUE(parse_rfc3339(stamp)) << stamp;

  // Unlike the precompute record, absent values overwrite stored ones.
  const TrackAudioQuality lean{.track_id = "t", .source_quality = "lossy", .dsp_profile = "warm", .engine_version = 3};
  ASSERT_TRUE(upsert_track_audio_quality(db(), lean));
  EXPECT_EQ(**get_track_audio_quality(db(), "t"), lean);
  // Checked in SQL because absent values must be stored as NULL, not as 0, which would be a valid
  // loudness.
  EXPECT_EQ(count("SELECT COUNT(*) FROM track_audio_quality WHERE lufs IS NULL AND file_size IS NULL"), 1);
}

TEST_F(Quality, ValuesOfTheWrongTypeFailTheRead) {
  exec("INSERT INTO track_audio_quality (track_id, source_quality, dsp_profile, lufs, analyzed_at) VALUES ('a', 'x', 'y', "
       "'loud', 'z');"
       "INSERT INTO track_audio_quality (track_id, source_quality, dsp_profile, lufs, analyzed_at) VALUES ('b', 'x', 'y', -8, "
       "'z');");
  // No dereference here, unlike the check for an absent record: the text in lufs must make the
  // result itself an error.
  EXPECT_FALSE(get_track_audio_quality(db(), "a"));
  auto b = get_track_audio_quality(db(), "b");
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->lufs, -8.0); // an integer reads as a float
}

TEST_F(Quality, SelectorQueuesOlderAndMissingRecordsUnmeasuredFirst) {
  add_track({.id = "never", .created_at = "2024-01-01T00:00:00+00:00", .replaygain_lufs = -10});
  add_track({.id = "v1", .created_at = "2024-03-01T00:00:00+00:00", .replaygain_lufs = -10});
  add_track({.id = "v2", .created_at = "2024-04-01T00:00:00+00:00"});
  add_track({.id = "unmeasured", .created_at = "2023-01-01T00:00:00+00:00"});
  // This track and the corrupt one have no record either, so only their flags keep them out of the
  // queue.
  add_track({.id = "missing", .created_at = "2024-05-01T00:00:00+00:00", .file_missing = 1});
  add_track({.id = "corrupt", .created_at = "2024-05-01T00:00:00+00:00"});
  exec("UPDATE tracks SET audio_corrupt = 1 WHERE id = 'corrupt'");
  ASSERT_TRUE(upsert_track_audio_quality(db(), full_record("v1", 1)));
  ASSERT_TRUE(upsert_track_audio_quality(db(), full_record("v2", 2)));
  // A record whose track is gone is never selected.
  ASSERT_TRUE(upsert_track_audio_quality(db(), full_record("gone", 1)));

  std::vector<std::string> order;
  // Each pass stores a version 2 record for the track it was given, which takes that track out of
  // the queue; an empty optional ends the loop.
  while (true) {
    auto next = next_track_needing_quality_scan(db(), 2);
    ASSERT_TRUE(next) << next.error().to_string();
    if (!*next) break;
    order.push_back(**next);
    ASSERT_TRUE(upsert_track_audio_quality(db(), full_record(**next, 2)));
    // Stops the test if the selector keeps returning a track that was just recorded.
    ASSERT_LT(order.size(), 10u);
  }
  // "unmeasured" has no replaygain_lufs and leads despite being the oldest. The measured two
  // follow newest first: "v1" (March, record at version 1), then "never" (January, no record).
  // "v2" is already at version 2.
  EXPECT_EQ(order, (std::vector<std::string>{"unmeasured", "v1", "never"}));
  // Raising the version queues everything present again.
  EXPECT_EQ(*next_track_needing_quality_scan(db(), 3), "v2");
}

TEST_F(Quality, ReplacingATracksFileDropsItsRecord) {
  add_track({.id = "t"});
  ASSERT_TRUE(upsert_track_audio_quality(db(), full_record("t", 2)));
  // With a record at the requested version nothing is queued, so the track's return below comes
  // from the file replacement alone.
  EXPECT_FALSE(*next_track_needing_quality_scan(db(), 2));
  ASSERT_TRUE(
      replace_track_file(db(), {.track_id = "t", .file_path = "/music/new.flac", .title = "T", .artist = "A", .album = "B"}));
  EXPECT_FALSE(*get_track_audio_quality(db(), "t"));
  EXPECT_EQ(*next_track_needing_quality_scan(db(), 2), "t");
}

} // namespace
} // namespace vornix::stores_test
