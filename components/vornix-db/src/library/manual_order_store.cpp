/*
 * Keeps a hand-made track order for each section in user_sort_order, one row per section and track
 * with a floating-point position. A reorder takes the section's current order as its base, merges
 * the requested ids into it, drops ids that have no row in tracks and rewrites the section in one
 * transaction. Readers either join the table in SQL or load the positions into a map and sort
 * tracks in memory. A section without rows has no manual order. The table must exist before any
 * other function here runs.
 */
#include "vornix/db/manual_order_store.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "history_rows.hpp"
#include "manual_order_rows.hpp"
#include "track_queries.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track.hpp"

namespace vornix {
namespace {

struct SortPosition {
  std::string track_id;
  double position = 0;
};

const sql::Row<SortPosition> kSortPositionRow{
    sql::col("track_id", &SortPosition::track_id),
    sql::col("position", &SortPosition::position),
};

} // namespace

// Can be run again on an existing database. The primary key gives a track one position per
// section, which the upsert in place_new_track_in_library_order names as its conflict target.
Status ensure_user_sort_order_table(sql::Connection& writer) {
  return writer.execute_batch(
      "CREATE TABLE IF NOT EXISTS user_sort_order ( section_id TEXT NOT NULL, track_id TEXT NOT NULL, "
      "position REAL NOT NULL, PRIMARY KEY (section_id, track_id) ); "
      "CREATE INDEX IF NOT EXISTS idx_user_sort_order_section ON user_sort_order(section_id, position);");
}

Result<bool> section_has_manual_order(Database& db, std::string_view section) {
  auto n = TRY_CTX("contar orden manual",
                   db.writer.query_int64("SELECT COUNT(*) FROM user_sort_order WHERE section_id = ?1", section));
  return n > 0;
}

Result<std::vector<std::string>> default_library_track_ids(Database& db) {
  return rows::query_list(db.writer, "SELECT id FROM tracks ORDER BY created_at DESC, rowid DESC",
                          "ids biblioteca por defecto", rows::read_text0);
}

// The IS NOT NULL test matters: NOT IN is never true against a set holding a NULL, so one running
// job without a track would otherwise empty the whole list.
Result<std::vector<std::string>> default_recent_track_ids(Database& db) {
  return rows::query_list(db.writer,
                          "SELECT t.id FROM tracks t WHERE t.id NOT IN ( SELECT ij.track_id FROM ingest_jobs ij "
                          "WHERE ij.status = 'running' AND ij.track_id IS NOT NULL ) ORDER BY t.created_at DESC LIMIT ?1",
                          "ids recientes por defecto", rows::read_text0, kRecentWindow);
}

// Each place in base that holds a requested id is refilled with the next requested id, while the
// others stay put. With base A B C D and requested D B, A stays, B's place takes D, C stays and
// D's place takes B, giving A D C B. This lets a caller reorder a part of a section without
// sending all of it.
std::vector<std::string> merge_reordered_ids(const std::vector<std::string>& base,
                                             const std::vector<std::string>& requested) {
  const std::unordered_set<std::string_view> wanted(requested.begin(), requested.end());
  std::unordered_set<std::string_view> written;
  std::vector<std::string> out;
  out.reserve(base.size() + requested.size());
  auto write = [&](const std::string& id) {
    out.push_back(id);
    // The view points at the string in base or requested, both of which outlive the set, and not
    // at the copy in out.
    written.insert(id);
  };
  std::size_t cursor = 0;
  for (const auto& id : base) {
    if (!wanted.contains(id)) write(id);
    else if (cursor < requested.size()) write(requested[cursor++]);
  }
  // Requested ids that found no place in base go to the end. With base A B C and requested X B, X
  // takes B's place and B is appended: A X C B.
  for (const auto& id : requested)
    if (!written.contains(id)) write(id);
  return out;
}

Status write_section_rows(sql::Connection& writer, std::string_view section, const std::vector<std::string>& ids) {
  // Clearing first means ids missing from the new list lose their place, and the inserts below
  // cannot collide with old rows.
  TRY(writer.execute("DELETE FROM user_sort_order WHERE section_id = ?1", section));
  auto ins = TRY(writer.prepare("INSERT INTO user_sort_order (section_id, track_id, position) VALUES (?1, ?2, ?3)"));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // A statement that has been stepped must be reset before SQLite accepts new bindings.
    ins.reset();
    const double position = static_cast<double>(i + 1) * kManualOrderStep;
    TRY(ins.bind_all(section, ids[i], position));
    TRY(ins.run());
  }
  return {};
}

Status replace_section_order(Database& db, std::string_view section, const std::vector<std::string>& ids) {
  auto tx = TRY(sql::Transaction::begin(db.writer, sql::TxMode::Deferred));
  TRY(write_section_rows(db.writer, section, ids)); // rolled back by tx
  return tx.commit();
}

