#include "vornix/db/schema.hpp"

#include "search_rows.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "vornix/base/clock.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/time.hpp"
#include "vornix/db/crates_store.hpp"
#include "vornix/db/duplicates_store.hpp"
#include "vornix/db/identity_store.hpp"
#include "vornix/db/manual_order_store.hpp"
#include "vornix/db/metadata_links_store.hpp"
#include "vornix/db/quality_store.hpp"
#include "vornix/db/rows.hpp"
#include "vornix/db/sql.hpp"
#include "vornix/db/tags_store.hpp"

namespace vornix {
namespace {

// The library page orders by created_at DESC, rowid DESC. The descending index of S7 can only
// serve the first key, which leaves a sort of the whole table behind it; an ascending index read
// backwards serves both keys, so a page costs its own rows whatever the library's size.
// The page's total counts every row through the narrowest index; one keyed by a constant holds
// only rowids, a sixth of the created_at index, so a first page on a fresh connection reads little.
Status create_library_page_index(sql::Connection& w) {
  return w.execute_batch("CREATE INDEX IF NOT EXISTS idx_tracks_created_page ON tracks(created_at); "
                         "CREATE INDEX IF NOT EXISTS idx_tracks_count ON tracks(0);");
}

// The page's file rule asks, per request, whether a row names a cover (file_path has its unique index).
Status create_track_cover_index(sql::Connection& w) {
  return w.execute_batch("CREATE INDEX IF NOT EXISTS idx_tracks_cover_path ON tracks(cover_path);");
}

// The artist and album summaries look for one row with a cover per group: rows without a cover are left
// out, so a group none of whose rows has one costs nothing instead of a visit to each of its rows. An
// artist's first tracks, by album then title, are read in that order and stop at the count; the album
// summaries' counts and newest times come from the same index without visiting the rows.
Status create_artist_group_indexes(sql::Connection& w) {
  return w.execute_batch(
      "CREATE INDEX IF NOT EXISTS idx_tracks_group_cover ON tracks(artist COLLATE NOCASE, album COLLATE NOCASE) "
      "WHERE cover_path IS NOT NULL; "
      "CREATE INDEX IF NOT EXISTS idx_tracks_artist_order ON tracks(artist COLLATE NOCASE, album COLLATE NOCASE, "
      "title COLLATE NOCASE, created_at);");
}

// A shared crate names its tracks by title and artist, compared trimmed and lower-cased; each look-up reads the
// matching rows instead of the whole library.
Status create_title_artist_index(sql::Connection& w) {
  return w.execute_batch("CREATE INDEX IF NOT EXISTS idx_tracks_title_artist_key ON tracks(LOWER(TRIM(title)), "
                         "LOWER(TRIM(artist)));");
}

constexpr std::string_view kBaseBatch = R"sql(
CREATE TABLE IF NOT EXISTS tracks (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  artist TEXT NOT NULL,
  album TEXT NOT NULL,
  year INTEGER,
  genre TEXT,
  duration_secs REAL NOT NULL DEFAULT 0,
  file_path TEXT NOT NULL UNIQUE,
  cover_path TEXT,
  bitrate INTEGER,
  format TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS playback_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  track_id TEXT,
  position_secs REAL NOT NULL DEFAULT 0,
  queue_json TEXT NOT NULL DEFAULT '[]',
  shuffle INTEGER NOT NULL DEFAULT 0,
  repeat_mode TEXT NOT NULL DEFAULT 'off'
);
CREATE TABLE IF NOT EXISTS ingest_jobs (
  id TEXT PRIMARY KEY,
  url TEXT NOT NULL,
  status TEXT NOT NULL,
  stage TEXT NOT NULL,
  progress REAL NOT NULL DEFAULT 0,
  title TEXT,
  artist TEXT,
  error TEXT,
  track_id TEXT,
  created_at TEXT NOT NULL
);
INSERT OR IGNORE INTO playback_state (id) VALUES (1);
CREATE TABLE IF NOT EXISTS local_profile (
  id TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  accent_color TEXT NOT NULL DEFAULT '#e91429',
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS playlists (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  track_ids_json TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS play_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  track_id TEXT NOT NULL,
  played_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS pinned_tracks (
  track_id TEXT PRIMARY KEY,
  position INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS track_lyrics (
  track_id TEXT PRIMARY KEY,
  plain_lyrics TEXT,
  synced_lyrics TEXT,
  source TEXT NOT NULL DEFAULT 'none',
  synced INTEGER NOT NULL DEFAULT 0,
  fetched_at TEXT NOT NULL
);
)sql";

constexpr std::string_view kListenSessionsBatch = R"sql(
CREATE TABLE IF NOT EXISTS listen_sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  track_id TEXT NOT NULL,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  duration_secs REAL NOT NULL DEFAULT 0,
  completed INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_listen_sessions_track ON listen_sessions(track_id);
CREATE INDEX IF NOT EXISTS idx_listen_sessions_started ON listen_sessions(started_at);
)sql";

constexpr std::string_view kLibraryIndexesBatch = R"sql(
CREATE INDEX IF NOT EXISTS idx_tracks_artist_album ON tracks(artist COLLATE NOCASE, album COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_tracks_created ON tracks(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_play_history_track_played ON play_history(track_id, played_at DESC);
)sql";

constexpr std::string_view kFtsTable =
    "CREATE VIRTUAL TABLE tracks_fts USING fts5( track_id UNINDEXED, title, artist, album, genre, joined, "
    "tokenize='unicode61', prefix='1 2 3' );";

constexpr std::string_view kPrecomputeBatch = R"sql(
CREATE TABLE IF NOT EXISTS track_precompute (
  track_id TEXT PRIMARY KEY,
  cover_palette_json TEXT,
  audio_peak_db REAL,
  audio_rms REAL,
  computed_at TEXT NOT NULL,
  FOREIGN KEY (track_id) REFERENCES tracks(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_track_precompute_computed ON track_precompute(computed_at);
)sql";

constexpr std::string_view kAlbumSettingsBatch = R"sql(
CREATE TABLE IF NOT EXISTS album_settings (
  album_key TEXT PRIMARY KEY,
  artist TEXT,
  album TEXT,
  skip_intro_enabled INTEGER NOT NULL DEFAULT 0,
  skip_intro_secs REAL
);
)sql";

constexpr std::string_view kSeekIndexBatch = R"sql(
CREATE TABLE IF NOT EXISTS track_seek_index (
  track_id TEXT PRIMARY KEY,
  file_size INTEGER NOT NULL,
  file_mtime INTEGER NOT NULL,
  index_json TEXT NOT NULL,
  built_at TEXT NOT NULL,
  FOREIGN KEY (track_id) REFERENCES tracks(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_track_seek_index_built ON track_seek_index(built_at);
)sql";

constexpr std::string_view kPinnedAlbumsBatch = R"sql(
CREATE TABLE IF NOT EXISTS pinned_albums (
  artist TEXT NOT NULL,
  album TEXT NOT NULL,
  cover_path TEXT,
  position INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (artist, album)
);
)sql";

constexpr std::string_view kIngestCacheBatch = R"sql(
CREATE TABLE IF NOT EXISTS ingest_cache (
  url_hash TEXT PRIMARY KEY,
  normalized_url TEXT NOT NULL,
  metadata_json TEXT NOT NULL,
  cached_at TEXT NOT NULL,
  expires_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_ingest_cache_expires ON ingest_cache(expires_at);
)sql";

constexpr std::string_view kLedgerBatch = "CREATE TABLE IF NOT EXISTS _vornix_migrations ( id TEXT PRIMARY KEY, applied_at TEXT NOT NULL );";

constexpr std::string_view kIngestAndSourceIndexes =
    "CREATE INDEX IF NOT EXISTS idx_ingest_jobs_status_track ON ingest_jobs(status, track_id); "
    "CREATE INDEX IF NOT EXISTS idx_tracks_source_url ON tracks(source_url);";

// Search rows written before rows were keyed by their track's id sit under plain rowids, where the
// keyed upkeep never finds them (an edited track would be indexed twice). The index is rebuilt once
// under keyed rowids and the file records that its rows follow that scheme.
constexpr std::string_view kKeyedSearchRowsMark = "fts_keyed_rowids";

Status rekey_search_rows(sql::Connection& w) {
  TRY(w.execute_batch(kLedgerBatch));
  auto done = TRY(w.query_int64("SELECT COUNT(*) FROM _vornix_migrations WHERE id = ?1", kKeyedSearchRowsMark));
  if (done > 0) return {};
  auto tx = TRY(sql::Transaction::begin(w, sql::TxMode::Immediate));
  // A table without the joined words is made again and filled under keyed rowids by add_search_joined_words.
  auto sql_text = TRY(w.query_text("SELECT sql FROM sqlite_master WHERE type='table' AND name='tracks_fts'"));
  if (sql_text.find(" joined,") != std::string::npos) {
    TRY_CTX("reindexar búsqueda", w.execute_batch("DELETE FROM tracks_fts;"));
    TRY_CTX("reindexar búsqueda", fill_search_rows(w));
  }
  TRY(w.execute("INSERT INTO _vornix_migrations (id, applied_at) VALUES (?1, ?2)", kKeyedSearchRowsMark,
                rfc3339(system_clock().now())));
  return tx.commit();
}

// Short prefixes ("a", "ar") are what a search box sends first; without their own index every such query
// merges the lists of all words that begin with them. A search table made without it is made again.
Status add_search_prefix_index(sql::Connection& w) {
  auto sql_text = TRY(
      w.query_text("SELECT COALESCE((SELECT sql FROM sqlite_master WHERE type='table' AND name='tracks_fts'), '')"));
  if (sql_text.empty() || sql_text.find("prefix=") != std::string::npos) return {};
  auto tx = TRY(sql::Transaction::begin(w, sql::TxMode::Immediate));
  TRY_CTX("reindexar búsqueda", w.execute_batch("DROP TABLE tracks_fts;"));
  TRY_CTX("reindexar búsqueda", w.execute_batch(kFtsTable));
  TRY_CTX("reindexar búsqueda", fill_search_rows(w));
  return tx.commit();
}

// Search words joined across inner punctuation. A name is typed without its punctuation ("acdc", "dont", "rem"):
// the search table holds, in its column `joined`, each title, artist, album and genre with a word of several pieces
// as that text with each word's pieces joined (search_rows.hpp). A table made before that column is made again
// and filled from the tracks, once.
Status add_search_joined_words(sql::Connection& w) {
  auto sql_text = TRY(
      w.query_text("SELECT COALESCE((SELECT sql FROM sqlite_master WHERE type='table' AND name='tracks_fts'), '')"));
  if (sql_text.empty() || sql_text.find(" joined,") != std::string::npos) return {};
  auto tx = TRY(sql::Transaction::begin(w, sql::TxMode::Immediate));
  TRY_CTX("reindexar búsqueda", w.execute_batch("DROP TABLE tracks_fts;"));
  TRY_CTX("reindexar búsqueda", w.execute_batch(kFtsTable));
  TRY_CTX("reindexar búsqueda", fill_search_rows(w));
  return tx.commit();
}

struct ColumnAdd {
  std::string_view name;
  std::string_view alter;
};

bool contains(std::span<const std::string> names, std::string_view n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

// Reads the column list once and adds each missing column in order.
Status add_missing_columns(sql::Connection& w, std::string_view table, std::span<const ColumnAdd> adds) {
  auto names = TRY(table_column_names(w, table));
  for (const auto& a : adds) {
    if (contains(names, a.name)) continue;
    TRY(w.execute_batch(a.alter));
  }
  return {};
}

// An album plays in the order its files' tags give: disc, then track number. Tracks imported before
// the columns existed have none until their files are read again.
Status migrate_track_number_columns(sql::Connection& w) {
  static constexpr ColumnAdd adds[] = {
      {"disc_number", "ALTER TABLE tracks ADD COLUMN disc_number INTEGER"},
      {"track_number", "ALTER TABLE tracks ADD COLUMN track_number INTEGER"},
  };
  return add_missing_columns(w, "tracks", adds);
}

// A track measured whole whose gate passed no block has no loudness: the flag says it was measured. Loudness stored
// before is mended once: ffmpeg's -70 LUFS floor (and the +52 dB gain it gave) was never a loudness.
Status migrate_loudness_absent(sql::Connection& w) {
  static constexpr ColumnAdd adds[] = {{"loudness_absent", "ALTER TABLE tracks ADD COLUMN loudness_absent INTEGER"}};
  TRY(add_missing_columns(w, "tracks", adds));
  TRY(w.execute_batch(kLedgerBatch));
  auto q = TRY(w.prepare("SELECT 1 FROM _vornix_migrations WHERE id = 'v45_whole_file_levels' LIMIT 1"));
  if (TRY(q.step())) return {};
  TRY_CTX("sonoridad sin suelo de -70 LUFS", w.execute_batch(R"sql(
UPDATE tracks SET replaygain_lufs = NULL, replaygain_track_gain_db = NULL, loudness_absent = 1
  WHERE replaygain_lufs IS NOT NULL AND replaygain_lufs <= -70;
UPDATE tracks SET replaygain_album_lufs = NULL, replaygain_album_gain_db = NULL, replaygain_album_peak = NULL
  WHERE (replaygain_album_lufs IS NOT NULL AND replaygain_album_lufs <= -70) OR loudness_absent = 1;
)sql"));
  TRY(w.execute("INSERT INTO _vornix_migrations (id, applied_at) VALUES ('v45_whole_file_levels', ?1)",
                rfc3339(system_clock().now())));
  return {};
}

// Albums are filed under their release's artist: the album artist of the tags, or a compilation of
// several artists, not each track's own. An album's tracks are found by its title across artists.
Status migrate_album_credit_columns(sql::Connection& w) {
  static constexpr ColumnAdd adds[] = {
      {"album_artist", "ALTER TABLE tracks ADD COLUMN album_artist TEXT"},
      {"compilation", "ALTER TABLE tracks ADD COLUMN compilation INTEGER"},
  };
  TRY(add_missing_columns(w, "tracks", adds));
  return w.execute_batch(
      "CREATE INDEX IF NOT EXISTS idx_tracks_album_title ON tracks(album COLLATE NOCASE); "
      "CREATE INDEX IF NOT EXISTS idx_tracks_album_artist ON tracks(album_artist) WHERE album_artist IS NOT NULL; "
      "CREATE INDEX IF NOT EXISTS idx_tracks_compilation ON tracks(compilation) WHERE compilation = 1 AND album_artist IS NULL;");
}

// The album summaries group by artist, album, album artist and compilation and take each group's count and
// newest time: an index in that order, ending in created_at, serves the grouping and the aggregates without a
// sort of the whole table or a visit to each row. Its compilation key is the stored value, not the flag, so
// that the index can order by it; the summaries merge the groups of one flag afterwards.
Status create_album_group_index(sql::Connection& w) {
  return w.execute_batch("CREATE INDEX IF NOT EXISTS idx_tracks_album_group ON tracks(artist COLLATE NOCASE, album COLLATE "
                         "NOCASE, album_artist, compilation, created_at);");
}

// The album summaries read one row per (artist, album, album artist, compilation) group, ASCII case aside, with
// its track count and newest time, instead of grouping every track at each read. Each row is spelt as the
// grouping spells its group: the artist and album of the first row in rowid order among those at the newest
// time. The tracks' own triggers keep the rows: an insert counts into its group (a new row's rowid is above
// every other's, so it spells the group only when it is newer), a delete counts out of it, and a change of a
// grouping column or of the time does both; where the newest rows may have changed, the time and the spelling
// are read again from the group index (one probe each). Filled once from the tracks when the table is made.
constexpr std::string_view kAlbumGroupsBatch = R"sql(
CREATE TABLE album_groups (
  artist TEXT NOT NULL,
  album TEXT NOT NULL,
  album_artist TEXT,
  compilation INTEGER,
  track_count INTEGER NOT NULL,
  newest TEXT NOT NULL
);
CREATE INDEX idx_album_groups_key ON album_groups(artist COLLATE NOCASE, album COLLATE NOCASE, album_artist, compilation);
INSERT INTO album_groups (artist, album, album_artist, compilation, track_count, newest)
  SELECT artist, album, album_artist, compilation, COUNT(*), MAX(created_at) FROM tracks
  GROUP BY artist COLLATE NOCASE, album COLLATE NOCASE, album_artist, compilation;
)sql";

// The group of the row `x` (new or old), as a condition on the columns of album_groups or of tracks alike.
std::string album_group_of(std::string_view x) {
  return fmt::format("artist = {0}.artist COLLATE NOCASE AND album = {0}.album COLLATE NOCASE AND album_artist IS "
                     "{0}.album_artist AND compilation IS {0}.compilation",
                     x);
}

// The spelling of x's group read again from its rows, where `when` holds. A group whose rows say otherwise keeps
// what it holds: a write of the tracks never fails on it.
std::string respell_album_group(std::string_view x, std::string_view when) {
  const std::string newest_rows = fmt::format("FROM tracks WHERE {} AND created_at = album_groups.newest", album_group_of(x));
  return fmt::format("UPDATE album_groups SET (artist, album) = (SELECT artist, album {1} ORDER BY rowid LIMIT 1) WHERE {0} AND "
                     "{2} AND EXISTS (SELECT 1 {1});",
                     album_group_of(x), newest_rows, when);
}

// The triggers' steps: a row counted into its group (made when it is the first), and counted out of it.
std::string count_into_album_group(bool inserted) {
  std::string out = fmt::format(
      "INSERT INTO album_groups (artist, album, album_artist, compilation, track_count, newest) SELECT new.artist, new.album, "
      "new.album_artist, new.compilation, 0, new.created_at WHERE NOT EXISTS (SELECT 1 FROM album_groups WHERE {0}); ",
      album_group_of("new"));
  if (inserted) {
    // The spelling first, and only where it changes: a write of the spelt columns rewrites the group's index entry.
    out += fmt::format("UPDATE album_groups SET artist = new.artist, album = new.album WHERE {0} AND new.created_at > newest; "
                       "UPDATE album_groups SET track_count = track_count + 1, newest = MAX(newest, new.created_at) WHERE {0};",
                       album_group_of("new"));
    return out;
  }
  // A changed row keeps its rowid: at the newest time it may come before the row that spells the group.
  out += fmt::format("UPDATE album_groups SET track_count = track_count + 1, newest = MAX(newest, new.created_at) WHERE {0}; ",
                     album_group_of("new"));
  return out + respell_album_group("new", "new.created_at >= newest");
}
std::string count_out_of_album_group() {
  return fmt::format(
             "UPDATE album_groups SET track_count = track_count - 1 WHERE {0}; "
             "DELETE FROM album_groups WHERE {0} AND track_count <= 0; "
             "UPDATE album_groups SET newest = COALESCE((SELECT MAX(created_at) FROM tracks WHERE {0}), newest) WHERE {0} AND "
             "old.created_at >= newest; ",
             album_group_of("old")) +
         respell_album_group("old", "old.created_at >= newest");
}

Status create_album_groups_table(sql::Connection& w) {
  auto made = TRY(w.query_int64("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'album_groups'"));
  if (made > 0) return {};
  auto tx = TRY(sql::Transaction::begin(w, sql::TxMode::Immediate));
  TRY_CTX("grupos de álbumes", w.execute_batch(kAlbumGroupsBatch));
  TRY_CTX("grupos de álbumes",
          w.execute_batch("UPDATE album_groups SET (artist, album) = (SELECT artist, album FROM tracks r "
                          "WHERE r.artist = album_groups.artist COLLATE NOCASE AND r.album = "
                          "album_groups.album COLLATE NOCASE AND r.album_artist IS album_groups.album_artist "
                          "AND r.compilation IS album_groups.compilation AND r.created_at = "
                          "album_groups.newest ORDER BY r.rowid LIMIT 1);"));
  TRY_CTX("grupos de álbumes",
          w.execute_batch(fmt::format(
              "CREATE TRIGGER album_groups_insert AFTER INSERT ON tracks BEGIN {0} END; "
              "CREATE TRIGGER album_groups_delete AFTER DELETE ON tracks BEGIN {1} END; "
              "CREATE TRIGGER album_groups_update AFTER UPDATE OF artist, album, album_artist, compilation, created_at ON "
              "tracks WHEN old.artist IS NOT new.artist OR old.album IS NOT new.album OR old.album_artist IS NOT "
              "new.album_artist OR old.compilation IS NOT new.compilation OR old.created_at IS NOT new.created_at BEGIN {1} "
              "{2} END;",
              count_into_album_group(true), count_out_of_album_group(), count_into_album_group(false))));
  return tx.commit();
}

// The library's size is asked for at every page and count: a row kept by the tracks' triggers answers it without
// counting every row. Filled once when the table is made.
Status create_track_total_table(sql::Connection& w) {
  auto made = TRY(w.query_int64("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'track_total'"));
  if (made > 0) return {};
  auto tx = TRY(sql::Transaction::begin(w, sql::TxMode::Immediate));
  TRY_CTX("total de pistas", w.execute_batch(R"sql(
CREATE TABLE track_total ( id INTEGER PRIMARY KEY CHECK (id = 1), n INTEGER NOT NULL );
INSERT INTO track_total (id, n) SELECT 1, COUNT(*) FROM tracks;
CREATE TRIGGER track_total_insert AFTER INSERT ON tracks BEGIN UPDATE track_total SET n = n + 1 WHERE id = 1; END;
CREATE TRIGGER track_total_delete AFTER DELETE ON tracks BEGIN UPDATE track_total SET n = n - 1 WHERE id = 1; END;
)sql"));
  return tx.commit();
}

// A move of a track's file written down before the file is touched, so that a kill between the file and
// its row is settled at the next start (file_moves.hpp).
Status create_file_moves_table(sql::Connection& w) {
  return w.execute_batch("CREATE TABLE IF NOT EXISTS file_moves ( track_id TEXT PRIMARY KEY, from_path TEXT NOT NULL, "
                         "to_path TEXT NOT NULL, from_cover TEXT, to_cover TEXT, noted_at TEXT NOT NULL );");
}

// The tracks flagged missing are counted after every watcher batch and idle pass: an index of those few
// rows keeps the count from reading the whole table.
Status create_missing_tracks_index(sql::Connection& w) {
  return w.execute_batch("CREATE INDEX IF NOT EXISTS idx_tracks_missing ON tracks(file_missing) WHERE file_missing = 1;");
}

// An album's gain is measured over every block of every track of it, as players' taggers pool them: each track
// keeps the blocks its measurement passed the absolute gate with, beside the loudness they gave. A track whose
// gains could not go into its file says why, so the library never claims what the file does not hold.
Status create_track_loudness_blocks(sql::Connection& w) {
  static constexpr ColumnAdd adds[] = {{"replaygain_file_note", "ALTER TABLE tracks ADD COLUMN replaygain_file_note TEXT"}};
  TRY(add_missing_columns(w, "tracks", adds));
  return w.execute_batch("CREATE TABLE IF NOT EXISTS track_loudness_blocks ( track_id TEXT PRIMARY KEY, lufs REAL, "
                         "blocks BLOB NOT NULL, FOREIGN KEY (track_id) REFERENCES tracks(id) ON DELETE CASCADE );");
}

// The file's time to the nanosecond beside its whole seconds: another tagger may write a file within
// the second the library last read it, and a tag written into padding leaves its size as it was.
Status migrate_track_file_time_ns(sql::Connection& w) {
  static constexpr ColumnAdd adds[] = {{"file_mtime_ns", "ALTER TABLE tracks ADD COLUMN file_mtime_ns INTEGER"}};
  return add_missing_columns(w, "tracks", adds);
}

// The folders the user gave the library beside its music folder (imported, or added in «Salud»): the
// watcher follows them and the rescan reads them, across restarts; a folder out of reach stays listed.
Status add_watched_roots(sql::Connection& w) {
  return w.execute_batch("CREATE TABLE IF NOT EXISTS watched_roots ( path TEXT PRIMARY KEY, added_at TEXT NOT NULL );");
}

constexpr std::array kStepTable = {
    SchemaStep{"S1", "create_base_tables", StepState::Built, &create_base_tables},
    SchemaStep{"S2", "migrate_track_analysis_columns", StepState::Built, &migrate_track_analysis_columns},
    SchemaStep{"S3", "create_listen_sessions_table", StepState::Built, &create_listen_sessions_table},
    SchemaStep{"S4", "migrate_ingest_job_options", StepState::Built, &migrate_ingest_job_options},
    SchemaStep{"S5", "migrate_local_profile_columns", StepState::Built, &migrate_local_profile_columns},
    SchemaStep{"S6", "migrate_track_source_columns", StepState::Built, &migrate_track_source_columns},
    SchemaStep{"S7", "create_library_indexes_and_search_table", StepState::Built, &create_library_indexes_and_search_table},
    SchemaStep{"S8", "migrate_track_replaygain_columns", StepState::Built, &migrate_track_replaygain_columns},
    SchemaStep{"S9", "migrate_track_file_stat_columns", StepState::Built, &migrate_track_file_stat_columns},
    SchemaStep{"S10", "reset_short_video_trims", StepState::Built, &reset_short_video_trims},
    SchemaStep{"S11", "migrate_playlist_columns", StepState::Built, &migrate_playlist_columns},
    SchemaStep{"S12", "migrate_track_stream_columns", StepState::Built, &migrate_track_stream_columns},
    SchemaStep{"S13", "migrate_playback_is_playing", StepState::Built, &migrate_playback_is_playing},
    SchemaStep{"S14", "migrate_track_fingerprint_column", StepState::Built, &migrate_track_fingerprint_column},
    SchemaStep{"S15", "create_track_precompute_table", StepState::Built, &create_track_precompute_table},
    SchemaStep{"S16", "create_album_settings_table", StepState::Built, &create_album_settings_table},
    SchemaStep{"S17", "migrate_track_file_missing", StepState::Built, &migrate_track_file_missing},
    SchemaStep{"S18", "migrate_track_integrity_columns", StepState::Built, &migrate_track_integrity_columns},
    SchemaStep{"S19", "clear_corrupt_flags", StepState::Built, &clear_corrupt_flags},
    SchemaStep{"S20", "create_pinned_albums_table", StepState::Built, &create_pinned_albums_table},
    SchemaStep{"S21", "migrate_lyrics_offset_column", StepState::Built, &migrate_lyrics_offset_column},
    SchemaStep{"S22", "ensure_user_sort_order_table", StepState::Built, &ensure_user_sort_order_table},
    SchemaStep{"S23", "ensure_ingest_cache_table", StepState::Built, &ensure_ingest_cache_table},
    SchemaStep{"S24", "create_library_duplicates_table", StepState::Built, &create_library_duplicates_table},
    SchemaStep{"S25", "create_tag_dictionary", StepState::Built, &create_tag_dictionary},
    SchemaStep{"S26", "create_smart_crates_table", StepState::Built, &create_smart_crates_table},
    SchemaStep{"S27", "migrate_smart_crates_suggestion_columns", StepState::Built, &migrate_smart_crates_suggestion_columns},
    SchemaStep{"S28", "migrate_smart_crates_share_columns", StepState::Built, &migrate_smart_crates_share_columns},
    SchemaStep{"S29", "apply_one_shot_migrations", StepState::Built, &apply_one_shot_migrations},
    SchemaStep{"S30", "migrate_fp_bucket", StepState::Built, &migrate_fp_bucket},
    SchemaStep{"S31", "migrate_lufs_index", StepState::Built, &migrate_lufs_index},
    SchemaStep{"S32", "create_track_resolved_identity_table", StepState::Built, &create_track_resolved_identity_table},
    SchemaStep{"S33", "create_track_audio_quality_table", StepState::Built, &create_track_audio_quality_table},
    SchemaStep{"S34", "ensure_track_metadata_links_table", StepState::Built, &ensure_track_metadata_links_table},
    SchemaStep{"S35", "ensure_ingest_job_indexes", StepState::Built, &ensure_ingest_job_indexes},
    SchemaStep{"S36", "create_music_identity_tables", StepState::Built, &create_music_identity_tables},
    SchemaStep{"S37", "migrate_track_identity_map_columns", StepState::Built, &migrate_track_identity_map_columns},
    SchemaStep{"S38", "create_library_page_index", StepState::Built, &create_library_page_index},
    SchemaStep{"S39", "rekey_search_rows", StepState::Built, &rekey_search_rows},
    SchemaStep{"S40", "create_track_cover_index", StepState::Built, &create_track_cover_index},
    SchemaStep{"S41", "add_search_prefix_index", StepState::Built, &add_search_prefix_index},
    SchemaStep{"S42", "create_artist_group_indexes", StepState::Built, &create_artist_group_indexes},
    SchemaStep{"S43", "create_title_artist_index", StepState::Built, &create_title_artist_index},
    SchemaStep{"S44", "migrate_track_number_columns", StepState::Built, &migrate_track_number_columns},
    SchemaStep{"S45", "migrate_loudness_absent", StepState::Built, &migrate_loudness_absent},
    SchemaStep{"S46", "migrate_album_credit_columns", StepState::Built, &migrate_album_credit_columns},
    SchemaStep{"S47", "create_file_moves_table", StepState::Built, &create_file_moves_table},
    SchemaStep{"S48", "create_missing_tracks_index", StepState::Built, &create_missing_tracks_index},
    SchemaStep{"S49", "create_track_loudness_blocks", StepState::Built, &create_track_loudness_blocks},
    SchemaStep{"S50", "replace_fingerprint_index", StepState::Built, &replace_fingerprint_index},
    // The search table's joined words (add_search_joined_words): its own step, apart from the tracks' columns.
    SchemaStep{"S51", "add_search_joined_words", StepState::Built, &add_search_joined_words},
    SchemaStep{"S52", "migrate_track_file_time_ns", StepState::Built, &migrate_track_file_time_ns},
    SchemaStep{"S53", "create_album_group_index", StepState::Built, &create_album_group_index},
    SchemaStep{"S54", "create_album_groups_table", StepState::Built, &create_album_groups_table},
    SchemaStep{"S55", "create_track_total_table", StepState::Built, &create_track_total_table},
    SchemaStep{"S56", "add_watched_roots", StepState::Built, &add_watched_roots},
};

} // namespace

std::span<const SchemaStep> schema_steps() { return kStepTable; }

Status run_schema_steps(sql::Connection& writer) {
  for (const auto& step : kStepTable) {
    if (step.run == nullptr) continue;
    TRY(step.run(writer));
  }
  return {};
}

Result<std::vector<std::string>> table_column_names(sql::Connection& c, std::string_view table) {
  // The table-valued form of "PRAGMA table_info" takes the name as a bound value.
  auto st = TRY(c.prepare("SELECT name FROM pragma_table_info(?1)"));
  TRY(st.bind_all(table));
  return collect_text_rows(st);
}

bool has_feature_vector_column(std::span<const std::string> names) { return contains(names, "feature_vector"); }
bool has_lyrics_confidence_column(std::span<const std::string> names) { return contains(names, "lyrics_confidence"); }

Status create_base_tables(sql::Connection& w) { return w.execute_batch(kBaseBatch); }

Status migrate_track_analysis_columns(sql::Connection& w) {
  static constexpr ColumnAdd adds[] = {
      {"replaygain_lufs", "ALTER TABLE tracks ADD COLUMN replaygain_lufs REAL"},
      {"bpm", "ALTER TABLE tracks ADD COLUMN bpm REAL"},
      {"musical_key", "ALTER TABLE tracks ADD COLUMN musical_key TEXT"},
  };
  return add_missing_columns(w, "tracks", adds);
}

Status create_listen_sessions_table(sql::Connection& w) { return w.execute_batch(kListenSessionsBatch); }

Status migrate_ingest_job_options(sql::Connection& w) {
  static constexpr ColumnAdd adds[] = {
      {"normalize_on_ingest", "ALTER TABLE ingest_jobs ADD COLUMN normalize_on_ingest INTEGER DEFAULT 1"},
      {"ingest_quality", "ALTER TABLE ingest_jobs ADD COLUMN ingest_quality TEXT DEFAULT 'efficient'"},
      {"analyze_on_ingest", "ALTER TABLE ingest_jobs ADD COLUMN analyze_on_ingest INTEGER DEFAULT 1"},
  };
  return add_missing_columns(w, "ingest_jobs", adds);
}

Status migrate_local_profile_columns(sql::Connection& w) {
  static constexpr ColumnAdd first[] = {
      {"bio", "ALTER TABLE local_profile ADD COLUMN bio TEXT"},
      {"avatar_path", "ALTER TABLE local_profile ADD COLUMN avatar_path TEXT"},
  };
  static constexpr ColumnAdd second[] = {{"banner_path", "ALTER TABLE local_profile ADD COLUMN banner_path TEXT"}};
  TRY(add_missing_columns(w, "local_profile", first));
  return add_missing_columns(w, "local_profile", second);
}

Status migrate_track_source_columns(sql::Connection& w) {
  static constexpr ColumnAdd adds[] = {
      {"source_url", "ALTER TABLE tracks ADD COLUMN source_url TEXT"},
      {"lead_trim_secs", "ALTER TABLE tracks ADD COLUMN lead_trim_secs REAL"},
      {"tail_trim_secs", "ALTER TABLE tracks ADD COLUMN tail_trim_secs REAL"},
      {"audio_suspicious", "ALTER TABLE tracks ADD COLUMN audio_suspicious INTEGER"},
  };
  return add_missing_columns(w, "tracks", adds);
}

Status create_library_indexes_and_search_table(sql::Connection& w) {
  TRY(w.execute_batch(kLibraryIndexesBatch));
  static constexpr ColumnAdd job_cols[] = {
      {"retry_count", "ALTER TABLE ingest_jobs ADD COLUMN retry_count INTEGER DEFAULT 0"},
      {"next_retry_at", "ALTER TABLE ingest_jobs ADD COLUMN next_retry_at TEXT"},
  };
  TRY(add_missing_columns(w, "ingest_jobs", job_cols));
  auto names = TRY(table_column_names(w, "tracks"));
  if (!has_feature_vector_column(names)) {
    TRY(w.execute_batch("ALTER TABLE tracks ADD COLUMN feature_vector TEXT"));
  }
  auto count = TRY(w.query_int64("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='tracks_fts'"));
  if (count != 0) return {};
  TRY(w.execute_batch(kFtsTable));
  return fill_search_rows(w);
}

Status migrate_track_replaygain_columns(sql::Connection& w) {
  static constexpr ColumnAdd adds[] = {
      {"replaygain_track_peak", "ALTER TABLE tracks ADD COLUMN replaygain_track_peak REAL"},
      {"replaygain_track_gain_db", "ALTER TABLE tracks ADD COLUMN replaygain_track_gain_db REAL"},
      {"replaygain_album_lufs", "ALTER TABLE tracks ADD COLUMN replaygain_album_lufs REAL"},
      {"replaygain_album_peak", "ALTER TABLE tracks ADD COLUMN replaygain_album_peak REAL"},
      {"replaygain_album_gain_db", "ALTER TABLE tracks ADD COLUMN replaygain_album_gain_db REAL"},
  };
  return add_missing_columns(w, "tracks", adds);
}

Status migrate_track_file_stat_columns(sql::Connection& w) {
  static constexpr ColumnAdd adds[] = {
      {"file_mtime", "ALTER TABLE tracks ADD COLUMN file_mtime INTEGER"},
      {"file_size", "ALTER TABLE tracks ADD COLUMN file_size INTEGER"},
  };
  return add_missing_columns(w, "tracks", adds);
}

// This step and clear_corrupt_flags run on every open. Partial indexes over the few rows they can
// change keep them from reading the whole table each time; rows without trims are left as they are.
Status reset_short_video_trims(sql::Connection& w) {
  return w.execute_batch(
      "CREATE INDEX IF NOT EXISTS idx_tracks_trimmed ON tracks(lead_trim_secs, tail_trim_secs) "
      "WHERE lead_trim_secs IS NOT NULL OR tail_trim_secs IS NOT NULL; "
      "UPDATE tracks SET lead_trim_secs = NULL, tail_trim_secs = NULL WHERE (lead_trim_secs IS NOT NULL OR tail_trim_secs IS NOT NULL) "
      "AND (album = 'TikTok' OR (source_url IS NOT NULL AND lower(source_url) LIKE '%tiktok%'))");
}

Status migrate_playlist_columns(sql::Connection& w) {
  static constexpr ColumnAdd adds[] = {
      {"cover_path", "ALTER TABLE playlists ADD COLUMN cover_path TEXT"},
      {"description", "ALTER TABLE playlists ADD COLUMN description TEXT"},
      {"accent_color", "ALTER TABLE playlists ADD COLUMN accent_color TEXT"},
  };
  return add_missing_columns(w, "playlists", adds);
}

Status migrate_track_stream_columns(sql::Connection& w) {
  static constexpr ColumnAdd adds[] = {
      {"sample_rate", "ALTER TABLE tracks ADD COLUMN sample_rate INTEGER"},
      {"channels", "ALTER TABLE tracks ADD COLUMN channels INTEGER"},
      {"musicbrainz_id", "ALTER TABLE tracks ADD COLUMN musicbrainz_id TEXT"},
  };
  return add_missing_columns(w, "tracks", adds);
}

Status migrate_playback_is_playing(sql::Connection& w) {
  static constexpr ColumnAdd adds[] = {
      {"is_playing", "ALTER TABLE playback_state ADD COLUMN is_playing INTEGER NOT NULL DEFAULT 0"}};
  return add_missing_columns(w, "playback_state", adds);
}

Status migrate_track_fingerprint_column(sql::Connection& w) {
  static constexpr ColumnAdd adds[] = {{"acoustic_fingerprint", "ALTER TABLE tracks ADD COLUMN acoustic_fingerprint TEXT"}};
  return add_missing_columns(w, "tracks", adds);
}

Status create_track_precompute_table(sql::Connection& w) { return w.execute_batch(kPrecomputeBatch); }
Status create_album_settings_table(sql::Connection& w) { return w.execute_batch(kAlbumSettingsBatch); }

Status migrate_track_file_missing(sql::Connection& w) {
  static constexpr ColumnAdd adds[] = {
      {"file_missing", "ALTER TABLE tracks ADD COLUMN file_missing INTEGER NOT NULL DEFAULT 0"}};
  return add_missing_columns(w, "tracks", adds);
}

Status migrate_track_integrity_columns(sql::Connection& w) {
  static constexpr ColumnAdd adds[] = {
      {"audio_corrupt", "ALTER TABLE tracks ADD COLUMN audio_corrupt INTEGER NOT NULL DEFAULT 0"},
      {"integrity_checked_at", "ALTER TABLE tracks ADD COLUMN integrity_checked_at TEXT"},
  };
  TRY(add_missing_columns(w, "tracks", adds));
  return w.execute_batch(kSeekIndexBatch);
}

Status clear_corrupt_flags(sql::Connection& w) {
  return w.execute_batch("CREATE INDEX IF NOT EXISTS idx_tracks_corrupt_flag ON tracks(audio_corrupt) WHERE audio_corrupt = 1; "
                         "UPDATE tracks SET audio_corrupt = 0 WHERE audio_corrupt = 1");
}

Status create_pinned_albums_table(sql::Connection& w) { return w.execute_batch(kPinnedAlbumsBatch); }

Status migrate_lyrics_offset_column(sql::Connection& w) {
  static constexpr ColumnAdd adds[] = {
      {"offset_ms", "ALTER TABLE track_lyrics ADD COLUMN offset_ms INTEGER NOT NULL DEFAULT 0"}};
  return add_missing_columns(w, "track_lyrics", adds);
}

Status ensure_ingest_cache_table(sql::Connection& w) {
  TRY_CTX("migrate ingest_cache", w.execute_batch(kIngestCacheBatch));
  return {};
}

Status apply_one_shot_migrations(sql::Connection& w) {
  TRY(w.execute_batch(kLedgerBatch));
  auto q = TRY(w.prepare("SELECT 1 FROM _vornix_migrations WHERE id = 'v29_reset_recent_sort' LIMIT 1"));
  auto row = TRY(q.step());
  if (row) return {};
  TRY_CTX("reset orden manual de añadidos recientes",
          w.execute("DELETE FROM user_sort_order WHERE section_id = ?1", std::string_view("vornix:section:recent")));
  TRY(w.execute("INSERT INTO _vornix_migrations (id, applied_at) VALUES ('v29_reset_recent_sort', ?1)",
                rfc3339(system_clock().now())));
  return {};
}

Status ensure_ingest_job_indexes(sql::Connection& w) { return w.execute_batch(kIngestAndSourceIndexes); }

Status ensure_semantic_tags_column(sql::Connection& w) {
  static constexpr ColumnAdd adds[] = {{"semantic_tags", "ALTER TABLE tracks ADD COLUMN semantic_tags TEXT"}};
  return add_missing_columns(w, "tracks", adds);
}

std::string encode_feature_vector(std::span<const float> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += std::isfinite(values[i]) ? json::format_f32(values[i]) : "null";
  }
  out += ']';
  return out;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The stored shape, "[n,n,…]" without spaces, read without building a JSON tree: a library-wide ranking reads
// every track's vector. Nothing for any other text; the JSON reader then decides, so both read a text alike
// (a number with a fraction or an exponent as a double, an integer as itself, each then narrowed to a float).
std::optional<std::vector<float>> decode_plain_feature_vector(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  std::vector<float> out;
  if (text.size() == 2) return out;
  const char* p = text.data() + 1;
  const char* const end = text.data() + text.size() - 1;
  for (;;) {
    const char* const start = p;
    if (p < end && *p == '-') ++p;
    const char* const digits = p;
    while (p < end && is_digit(*p)) ++p;
    const auto whole = p - digits;
    if (whole == 0 || (whole > 1 && *digits == '0')) return std::nullopt;
    bool fraction_or_exponent = false;
    if (p < end && *p == '.') {
      fraction_or_exponent = true;
      const char* const first = ++p;
      while (p < end && is_digit(*p)) ++p;
      if (p == first) return std::nullopt;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      fraction_or_exponent = true;
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      const char* const first = p;
      while (p < end && is_digit(*p)) ++p;
      if (p == first) return std::nullopt;
    }
    if (fraction_or_exponent) {
      double d = 0;
      if (auto [at, ec] = std::from_chars(start, p, d); ec != std::errc() || at != p) return std::nullopt;
      out.push_back(static_cast<float>(d));
    } else {
      // Within 18 digits every integer is exact in 64 bits.
      if (whole > 18) return std::nullopt;
      std::int64_t n = 0;
      if (auto [at, ec] = std::from_chars(start, p, n); ec != std::errc() || at != p) return std::nullopt;
      out.push_back(static_cast<float>(n));
    }
    if (p == end) return out;
    if (*p != ',') return std::nullopt;
    ++p;
  }
}

} // namespace

Result<std::vector<float>> decode_feature_vector(std::string_view text) {
  if (auto plain = decode_plain_feature_vector(text)) return std::move(*plain);
  auto v = TRY(json::parse(text));
  if (!v.is_array()) return fail("invalid type: expected a sequence");
  std::vector<float> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    switch (item.kind) {
    case json::Value::Kind::Int: out.push_back(static_cast<float>(item.integer)); break;
    case json::Value::Kind::UInt: out.push_back(static_cast<float>(item.uinteger)); break;
    case json::Value::Kind::Float: out.push_back(static_cast<float>(item.number)); break;
    default: return fail(fmt::format("invalid type: {}, expected f32", json::describe(item)));
    }
  }
  return out;
}

} // namespace vornix
