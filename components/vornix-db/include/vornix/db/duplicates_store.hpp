#pragma once

// Acoustic duplicate detection's storage: the fingerprint bucket of each track (`tracks.fp_bucket`,
// the upper 16 bits of a Chromaprint fingerprint's first value) and the duplicate groups waiting for
// the user (`library_duplicates`). The handle is locked by the caller; everything runs on the writer
// except the bucket lookup, which reads committed data through the reader. Failures are SQLite's
// own errors; only the two schema steps add a label.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/db/track.hpp"

namespace vornix {

struct Database;
namespace sql {
class Connection;
} // namespace sql

// A stored group as read back; `track_ids` sorted by bytes, without repeats.
struct LibraryDuplicateRecord {
  std::int64_t id = 0;
  std::string fingerprint;
  std::vector<std::string> track_ids;
  double similarity_score = 0;
  std::string created_at;
  bool is_resolved = false;

  friend bool operator==(const LibraryDuplicateRecord &, const LibraryDuplicateRecord &) = default;
};
using LibraryDuplicate = LibraryDuplicateRecord;

// A group row with its ids still as the stored JSON text.
struct DuplicateRow {
  std::int64_t id = 0;
  std::string track_ids_json;
  double similarity_score = 0;
  std::string fingerprint;
  std::string created_at;
};

// ---- schema steps ----
// S24: the group table and its pending indexes ("migrate library_duplicates").
[[nodiscard]] Status create_library_duplicates_table(sql::Connection &w);
// S50: the index of the fingerprint texts' heads (kTrackFingerprintLookup) in place of the index of the whole
// texts, which is dropped ("migrate fingerprint index").
[[nodiscard]] Status replace_fingerprint_index(sql::Connection& w);
// S30: adds `tracks.fp_bucket` when missing and fills it for Chromaprint rows without one ("migrate fp_bucket").
[[nodiscard]] Status migrate_fp_bucket(sql::Connection &w);

// The bucket of a lookup key: hexadecimal, else decimal, else -1 (which no track has).
[[nodiscard]] std::int64_t parse_bucket_key(std::string_view key);

// Present tracks of the key's bucket other than `exclude_track_id`, at most `limit`, in SQLite's order.
[[nodiscard]] Result<std::vector<Track>> find_fp_bucket_candidates(Database &db, std::string_view bucket_key,
                                                                   std::string_view exclude_track_id, std::int64_t limit);
// (id, fingerprint) of every present track with a Chromaprint fingerprint.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> list_chromaprint_fingerprints(Database &db);
// The same rows one at a time, in the same order, for a caller that keeps only what it derives from
// each text; an error of `visit` ends the walk and is returned.
[[nodiscard]] Status for_each_chromaprint_fingerprint(
    Database& db, const std::function<Status(std::string_view id, std::string_view text)>& visit);
// Present tracks still without a Chromaprint fingerprint, newest first.
[[nodiscard]] Result<std::vector<Track>> list_tracks_for_duplicate_scan(Database &db, std::int64_t limit);

// Stores a detected group: merged into the newest open group sharing an id (union of ids, lower
// score, new fingerprint), else inserted. Resolved groups are never merged into. Returns the group id.
[[nodiscard]] Result<std::int64_t> upsert_library_duplicate_group(Database &db, std::string_view fingerprint,
                                                                  std::span<const std::string> track_ids, double similarity);

// Open groups, newest first (ties: the later id first).
[[nodiscard]] Result<std::vector<DuplicateRow>> read_unresolved_duplicate_rows(Database &db);
// Fails as a whole on the first row whose ids are not a JSON array of strings.
[[nodiscard]] Result<std::vector<LibraryDuplicateRecord>> list_unresolved_duplicate_groups(Database &db);
[[nodiscard]] Result<std::int64_t> count_unresolved_duplicates(Database &db);
[[nodiscard]] Result<std::int64_t> count_resolved_duplicates(Database &db);

// Each row with its id list parsed from JSON; fails on the first list that does not parse.
[[nodiscard]] Result<std::vector<LibraryDuplicateRecord>> parse_duplicate_track_ids(std::vector<DuplicateRow> rows);

// ---- the merge as a pure decision ----
// Sorted by bytes, repeats dropped.
[[nodiscard]] std::vector<std::string> normalize_duplicate_ids(std::span<const std::string> ids);

struct DuplicateMerge {
  std::int64_t group_id = 0;
  std::vector<std::string> track_ids; // the union, sorted, without repeats
  double similarity_score = 0;        // the lower score; a NaN gives way to the other
};
// The first row (in the given order) whose ids parse and share one with `ids` (normalized); rows
// whose ids do not parse are skipped. None: insert a new group.
[[nodiscard]] std::optional<DuplicateMerge> plan_duplicate_merge(std::span<const DuplicateRow> open_rows,
                                                                 std::span<const std::string> ids, double similarity);

} // namespace vornix