// Accepts a partial order: tracks the caller leaves out keep their places around the requested
// ones.
Status reorder_section_tracks(Database& db, std::string_view section, const std::vector<std::string>& requested) {
  if (requested.empty()) return fail("orden vacio");
  {
    // A repeated id would break the table's primary key on insert, so it is refused before
    // anything is read or written.
    std::unordered_set<std::string_view> seen;
    for (const auto& id : requested)
      if (!seen.insert(id).second) return fail("pistas duplicadas en el orden");
  }
  const bool is_library = section == kLibrarySection;
  const bool is_recent = section == kRecentSection;
  auto defaults = [&]() -> Result<std::vector<std::string>> {
    return is_library ? default_library_track_ids(db) : default_recent_track_ids(db);
  };

  auto has_order = TRY(section_has_manual_order(db, section));
  std::vector<std::string> merged;
  if (has_order) {
    auto base = TRY(rows::query_list(db.writer,
                                     "SELECT track_id FROM user_sort_order WHERE section_id = ?1 ORDER BY position ASC",
                                     "ids orden manual", rows::read_text0, section));
    // Library and recent gain tracks by themselves, so those that came after the last save are
    // appended in default order to have a place in the merge. Other sections rely on their stored
    // rows alone.
    if (is_library || is_recent) {
      auto extra = TRY(defaults());
      std::unordered_set<std::string> present(base.begin(), base.end());
      for (auto& id : extra)
        if (!present.contains(id)) base.push_back(std::move(id));
    }
    merged = merge_reordered_ids(base, requested);
  } else if (is_library || is_recent) {
    auto base = TRY(defaults());
    merged = merge_reordered_ids(base, requested);
  } else {
    merged = requested;
  }

  // Stored rows and the request may both name tracks that are gone; only ids still in tracks are
  // written back.
  auto existing = TRY(rows::query_list(db.writer, "SELECT id FROM tracks", "ids de pistas existentes", rows::read_text0));
  const std::unordered_set<std::string> known(existing.begin(), existing.end());
  std::vector<std::string> kept;
  kept.reserve(merged.size());
  for (auto& id : merged)
    if (known.contains(id)) kept.push_back(std::move(id));
  // Stopping here keeps the stored order, which writing an empty list would erase.
  if (kept.empty()) return fail("orden vacio tras filtrar pistas inexistentes");
  return replace_section_order(db, section, kept);
}

Result<std::unordered_map<std::string, double>> list_section_positions(Database& db, std::string_view section) {
  static const std::string sql = "SELECT " + kSortPositionRow.select_list() + " FROM user_sort_order WHERE section_id = ?1";
  auto st = TRY(db.writer.prepare(sql));
  TRY(st.bind_all(section));
  std::unordered_map<std::string, double> positions;
  for (;;) {
    auto row = TRY(st.step());
    if (!row) break;
    auto p = TRY(kSortPositionRow.read(st));
    positions.insert_or_assign(std::move(p.track_id), p.position);
  }
  return positions;
}

// Placed tracks come first by position and the rest follow. With B at 1000 and A at 2000, the
// input A C B becomes B A C. A section without positions returns the input untouched, whatever
// unplaced says.
Result<std::vector<Track>> apply_manual_order(Database& db, std::string_view section, std::vector<Track> tracks,
                                              UnplacedTracks unplaced) {
  if (tracks.empty()) return tracks;
  const auto positions = TRY(list_section_positions(db, section));
  if (positions.empty()) return tracks;
  auto key = [&](const Track& t) {
    const auto it = positions.find(t.id);
    // The largest double puts unplaced tracks behind the placed ones and makes them equal to each
    // other, so the tie rule below decides among them.
    return it == positions.end() ? std::numeric_limits<double>::max() : it->second;
  };
  std::stable_sort(tracks.begin(), tracks.end(), [&](const Track& a, const Track& b) {
    const double ka = key(a);
    const double kb = key(b);
    if (ka != kb) return ka < kb;
    // Calling the pair equal keeps the incoming order only because the sort is stable.
    if (unplaced == UnplacedTracks::AsGiven) return false;
    return a.title < b.title; // std::string compares bytes as unsigned char
  });
  return tracks;
}

// The inner join leaves out tracks without a position, so the result is empty when the recent
// section has no manual order.
Result<std::vector<Track>> recent_tracks_in_manual_order(Database& db, std::int64_t limit) {
  const std::string sql = "SELECT " + track_select_list("t.") +
                          " FROM tracks t INNER JOIN user_sort_order u ON u.track_id = t.id AND u.section_id = ?1 "
                          "WHERE t.id NOT IN ( SELECT ij.track_id FROM ingest_jobs ij WHERE ij.status = 'running' "
                          "AND ij.track_id IS NOT NULL ) ORDER BY u.position ASC LIMIT ?2";
  return rows::query_list(db.reader, sql, "leer recientes con orden manual", track_row().reader(db.interner), kRecentSection,
                          limit);
}

// Puts a track at the front of a manual library order. Without such an order nothing is written,
// since the default order already lists the newest first, and a track that has a place keeps it.
Status place_new_track_in_library_order(Database& db, std::string_view track_id) {
  auto has_order = TRY(section_has_manual_order(db, kLibrarySection));
  if (!has_order) return {};
  auto present = TRY(db.writer.prepare("SELECT 1 FROM user_sort_order WHERE section_id = ?1 AND track_id = ?2 LIMIT 1"));
  TRY(present.bind_all(kLibrarySection, track_id));
  auto found = TRY(present.step());
  if (found) return {};

  double position = 0.0; // a failed minimum lookup places the track at 0
  if (auto min_st = db.writer.prepare("SELECT COALESCE(MIN(position), ?2) FROM user_sort_order WHERE section_id = ?1")) {
    if (min_st->bind_all(kLibrarySection, kManualOrderStep)) {
      if (auto row = min_st->step(); row && *row) {
        // One step below the minimum needs no renumbering: with the first row at 1000 the new
        // track gets 0, and the next one gets -1000.
        if (auto min = min_st->real(0)) position = *min - kManualOrderStep;
      }
    }
  }
  TRY(db.writer.execute("INSERT INTO user_sort_order (section_id, track_id, position) VALUES (?1, ?2, ?3) "
                        "ON CONFLICT(section_id, track_id) DO UPDATE SET position = excluded.position",
                        kLibrarySection, track_id, position));
  return {};
}

} // namespace vornix
