// Fingerprint buckets and duplicate groups on real library files.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "history_fixture.hpp"
#include "vornix/db/duplicates_store.hpp"
#include "vornix/db/schema.hpp"
#include "vornix/db/track_updates.hpp"

namespace vornix::stores_test {
namespace {

// Runs the duplicate-detection store functions against a real library database supplied by the
// fixture, covering two linked parts. Chromaprint fingerprints are reduced to a bucket number,
// which finds candidate tracks for comparison, and matching pairs are then folded into stored
// duplicate groups. Tests seed rows through the helpers below or raw SQL, call one store function,
// and read the result back through the API or a direct query. Raw SQL also creates states such as
// a dropped column, a blocking trigger or a malformed id list.
class Duplicates : public StoreTest {
protected:
  // Writes the fingerprint with plain SQL instead of the library's writer, so tests that need
  // buckets run migrate_fp_bucket afterwards. A nullopt fingerprint leaves the column NULL. The
  // ASSERT here ends only this helper, not the calling test.
  void add_fp(const std::string &id, std::optional<std::string> fp, std::int64_t missing = 0,
              std::string created = "2024-01-01T00:00:00+00:00") {
    add_track({.id = id, .created_at = std::move(created), .file_missing = missing});
    auto r = db().writer.execute("UPDATE tracks SET acoustic_fingerprint = ?1 WHERE id = ?2", fp, id);
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // Returns the id of the group that took the pair, whether new or merged, so callers can compare
  // ids to tell the two apart. It returns a value, which rules out ASSERT macros; a failure is
  // recorded and yields -1.
  std::int64_t store(std::vector<std::string> ids, double score, std::string_view fp = "cp:1") {
    auto id = upsert_library_duplicate_group(db(), fp, ids, score);
    EXPECT_TRUE(id) << id.error().to_string();
    return id.value_or(-1);
  }
  std::vector<LibraryDuplicateRecord> groups() {
    auto g = list_unresolved_duplicate_groups(db());
    EXPECT_TRUE(g) << g.error().to_string();
    return g.value_or(std::vector<LibraryDuplicateRecord>{});
  }
  // Sorted so that comparisons do not depend on the order in which the query returns rows.
  static std::vector<std::string> ids_of(const std::vector<Track> &tracks) {
    std::vector<std::string> out;
    for (const auto &t : tracks)
      out.push_back(t.id);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Duplicates, BucketStepFillsChromaprintRowsOnceAndAddsAMissingColumn) {
  // The bucket is the first value divided by 65536, rounded down: 131072 gives 2, 65535 gives 0
  // and 196608 gives 3. The prefix matches in either case, while "af:" rows and rows without a
  // fingerprint stay NULL.
  add_fp("two", "cp:131072,5,6");
  add_fp("zero", "cp:65535");
  add_fp("upper", "CP:196608,1");
  add_fp("other", "af:131072,1");
  add_fp("none", std::nullopt);
  // An older file: no bucket column, no bucket index.
  exec("DROP INDEX idx_tracks_fp_bucket; DROP INDEX idx_tracks_fp_unbucketed; ALTER TABLE tracks DROP COLUMN fp_bucket;");
  ASSERT_TRUE(migrate_fp_bucket(db().writer));
  // COALESCE is needed because joining text to NULL gives NULL, which group_concat would drop,
  // hiding the unbucketed rows.
  EXPECT_EQ(text("SELECT group_concat(id || '=' || COALESCE(fp_bucket, 'null'), ' ') FROM (SELECT * FROM tracks ORDER BY id)"),
            "none=null other=null two=2 upper=3 zero=0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_tracks_fp_bucket'"), 1);

  // Rows that have a bucket are left alone.
  exec("UPDATE tracks SET fp_bucket = 77 WHERE id = 'two'");
  ASSERT_TRUE(migrate_fp_bucket(db().writer));
  EXPECT_EQ(count("SELECT fp_bucket FROM tracks WHERE id = 'two'"), 77);
}

TEST_F(Duplicates, BucketStepFailureCarriesItsLabel) {
  add_fp("t", "cp:131072");
  // The bucket is cleared before the trigger exists; afterwards the same update would be blocked.
  // The NULL gives the migration a row to fill, and the trigger then aborts that write.
  exec("UPDATE tracks SET fp_bucket = NULL;"
       "CREATE TRIGGER block_buckets BEFORE UPDATE OF fp_bucket ON tracks BEGIN SELECT RAISE(ABORT, 'blocked'); END;");
  auto st = migrate_fp_bucket(db().writer);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().to_string().starts_with("migrate fp_bucket: ")) << st.error().to_string();
  // A view holding the table's name makes the creation step fail, which exposes its own label.
  exec("DROP TABLE library_duplicates; CREATE VIEW library_duplicates AS SELECT 1;");
  auto dup = create_library_duplicates_table(db().writer);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().to_string().starts_with("migrate library_duplicates: ")) << dup.error().to_string();
}

TEST_F(Duplicates, BucketKeysReadHexThenDecimalElseMatchNothing) {
  struct Case {
    std::string_view key;
    std::int64_t bucket;
  };
  // Hex is tried first, so "10" is 16 rather than ten. One leading sign is accepted, but a 0x
  // prefix or surrounding spaces are not. Hex 8000000000000000 is one past INT64_MAX and falls
  // back to decimal, while a run of f digits that overflows has no decimal reading and gives -1.
  const Case cases[] = {{"1f", 31},
                        {"10", 16},
                        {"FF", 255},
                        {"+a", 10},
                        {"-a", -10},
                        {"", -1},
                        {"zz", -1},
                        {"0x10", -1},
                        {"+-1", -1},
                        {" 1", -1},
                        {"1 ", -1},
                        {"7fffffffffffffff", INT64_MAX},
                        {"8000000000000000", 8000000000000000} /* too large as hex, fine as decimal */,
                        {"ffffffffffffffffff", -1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(parse_bucket_key(c.key), c.bucket);
  }
}

TEST_F(Duplicates, BucketCandidatesLeaveOutTheTrackItselfMissingFilesAndOtherBuckets) {
  add_fp("self", "cp:131072,1");
  // Bucket 2 spans 131072 to 196607, so mate1 and mate2 sit near its two ends, and 65536 falls in
  // bucket 1.
  add_fp("mate1", "cp:131073,1");
  add_fp("mate2", "cp:196607");
  add_fp("gone", "cp:131072", 1);
  add_fp("far", "cp:65536");
  ASSERT_TRUE(migrate_fp_bucket(db().writer));

  auto found = find_fp_bucket_candidates(db(), "2", "self", 128);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(ids_of(*found), (std::vector<std::string>{"mate1", "mate2"}));
  EXPECT_EQ(find_fp_bucket_candidates(db(), "2", "self", 1)->size(), 1u);
  EXPECT_TRUE(find_fp_bucket_candidates(db(), "", "self", 128)->empty());
  // No track is called "x", so nothing is excluded as the track itself.
  EXPECT_EQ(ids_of(*find_fp_bucket_candidates(db(), "1", "x", 128)), std::vector<std::string>{"far"});
}

TEST_F(Duplicates, FingerprintListingsSplitTracksByChromaprint) {
  add_fp("cp_old", "cp:1,2", 0, "2024-01-01T00:00:00+00:00");
  add_fp("cp_gone", "cp:1,2", 1);
  add_fp("other_new", "af:9", 0, "2024-03-01T00:00:00+00:00");
  add_fp("none_mid", std::nullopt, 0, "2024-02-01T00:00:00+00:00");
  add_fp("none_gone", std::nullopt, 1);

  auto fps = list_chromaprint_fingerprints(db());
  ASSERT_TRUE(fps) << fps.error().to_string();
  EXPECT_EQ(*fps, (std::vector<std::pair<std::string, std::string>>{{"cp_old", "cp:1,2"}}));

  // The scan list holds present files without a chromaprint fingerprint, newest first, so March
  // comes before February.
  auto todo = list_tracks_for_duplicate_scan(db(), 10);
  ASSERT_TRUE(todo) << todo.error().to_string();
  ASSERT_EQ(todo->size(), 2u);
  EXPECT_EQ((*todo)[0].id, "other_new");
  EXPECT_EQ((*todo)[1].id, "none_mid");
  EXPECT_EQ(list_tracks_for_duplicate_scan(db(), 1)->size(), 1u);
}

TEST_F(Duplicates, PairsSharingATrackGrowOneGroupWithTheLowerScore) {
  const auto first = store({"b", "a"}, 0.95, "cp:first");
  // "b" is in both pairs, so the second call extends the first group: ids become the sorted union,
  // the score drops to min(0.95, 0.90), and the fingerprint is replaced by the latest one.
  const auto second = store({"c", "b"}, 0.90, "cp:second");
  EXPECT_EQ(first, second);
  auto g = groups();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].track_ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_DOUBLE_EQ(g[0].similarity_score, 0.90);
  EXPECT_EQ(g[0].fingerprint, "cp:second");
  EXPECT_FALSE(g[0].is_resolved);
  EXPECT_EQ(text("SELECT track_ids FROM library_duplicates"), R"(["a","b","c"])");

  // A higher score or a NaN never raises the stored one.
  store({"a", "d"}, 0.99);
  // Comparisons with NaN are false, so the order of operands in a minimum decides whether NaN
  // would replace the stored score.
  store({"d", "e"}, std::numeric_limits<double>::quiet_NaN());
  EXPECT_DOUBLE_EQ(groups()[0].similarity_score, 0.90);
  EXPECT_EQ(count_unresolved_duplicates(db()).value_or(-1), 1);
}

TEST_F(Duplicates, ResolvedGroupsAreNeverMergedInto) {
  const auto closed = store({"x", "w"}, 0.9);
  exec("UPDATE library_duplicates SET is_resolved = 1");
  // "x" overlaps the closed group, yet a new row is opened, leaving the resolved decision intact.
  const auto fresh = store({"x", "y"}, 0.8);
  EXPECT_NE(closed, fresh);
  EXPECT_EQ(groups().size(), 1u);
  EXPECT_EQ(count_unresolved_duplicates(db()).value_or(-1), 1);
  EXPECT_EQ(count_resolved_duplicates(db()).value_or(-1), 1);
}

TEST_F(Duplicates, RepeatedIdsAreStoredOnceAndOnlyTheNewestOverlapMerges) {
  store({"q", "p", "q", "p"}, 0.7);
  EXPECT_EQ(text("SELECT track_ids FROM library_duplicates"), R"(["p","q"])");

  // Two open groups both holding "m": the newer one takes the pair, the older stays as it was.
  exec(R"(INSERT INTO library_duplicates (fingerprint, track_ids, similarity_score, created_at) VALUES
          ('old', '["m","n"]', 0.9, '2020-01-01 00:00:00'), ('new', '["m","o"]', 0.9, '2030-01-01 00:00:00'))");
  store({"m", "z"}, 0.5);
  EXPECT_EQ(text("SELECT track_ids FROM library_duplicates WHERE fingerprint = 'old'"), R"(["m","n"])");
  // Looked up by creation time because the merge overwrites the fingerprint 'new' but keeps
  // created_at.
  EXPECT_EQ(text("SELECT track_ids FROM library_duplicates WHERE created_at = '2030-01-01 00:00:00'"), R"(["m","o","z"])");
  auto g = groups();
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g.front().created_at, "2030-01-01 00:00:00");
  EXPECT_EQ(g.back().created_at, "2020-01-01 00:00:00");
}

