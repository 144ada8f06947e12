// The music identity store: its tables and migrations on real files, reads and upserts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "history_fixture.hpp"
#include "vornix/db/identity_store.hpp"
#include "vornix/db/schema.hpp"
#include "vornix/db/track_listings.hpp"

namespace vornix::stores_test {
namespace {

class Identity : public StoreTest {
protected:
  std::vector<std::string> columns(std::string_view table) {
    auto c = table_column_names(db().writer, table);
    EXPECT_TRUE(c) << c.error().to_string();
    return c.value_or(std::vector<std::string>{});
  }
  // Entries are sorted by name so that two dumps of the same schema compare equal. COALESCE keeps
  // the indexes SQLite makes by itself, whose sql is null and which would otherwise drop out of
  // the joined text.
  std::string schema_text() {
    return text("SELECT group_concat(name || ':' || COALESCE(sql, ''), '|') FROM (SELECT * FROM sqlite_master ORDER BY name)");
  }
  void reopen() {
    // The old connection closes before the file is opened again, so the migrations run as they
    // would at a fresh start. References taken from db() earlier are dead after this.
    db_.reset();
    auto opened = open_database(dir_ / "vornix.db");
    ASSERT_TRUE(opened) << opened.error().to_string();
    db_.emplace(std::move(*opened));
  }
  // The read has two layers: the call can fail, or it can succeed with no row. Either one records
  // a failure and gives back a default value, so callers can read fields without checking first.
  // Use it only where the row must exist.
  TrackIdentity identity(std::string_view id) {
    auto r = get_track_identity(db().writer, id);
    EXPECT_TRUE(r && *r) << id;
    return (r && *r) ? **r : TrackIdentity{};
  }
};

TEST_F(Identity, NewFileHasEveryTableIndexAndColumnAndReopeningChangesNothing) {
  for (auto name : {"compositions", "recordings", "track_identity_map", "identity_evidence", "track_resolved_identity",
                    "idx_compositions_title", "idx_recordings_composition", "idx_track_identity_map_composition",
                    "idx_track_resolved_identity_video"})
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + name + "'"), 1) << name;
  // The comparison covers order as well as names, so a column added to the table must be listed
  // here in the place where the table has it.
  const std::vector<std::string> map_columns = {
      "track_id",       "recording_id",     "composition_id",         "confidence",       "confidence_tier",
      "engine_version", "identified_at",    "composition_confidence", "composition_tier", "recording_confidence",
      "recording_tier", "fingerprint_hash", "user_marked_incorrect"};
  EXPECT_EQ(columns("track_identity_map"), map_columns);
  auto lyrics = columns("track_lyrics");
  for (auto c : {"sync_quality", "confidence", "engine_version", "lyrics_confidence"})
    EXPECT_NE(std::find(lyrics.begin(), lyrics.end(), c), lyrics.end()) << c;

  const auto before = schema_text();
  reopen();
  EXPECT_EQ(schema_text(), before);
}

