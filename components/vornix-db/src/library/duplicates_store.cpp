/*
 * Stores groups of duplicate tracks and supplies the fingerprints and candidates a search for them
 * needs. A group is a row with a JSON array of track ids; it is open while is_resolved is 0.
 * Recording a group reads the open rows that may share an id, lets plan_duplicate_merge choose one
 * to extend, and inserts a new row if none fits. Fingerprints beginning with "cp:" also have a
 * number in tracks.fp_bucket, which the migration fills and the candidate look-up compares.
 */
#include "vornix/db/duplicates_store.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "track_queries.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/rows.hpp"
#include "vornix/db/schema.hpp"
#include "vornix/db/sql.hpp"

namespace vornix {
namespace {

// The second index carries all the columns that the merge look-up selects, filters and sorts by,
// so SQLite can answer from it without touching the rows. A column added to that query has to be
// added here to keep this.
constexpr std::string_view kDuplicatesBatch = R"sql(
CREATE TABLE IF NOT EXISTS library_duplicates (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  fingerprint TEXT NOT NULL,
  track_ids TEXT NOT NULL,
  similarity_score REAL NOT NULL,
  is_resolved INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_library_duplicates_pending ON library_duplicates(is_resolved) WHERE is_resolved = 0;
CREATE INDEX IF NOT EXISTS idx_library_duplicates_open_ids ON library_duplicates(is_resolved, created_at, id, track_ids, similarity_score)
  WHERE is_resolved = 0;
)sql";

// The look-ups of a whole text compare its head first: an index of the heads is a few megabytes where one of
// the whole texts (kilobytes each) held a second copy of every fingerprint. The index of the whole texts, which
// files from before hold, goes.
constexpr std::string_view kFingerprintHeadBatch = R"sql(
DROP INDEX IF EXISTS idx_tracks_acoustic_fp;
CREATE INDEX IF NOT EXISTS idx_tracks_fp_head ON tracks(substr(acoustic_fingerprint, 1, 48))
  WHERE acoustic_fingerprint IS NOT NULL;
)sql";

// The first value of "cp:v1,v2,...", integer-divided by 65536. Runs at every open: the rows still without a
// bucket are read through an index of their own, not by reading every fingerprint text of the library.
constexpr std::string_view kFpBucketBatch = R"sql(
CREATE INDEX IF NOT EXISTS idx_tracks_fp_unbucketed ON tracks(fp_bucket)
  WHERE fp_bucket IS NULL AND acoustic_fingerprint IS NOT NULL;
UPDATE tracks SET fp_bucket = CAST(
    CASE WHEN instr(substr(acoustic_fingerprint, 4), ',') > 0
         THEN substr(substr(acoustic_fingerprint, 4), 1, instr(substr(acoustic_fingerprint, 4), ',') - 1)
         ELSE substr(acoustic_fingerprint, 4) END AS INTEGER) / 65536
  WHERE fp_bucket IS NULL AND acoustic_fingerprint IS NOT NULL AND acoustic_fingerprint LIKE 'cp:%';
CREATE INDEX IF NOT EXISTS idx_tracks_fp_bucket ON tracks(fp_bucket) WHERE fp_bucket IS NOT NULL;
)sql";