TEST_F(Duplicates, CorruptIdListIsSkippedByTheMergeAndFailsTheListing) {
  // Neither value is a JSON array made up only of strings. Both mention "a", so a loose text match
  // would wrongly merge the next pair into one of them.
  exec(
      R"(INSERT INTO library_duplicates (fingerprint, track_ids, similarity_score) VALUES ('bad', 'a,b', 0.9), ('mixed', '["a",1]', 0.9))");
  const auto id = store({"a", "b"}, 0.8);
  EXPECT_EQ(count("SELECT COUNT(*) FROM library_duplicates"), 3);
  EXPECT_EQ(text("SELECT fingerprint FROM library_duplicates WHERE id = " + std::to_string(id)), "cp:1");
  // One unreadable row fails the whole listing instead of being dropped silently, so groups() is
  // usable only after the delete below.
  EXPECT_FALSE(list_unresolved_duplicate_groups(db()));
  exec("DELETE FROM library_duplicates WHERE fingerprint IN ('bad', 'mixed')");
  EXPECT_EQ(groups().size(), 1u);
}

// Needs no database, since the planner works on rows passed in memory.
TEST(DuplicateMerge, OverlapIsDecidedOnTheParsedIdsWhateverTheirSpelling) {
  struct Case {
    std::string_view name;
    std::string stored;
    std::vector<std::string> ids;
    bool merges;
  };
  const Case cases[] = {
      {"plain overlap", R"(["a","b"])", {"b", "c"}, true},
      {"escaped element", R"(["\u0061","b2"])", {"a", "z"}, true},
      {"spaced text", R"([ "a" , "b" ])", {"a"}, true},
      {"quote inside an id", R"(["x\"y"])", {"x\"y"}, true},
      {"separator looks like an id", R"(["x","y"])", {",", "q"}, false},
      {"prefix only", R"(["ab"])", {"a"}, false},
      {"not an array of strings", R"(["a",1])", {"a"}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const DuplicateRow row{.id = 7, .track_ids_json = c.stored, .similarity_score = 0.9};
    // An empty plan means no stored group overlaps; otherwise it names the row to extend, here id
    // 7.
    auto plan = plan_duplicate_merge(std::span(&row, 1), c.ids, 0.5);
    EXPECT_EQ(plan.has_value(), c.merges);
    if (plan) {
      EXPECT_EQ(plan->group_id, 7);
    }
  }
}

TEST_F(Duplicates, FingerprintWriterKeepsBucketsForTheLookup) {
  add_track({.id = "a"});
  add_track({.id = "b"});
  // No migration runs in this test, so the lookup succeeds only if the writer fills the bucket
  // itself. 131072 and 131080 both give 2, and "a" is left out as the track being searched for.
  ASSERT_TRUE(set_track_acoustic_fingerprint(db(), "a", "cp:131072,3"));
  ASSERT_TRUE(set_track_acoustic_fingerprint(db(), "b", "cp:131080"));
  auto found = find_fp_bucket_candidates(db(), "2", "a", 64);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(ids_of(*found), std::vector<std::string>{"b"});
}

} // namespace
} // namespace vornix::stores_test