TEST_F(Identity, OldIdentityMapAndLyricsTableAreMigratedOnce) {
  // Rebuilds the identity map without the composition and recording pairs, the hash and the user
  // mark, and takes lyrics_confidence away from the lyrics table. The evidence table is dropped as
  // well, so the next opening has to create it. The rows are planted before that opening because
  // the fill works on what is already there.
  exec(R"(
    DROP TABLE identity_evidence;
    DROP TABLE track_identity_map;
    CREATE TABLE track_identity_map (track_id TEXT PRIMARY KEY, recording_id TEXT REFERENCES recordings(id) ON DELETE SET NULL,
      composition_id TEXT REFERENCES compositions(id) ON DELETE SET NULL, confidence REAL NOT NULL DEFAULT 0,
      confidence_tier TEXT NOT NULL DEFAULT 'unknown', engine_version TEXT NOT NULL DEFAULT '1', identified_at TEXT NOT NULL);
    INSERT INTO track_identity_map (track_id, confidence, confidence_tier, identified_at) VALUES ('sure', 0.8, 'probable', 'x');
    INSERT INTO track_identity_map (track_id, confidence, confidence_tier, identified_at) VALUES ('none', 0, 'unknown', 'x');
    ALTER TABLE track_lyrics DROP COLUMN lyrics_confidence;
    INSERT INTO track_lyrics (track_id, source, fetched_at, confidence) VALUES ('l1', 'lrclib', 'x', 0.6);
    INSERT INTO track_lyrics (track_id, source, fetched_at) VALUES ('l2', 'lrclib', 'x');
  )");
  reopen();

  // The old overall pair becomes the composition pair, so 0.8 and probable carry across. The
  // recording pair does not inherit that certainty and starts at 0 and unknown.
  auto sure = identity("sure");
  EXPECT_DOUBLE_EQ(sure.composition_confidence, 0.8);
  EXPECT_EQ(sure.composition_tier, "probable");
  EXPECT_DOUBLE_EQ(sure.recording_confidence, 0);
  EXPECT_EQ(sure.recording_tier, "unknown");
  EXPECT_FALSE(sure.user_marked_incorrect);
  EXPECT_DOUBLE_EQ(identity("none").composition_confidence, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'identity_evidence'"), 1);
  // The new column is filled from confidence: l1 carries over 0.6, and l2, which was given no
  // confidence, ends at 0.
  EXPECT_EQ(count("SELECT COUNT(*) FROM track_lyrics WHERE track_id = 'l1' AND lyrics_confidence = 0.6"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM track_lyrics WHERE track_id = 'l2' AND lyrics_confidence = 0"), 1);

  // The lyrics fill happened in the opening that added the column; later rows keep their own value.
  exec("INSERT INTO track_lyrics (track_id, source, fetched_at, confidence) VALUES ('l3', 'lrclib', 'x', 0.9)");
  reopen();
  // The column was already there at this opening, so the fill did not run and l3 stays null in
  // spite of its confidence of 0.9.
  EXPECT_EQ(count("SELECT COUNT(*) FROM track_lyrics WHERE track_id = 'l3' AND lyrics_confidence IS NULL"), 1);
}

TEST_F(Identity, MissingIdentityMapColumnIsAddedOnlyWhenAbsent) {
  // The column exists, so the statement is never run; if it were, the unknown table would make the
  // call fail. The same statement with an absent column shows that failure next.
  ASSERT_TRUE(ensure_identity_map_column(db().writer, "user_marked_incorrect", "ALTER TABLE no_such_table ADD COLUMN x"));
  auto failed = ensure_identity_map_column(db().writer, "extra_col", "ALTER TABLE no_such_table ADD COLUMN x");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("no_such_table"), std::string::npos);
  ASSERT_TRUE(ensure_identity_map_column(db().writer, "extra_col", "ALTER TABLE track_identity_map ADD COLUMN extra_col TEXT"));
  EXPECT_EQ(columns("track_identity_map").back(), "extra_col");
}

// The stored pair is chosen half by half. The composition confidence counts only when it is above
// 0, and its tier only when it is neither empty nor unknown; otherwise the overall value fills in.
// So NaN with confirmed, over 0.5 and probable, is stored as 0.5 and confirmed. The result goes
// into both the overall and the composition columns.
TEST_F(Identity, IdentityMapUpsertWritesTheEffectiveCompositionPair) {
  struct Case {
    std::string_view name;
    double composition_confidence;
    std::string composition_tier;
    double confidence;
    std::string confidence_tier;
    double stored_confidence;
    std::string stored_tier;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"falls back to the overall pair", 0, "unknown", 0.42, "probable", 0.42, "probable"},
      {"composition pair wins", 0.9, "confirmed", 0.1, "unknown", 0.9, "confirmed"},
      {"empty tier falls back", 0.7, "", 0.3, "probable", 0.7, "probable"},
      {"NaN confidence falls back", nan, "confirmed", 0.5, "probable", 0.5, "confirmed"},
      {"negative confidence falls back", -1, "unknown", 0.25, "unknown", 0.25, "unknown"},
  };
  // Every case writes the same track id, so from the second one on the row is updated, not
  // inserted, and no value of the previous case may linger.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TrackIdentity t{.track_id = "t",
                    .confidence = c.confidence,
                    .confidence_tier = c.confidence_tier,
                    .composition_confidence = c.composition_confidence,
                    .composition_tier = c.composition_tier,
                    .recording_confidence = 0.33,
                    .recording_tier = "probable",
                    .engine_version = "2"};
    ASSERT_TRUE(upsert_track_identity_map(db().writer, t));
    auto back = identity("t");
    EXPECT_DOUBLE_EQ(back.confidence, c.stored_confidence);
    EXPECT_DOUBLE_EQ(back.composition_confidence, c.stored_confidence);
    EXPECT_EQ(back.confidence_tier, c.stored_tier);
    EXPECT_EQ(back.composition_tier, c.stored_tier);
    EXPECT_DOUBLE_EQ(back.recording_confidence, 0.33);
    EXPECT_EQ(back.recording_tier, "probable");
    EXPECT_EQ(back.engine_version, "2");
  }
  auto stamp = text("SELECT identified_at FROM track_identity_map WHERE track_id = 't'");
  EXPECT_TRUE(parse_rfc3339(stamp) && stamp.ends_with("+00:00")) << stamp;
}

