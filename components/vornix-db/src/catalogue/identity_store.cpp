/*
 * Creates and migrates the SQLite tables that tie tracks to compositions, recordings and resolved
 * titles, and reads and writes their rows. create_music_identity_tables has to come before
 * migrate_track_identity_map_columns, which alters a table that the former creates. Reads take
 * their select list and their reader from one Row table and go through read_one, so an unknown id
 * gives an empty optional and not an error. Writes are upserts on the primary key, and certain
 * optional columns keep their stored value when the new one is null. The functions share no state
 * but the connection passed in.
 */
#include "vornix/db/identity_store.hpp"

#include <algorithm>
#include <vector>

#include "history_rows.hpp"
#include "vornix/db/rows.hpp"
#include "vornix/db/schema.hpp"
#include "vornix/db/sql.hpp"

namespace vornix {
namespace {

// The index is partial: rows without a video_id stay out of it, so it can serve only queries that
// imply video_id is not null.
constexpr std::string_view kResolvedIdentityBatch = R"sql(
CREATE TABLE IF NOT EXISTS track_resolved_identity (
  track_id TEXT PRIMARY KEY,
  canonical_title TEXT NOT NULL,
  canonical_artist TEXT NOT NULL,
  duration_secs REAL NOT NULL DEFAULT 0,
  score REAL NOT NULL DEFAULT 0,
  source TEXT NOT NULL DEFAULT '',
  video_id TEXT,
  resolved_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_track_resolved_identity_video ON track_resolved_identity(video_id) WHERE video_id IS NOT NULL;
)sql";

// The order matters to a reader of the schema: recordings refers to compositions, and the map
// refers to both. With foreign keys enforced on the connection, deleting a composition deletes its
// recordings, while map rows survive with the lost ids set to NULL. track_id carries no foreign
// key, so a mapping can exist without any other row for that track.
constexpr std::string_view kIdentityTablesBatch = R"sql(
CREATE TABLE IF NOT EXISTS compositions (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  artist_credit TEXT NOT NULL DEFAULT '',
  musicbrainz_work_id TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_compositions_title ON compositions(title);
CREATE TABLE IF NOT EXISTS recordings (
  id TEXT PRIMARY KEY,
  composition_id TEXT NOT NULL REFERENCES compositions(id) ON DELETE CASCADE,
  artist TEXT NOT NULL DEFAULT '',
  album TEXT NOT NULL DEFAULT '',
  isrc TEXT,
  musicbrainz_recording_id TEXT,
  is_cover INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_recordings_composition ON recordings(composition_id);
CREATE TABLE IF NOT EXISTS track_identity_map (
  track_id TEXT PRIMARY KEY,
  recording_id TEXT REFERENCES recordings(id) ON DELETE SET NULL,
  composition_id TEXT REFERENCES compositions(id) ON DELETE SET NULL,
  confidence REAL NOT NULL DEFAULT 0,
  confidence_tier TEXT NOT NULL DEFAULT 'unknown',
  engine_version TEXT NOT NULL DEFAULT '1',
  identified_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_track_identity_map_composition ON track_identity_map(composition_id);
)sql";

// The UPDATE names columns that kIdentityMapColumns adds, so this batch fails if it runs before
// them. It can be repeated: a row with confidence 0.8 and composition_confidence 0 gets 0.8 and
// its tier copied, and then no longer matches the WHERE clause. Rows that already have a
// composition confidence are left alone.
constexpr std::string_view kIdentityMapFillAndEvidence = R"sql(
UPDATE track_identity_map SET composition_confidence = confidence, composition_tier = confidence_tier
  WHERE composition_confidence = 0 AND confidence > 0;
CREATE TABLE IF NOT EXISTS identity_evidence (
  track_id TEXT PRIMARY KEY,
  composition_id TEXT,
  recording_id TEXT,
  local_fingerprint_match REAL NOT NULL DEFAULT 0,
  acoustid_match REAL NOT NULL DEFAULT 0,
  duration_match REAL NOT NULL DEFAULT 0,
  metadata_match REAL NOT NULL DEFAULT 0,
  channel_match REAL NOT NULL DEFAULT 0,
  lyrics_match REAL NOT NULL DEFAULT 0,
  composition_confidence REAL NOT NULL DEFAULT 0,
  recording_confidence REAL NOT NULL DEFAULT 0,
  engine_version TEXT NOT NULL DEFAULT '1',
  updated_at TEXT NOT NULL
);
)sql";

// column decides whether alter runs, so it must be the very name that the statement adds; a
// mismatch would make the ALTER run again and fail on a duplicate column.
struct ColumnAlter {
  std::string_view column;
  std::string_view alter;
};

// SQLite accepts ADD COLUMN with NOT NULL only when a non-null default is given, so a new entry of
// this kind needs its DEFAULT. Existing rows take that default.
constexpr ColumnAlter kLyricsQualityColumns[] = {
    {"sync_quality", "ALTER TABLE track_lyrics ADD COLUMN sync_quality TEXT NOT NULL DEFAULT 'unknown'"},
    {"confidence", "ALTER TABLE track_lyrics ADD COLUMN confidence REAL NOT NULL DEFAULT 0"},
    {"engine_version", "ALTER TABLE track_lyrics ADD COLUMN engine_version TEXT NOT NULL DEFAULT '1'"},
};

// fingerprint_hash is the one nullable column here. NULL stands for no hash, which
// upsert_track_identity_map relies on to tell "nothing new" from a new value.
constexpr ColumnAlter kIdentityMapColumns[] = {
    {"composition_confidence", "ALTER TABLE track_identity_map ADD COLUMN composition_confidence REAL NOT NULL DEFAULT 0"},
    {"composition_tier", "ALTER TABLE track_identity_map ADD COLUMN composition_tier TEXT NOT NULL DEFAULT 'unknown'"},
    {"recording_confidence", "ALTER TABLE track_identity_map ADD COLUMN recording_confidence REAL NOT NULL DEFAULT 0"},
    {"recording_tier", "ALTER TABLE track_identity_map ADD COLUMN recording_tier TEXT NOT NULL DEFAULT 'unknown'"},
    {"fingerprint_hash", "ALTER TABLE track_identity_map ADD COLUMN fingerprint_hash TEXT"},
    {"user_marked_incorrect", "ALTER TABLE track_identity_map ADD COLUMN user_marked_incorrect INTEGER NOT NULL DEFAULT 0"},
};

// The comparison is exact, including case, although SQLite itself ignores case in column names.
// Spell names in the tables above as the schema spells them.
bool has_column(const std::vector<std::string> &names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Drops the integer of a successful execute and passes an error on, so callers of the upserts
// learn of failure but not of how many rows changed.
Status plain(Result<std::int64_t> r) {
  TRY(std::move(r));
  return {};
}

// Prepares, binds the id as ?1, steps once and maps the row; no row is none.
template <class T, class F>
Result<std::optional<T>> read_one(sql::Connection &c, std::string_view sql, std::string_view id, F &&map) {
  auto st = TRY(c.prepare(sql));
  TRY(st.bind_all(id));
  auto row = TRY(st.step());
  if (!row) return std::optional<T>{};
  // The mapper reads from the statement while it still stands on the row, so this must happen
  // before another step or the end of st. Only the first row is looked at, which is enough because
  // the callers filter on a primary key.
  auto rec = TRY(map(static_cast<const sql::Statement&>(st)));
  return std::optional<T>(std::move(rec));
}

} // namespace

Status create_track_resolved_identity_table(sql::Connection &w) { return w.execute_batch(kResolvedIdentityBatch); }

// track_lyrics must already exist, because this function only adds columns to it and never creates
// it. Running it again is harmless: the tables use IF NOT EXISTS and columns found in the list are
// skipped.
Status create_music_identity_tables(sql::Connection &w) {
  TRY(w.execute_batch(kIdentityTablesBatch));
  // One reading of the lyrics columns serves all three additions.
  auto names = TRY(table_column_names(w, "track_lyrics"));
  // names is not refreshed after an ALTER. That holds as long as each column appears once in the
  // array; a repeated entry would be added twice and fail.
  for (const auto &c : kLyricsQualityColumns) {
    if (has_column(names, c.column)) continue;
    TRY(w.execute_batch(c.alter));
  }
  return {};
}

// SQLite has no IF NOT EXISTS for ADD COLUMN, so the column list is read first. It is read afresh
// on each call, which lets calls follow one another without passing a list along.
Status ensure_identity_map_column(sql::Connection &w, std::string_view column, std::string_view alter) {
  auto names = TRY(table_column_names(w, "track_identity_map"));
  if (has_column(names, column)) return {};
  return w.execute_batch(alter);
}

// Runs in a fixed order: first the map columns, then the batch that fills them, then the lyrics
// column. The last step copies track_lyrics.confidence, which create_music_identity_tables adds,
// so that function must have run earlier.
Status migrate_track_identity_map_columns(sql::Connection &w) {
  for (const auto& c : kIdentityMapColumns) TRY(ensure_identity_map_column(w, c.column, c.alter));
  TRY(w.execute_batch(kIdentityMapFillAndEvidence));
  auto names = TRY(table_column_names(w, "track_lyrics"));
  // A column that is already there ends the migration, so the copy below happens only in the call
  // that adds it.
  if (has_lyrics_confidence_column(names)) return {};
  // Without a default, every existing row starts as NULL, and the UPDATE that follows therefore
  // reaches all of them. Later rows may stay NULL, which remains distinct from a confidence of 0.
  TRY(w.execute_batch("ALTER TABLE track_lyrics ADD COLUMN lyrics_confidence REAL"));
  return w.execute_batch("UPDATE track_lyrics SET lyrics_confidence = confidence WHERE lyrics_confidence IS NULL");
}

using sql::col;

// Each entry pairs a select expression with the member it fills. Since the select list and the
// reader both come from this table, adding or reordering entries keeps the two in step. created_at
// is stored but not loaded.
const sql::Row<Composition> kCompositionRow{
    col("id", &Composition::id),
    col("title", &Composition::title),
    col("artist_credit", &Composition::artist_credit),
    col("musicbrainz_work_id", &Composition::musicbrainz_work_id),
};

const sql::Row<Recording> kRecordingRow{
    col("id", &Recording::id),
    col("composition_id", &Recording::composition_id),
    col("artist", &Recording::artist),
    col("album", &Recording::album),
    col("isrc", &Recording::isrc),
    col("musicbrainz_recording_id", &Recording::musicbrainz_recording_id),
    col("is_cover", &Recording::is_cover),
};

// Columns added by later steps read their older neighbour (or a default) while still NULL.
const sql::Row<TrackIdentity> kTrackIdentityRow{
    col("track_id", &TrackIdentity::track_id),
    col("recording_id", &TrackIdentity::recording_id),
    col("composition_id", &TrackIdentity::composition_id),
    col("confidence", &TrackIdentity::confidence),
    col("confidence_tier", &TrackIdentity::confidence_tier),
    col("COALESCE(composition_confidence, confidence)", &TrackIdentity::composition_confidence),
    col("COALESCE(composition_tier, confidence_tier)", &TrackIdentity::composition_tier),
    col("COALESCE(recording_confidence, 0)", &TrackIdentity::recording_confidence),
    col("COALESCE(recording_tier, 'unknown')", &TrackIdentity::recording_tier),
    col("fingerprint_hash", &TrackIdentity::fingerprint_hash),
    col("COALESCE(user_marked_incorrect, 0)", &TrackIdentity::user_marked_incorrect),
    col("engine_version", &TrackIdentity::engine_version),
};

const sql::Row<ResolvedIdentity> kResolvedIdentityRow{
    col("track_id", &ResolvedIdentity::track_id),
    col("canonical_title", &ResolvedIdentity::canonical_title),
    col("canonical_artist", &ResolvedIdentity::canonical_artist),
    col("duration_secs", &ResolvedIdentity::duration_secs),
    col("score", &ResolvedIdentity::score),
    col("source", &ResolvedIdentity::source),
    col("video_id", &ResolvedIdentity::video_id),
};

Result<std::optional<Composition>> get_composition(sql::Connection &c, std::string_view id) {
  // The text is built once, on the first call, and then lives for the rest of the program, so
  // passing it on as a view is fine.
  static const std::string sql = "SELECT " + kCompositionRow.select_list() + " FROM compositions WHERE id = ?1";
  return read_one<Composition>(c, sql, id, kCompositionRow.reader());
}

Result<std::optional<Recording>> get_recording(sql::Connection &c, std::string_view id) {
  static const std::string sql = "SELECT " + kRecordingRow.select_list() + " FROM recordings WHERE id = ?1";
  return read_one<Recording>(c, sql, id, kRecordingRow.reader());
}

// COALESCE in the row table acts on NULL only, so a stored composition_confidence of 0 comes back
// as 0. Use effective_composition_confidence where such a 0 should fall back to confidence.
Result<std::optional<TrackIdentity>> get_track_identity(sql::Connection &c, std::string_view track_id) {
  static const std::string sql = "SELECT " + kTrackIdentityRow.select_list() + " FROM track_identity_map WHERE track_id = ?1";
  return read_one<TrackIdentity>(c, sql, track_id, kTrackIdentityRow.reader());
}

Result<std::optional<ResolvedIdentity>> get_resolved_identity(sql::Connection &c, std::string_view track_id) {
  static const std::string sql = "SELECT " + kResolvedIdentityRow.select_list() +
                                 " FROM track_resolved_identity WHERE track_id = ?1";
  return read_one<ResolvedIdentity>(c, sql, track_id, kResolvedIdentityRow.reader());
}

// ON CONFLICT updates the row in place. INSERT OR REPLACE would delete it first, and with foreign
// keys enforced that would take its recordings along. created_at is absent from the update list
// and so keeps the time of the first insert. A null musicbrainz_work_id leaves the stored one, but
// an empty title or artist_credit does overwrite.
Status upsert_composition(sql::Connection &c, const Composition &comp) {
  const std::string now = rows::now_text();
  return plain(c.execute(
      "INSERT INTO compositions (id, title, artist_credit, musicbrainz_work_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(id) DO UPDATE SET title = excluded.title, artist_credit = excluded.artist_credit, "
      "musicbrainz_work_id = COALESCE(excluded.musicbrainz_work_id, compositions.musicbrainz_work_id)",
      comp.id, comp.title, comp.artist_credit, comp.musicbrainz_work_id, now));
}

// With foreign keys enforced, the composition must be stored before its recording. On conflict, a
// null isrc or musicbrainz_recording_id leaves the stored value, while the other fields, is_cover
// included, take the new value even if it is empty or false.
Status upsert_recording(sql::Connection &c, const Recording &r) {
  const std::string now = rows::now_text();
  return plain(c.execute(
      "INSERT INTO recordings (id, composition_id, artist, album, isrc, musicbrainz_recording_id, is_cover, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(id) DO UPDATE SET composition_id = excluded.composition_id, "
      "artist = excluded.artist, album = excluded.album, isrc = COALESCE(excluded.isrc, recordings.isrc), "
      "musicbrainz_recording_id = COALESCE(excluded.musicbrainz_recording_id, recordings.musicbrainz_recording_id), "
      "is_cover = excluded.is_cover",
      r.id, r.composition_id, r.artist, r.album, r.isrc, r.musicbrainz_recording_id, r.is_cover, now));
}

// With composition_confidence 0.9 and confidence 0.7 the result is 0.9; with 0 and 0.7 it is 0.7.
double effective_composition_confidence(const TrackIdentity &t) {
  // "> 0" is false for NaN as well.
  return t.composition_confidence > 0 ? t.composition_confidence : t.confidence;
}

// Returns a view into t, so t must outlive it and stay unchanged. The tier is chosen apart from
// the confidence: composition_confidence 0.9 with composition_tier "unknown" yields 0.9 from the
// one function and confidence_tier from this one.
std::string_view effective_composition_tier(const TrackIdentity &t) {
  if (t.composition_tier.empty() || t.composition_tier == "unknown") return t.confidence_tier;
  return t.composition_tier;
}

// The effective values are bound twice, as ?4 and ?6 and as ?5 and ?7, so the older and the newer
// pair of columns agree after each write. With composition_confidence 0.9 and confidence 0.7, both
// columns store 0.9. Only fingerprint_hash survives a null; null ids clear the stored ones.
// user_marked_incorrect is taken from t, so a mark lasts through an update only if the caller
// passes it in.
Status upsert_track_identity_map(sql::Connection &c, const TrackIdentity &t) {
  const std::string now = rows::now_text();
  const double confidence = effective_composition_confidence(t);
  const std::string_view tier = effective_composition_tier(t);
  return plain(c.execute(
      "INSERT INTO track_identity_map (track_id, recording_id, composition_id, confidence, confidence_tier, "
      "composition_confidence, "
      "composition_tier, recording_confidence, recording_tier, fingerprint_hash, user_marked_incorrect, engine_version, "
      "identified_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) ON CONFLICT(track_id) DO UPDATE SET "
      "recording_id = excluded.recording_id, composition_id = excluded.composition_id, confidence = excluded.confidence, "
      "confidence_tier = excluded.confidence_tier, composition_confidence = excluded.composition_confidence, "
      "composition_tier = excluded.composition_tier, recording_confidence = excluded.recording_confidence, "
      "recording_tier = excluded.recording_tier, "
      "fingerprint_hash = COALESCE(excluded.fingerprint_hash, track_identity_map.fingerprint_hash), "
      "user_marked_incorrect = excluded.user_marked_incorrect, engine_version = excluded.engine_version, "
      "identified_at = excluded.identified_at",
      t.track_id, t.recording_id, t.composition_id, confidence, tier, confidence, tier, t.recording_confidence, t.recording_tier,
      t.fingerprint_hash, t.user_marked_incorrect, t.engine_version, now));
}

// On conflict everything but the key is replaced, nulls included, so a row never mixes scores from
// two calls.
Status upsert_identity_evidence(sql::Connection &c, const IdentityEvidence &e) {
  const std::string now = rows::now_text();
  return plain(
      c.execute("INSERT INTO identity_evidence (track_id, composition_id, recording_id, local_fingerprint_match, acoustid_match, "
                "duration_match, metadata_match, channel_match, lyrics_match, composition_confidence, recording_confidence, "
                "engine_version, "
                "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) ON CONFLICT(track_id) DO UPDATE SET "
                "composition_id = excluded.composition_id, recording_id = excluded.recording_id, "
                "local_fingerprint_match = excluded.local_fingerprint_match, acoustid_match = excluded.acoustid_match, "
                "duration_match = excluded.duration_match, metadata_match = excluded.metadata_match, channel_match = "
                "excluded.channel_match, "
                "lyrics_match = excluded.lyrics_match, composition_confidence = excluded.composition_confidence, "
                "recording_confidence = excluded.recording_confidence, engine_version = excluded.engine_version, updated_at = "
                "excluded.updated_at",
                e.track_id, e.composition_id, e.recording_id, e.local_fingerprint_match, e.acoustid_match, e.duration_match,
                e.metadata_match, e.channel_match, e.lyrics_match, e.composition_confidence, e.recording_confidence,
                e.engine_version, now));
}

// A new resolution without a video_id keeps the one already stored, even though title, artist,
// score and source are replaced.
Status upsert_resolved_identity(sql::Connection &c, const ResolvedIdentity &r) {
  const std::string now = rows::now_text();
  return plain(c.execute(
      "INSERT INTO track_resolved_identity (track_id, canonical_title, canonical_artist, duration_secs, score, source, video_id, "
      "resolved_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(track_id) DO UPDATE SET "
      "canonical_title = excluded.canonical_title, canonical_artist = excluded.canonical_artist, "
      "duration_secs = excluded.duration_secs, score = excluded.score, source = excluded.source, "
      "video_id = COALESCE(excluded.video_id, track_resolved_identity.video_id), resolved_at = excluded.resolved_at",
      r.track_id, r.canonical_title, r.canonical_artist, r.duration_secs, r.score, r.source, r.video_id, now));
}

// An UPDATE that matches no row is still a success, so an unknown track_id is not reported. The
// ids and confidences of the mapping stay as they are.
Status mark_track_identity_incorrect(sql::Connection& c, std::string_view track_id) {
  return plain(c.execute("UPDATE track_identity_map SET user_marked_incorrect = 1 WHERE track_id = ?1", track_id));
}

} // namespace vornix
