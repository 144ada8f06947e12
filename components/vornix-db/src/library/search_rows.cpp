/*
 * Keeps the search index table tracks_fts in step with tracks, one row for a track at a time or
 * for the whole table at once. Each row's rowid is derived from the track id, so insert, delete
 * and lookup can go straight to it. When a different track already holds that rowid, they fall
 * back to matching on the track_id column. Both ways of filling the index read a track through the
 * same row description and end in insert_search_row.
 */
#include "search_rows.hpp"

#include <array>
#include <string>

#include "vornix/base/ids.hpp"
#include "vornix/base/text.hpp"
#include "vornix/db/rows.hpp"
#include "vornix/db/sql.hpp"

namespace vornix {

// Takes the first 16 hex digits of the hash, which is 64 bits, and clears the top bit so the
// result is never negative. A prefix of ffffffffffffffff gives 9223372036854775807, while
// 8000000000000000 masks to 0 and becomes 1. The same id must keep giving the same number, because
// stored rows are found by it.
std::int64_t search_rowid(std::string_view track_id) {
  const std::string hex = sha256_hex(track_id).substr(0, 16);
  const auto value = static_cast<std::int64_t>(std::stoull(hex, nullptr, 16) & 0x7fff'ffff'ffff'ffffULL);
  return value == 0 ? 1 : value;
}

namespace {

// An unreadable text reads as empty, so one damaged track never stops the fill.
std::string text_or_empty(const sql::Statement& st, int i) { return st.lenient_text(i).value_or(std::string()); }

struct SearchTexts {
  std::string id, title, artist, album, genre;
};

const sql::Row<SearchTexts> kSearchTextsRow{
    sql::col("id", &SearchTexts::id, text_or_empty),
    sql::col("title", &SearchTexts::title, text_or_empty),
    sql::col("artist", &SearchTexts::artist, text_or_empty),
    sql::col("album", &SearchTexts::album, text_or_empty),
    sql::col("COALESCE(genre, '')", &SearchTexts::genre, text_or_empty),
};

// Another track's row already holds this id's rowid.
Result<bool> rowid_taken_by_other(sql::Connection& conn, std::int64_t rowid, std::string_view track_id) {
  auto n = TRY(conn.query_int64("SELECT COUNT(*) FROM tracks_fts WHERE rowid = ?1 AND track_id != ?2", rowid, track_id));
  return n > 0;
}

} // namespace

// Texts that reduce to nothing are skipped along with their space. If only the first and third
// leave text, say ab and cd, the result is "ab cd".
std::string joined_search_words(const std::array<std::string_view, 4>& texts) {
  std::string out;
  for (const auto text : texts) {
    const std::string joined = joined_search_text(text);
    if (joined.empty()) continue;
    if (!out.empty()) out += ' ';
    out += joined;
  }
  return out;
}

// Only inserts: a row the track already has is not removed here. With the derived rowid occupied
// by another track, the rowid is left out and the table assigns one.
Status insert_search_row(sql::Connection& conn, const SearchRow& r) {
  const auto rowid = search_rowid(r.track_id);
  auto taken = TRY(rowid_taken_by_other(conn, rowid, r.track_id));
  const std::string joined = joined_search_words({r.title, r.artist, r.album, r.genre});
  TRY(taken
          ? conn.execute("INSERT INTO tracks_fts(track_id, title, artist, album, genre, joined) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                         r.track_id, r.title, r.artist, r.album, r.genre, joined)
          : conn.execute("INSERT INTO tracks_fts(rowid, track_id, title, artist, album, genre, joined) VALUES (?1, ?2, ?3, ?4, "
                         "?5, ?6, ?7)",
                         rowid, r.track_id, r.title, r.artist, r.album, r.genre, joined));
  return {};
}

Status insert_search_row_of_track(sql::Connection& conn, std::string_view track_id) {
  // Read first, then one row of VALUES: an INSERT … SELECT into the index runs in a statement savepoint, at whose
  // end the index writes out every row it holds pending (a new segment on disk for each track).
  static const std::string kSelect = "SELECT " + kSearchTextsRow.select_list() + " FROM tracks WHERE id = ?1";
  auto row = TRY(conn.prepare_cached(kSelect));
  TRY(row.bind_all(track_id));
  // A track id that is not in tracks counts as success and adds nothing.
  if (!TRY(row.step())) return {};
  const SearchTexts t = TRY(kSearchTextsRow.read(row));
  return insert_search_row(conn, {t.id, t.title, t.artist, t.album, t.genre});
}

Status delete_search_row(sql::Connection& conn, std::string_view track_id) {
  const auto rowid = search_rowid(track_id);
  auto taken = TRY(rowid_taken_by_other(conn, rowid, track_id));
  // The track_id condition in the rowid branch keeps another track's row from being removed.
  // Deleting a row that does not exist still succeeds.
  TRY(taken ? conn.execute("DELETE FROM tracks_fts WHERE track_id = ?1", track_id)
            : conn.execute("DELETE FROM tracks_fts WHERE rowid = ?1 AND track_id = ?2", rowid, track_id));
  return {};
}

// Tries the derived rowid first. The search by track_id alone runs only when another track
// occupies that rowid.
Result<bool> has_search_row(sql::Connection& conn, std::string_view track_id) {
  const auto rowid = search_rowid(track_id);
  auto here = TRY(conn.query_int64("SELECT COUNT(*) FROM tracks_fts WHERE rowid = ?1 AND track_id = ?2", rowid, track_id));
  if (here > 0) return true;
  auto taken = TRY(rowid_taken_by_other(conn, rowid, track_id));
  if (!taken) return false;
  auto n = TRY(conn.query_int64("SELECT COUNT(*) FROM tracks_fts WHERE track_id = ?1", track_id));
  return n > 0;
}

// Does not empty the index or open a transaction. The first failed read or insert ends the fill
// with that error.
Status fill_search_rows(sql::Connection& conn) {
  auto rows = TRY(conn.prepare("SELECT " + kSearchTextsRow.select_list() + " FROM tracks"));
  for (;;) {
    auto more = TRY(rows.step());
    if (!more) return {};
    const auto t = TRY(kSearchTextsRow.read(rows));
    TRY(insert_search_row(conn, {t.id, t.title, t.artist, t.album, t.genre}));
  }
}

} // namespace vornix