TEST_F(Identity, SecondIdentityUpsertKeepsTheHashAndReplacesTheMark) {
  ASSERT_TRUE(upsert_composition(db().writer, {.id = "c1", .title = "Song", .artist_credit = "A"}));
  ASSERT_TRUE(upsert_recording(db().writer, {.id = "r1", .composition_id = "c1", .artist = "A", .album = "B"}));
  ASSERT_TRUE(upsert_track_identity_map(
      db().writer, {.track_id = "t", .recording_id = "r1", .composition_id = "c1", .confidence = 0.9, .fingerprint_hash = "h1"}));
  exec("UPDATE track_identity_map SET user_marked_incorrect = 1");
  EXPECT_TRUE(identity("t").user_marked_incorrect);

  // This write has no hash, no recording and no mark. Of these three only the hash survives from
  // before; the recording id is cleared and the mark returns to false. A hash that is given, as h2
  // below, replaces the old one.
  ASSERT_TRUE(upsert_track_identity_map(db().writer, {.track_id = "t", .composition_id = "c1", .confidence = 0.5}));
  auto back = identity("t");
  EXPECT_EQ(back.fingerprint_hash, "h1");
  EXPECT_FALSE(back.user_marked_incorrect);
  EXPECT_FALSE(back.recording_id);
  EXPECT_EQ(back.composition_id, "c1");

  ASSERT_TRUE(upsert_track_identity_map(db().writer, {.track_id = "t", .fingerprint_hash = "h2"}));
  EXPECT_EQ(identity("t").fingerprint_hash, "h2");
}

TEST_F(Identity, CompositionAndRecordingUpsertsKeepKnownIdsAndCreationTime) {
  ASSERT_TRUE(upsert_composition(db().writer, {.id = "c1", .title = "Old", .artist_credit = "A", .musicbrainz_work_id = "w1"}));
  // A marker that no clock would write, so a creation time renewed by the second upsert would
  // show.
  exec("UPDATE compositions SET created_at = 'first'");
  ASSERT_TRUE(upsert_composition(db().writer, {.id = "c1", .title = "New", .artist_credit = "A & B"}));
  auto c = get_composition(db().writer, "c1");
  ASSERT_TRUE(c && *c);
  // Title and artist come from the second write, while the work id it left out is kept from the
  // first.
  EXPECT_EQ(**c, (Composition{.id = "c1", .title = "New", .artist_credit = "A & B", .musicbrainz_work_id = "w1"}));
  EXPECT_EQ(text("SELECT created_at FROM compositions WHERE id = 'c1'"), "first");

  ASSERT_TRUE(upsert_composition(db().writer, {.id = "c2", .title = "Other"}));
  ASSERT_TRUE(upsert_recording(db().writer, {.id = "r1",
                                             .composition_id = "c1",
                                             .artist = "A",
                                             .album = "X",
                                             .isrc = "ISRC1",
                                             .musicbrainz_recording_id = "mb1",
                                             .is_cover = false}));
  exec("UPDATE recordings SET created_at = 'first'");
  // The same rule for recordings: the omitted isrc and MusicBrainz id stay, and everything given
  // is replaced, even the composition and the cover flag.
  ASSERT_TRUE(upsert_recording(db().writer, {.id = "r1", .composition_id = "c2", .artist = "B", .album = "Y", .is_cover = true}));
  auto r = get_recording(db().writer, "r1");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, (Recording{.id = "r1",
                            .composition_id = "c2",
                            .artist = "B",
                            .album = "Y",
                            .isrc = "ISRC1",
                            .musicbrainz_recording_id = "mb1",
                            .is_cover = true}));
  EXPECT_EQ(text("SELECT created_at FROM recordings WHERE id = 'r1'"), "first");

  // A recording of an unknown composition is refused while foreign keys are on.
  EXPECT_FALSE(upsert_recording(db().writer, {.id = "r2", .composition_id = "nope"}));
}