// Reads the whole text as a signed number or gives nothing: "+5" is 5 and "-5" is -5, while an
// empty text, a trailing character or a value beyond 64 bits is refused. A "0x" prefix is not
// taken in base 16.
std::optional<std::int64_t> parse_signed(std::string_view s, int base) {
  // One optional sign; from_chars itself takes only the minus.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    // With the plus gone, from_chars would accept the minus of "+-5".
    if (s.starts_with('+') || s.starts_with('-')) return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Walks both lists once and moves on in the one with the smaller id, which works just because both
// are sorted; in an unsorted list a common id could be stepped over.
bool shares_an_id(const std::vector<std::string> &sorted_a, const std::vector<std::string> &sorted_b) {
  auto a = sorted_a.begin();
  auto b = sorted_b.begin();
  while (a != sorted_a.end() && b != sorted_b.end()) {
    if (*a == *b) return true;
    if (*a < *b)
      ++a;
    else
      ++b;
  }
  return false;
}

// In JSON text without a backslash every quote delimits a string and no string holds an escape,
// so an element equal to an id shows as the id between quotes. Rows that cannot hold any of the
// ids are passed over without parsing; the others are parsed to decide.
bool may_hold_any(std::string_view json_text, const std::vector<std::string> &quoted_ids) {
  // An escape can spell an id in another way than its plain characters, so a text with a backslash
  // goes to the parser.
  if (json_text.find('\\') != std::string_view::npos) return true;
  // May say yes wrongly, which the later parse corrects: the id "," in quotes is also found
  // between the two elements of ["a","b"].
  return std::any_of(quoted_ids.begin(), quoted_ids.end(),
                     [&](const std::string &q) { return json_text.find(q) != std::string_view::npos; });
}

const sql::Row<DuplicateRow> kDuplicateRow{
    sql::col("id", &DuplicateRow::id),
    sql::col("track_ids", &DuplicateRow::track_ids_json),
    sql::col("similarity_score", &DuplicateRow::similarity_score),
    sql::col("fingerprint", &DuplicateRow::fingerprint),
    sql::col("created_at", &DuplicateRow::created_at),
};

// Shared by the list and the visitor so that both see the same tracks. It starts with a blank
// because it is joined directly to the column list.
constexpr char kChromaprintRowsWhere[] = " FROM tracks WHERE acoustic_fingerprint LIKE 'cp:%' AND COALESCE(file_missing, 0) = 0";

// What the merge decision reads of each open group: not its fingerprint text, which is long.
const sql::Row<DuplicateRow> kDuplicateMergeRow{
    sql::col("id", &DuplicateRow::id),
    sql::col("track_ids", &DuplicateRow::track_ids_json),
    sql::col("similarity_score", &DuplicateRow::similarity_score),
};

using IdAndFingerprint = std::pair<std::string, std::string>;
const sql::Row<IdAndFingerprint> kIdAndFingerprintRow{
    sql::col("id", &IdAndFingerprint::first),
    sql::col("acoustic_fingerprint", &IdAndFingerprint::second),
};

} // namespace

Status create_library_duplicates_table(sql::Connection &w) {
  TRY_CTX("migrate library_duplicates", w.execute_batch(kDuplicatesBatch));
  return {};
}

// Runs on a tracks table that already has acoustic_fingerprint. Look-ups must use the same
// substr(acoustic_fingerprint, 1, 48) for SQLite to match them to the index.
Status replace_fingerprint_index(sql::Connection& w) {
  TRY_CTX("migrate fingerprint index", w.execute_batch(kFingerprintHeadBatch));
  return {};
}

Status migrate_fp_bucket(sql::Connection &w) {
  auto names = TRY(table_column_names(w, "tracks"));
  // The column has to exist before the batch, whose indexes and UPDATE name it.
  if (std::find(names.begin(), names.end(), "fp_bucket") == names.end()) {
    TRY(w.execute_batch("ALTER TABLE tracks ADD COLUMN fp_bucket INTEGER"));
  }
  // "cp:131072,5" loses its first three characters, is cut at the comma to 131072 and lands in
  // bucket 131072 / 65536 = 2. Without a comma the rest is taken whole: "cp:70000" gives 1. Rows
  // that have a bucket are not computed again.
  TRY_CTX("migrate fp_bucket", w.execute_batch(kFpBucketBatch));
  return {};
}

// Base 16 goes first, so a key of plain digits is hexadecimal: "10" is bucket 16. The decimal
// reading comes into play when the hexadecimal one overflows, as it does for a 1 followed by 18
// zeros. Text that neither reading accepts, the empty one included, gives -1.
std::int64_t parse_bucket_key(std::string_view key) {
  if (auto v = parse_signed(key, 16)) return *v;
  if (auto v = parse_signed(key, 10)) return *v;
  return -1;
}

// Returns tracks of the same bucket except the one asked about. Without an order the limit may cut
// off any of them, and SQLite reads a negative limit as none.
Result<std::vector<Track>> find_fp_bucket_candidates(Database &db, std::string_view bucket_key, std::string_view exclude_track_id,
                                                     std::int64_t limit) {
  return query_tracks(
      db.reader, db.interner,
      fmt::format("SELECT {} FROM tracks WHERE fp_bucket = ?1 AND id != ?2 AND COALESCE(file_missing, 0) = 0 LIMIT ?3",
                  track_select_list()),
      "", parse_bucket_key(bucket_key), exclude_track_id, limit);
}

