/*
 * Stores one audio analysis result per track, stamped with the version of the engine that made it,
 * and picks the next track to analyse. A scan asks for a track, analyses it and upserts the
 * result, which takes the track out of the next pick. The version lets a newer engine find and
 * redo older results.
 */
#include "vornix/db/quality_store.hpp"

#include "history_rows.hpp"
#include "track_queries.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/sql.hpp"

namespace vornix {
namespace {

// The measured values, notes and file facts may be NULL, while the quality, the profile and the
// time of analysis are required.
constexpr std::string_view kQualityBatch = R"sql(
CREATE TABLE IF NOT EXISTS track_audio_quality (
  track_id TEXT PRIMARY KEY,
  source_quality TEXT NOT NULL,
  dsp_profile TEXT NOT NULL,
  codec_kind TEXT NOT NULL DEFAULT '',
  is_lossless INTEGER NOT NULL DEFAULT 0,
  engine_version INTEGER NOT NULL DEFAULT 1,
  lufs REAL,
  true_peak_db REAL,
  dynamic_range_est REAL,
  notes_json TEXT,
  file_mtime INTEGER,
  file_size INTEGER,
  analyzed_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_track_audio_quality_engine ON track_audio_quality(engine_version);
)sql";

// Leaves out analyzed_at, which is written on each upsert but not read back here.
const sql::Row<TrackAudioQuality> kQualityRow{
    sql::col("track_id", &TrackAudioQuality::track_id),
    sql::col("source_quality", &TrackAudioQuality::source_quality),
    sql::col("dsp_profile", &TrackAudioQuality::dsp_profile),
    sql::col("codec_kind", &TrackAudioQuality::codec_kind),
    sql::col("is_lossless", &TrackAudioQuality::is_lossless),
    sql::col("engine_version", &TrackAudioQuality::engine_version),
    sql::col("lufs", &TrackAudioQuality::lufs),
    sql::col("true_peak_db", &TrackAudioQuality::true_peak_db),
    sql::col("dynamic_range_est", &TrackAudioQuality::dynamic_range_est),
    sql::col("notes_json", &TrackAudioQuality::notes_json),
    sql::col("file_mtime", &TrackAudioQuality::file_mtime),
    sql::col("file_size", &TrackAudioQuality::file_size),
};

} // namespace

Status create_track_audio_quality_table(sql::Connection &w) { return w.execute_batch(kQualityBatch); }

// A track not yet analysed gives an empty optional, not an error.
Result<std::optional<TrackAudioQuality>> get_track_audio_quality(Database &db, std::string_view track_id) {
  static const std::string sql = "SELECT " + kQualityRow.select_list() + " FROM track_audio_quality WHERE track_id = ?1";
  auto st = TRY(db.writer.prepare(sql));
  TRY(st.bind_all(track_id));
  auto row = TRY(st.step());
  if (!row) return std::optional<TrackAudioQuality>{};
  auto q = TRY(kQualityRow.read(st));
  return std::optional<TrackAudioQuality>(std::move(q));
}

// Replaces every column but the key, so a value missing from q clears the one stored earlier. The
// time of analysis is taken here and not from the caller.
Status upsert_track_audio_quality(Database &db, const TrackAudioQuality &q) {
  const std::string now = rows::now_text();
  TRY(db.writer.execute(
      "INSERT INTO track_audio_quality (track_id, source_quality, dsp_profile, codec_kind, is_lossless, engine_version, lufs, "
      "true_peak_db, dynamic_range_est, notes_json, file_mtime, file_size, analyzed_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) ON CONFLICT(track_id) DO UPDATE SET "
      "source_quality = excluded.source_quality, dsp_profile = excluded.dsp_profile, codec_kind = excluded.codec_kind, "
      "is_lossless = excluded.is_lossless, engine_version = excluded.engine_version, lufs = excluded.lufs, "
      "true_peak_db = excluded.true_peak_db, dynamic_range_est = excluded.dynamic_range_est, notes_json = excluded.notes_json, "
      "file_mtime = excluded.file_mtime, file_size = excluded.file_size, analyzed_at = excluded.analyzed_at",
      q.track_id, q.source_quality, q.dsp_profile, q.codec_kind, q.is_lossless, q.engine_version, q.lufs, q.true_peak_db,
      q.dynamic_range_est, q.notes_json, q.file_mtime, q.file_size, now));
  return {};
}

// Picks a track with no result or one from an older engine: asked with version 3, a row at 2
// qualifies and a row at 3 does not. Tracks without a loudness value come first, then the newest.
// NULL in the missing or corrupt flag counts as 0. The caller must store a result with the version
// it asked for, or the same track can come back on the next call.
Result<std::optional<std::string>> next_track_needing_quality_scan(Database &db, std::int64_t engine_version) {
  return query_optional_text(db.writer,
                             "SELECT t.id FROM tracks t LEFT JOIN track_audio_quality q ON q.track_id = t.id "
                             "WHERE COALESCE(t.file_missing, 0) = 0 AND COALESCE(t.audio_corrupt, 0) = 0 "
                             "AND (q.track_id IS NULL OR q.engine_version < ?1) "
                             "ORDER BY CASE WHEN t.replaygain_lufs IS NULL THEN 0 ELSE 1 END, t.created_at DESC LIMIT 1",
                             engine_version);
}

} // namespace vornix
