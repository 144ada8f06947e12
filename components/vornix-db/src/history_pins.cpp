/*
 * Handles pins for tracks and albums, and adds entries to the play history. The SQL runs on the
 * writer connection, and a failure is handed to the caller at once, so a later statement runs only
 * after the earlier ones succeeded. Track pins are found by track id, album pins by exact artist
 * and album. The album list takes its rows from the pins and fills in track count and cover track
 * with subqueries on the tracks table.
 */
#include "history_rows.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/history_store.hpp"

namespace vornix {
namespace {

// Columns are read by index, so the order must follow the select in list_pinned_albums: artist,
// album, cover path, track count, cover track id. Changing one side means changing the other.
Result<AlbumSummary> read_album_summary_row(const sql::Statement& st) {
  AlbumSummary a;
  auto artist = st.text(0);
  if (!artist) return std::unexpected(std::move(artist.error()));
  auto album = st.text(1);
  if (!album) return std::unexpected(std::move(album.error()));
  // A NULL cover path is a valid, absent value; only a failed read ends the row here.
  auto cover = st.opt_text(2);
  if (!cover) return std::unexpected(std::move(cover.error()));
  auto count = st.int64(3);
  if (!count) return std::unexpected(std::move(count.error()));
  // A count such as -1 fails the whole row instead of reaching track_count.
  if (*count < 0) return std::unexpected(sql::make_error(0, "Out of range integral type conversion attempted at index: 3"));
  auto cover_track = st.opt_text(4);
  if (!cover_track) return std::unexpected(std::move(cover_track.error()));
  a.artist = std::move(*artist);
  a.album = std::move(*album);
  a.cover_path = std::move(*cover);
  a.track_count = *count;
  a.cover_track_id = std::move(*cover_track);
  return a;
}

} // namespace

// One call pins and the next unpins; the result is the new state, true for pinned.
Result<bool> toggle_pinned_track(Database& db, std::string_view track_id) {
  auto n = db.writer.query_int64("SELECT COUNT(*) FROM pinned_tracks WHERE track_id = ?1", track_id);
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n > 0) {
    auto d = db.writer.execute("DELETE FROM pinned_tracks WHERE track_id = ?1", track_id);
    if (!d) return std::unexpected(std::move(d.error()));
    return false;
  }
  // Counted before the insert, so the new row is not included: the first pin gets position 0 and,
  // with four rows there, the next gets 4.
  auto all = db.writer.query_int64("SELECT COUNT(*) FROM pinned_tracks");
  if (!all) return std::unexpected(std::move(all.error()));
  auto ins = db.writer.execute("INSERT INTO pinned_tracks (track_id, position) VALUES (?1, ?2)", track_id, *all);
  if (!ins) return std::unexpected(std::move(ins.error()));
  return true;
}

Result<bool> pinned_album_exists(Database& db, std::string_view artist, std::string_view album) {
  auto n = db.writer.query_int64("SELECT COUNT(*) FROM pinned_albums WHERE artist = ?1 AND album = ?2", artist, album);
  if (!n) return std::unexpected(std::move(n.error()));
  return *n > 0;
}

Result<bool> toggle_pinned_album(Database& db, std::string_view artist, std::string_view album,
                                 const std::optional<std::string>& cover_path) {
  auto exists = pinned_album_exists(db, artist, album);
  if (!exists) return std::unexpected(std::move(exists.error()));
  // Removal goes by artist and album alone; the cover_path passed in plays no part.
  if (*exists) {
    auto d = db.writer.execute("DELETE FROM pinned_albums WHERE artist = ?1 AND album = ?2", artist, album);
    if (!d) return std::unexpected(std::move(d.error()));
    return false;
  }
  auto all = db.writer.query_int64("SELECT COUNT(*) FROM pinned_albums");
  if (!all) return std::unexpected(std::move(all.error()));
  auto ins = db.writer.execute(
      "INSERT INTO pinned_albums (artist, album, cover_path, position) VALUES (?1, ?2, ?3, ?4)", artist, album,
      cover_path, *all);
  if (!ins) return std::unexpected(std::move(ins.error()));
  return true;
}

// A pin without matching tracks is still listed, with track_count 0 and no cover_track_id. The
// cover track is one of the album's tracks that has a cover_path, with no order set for which one.
Result<std::vector<AlbumSummary>> list_pinned_albums(Database& db) {
  return rows::query_list(
      db.writer,
      "SELECT p.artist, p.album, p.cover_path, "
      "(SELECT COUNT(*) FROM tracks t WHERE t.artist = p.artist AND t.album = p.album) AS track_count, "
      "(SELECT id FROM tracks t WHERE t.artist = p.artist AND t.album = p.album AND t.cover_path IS NOT NULL LIMIT 1) "
      "AS cover_track_id FROM pinned_albums p ORDER BY p.position ASC",
      "leer álbumes fijados", read_album_summary_row);
}

Result<std::vector<std::string>> list_pinned_track_ids(Database& db) {
  return rows::query_list(db.writer, "SELECT track_id FROM pinned_tracks ORDER BY position ASC", "leer pins",
                          rows::read_text0);
}

Result<bool> is_track_pinned(Database& db, std::string_view track_id) {
  auto n = db.writer.query_int64("SELECT COUNT(*) FROM pinned_tracks WHERE track_id = ?1", track_id);
  if (!n) return std::unexpected(std::move(n.error()));
  return *n > 0;
}

// Calling it for a track that is already pinned succeeds without writing, so callers need not
// check first.
Status pin_track(Database& db, std::string_view track_id) {
  auto pinned = is_track_pinned(db, track_id);
  if (!pinned) return std::unexpected(std::move(pinned.error()));
  if (*pinned) return {};
  auto all = db.writer.query_int64("SELECT COUNT(*) FROM pinned_tracks");
  if (!all) return std::unexpected(std::move(all.error()));
  auto ins = db.writer.execute("INSERT INTO pinned_tracks (track_id, position) VALUES (?1, ?2)", track_id, *all);
  if (!ins) return std::unexpected(std::move(ins.error()));
  return {};
}

Status insert_play_history(Database& db, std::string_view track_id) {
  // Nothing is merged: a track played twice has two entries, each with its own time.
  auto r = db.writer.execute("INSERT INTO play_history (track_id, played_at) VALUES (?1, ?2)", track_id, rows::now_text());
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

} // namespace vornix