// Holds all the fingerprints in memory at once; for_each_chromaprint_fingerprint goes through the
// same rows one at a time.
Result<std::vector<std::pair<std::string, std::string>>> list_chromaprint_fingerprints(Database &db) {
  auto st = TRY(db.writer.prepare("SELECT " + kIdAndFingerprintRow.select_list() + kChromaprintRowsWhere));
  return collect_rows(st, kIdAndFingerprintRow.reader());
}

// An error from visit ends the walk and is returned. The statement on db.writer stays open while
// visit runs.
Status for_each_chromaprint_fingerprint(Database& db,
                                        const std::function<Status(std::string_view id, std::string_view text)>& visit) {
  auto st = TRY(db.writer.prepare("SELECT " + kIdAndFingerprintRow.select_list() + kChromaprintRowsWhere));
  while (TRY(st.step())) {
    auto row = TRY(kIdAndFingerprintRow.read(st));
    // The two views point into row, which dies at the end of this turn, so a visitor that wants to
    // keep the texts must copy them.
    TRY(visit(row.first, row.second));
  }
  return {};
}

// Takes the present tracks that the two functions above pass over, newest first. The NULL test is
// needed because NULL NOT LIKE 'cp:%' is NULL, which would drop tracks without a fingerprint.
Result<std::vector<Track>> list_tracks_for_duplicate_scan(Database &db, std::int64_t limit) {
  return query_tracks(
      db.writer, db.interner,
      fmt::format("SELECT {} FROM tracks WHERE (acoustic_fingerprint IS NULL OR acoustic_fingerprint NOT LIKE 'cp:%') "
                  "AND COALESCE(file_missing, 0) = 0 ORDER BY created_at DESC LIMIT ?1",
                  track_select_list()),
      "", limit);
}

