/*
 * Checks what the lyrics and metadata link stores keep, replace or default, by writing through
 * their functions and reading the row back. The tests mostly work on a single track, "t", so each
 * write in a test builds on what the earlier ones left there. One lyrics row goes in as plain SQL
 * instead, so that it can hold values of the wrong type. The last test needs no database: it
 * covers the text form of a time in the future.
 */
#include <gtest/gtest.h>

#include "history_fixture.hpp"
#include "vornix/db/lyrics_store.hpp"
#include "vornix/db/metadata_links_store.hpp"

namespace vornix::stores_test {
namespace {

class Lyrics : public StoreTest {
protected:
  // A failed read is reported by the expectation and then yields an empty TrackLyrics, so the
  // caller's own checks still run without dereferencing a missing row.
  TrackLyrics read(const char* id = "t") {
    auto r = read_track_lyrics_row(db(), id);
    EXPECT_TRUE(r && *r);
    return (r && *r) ? **r : TrackLyrics{};
  }
};

TEST_F(Lyrics, UpsertKeepsAnOffsetOnlyAgainstZero) {
  struct Case {
    std::int32_t offset;
    std::int32_t stored;
  };
  // The cases share one row, so their order matters: 350 is stored, 0 leaves it at 350, -120
  // replaces it, and the last 0 leaves -120. Zero therefore means "no offset given", not "reset to
  // zero".
  const Case cases[] = {{350, 350}, {0, 350}, {-120, -120}, {0, -120}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    ASSERT_TRUE(upsert_track_lyrics(db(), {.track_id = "t", .source = "lrclib", .offset_ms = c.offset}));
    EXPECT_EQ(read().offset_ms, c.stored);
  }
}

TEST_F(Lyrics, UpsertFillsDefaultsAndConfidences) {
  // A lyrics_confidence of 0 counts as not given and takes the value of confidence, 0.8; the empty
  // sync_quality and engine_version become "unknown" and "1".
  ASSERT_TRUE(upsert_track_lyrics(db(), {.track_id = "t", .plain_lyrics = "la la", .source = "genius",
                                         .sync_quality = "", .confidence = 0.8, .lyrics_confidence = 0,
                                         .engine_version = "", .cues = {{.time = 1, .text = "la"}}}));
  auto l = read();
  EXPECT_EQ(l.sync_quality, "unknown");
  EXPECT_EQ(l.engine_version, "1");
  EXPECT_DOUBLE_EQ(l.lyrics_confidence, 0.8);
  EXPECT_TRUE(l.cues.empty()); // cues are never stored
  ASSERT_TRUE(upsert_track_lyrics(db(), {.track_id = "t", .source = "genius", .confidence = 0.8, .lyrics_confidence = 0.6}));
  l = read();
  EXPECT_DOUBLE_EQ(l.lyrics_confidence, 0.6);
  EXPECT_EQ(l.plain_lyrics, std::nullopt); // an absent text clears the stored one
}

TEST_F(Lyrics, ReadFallsBackOnNullsAndOddTypesInTheNewerColumns) {
  // SQLite keeps text that is no number even in an integer column, so 'abc' really reaches the
  // reader, which must turn it into 0. Any synced value such as 3 reads as true, and the NULL
  // lyrics_confidence takes confidence, 0.4.
  exec("INSERT INTO track_lyrics (track_id, plain_lyrics, source, synced, fetched_at, offset_ms, confidence, "
       "lyrics_confidence) VALUES ('t', 'x', 'manual', 3, '2024-01-01T00:00:00+00:00', 'abc', 0.4, NULL)");
  auto l = read();
  EXPECT_EQ(l.offset_ms, 0);
  EXPECT_TRUE(l.synced);
  EXPECT_DOUBLE_EQ(l.lyrics_confidence, 0.4);
  EXPECT_EQ(json::to_text(l),
            R"({"track_id":"t","plain_lyrics":"x","synced_lyrics":null,"source":"manual","synced":true,"offset_ms":0,)"
            R"("sync_quality":"unknown","confidence":0.4,"lyrics_confidence":0.4,"engine_version":"1"})");
  // Cues exist only in memory and in JSON. Comparing the text before and after parsing shows that
  // cues, words and the enhanced flag survive the round trip.
  l.cues = {{.time = 2.5, .text = "hola", .words = {{.time = 2.5, .text = "ho"}, {.time = 2.7, .text = "la"}}}};
  l.enhanced = true;
  const std::string with_cues = json::to_text(l);
  EXPECT_NE(with_cues.find(R"("lines":["hola"],"cues":[{"time":2.5,"line":0,"words":[{"time":2.5,"text":"ho"},)"),
            std::string::npos);
  EXPECT_TRUE(with_cues.ends_with(R"("enhanced":true})"));
  auto back = json::from_text<TrackLyrics>(with_cues);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(json::to_text(*back), with_cues);
}

TEST_F(Lyrics, DeleteAndOffsetOfATrackWithoutLyrics) {
  EXPECT_TRUE(delete_track_lyrics(db(), "none"));
  // With no row for "t" yet, setting an offset creates one with source "none" and no text.
  ASSERT_TRUE(set_track_lyrics_offset(db(), "t", -250));
  auto l = read();
  EXPECT_EQ(l.offset_ms, -250);
  EXPECT_EQ(l.source, "none");
  EXPECT_EQ(l.plain_lyrics, std::nullopt);
  ASSERT_TRUE(upsert_track_lyrics(db(), {.track_id = "t", .plain_lyrics = "x", .source = "lrclib"}));
  EXPECT_EQ(read().offset_ms, -250); // an offset set before the lyrics arrive survives them
  ASSERT_TRUE(delete_track_lyrics(db(), "t"));
  EXPECT_FALSE(read_track_lyrics_row(db(), "t").value().has_value());
}

TEST_F(Lyrics, MetadataLinksKeepWhatANewWriteLacks) {
  ASSERT_TRUE(ensure_track_metadata_links_table(db().writer)); // a second run changes nothing
  ASSERT_TRUE(upsert_track_metadata_link(db().writer, {.track_id = "t", .provider = "p", .external_id = "X",
                                                       .url = "https://x", .confidence = 0.7}));
  // This write has no external id or URL and a lower confidence, so X, the URL and 0.7 all stay.
  // The later write with Y and 0.9 replaces the id and the confidence.
  ASSERT_TRUE(upsert_track_metadata_link(db().writer, {.track_id = "t", .provider = "p", .confidence = 0.2}));
  auto link = get_track_metadata_link(db().writer, "t", "p");
  ASSERT_TRUE(link && *link);
  EXPECT_EQ((*link)->external_id, "X");
  EXPECT_EQ((*link)->url, "https://x");
  EXPECT_DOUBLE_EQ((*link)->confidence, 0.7);

  ASSERT_TRUE(upsert_track_metadata_link(db().writer, {.track_id = "t", .provider = "p", .external_id = "Y", .confidence = 0.9}));
  link = get_track_metadata_link(db().writer, "t", "p");
  EXPECT_EQ((*link)->external_id, "Y");
  EXPECT_DOUBLE_EQ((*link)->confidence, 0.9);
  EXPECT_FALSE(get_track_metadata_link(db().writer, "t", "other").value().has_value());
}

TEST(RetryTime, IsSqliteTextOfNowPlusTheDelay) {
  // Rounded down to whole seconds and taken before the call, so the difference cannot fall under
  // 90; the upper bound of 150 leaves a minute for a slow run.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string later = utc_time_after_secs(90);
  ASSERT_EQ(later.size(), 19u);
  EXPECT_EQ(later[10], ' ');
  const auto parsed = parse_sqlite_time(later);
  ASSERT_TRUE(parsed);
  const auto diff = std::chrono::duration_cast<std::chrono::seconds>(*parsed - now).count();
  EXPECT_GE(diff, 90);
  EXPECT_LE(diff, 150);
  // With a fixed width and the largest unit first, comparing the texts compares the times.
  EXPECT_LT(utc_time_after_secs(-60), utc_time_after_secs(0));
}

} // namespace
} // namespace vornix::stores_test
