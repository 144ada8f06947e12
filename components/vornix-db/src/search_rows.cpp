/*
 * Places each search row under a rowid computed from its track id, so that insert, delete and
 * lookup can all work it out again without stored state. Each of them asks whether a row with a
 * different track_id sits at that rowid and, if so, works by track_id instead. The bulk fill
 * passes its rows through the single insert, so both ways of writing follow one rule. Database
 * errors go back to the caller unchanged.
 */
#include "search_rows.hpp"

#include <string>

#include "vornix/base/ids.hpp"
#include "vornix/db/sql.hpp"

namespace vornix {

std::int64_t search_rowid(std::string_view track_id) {
  const std::string hex = sha256_hex(track_id).substr(0, 16);
  // Sixteen hex digits fill 64 bits, and clearing the top one keeps the signed value from going
  // negative: ffffffffffffffff becomes 7fffffffffffffff.
  const auto value = static_cast<std::int64_t>(std::stoull(hex, nullptr, 16) & 0x7fff'ffff'ffff'ffffULL);
  // Zero is moved to 1, so results start at 1; the digits 8000000000000000 mask to 0 and end up
  // here too.
  return value == 0 ? 1 : value;
}

namespace {

// Another track's row already holds this id's rowid.
Result<bool> rowid_taken_by_other(sql::Connection& conn, std::int64_t rowid, std::string_view track_id) {
  auto n = conn.query_int64("SELECT COUNT(*) FROM tracks_fts WHERE rowid = ?1 AND track_id != ?2", rowid, track_id);
  if (!n) return std::unexpected(std::move(n.error()));
  return *n > 0;
}

} // namespace

Status insert_search_row(sql::Connection& conn, const SearchRow& r) {
  const auto rowid = search_rowid(r.track_id);
  auto taken = rowid_taken_by_other(conn, rowid, r.track_id);
  if (!taken) return std::unexpected(std::move(taken.error()));
  // With the rowid taken, the column list leaves rowid out and SQLite picks one itself.
  Result<std::int64_t> ins = *taken
                                 ? conn.execute("INSERT INTO tracks_fts(track_id, title, artist, album, genre) VALUES (?1, ?2, ?3, ?4, ?5)",
                                                r.track_id, r.title, r.artist, r.album, r.genre)
                                 : conn.execute("INSERT INTO tracks_fts(rowid, track_id, title, artist, album, genre) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                                rowid, r.track_id, r.title, r.artist, r.album, r.genre);
  if (!ins) return std::unexpected(std::move(ins.error()));
  return {};
}

Status delete_search_row(sql::Connection& conn, std::string_view track_id) {
  const auto rowid = search_rowid(track_id);
  auto taken = rowid_taken_by_other(conn, rowid, track_id);
  if (!taken) return std::unexpected(std::move(taken.error()));
  auto d = *taken ? conn.execute("DELETE FROM tracks_fts WHERE track_id = ?1", track_id)
                  : conn.execute("DELETE FROM tracks_fts WHERE rowid = ?1 AND track_id = ?2", rowid, track_id);
  if (!d) return std::unexpected(std::move(d.error()));
  return {};
}

Result<bool> has_search_row(sql::Connection& conn, std::string_view track_id) {
  const auto rowid = search_rowid(track_id);
  // The track_id is compared as well, because the rowid alone could belong to another id.
  auto here = conn.query_int64("SELECT COUNT(*) FROM tracks_fts WHERE rowid = ?1 AND track_id = ?2", rowid, track_id);
  if (!here) return std::unexpected(std::move(here.error()));
  if (*here > 0) return true;
  auto taken = rowid_taken_by_other(conn, rowid, track_id);
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (!*taken) return false;
  auto n = conn.query_int64("SELECT COUNT(*) FROM tracks_fts WHERE track_id = ?1", track_id);
  if (!n) return std::unexpected(std::move(n.error()));
  return *n > 0;
}

Status fill_search_rows(sql::Connection& conn) {
  auto rows = conn.prepare("SELECT id, title, artist, album, COALESCE(genre, '') FROM tracks");
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (;;) {
    auto more = rows->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    // A NULL, non-text or invalid UTF-8 column becomes an empty string, so one bad field does not
    // stop the fill.
    auto text = [&](int i) { return rows->lenient_text(i).value_or(std::string()); };
    // SearchRow holds only views, so these strings must stay alive until the insert returns.
    const std::string id = text(0), title = text(1), artist = text(2), album = text(3), genre = text(4);
    // The first failed insert ends the fill; rows already written stay unless the caller's
    // transaction undoes them.
    if (auto st = insert_search_row(conn, {id, title, artist, album, genre}); !st) return st;
  }
}

} // namespace vornix