std::vector<std::string> normalize_duplicate_ids(std::span<const std::string> ids) {
  std::vector<std::string> out(ids.begin(), ids.end());
  // Sorting comes first because unique removes equal neighbours alone: "b", "a", "b" becomes "a",
  // "b". The sorted result is also what shares_an_id and set_union require.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Decides without touching the database which open group the ids join, and gives nothing if none
// shares an id. The first fitting row wins, so the order of open_rows matters:
// upsert_library_duplicate_group passes the newest first. One group is extended per call, even if
// the ids touch several.
std::optional<DuplicateMerge> plan_duplicate_merge(std::span<const DuplicateRow> open_rows, std::span<const std::string> ids,
                                                   double similarity) {
  const auto wanted = normalize_duplicate_ids(ids);
  std::vector<std::string> quoted;
  quoted.reserve(wanted.size());
  for (const auto &id : wanted)
    quoted.push_back('"' + id + '"');
  for (const auto &row : open_rows) {
    if (!may_hold_any(row.track_ids_json, quoted)) continue;
    auto stored = json::from_text<std::vector<std::string>>(row.track_ids_json);
    // A group whose ids cannot be parsed is skipped here, so it does not stop new groups from
    // being recorded.
    if (!stored) continue;
    // The stored order is not relied on: both the walk in shares_an_id and set_union need sorted
    // input.
    std::sort(stored->begin(), stored->end());
    if (!shares_an_id(*stored, wanted)) continue;
    std::vector<std::string> merged;
    merged.reserve(stored->size() + wanted.size());
    std::set_union(stored->begin(), stored->end(), wanted.begin(), wanted.end(), std::back_inserter(merged));
    // set_union keeps repeats that lie within one input: a stored "a", "a" joined with "a" still
    // holds two, so they are removed here.
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    // The lower score stands for the merged group: a stored 0.9 and a new 0.8 give 0.8. If one of
    // the two is NaN, fmin takes the other.
    return DuplicateMerge{
        .group_id = row.id, .track_ids = std::move(merged), .similarity_score = std::fmin(row.similarity_score, similarity)};
  }
  return std::nullopt;
}

// Returns the id of the group that now holds the tracks, whether extended or new.
Result<std::int64_t> upsert_library_duplicate_group(Database &db, std::string_view fingerprint,
                                                    std::span<const std::string> track_ids, double similarity) {
  // Only the open groups that may hold one of the ids are read (the test of may_hold_any, in SQL), from an index
  // that holds what the merge reads, never the rows with their fingerprints: a scan records thousands of groups,
  // each under its own short hold of the library.
  const auto wanted = normalize_duplicate_ids(track_ids);
  // The backslash test opens the parenthesis, so the text stays valid with no ids at all, and rows
  // with escapes are fetched for the parser to judge.
  std::string sql = "SELECT " + kDuplicateMergeRow.select_list() +
                    " FROM library_duplicates WHERE is_resolved = 0 AND (instr(track_ids, '\\') > 0";
  std::vector<sql::Value> quoted;
  quoted.reserve(wanted.size());
  for (const auto& id : wanted) {
    quoted.emplace_back('"' + id + '"');
    // The size after the push is the number of the placeholder: the first id is ?1, the second ?2,
    // in step with bind_values below.
    sql += fmt::format(" OR instr(track_ids, ?{}) > 0", quoted.size());
  }
  // Closes the OR chain so that is_resolved = 0 holds for all its parts. The id settles the order
  // of groups created in the same second.
  sql += ") ORDER BY created_at DESC, id DESC";
  auto st = TRY(db.writer.prepare(sql));
  TRY(st.bind_values(quoted));
  const auto open_rows = TRY(collect_rows(st, kDuplicateMergeRow.reader()));
  if (auto merge = plan_duplicate_merge(open_rows, track_ids, similarity)) {
    // The new fingerprint replaces the stored one, while created_at stays, so a merged group keeps
    // its place in the lists.
    TRY(db.writer.execute("UPDATE library_duplicates SET fingerprint = ?1, track_ids = ?2, similarity_score = ?3 WHERE id = ?4",
                          fingerprint, json::to_text(merge->track_ids), merge->similarity_score, merge->group_id));
    return merge->group_id;
  }
  // is_resolved and created_at come from the table's defaults: the group starts open and is dated
  // now.
  TRY(db.writer.execute("INSERT INTO library_duplicates (fingerprint, track_ids, similarity_score) VALUES (?1, ?2, ?3)",
                        fingerprint, json::to_text(normalize_duplicate_ids(track_ids)), similarity));
  // The id column is the rowid, so this is the new group's id. It has to be asked on the same
  // connection before another insert.
  return db.writer.last_insert_rowid();
}

// The rows must come from a query for open groups, since is_resolved is set to false without being
// read. One row with unreadable ids fails the whole list, unlike in plan_duplicate_merge.
Result<std::vector<LibraryDuplicateRecord>> parse_duplicate_track_ids(std::vector<DuplicateRow> rows) {
  std::vector<LibraryDuplicateRecord> out;
  out.reserve(rows.size());
  for (auto &row : rows) {
    auto ids = TRY(json::from_text<std::vector<std::string>>(row.track_ids_json));
    out.push_back({.id = row.id,
                   .fingerprint = std::move(row.fingerprint),
                   .track_ids = std::move(ids),
                   .similarity_score = row.similarity_score,
                   .created_at = std::move(row.created_at),
                   .is_resolved = false});
  }
  return out;
}

// Leaves the ids as JSON text, so the parsing can be done apart from the database access. The
// newest group comes first.
Result<std::vector<DuplicateRow>> read_unresolved_duplicate_rows(Database &db) {
  static const std::string sql = "SELECT " + kDuplicateRow.select_list() +
                                 " FROM library_duplicates WHERE is_resolved = 0 ORDER BY created_at DESC, id DESC";
  auto st = TRY(db.writer.prepare(sql));
  return collect_rows(st, kDuplicateRow.reader());
}

Result<std::vector<LibraryDuplicateRecord>> list_unresolved_duplicate_groups(Database &db) {
  auto rows = TRY(read_unresolved_duplicate_rows(db));
  return parse_duplicate_track_ids(std::move(rows));
}

// Counts rows whether or not their ids can be parsed, so it may give a number where
// list_unresolved_duplicate_groups fails.
Result<std::int64_t> count_unresolved_duplicates(Database &db) {
  return db.writer.query_int64("SELECT COUNT(*) FROM library_duplicates WHERE is_resolved = 0");
}

Result<std::int64_t> count_resolved_duplicates(Database &db) {
  return db.writer.query_int64("SELECT COUNT(*) FROM library_duplicates WHERE is_resolved = 1");
}

} // namespace vornix
