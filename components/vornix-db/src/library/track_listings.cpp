/*
 * Answers which tracks are in a given state: poor quality, upgradeable, missing, unidentified, or
 * lacking derived data. Lists and counts of the same state use the same condition, so their totals
 * describe the same rows. The next_track_ selectors hand out one id at a time: the caller does the
 * work, the stored result takes the track out of the condition, and the next call finds another.
 * Where a skip list is taken, it holds ids to pass over meanwhile. The only writer here is
 * seed_synthetic_tracks, which fills the library with made-up rows.
 */
#include "vornix/db/track_listings.hpp"

#include "search_rows.hpp"

#include <array>

#include <fmt/format.h>

#include "stats/stats_filter.hpp"
#include "track_queries.hpp"
#include "vornix/base/clock.hpp"
#include "vornix/base/time.hpp"
#include "vornix/db/database.hpp"

namespace vornix {
namespace {

// A lossy format counts as low quality at any bitrate, so an mp3 at 320 matches; other formats
// match only with a known bitrate under 192. The outer parentheses keep the OR together, so that
// the later AND conditions, the caller's filter included, apply to both halves.
constexpr std::string_view kLowQualityWhere =
    " WHERE ((bitrate IS NOT NULL AND bitrate < 192) OR lower(COALESCE(format, '')) IN ('mp3', 'opus', 'ogg', 'm4a', 'aac')) "
    "AND album != 'TikTok' AND (source_url IS NULL OR lower(source_url) NOT LIKE '%tiktok%')";

// A track needs somewhere to be fetched from: a source URL that is not blank, or a completed
// ingest job. Lossless formats are out, and so are lossy ones already good enough: opus at 160 is
// left out, opus at 128 stays, m4a is cut off at 256, and mp3 stays at any bitrate. An unknown
// bitrate counts as 0 and so never excludes a track. Columns need the alias t.
constexpr std::string_view kUpgradeableWhere =
    " WHERE COALESCE(t.file_missing, 0) = 0 AND COALESCE(t.audio_corrupt, 0) = 0 "
    "AND ((t.source_url IS NOT NULL AND TRIM(t.source_url) != '') OR EXISTS (SELECT 1 FROM ingest_jobs ij WHERE ij.track_id = t.id "
    "AND ij.status = 'complete')) "
    "AND lower(COALESCE(t.format, '')) NOT IN ('flac', 'wav', 'aiff', 'alac', 'wv', 'ape', 'tta') "
    "AND NOT (lower(COALESCE(t.format, '')) IN ('opus', 'ogg', 'webm') AND COALESCE(t.bitrate, 0) >= 160) "
    "AND NOT (lower(COALESCE(t.format, '')) IN ('m4a', 'aac', 'mp4') AND COALESCE(t.bitrate, 0) >= 256)";

struct TrackFileStatRow {
  std::string file_path;
  double duration_secs = 0;
  std::optional<std::int64_t> file_mtime;
  std::optional<std::int64_t> file_size;
  std::optional<std::int64_t> file_mtime_ns;
};

const sql::Row<TrackFileStatRow> kTrackFileStatRow{
    sql::col("file_path", &TrackFileStatRow::file_path, sql::exact_text),
    sql::col("duration_secs", &TrackFileStatRow::duration_secs),
    sql::col("file_mtime", &TrackFileStatRow::file_mtime),
    sql::col("file_size", &TrackFileStatRow::file_size),
    sql::col("file_mtime_ns", &TrackFileStatRow::file_mtime_ns),
};

using IdAndPath = std::pair<std::string, std::string>;
// Fills a plain pair, id first and path second; callers rely on that order.
const sql::Row<IdAndPath> kIdAndPathRow{
    sql::col("id", &IdAndPath::first),
    sql::col("file_path", &IdAndPath::second, sql::exact_text),
};

// Unknown size and time are read as 0, the same substitution list_seek_index_candidates makes in
// its comparison. Both must change together. The columns carry the alias t because that query
// joins a second table with columns of the same names.
const sql::Row<SeekIndexCandidate> kSeekCandidateRow{
    sql::col("t.id", &SeekIndexCandidate::track_id),
    sql::col("t.file_path", &SeekIndexCandidate::file_path, sql::exact_text),
    sql::col("COALESCE(t.file_size, 0)", &SeekIndexCandidate::file_size),
    sql::col("COALESCE(t.file_mtime, 0)", &SeekIndexCandidate::file_mtime),
};

// Runs a selector on the writer connection and returns its single id, or nothing when no track
// qualifies. The arguments bind in order, the first to ?1.
template <class... Args>
Result<std::optional<std::string>> first_id(Database& db, std::string_view sql, const Args&... args) {
  return query_optional_text(db.writer, sql, args...);
}

} // namespace

Result<std::vector<Track>> list_suspicious_track_rows(Database& db, std::int64_t limit, const TrackFilter* filter) {
  auto st = TRY(stats::prepare(db.writer, "SELECT " + track_select_list("t.") + " FROM tracks t WHERE t.audio_suspicious = 1",
                               stats::filter_for(filter), "ORDER BY t.artist, t.title LIMIT ?1", {sql::Value(limit)}));
  return with_context(collect_rows(st, track_row().reader(db.interner)), "pistas sospechosas");
}

// Same rows and order as list_suspicious_track_rows, reduced to the fields shown. The tracks are
// local, so their strings are moved out, and each entry carries the same fixed reason.
Result<std::vector<SuspiciousTrack>> list_suspicious_tracks(Database& db, std::int64_t limit, const TrackFilter* filter) {
  auto tracks = TRY(list_suspicious_track_rows(db, limit, filter));
  std::vector<SuspiciousTrack> out;
  out.reserve(tracks.size());
  for (auto& t : tracks)
    out.push_back({std::move(t.id), std::move(t.title), t.artist.str(), std::move(t.file_path), std::move(t.format), std::string(kSuspiciousReason)});
  return out;
}

// The condition must stay equal to the one in list_suspicious_track_rows, as it is written out in
// both places.
Result<std::uint64_t> count_suspicious_tracks(Database& db, const TrackFilter* filter) {
  auto st = TRY(
      stats::prepare(db.writer, "SELECT COUNT(*) FROM tracks t WHERE t.audio_suspicious = 1", stats::filter_for(filter), ""));
  return static_cast<std::uint64_t>(TRY(stats::single_int(st)));
}

// Worst first. An unknown bitrate sorts as 999, so 128 comes before 320 and both come before a
// track with none recorded.
Result<std::vector<LowQualityTrack>> list_low_quality_tracks(Database& db, std::int64_t limit, const TrackFilter* filter) {
  auto st = TRY(stats::prepare(db.writer, fmt::format("SELECT {} FROM tracks t{}", track_select_list("t."), kLowQualityWhere),
                               stats::filter_for(filter), "ORDER BY COALESCE(t.bitrate, 999) ASC, t.artist, t.title LIMIT ?1",
                               {sql::Value(limit)}));
  auto tracks = TRY(with_context(collect_rows(st, track_row().reader(db.interner)), "pistas baja calidad"));
  std::vector<LowQualityTrack> out;
  out.reserve(tracks.size());
  for (auto& t : tracks)
    out.push_back({std::move(t.id), std::move(t.title), t.artist.str(), std::move(t.file_path), t.bitrate, std::move(t.format)});
  return out;
}

Result<std::int64_t> count_low_quality_tracks(Database& db, const TrackFilter* filter) {
  auto st = TRY(
      stats::prepare(db.writer, fmt::format("SELECT COUNT(*) FROM tracks t{}", kLowQualityWhere), stats::filter_for(filter), ""));
  return stats::single_int(st);
}

// Here an unknown bitrate sorts as 0 and comes first, the reverse of list_low_quality_tracks.
Result<std::vector<Track>> list_upgradeable_tracks(Database& db, std::int64_t limit) {
  return query_tracks(db.writer, db.interner,
                      fmt::format("SELECT {} FROM tracks t{} ORDER BY COALESCE(t.bitrate, 0) ASC, t.artist, t.title LIMIT ?1",
                                  track_select_list("t."), kUpgradeableWhere),
                      "list upgradeable tracks", limit);
}

Result<std::int64_t> count_upgradeable_tracks(Database& db) {
  return db.writer.query_int64(fmt::format("SELECT COUNT(*) FROM tracks t{}", kUpgradeableWhere));
}

// Format or file extension is enough, so a .flac file with no recorded format is still found. The
// OR is parenthesised so that the filter added after it applies to every branch.
Result<std::vector<Track>> list_lossless_candidates(Database& db, std::int64_t limit, const TrackFilter* hidden) {
  auto st = TRY(stats::prepare(db.writer,
                               "SELECT " + track_select_list("t.") +
                                   " FROM tracks t WHERE (lower(COALESCE(t.format, '')) IN ('flac', 'alac', 'wav', 'aiff') OR "
                                   "lower(t.file_path) LIKE '%.flac' OR lower(t.file_path) LIKE '%.wav')",
                               stats::filter_for(hidden), "ORDER BY t.created_at DESC LIMIT ?1", {sql::Value(limit)}));
  return with_context(collect_rows(st, track_row().reader(db.interner)), "candidatos lossless");
}

// Besides tracks with no fingerprint, this takes titles that look like placeholders: "Track 7", or
// anything starting with a digit, such as "03 Intro". A real title like "1979" matches too, even
// when its fingerprint is stored.
Result<std::vector<Track>> list_tracks_needing_identification(Database& db, std::int64_t limit, const TrackFilter* hidden) {
  auto st = TRY(stats::prepare(db.writer,
                               "SELECT " + track_select_list("t.") +
                                   " FROM tracks t WHERE (t.acoustic_fingerprint IS NULL OR t.title LIKE 'Track %' OR t.title "
                                   "GLOB '[0-9]*')",
                               stats::filter_for(hidden), "ORDER BY t.created_at DESC LIMIT ?1", {sql::Value(limit)}));
  return collect_rows(st, track_row().reader(db.interner));
}

Result<std::vector<Track>> list_missing_tracks(Database& db) {
  return query_tracks(db.writer, db.interner, fmt::format("SELECT {} FROM tracks WHERE file_missing = 1", track_select_list()),
                      "leer pistas missing");
}

Result<std::int64_t> count_missing_tracks(Database& db) {
  return db.writer.query_int64("SELECT COUNT(*) FROM tracks WHERE file_missing = 1");
}

// Turns a folder into a LIKE pattern for everything below it: "C:\Music\" becomes "C:/Music/%".
// The slash before the wildcard keeps a sibling such as "C:/Music2" out. Escaping comes after the
// separators are converted, otherwise backslashes added as escapes would become slashes too. A
// folder of only slashes, or an empty one, gives "/%".
std::string folder_like_pattern(std::string_view folder) {
  std::string f(folder);
  for (auto& c : f)
    if (c == '\\') c = '/';
  while (!f.empty() && f.back() == '/') f.pop_back();
  return escape_like(f) + "/%";
}

// Stored paths get the same slash conversion as the pattern, so either separator style matches.
// SQLite's lower() folds ASCII letters only, so accented letters must agree in case.
Result<std::int64_t> count_tracks_under_folder(Database& db, std::string_view folder) {
  auto n = TRY_CTX(
      "contar pistas bajo carpeta",
      db.writer.query_int64("SELECT COUNT(*) FROM tracks WHERE lower(replace(file_path, '\\', '/')) LIKE lower(?1) ESCAPE '\\'",
                            folder_like_pattern(folder)));
  return n;
}

// Reads the whole table into a map keyed by the stored path, so a scan can look up each file
// without a query of its own.
Result<std::unordered_map<std::string, TrackFileStats>> list_track_file_stats(Database& db) {
  auto st = TRY(db.writer.prepare("SELECT " + kTrackFileStatRow.select_list() + " FROM tracks"));
  std::unordered_map<std::string, TrackFileStats> out;
  while (true) {
    auto row = TRY(st.step());
    if (!row) break;
    auto r = TRY(kTrackFileStatRow.read(st));
    out[std::move(r.file_path)] = TrackFileStats{r.duration_secs, r.file_mtime, r.file_size, r.file_mtime_ns};
  }
  return out;
}

Result<std::uint64_t> seed_synthetic_tracks(Database& db, std::string_view prefix, std::uint64_t count) {
  return seed_synthetic_tracks(db, prefix, 0, count);
}

// Values depend only on the index, so the same prefix and range give the same ids and paths again.
// For i = 605: Artist 105, Album 5, 125 bpm and key Dm. Different ranges under one prefix can be
// added in separate calls. All rows go in one transaction, which spares a commit per row.
Result<std::uint64_t> seed_synthetic_tracks(Database& db, std::string_view prefix, std::uint64_t first, std::uint64_t count) {
  static constexpr std::array<std::string_view, 6> kKeys = {"C", "Am", "G", "Em", "F", "Dm"};
  const std::string created_at = rfc3339(system_clock().now());
  auto tx = TRY(sql::Transaction::begin(db.writer, sql::TxMode::Deferred));
  auto insert = TRY(db.writer.prepare(
      "INSERT OR IGNORE INTO tracks (id, title, artist, album, year, genre, duration_secs, file_path, cover_path, bitrate, format, "
      "created_at, replaygain_lufs, bpm, musical_key) VALUES (?1, ?2, ?3, ?4, NULL, ?5, 200.0, ?6, NULL, 320, 'flac', ?7, NULL, ?8, ?9)"));
  std::string id, title, artist, album, path;
  for (std::uint64_t i = first; i < first + count; ++i) {
    id = fmt::format("{}-syn-{}", prefix, i);
    title = fmt::format("Track {}", i);
    artist = fmt::format("Artist {}", i % 500);
    album = fmt::format("Album {}", i % 120);
    path = fmt::format("/__synthetic__/{}/{}.flac", prefix, i);
    const double bpm = 80.0 + static_cast<double>(i % 80);
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    insert.reset();
    TRY(insert.bind_all(id, title, artist, album, "synthetic", path, created_at, bpm, kKeys[i % 6]));
    auto changed = TRY(insert.run());
    // An ignored insert means the row was already there; skipping it avoids a second search row
    // for the same id.
    if (changed == 0) continue;
    TRY(insert_search_row(db.writer, {id, title, artist, album, "synthetic"}));
  }
  // The statement is released before the commit, so this function holds none open when the
  // transaction ends.
  insert = sql::Statement{};
  TRY(tx.commit());
  // The number asked for, which includes rows that already existed.
  return count;
}

// ---- selectors ----

Result<std::optional<std::string>> next_track_needing_identity(Database& db, std::string_view skip_ids_json) {
  return first_id(
      db,
      "SELECT t.id FROM tracks t LEFT JOIN track_identity_map m ON m.track_id = t.id WHERE COALESCE(t.file_missing, 0) = 0 "
      "AND t.duration_secs >= 20 AND (m.track_id IS NULL OR m.confidence_tier = 'unknown' OR m.composition_id IS NULL) "
      "AND t.id NOT IN (SELECT value FROM json_each(?1)) "
      "ORDER BY t.created_at DESC LIMIT 1",
      skip_ids_json);
}

// Three cases qualify: no lyrics row, a row with both texts blank, or a row from another engine
// version whose track has a confirmed or probable composition but no lyrics_composition link yet.
// That link is what stops the third case from returning the same track again. The outer
// parentheses keep the length, missing-file and skip conditions in force for all three.
Result<std::optional<std::string>> next_track_needing_lyrics_refresh(Database& db, std::string_view skip_ids_json) {
  return first_id(
      db,
      "SELECT t.id FROM tracks t LEFT JOIN track_lyrics tl ON tl.track_id = t.id WHERE COALESCE(t.file_missing, 0) = 0 AND "
      "t.duration_secs >= 30 AND (tl.track_id IS NULL OR (COALESCE(TRIM(tl.plain_lyrics), '') = '' AND COALESCE(TRIM(tl.synced_lyrics), '') = '') "
      "OR (tl.engine_version IS NOT NULL AND tl.engine_version != '2' AND EXISTS (SELECT 1 FROM track_identity_map m WHERE m.track_id = t.id "
      "AND m.composition_id IS NOT NULL AND m.confidence_tier IN ('confirmed', 'probable')) AND NOT EXISTS (SELECT 1 FROM "
      "track_metadata_links l WHERE l.track_id = t.id AND l.provider = 'lyrics_composition'))) AND t.id NOT IN (SELECT value FROM json_each(?1)) "
      "ORDER BY t.created_at DESC LIMIT 1",
      skip_ids_json);
}

// Narrower than the refresh selector: any lyrics row, even a blank one, takes the track out.
Result<std::optional<std::string>> next_track_without_lyrics(Database& db, std::string_view skip_ids_json) {
  return first_id(db,
                  "SELECT t.id FROM tracks t LEFT JOIN track_lyrics tl ON tl.track_id = t.id WHERE tl.track_id IS NULL AND "
                  "COALESCE(t.file_missing, 0) = 0 AND t.duration_secs >= 20 AND t.id NOT IN (SELECT value FROM json_each(?1)) "
                  "ORDER BY t.created_at DESC LIMIT 1",
                  skip_ids_json);
}

// Needs plain text without timed text, from a source outside the list. The inner join drops lyrics
// whose track is gone, and a NULL source is left out because NOT IN is then not true. The most
// recently fetched lyrics come first.
Result<std::optional<std::string>> next_track_for_lyrics_autosync(Database& db, std::string_view skip_ids_json) {
  return first_id(
      db,
      "SELECT tl.track_id FROM track_lyrics tl INNER JOIN tracks t ON t.id = tl.track_id WHERE tl.plain_lyrics IS NOT NULL AND "
      "TRIM(tl.plain_lyrics) != '' AND (tl.synced_lyrics IS NULL OR TRIM(tl.synced_lyrics) = '') AND tl.source NOT IN "
      "('auto_sync', 'lrclib', 'local', 'youtube', 'import') AND tl.synced = 0 AND t.duration_secs >= 45 "
      "AND tl.track_id NOT IN (SELECT value FROM json_each(?1)) "
      "ORDER BY tl.fetched_at DESC LIMIT 1",
      skip_ids_json);
}

// With no skip list, the same id keeps coming back until its palette is stored or a newer track
// lacks one. replace_track_file deletes the precompute row, which makes the track eligible again.
Result<std::optional<std::string>> next_track_missing_palette(Database& db) {
  return first_id(db,
                  "SELECT t.id FROM tracks t LEFT JOIN track_precompute p ON p.track_id = t.id WHERE p.track_id IS NULL OR "
                  "p.cover_palette_json IS NULL ORDER BY t.created_at DESC LIMIT 1");
}

// The left join turns a missing precompute row into NULLs, so one test covers both no row and
// unfilled columns. Tracks without a stored loudness come before the rest, newest first within
// each group.
Result<std::optional<std::string>> next_track_missing_loudness_stats(Database& db) {
  return first_id(db,
                  "SELECT t.id FROM tracks t LEFT JOIN track_precompute p ON p.track_id = t.id WHERE (p.audio_peak_db IS NULL OR "
                  "p.audio_rms IS NULL) AND lower(COALESCE(t.album, '')) != 'tiktok' AND (t.source_url IS NULL OR lower(t.source_url) "
                  "NOT LIKE '%tiktok%') ORDER BY CASE WHEN t.replaygain_lufs IS NULL THEN 0 ELSE 1 END, t.created_at DESC LIMIT 1");
}

// Returns id and path pairs. A track whose file was replaced shows up again, since
// replace_track_file sets both columns back to NULL.
Result<std::vector<std::pair<std::string, std::string>>> list_tracks_missing_stream_info(Database& db, std::int64_t limit) {
  auto st = TRY(
      db.writer.prepare("SELECT " + kIdAndPathRow.select_list() +
                        " FROM tracks WHERE sample_rate IS NULL OR channels IS NULL ORDER BY created_at DESC LIMIT ?1"));
  TRY(st.bind_all(limit));
  auto rows = TRY_CTX("tracks missing stream info", collect_rows(st, kIdAndPathRow.reader()));
  return rows;
}

// A track comes up when it was never checked or was last checked over seven days ago. The
// comparison is between texts, so the stored time is first brought to a common form by
// sql_normalized_time.
Result<std::vector<Track>> list_integrity_probe_candidates(Database& db, std::int64_t limit) {
  return query_tracks(
      db.writer, db.interner,
      fmt::format("SELECT {} FROM tracks WHERE file_missing = 0 AND audio_corrupt = 0 AND (integrity_checked_at IS NULL OR "
                  "{} < datetime('now', '-7 days')) ORDER BY created_at DESC LIMIT ?1",
                  track_select_list(), sql_normalized_time("integrity_checked_at")),
      "integrity probe candidates", limit);
}

// An index is due when there is none, or when the size or time recorded with it differs from the
// track's. COALESCE matters here: a plain comparison with NULL is never true, so an unknown value
// is compared as 0. Longest tracks come first.
Result<std::vector<SeekIndexCandidate>> list_seek_index_candidates(Database& db, std::int64_t limit) {
  auto st = TRY(db.writer.prepare(
      "SELECT " + kSeekCandidateRow.select_list() +
      " FROM tracks t LEFT JOIN track_seek_index s ON "
      "s.track_id = t.id WHERE t.file_missing = 0 AND t.audio_corrupt = 0 AND (s.track_id IS NULL OR s.file_size != COALESCE(t.file_size, 0) "
      "OR s.file_mtime != COALESCE(t.file_mtime, 0)) ORDER BY t.duration_secs DESC LIMIT ?1"));
  TRY(st.bind_all(limit));
  auto rows = TRY_CTX("seek index candidates", collect_rows(st, kSeekCandidateRow.reader()));
  return rows;
}

} // namespace vornix