TEST_F(Identity, DeletingACompositionCascadesToRecordingsAndClearsTheMap) {
  ASSERT_TRUE(upsert_composition(db().writer, {.id = "c1", .title = "Song"}));
  ASSERT_TRUE(upsert_recording(db().writer, {.id = "r1", .composition_id = "c1"}));
  ASSERT_TRUE(
      upsert_track_identity_map(db().writer, {.track_id = "t", .recording_id = "r1", .composition_id = "c1", .confidence = 1}));
  exec("DELETE FROM compositions WHERE id = 'c1'");
  // The star opens the call's result and leaves an optional: the read worked and found nothing.
  // The map row outlives both deletions with its two ids set to null, which is why identity()
  // still finds it.
  EXPECT_FALSE(*get_recording(db().writer, "r1"));
  auto back = identity("t");
  EXPECT_FALSE(back.recording_id);
  EXPECT_FALSE(back.composition_id);
}

TEST_F(Identity, EvidenceAndResolvedIdentityAreReplacedWholeExceptAKnownVideo) {
  ASSERT_TRUE(upsert_identity_evidence(db().writer,
                                       {.track_id = "t", .composition_id = "c1", .acoustid_match = 0.9, .lyrics_match = 0.4}));
  // A score left out is written as 0, not kept: 0.9 and 0.4 vanish and the 0.7 of this write takes
  // their place.
  ASSERT_TRUE(upsert_identity_evidence(db().writer, {.track_id = "t", .duration_match = 0.7, .engine_version = "2"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM identity_evidence WHERE track_id = 't' AND composition_id IS NULL AND acoustid_match = 0 "
                  "AND lyrics_match = 0 AND duration_match = 0.7 AND engine_version = '2'"),
            1);

  const ResolvedIdentity first{.track_id = "t",
                               .canonical_title = "Song",
                               .canonical_artist = "A",
                               .duration_secs = 200,
                               .score = 0.8,
                               .source = "yt",
                               .video_id = "v1"};
  ASSERT_TRUE(upsert_resolved_identity(db().writer, first));
  // Carries no video, so v1 is kept; duration and score are left out too, but they fall back to
  // their defaults.
  ASSERT_TRUE(upsert_resolved_identity(db().writer,
                                       {.track_id = "t", .canonical_title = "Song 2", .canonical_artist = "B", .source = "x"}));
  auto back = get_resolved_identity(db().writer, "t");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, (ResolvedIdentity{
                        .track_id = "t", .canonical_title = "Song 2", .canonical_artist = "B", .source = "x", .video_id = "v1"}));
}

TEST_F(Identity, ReadsOfUnknownIdsGiveNoneAndBadValuesFail) {
  EXPECT_FALSE(*get_composition(db().writer, "x"));
  EXPECT_FALSE(*get_recording(db().writer, "x"));
  EXPECT_FALSE(*get_track_identity(db().writer, "x"));
  EXPECT_FALSE(*get_resolved_identity(db().writer, "x"));

  // SQLite keeps a blob in a text column and a word in a number column as they are, so these rows
  // go in without an error and the trouble appears on reading.
  exec("INSERT INTO compositions (id, title, created_at) VALUES ('bad', x'41', 'x');"
       "INSERT INTO track_identity_map (track_id, confidence, identified_at) VALUES ('bad', 'high', 'x');"
       "INSERT INTO track_identity_map (track_id, confidence, identified_at) VALUES ('int', 1, 'x');");
  // Without the star this tests the call itself: a value of the wrong type is a failure, not an
  // absent row.
  EXPECT_FALSE(get_composition(db().writer, "bad"));
  EXPECT_FALSE(get_track_identity(db().writer, "bad"));
  EXPECT_DOUBLE_EQ(identity("int").confidence, 1.0); // an integer reads as a float
}

TEST_F(Identity, IdentificationSelectorJoinsTheMap) {
  add_track({.id = "a", .created_at = "2024-01-01T00:00:00+00:00"});
  add_track({.id = "b", .created_at = "2024-02-01T00:00:00+00:00"});
  // Neither track has an identity yet, and b, the one created later, is chosen first; once b is
  // mapped the choice moves on to a.
  auto next = next_track_needing_identity(db());
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(*next, "b");
  ASSERT_TRUE(upsert_composition(db().writer, {.id = "c1", .title = "Song"}));
  ASSERT_TRUE(upsert_track_identity_map(
      db().writer, {.track_id = "b", .composition_id = "c1", .confidence = 0.9, .confidence_tier = "confirmed"}));
  EXPECT_EQ(*next_track_needing_identity(db()), "a");
  EXPECT_TRUE(next_track_needing_lyrics_refresh(db()));
}

} // namespace
} // namespace vornix::stores_test
