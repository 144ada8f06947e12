/*
 * Keeps the pinned tracks and pinned albums, and logs plays, through the writer connection of the
 * database. The toggles look for an existing pin, then delete it or insert a new one, while the
 * lists return the pins by ascending position. An album is identified by its artist and album text
 * together, and its track count and cover track are worked out from the tracks table at read time.
 * A failed statement ends the method and its error goes to the caller.
 */
#include "history_rows.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/history_store.hpp"

namespace vornix {
namespace {

using sql::col;

// A track count below 0 is refused as the out-of-range conversion it would be.
Result<std::int64_t> read_track_count(const sql::Statement& st, int i) {
  auto count = TRY(st.int64(i));
  if (count < 0)
    return std::unexpected(sql::make_error(0, "Out of range integral type conversion attempted at index: " + std::to_string(i)));
  return count;
}

// The subqueries refer to the alias p, so a statement using this select list must name
// pinned_albums as p. An album with no matching tracks still gives a row, with a count of 0 and no
// cover track.
const sql::Row<AlbumSummary> kPinnedAlbumRow{
    col("p.artist", &AlbumSummary::artist),
    col("p.album", &AlbumSummary::album),
    col("p.cover_path", &AlbumSummary::cover_path, sql::exact_text),
    col("(SELECT COUNT(*) FROM tracks t WHERE t.artist = p.artist AND t.album = p.album) AS track_count",
        &AlbumSummary::track_count, read_track_count),
    col("(SELECT id FROM tracks t WHERE t.artist = p.artist AND t.album = p.album AND t.cover_path IS NOT NULL LIMIT 1) "
        "AS cover_track_id",
        &AlbumSummary::cover_track_id),
};

} // namespace

// Returns the state after the call: true when the track is now pinned, false when its pin was
// removed.
Result<bool> toggle_pinned_track(Database& db, std::string_view track_id) {
  auto n = TRY(db.writer.query_int64("SELECT COUNT(*) FROM pinned_tracks WHERE track_id = ?1", track_id));
  if (n > 0) {
    TRY(db.writer.execute("DELETE FROM pinned_tracks WHERE track_id = ?1", track_id));
    return false;
  }
  // The number of pins before the insert becomes the new position: with three rows present, the
  // new one gets 3.
  auto all = TRY(db.writer.query_int64("SELECT COUNT(*) FROM pinned_tracks"));
  TRY(db.writer.execute("INSERT INTO pinned_tracks (track_id, position) VALUES (?1, ?2)", track_id, all));
  return true;
}

Result<bool> pinned_album_exists(Database& db, std::string_view artist, std::string_view album) {
  auto n = TRY(db.writer.query_int64("SELECT COUNT(*) FROM pinned_albums WHERE artist = ?1 AND album = ?2", artist, album));
  return n > 0;
}

// cover_path matters only when the album gets pinned; on removal it is not used.
Result<bool> toggle_pinned_album(Database& db, std::string_view artist, std::string_view album,
                                 const std::optional<std::string>& cover_path) {
  auto exists = TRY(pinned_album_exists(db, artist, album));
  if (exists) {
    TRY(db.writer.execute("DELETE FROM pinned_albums WHERE artist = ?1 AND album = ?2", artist, album));
    return false;
  }
  auto all = TRY(db.writer.query_int64("SELECT COUNT(*) FROM pinned_albums"));
  TRY(db.writer.execute("INSERT INTO pinned_albums (artist, album, cover_path, position) VALUES (?1, ?2, ?3, ?4)", artist, album,
                        cover_path, all));
  return true;
}

Result<std::vector<AlbumSummary>> list_pinned_albums(Database& db) {
  return rows::query_list(db.writer, "SELECT " + kPinnedAlbumRow.select_list() + " FROM pinned_albums p ORDER BY p.position ASC",
                          "leer álbumes fijados", kPinnedAlbumRow.reader());
}

Result<std::vector<std::string>> list_pinned_track_ids(Database& db) {
  return rows::query_list(db.writer, "SELECT track_id FROM pinned_tracks ORDER BY position ASC", "leer pins",
                          rows::read_text0);
}

Result<bool> is_track_pinned(Database& db, std::string_view track_id) {
  auto n = TRY(db.writer.query_int64("SELECT COUNT(*) FROM pinned_tracks WHERE track_id = ?1", track_id));
  return n > 0;
}

// Unlike the toggle, a repeated call leaves an existing pin and its position alone and still
// succeeds.
Status pin_track(Database& db, std::string_view track_id) {
  auto pinned = TRY(is_track_pinned(db, track_id));
  if (pinned) return {};
  auto all = TRY(db.writer.query_int64("SELECT COUNT(*) FROM pinned_tracks"));
  TRY(db.writer.execute("INSERT INTO pinned_tracks (track_id, position) VALUES (?1, ?2)", track_id, all));
  return {};
}

Status insert_play_history(Database& db, std::string_view track_id) {
  TRY(db.writer.execute("INSERT INTO play_history (track_id, played_at) VALUES (?1, ?2)", track_id, rows::now_text()));
  return {};
}

} // namespace vornix
