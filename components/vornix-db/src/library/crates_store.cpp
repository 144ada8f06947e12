/*
 * Keeps smart crates, both the user's own and the suggested ones, in one table where the suggested
 * flag tells them apart. The migrations build the table in steps: the base table first, then the
 * suggestion and share columns, which the reads and the upsert below all name. Reads go through
 * kSmartCrateRow, which pairs the selected columns with the members. A suggestion ends by being
 * accepted, which turns it into an ordinary crate, or by being deleted by template or after its
 * expiry.
 */
#include "vornix/db/crates_store.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vornix/base/clock.hpp"
#include "vornix/base/time.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/rows.hpp"
#include "vornix/db/schema.hpp"
#include "vornix/db/sql.hpp"

namespace vornix {
namespace {

// Two of the indexes are on tracks, so that table must exist before this batch runs. Their WHERE
// parts have to agree with the conditions the crate queries use, or SQLite passes the indexes
// over.
constexpr std::string_view kSmartCratesBatch = R"sql(
CREATE TABLE IF NOT EXISTS smart_crates (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  filter_json TEXT NOT NULL,
  position INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_tracks_bpm_active ON tracks(bpm) WHERE bpm IS NOT NULL AND COALESCE(file_missing, 0) = 0;
CREATE INDEX IF NOT EXISTS idx_tracks_musical_key_active ON tracks(musical_key)
  WHERE musical_key IS NOT NULL AND TRIM(musical_key) != '' AND COALESCE(file_missing, 0) = 0;
)sql";

// The unique index allows one open suggestion per template. Rows with suggested = 0 or no template
// lie outside it, so accepted crates do not collide with a new suggestion.
constexpr std::string_view kSuggestionIndexesBatch = R"sql(
CREATE INDEX IF NOT EXISTS idx_smart_crates_suggested ON smart_crates(suggested, expires_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_smart_crates_template_suggested ON smart_crates(template_id)
  WHERE suggested = 1 AND template_id IS NOT NULL;
)sql";

constexpr std::string_view kLufsIndexBatch =
    "CREATE INDEX IF NOT EXISTS idx_tracks_replaygain_lufs_active ON tracks(replaygain_lufs) "
    "WHERE replaygain_lufs IS NOT NULL AND COALESCE(file_missing, 0) = 0;";

// The stored expiry as SQLite time: its first 19 characters, "T" made a blank.
constexpr std::string_view kExpiry = "datetime(replace(substr(expires_at, 1, 19), 'T', ' '))";

// The column name to look for and the full statement that adds it; the two must name the same
// column.
struct ColumnAdd {
  std::string_view name;
  std::string_view alter;
};

Status add_missing(sql::Connection& w, std::string_view table, std::span<const ColumnAdd> adds) {
  auto names = TRY(table_column_names(w, table));
  for (const auto& a : adds) {
    // SQLite has no "ADD COLUMN IF NOT EXISTS" and fails on a repeated column, so the present
    // names decide. A second run therefore changes nothing, and a run broken off halfway adds what
    // is left.
    if (std::find(names.begin(), names.end(), a.name) != names.end()) continue;
    TRY(w.execute_batch(a.alter));
  }
  return {};
}

// A damaged filter must not hide the crate itself: it reads as the default filter. An unreadable
// id, name, time or position fails the row; the later columns read a damaged value as none.
SmartCrateFilter filter_column(const sql::Statement& st, int i) {
  SmartCrateFilter filter;
  if (auto text = st.lenient_text(i)) {
    if (auto parsed = deserialize_smart_crate_filter_text(*text)) filter = std::move(*parsed);
  }
  return filter;
}

// Columns and members are paired by this list, so a statement read with it must select through
// select_list(), as select_crates does. COALESCE makes a NULL flag an ordinary crate.
const sql::Row<SmartCrate> kSmartCrateRow{
    sql::col("id", &SmartCrate::id),
    sql::col("name", &SmartCrate::name),
    sql::col("filter_json", &SmartCrate::filter, filter_column),
    sql::col("position", &SmartCrate::position),
    sql::col("created_at", &SmartCrate::created_at),
    sql::col("updated_at", &SmartCrate::updated_at),
    sql::col("COALESCE(suggested, 0)", &SmartCrate::suggested,
             [](const sql::Statement& st, int i) { return st.lenient_flag(i).value_or(false); }),
    sql::col("expires_at", &SmartCrate::expires_at, sql::lenient),
    sql::col("template_id", &SmartCrate::template_id, sql::lenient),
    sql::col("reason", &SmartCrate::reason, sql::lenient),
    sql::col("original_author", &SmartCrate::original_author, sql::lenient),
    sql::col("share_hash", &SmartCrate::share_hash, sql::lenient),
};

// "SELECT <crate columns> FROM smart_crates <rest>".
std::string select_crates(std::string_view rest) {
  return "SELECT " + kSmartCrateRow.select_list() + " FROM smart_crates " + std::string(rest);
}

// No row is a normal outcome and gives an empty optional; an error is left for a failed step or an
// unreadable row. Further rows are not looked at.
Result<std::optional<SmartCrate>> first_crate(sql::Statement& st) {
  auto row = TRY(st.step());
  if (!row) return std::optional<SmartCrate>{};
  auto crate = TRY(kSmartCrateRow.read(st));
  return std::optional<SmartCrate>{std::move(crate)};
}

// The arguments bind by position, the first to ?1. The caller's text must select the crate
// columns, as first_crate reads them.
template <class... Args>
Result<std::optional<SmartCrate>> query_one(Database& db, std::string_view sql, const Args&... args) {
  auto st = TRY(db.writer.prepare(sql));
  TRY(st.bind_all(args...));
  return first_crate(st);
}

template <class... Args>
Result<std::vector<SmartCrate>> query_all(Database& db, std::string_view sql, const Args&... args) {
  auto st = TRY(db.writer.prepare(sql));
  TRY(st.bind_all(args...));
  return collect_rows(st, kSmartCrateRow.reader());
}

} // namespace

std::string serialize_smart_crate(const SmartCrate& crate) { return json::to_text(crate); }

Status create_smart_crates_table(sql::Connection& w) {
  TRY_CTX("migrate smart_crates", w.execute_batch(kSmartCratesBatch));
  return {};
}

Status migrate_smart_crates_suggestion_columns(sql::Connection& w) {
  // Rows from before the column take the default 0 and so count as ordinary crates. SQLite demands
  // a non-NULL default when it adds a NOT NULL column.
  static constexpr ColumnAdd adds[] = {
      {"suggested", "ALTER TABLE smart_crates ADD COLUMN suggested INTEGER NOT NULL DEFAULT 0"},
      {"expires_at", "ALTER TABLE smart_crates ADD COLUMN expires_at TEXT"},
      {"template_id", "ALTER TABLE smart_crates ADD COLUMN template_id TEXT"},
      {"reason", "ALTER TABLE smart_crates ADD COLUMN reason TEXT"},
  };
  // The columns come before the indexes, which name suggested, expires_at and template_id and
  // would fail without them.
  TRY(add_missing(w, "smart_crates", adds));
  TRY_CTX("migrate suggested smart_crates", w.execute_batch(kSuggestionIndexesBatch));
  return {};
}

Status migrate_smart_crates_share_columns(sql::Connection& w) {
  static constexpr ColumnAdd adds[] = {
      {"original_author", "ALTER TABLE smart_crates ADD COLUMN original_author TEXT"},
      {"share_hash", "ALTER TABLE smart_crates ADD COLUMN share_hash TEXT"},
  };
  TRY(add_missing(w, "smart_crates", adds));
  // Not unique: several crates may carry the same hash.
  return w.execute_batch("CREATE INDEX IF NOT EXISTS idx_smart_crates_share_hash ON smart_crates(share_hash);");
}

Status migrate_lufs_index(sql::Connection& w) {
  TRY_CTX("migrate lufs index", w.execute_batch(kLufsIndexBatch));
  return {};
}

// Inserts a crate or overwrites the one with the same id. On a conflict created_at is left out of
// the update, so the first stored time stays while updated_at takes the new one. The conflict
// clause covers the id alone: a second suggestion with the same template_id under another id fails
// on the unique index.
Status upsert_smart_crate(Database& db, const SmartCrate& c) {
  TRY(db.writer.execute(
      "INSERT INTO smart_crates (id, name, filter_json, position, created_at, updated_at, suggested, expires_at, "
      "template_id, reason, original_author, share_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, filter_json = excluded.filter_json, "
      "position = excluded.position, updated_at = excluded.updated_at, suggested = excluded.suggested, "
      "expires_at = excluded.expires_at, template_id = excluded.template_id, reason = excluded.reason, "
      "original_author = excluded.original_author, share_hash = excluded.share_hash",
      c.id, c.name, serialize_smart_crate_filter(c.filter), static_cast<std::int64_t>(c.position), c.created_at, c.updated_at,
      static_cast<std::int64_t>(c.suggested ? 1 : 0), c.expires_at, c.template_id, c.reason, c.original_author, c.share_hash));
  return {};
}

Result<std::optional<SmartCrate>> get_smart_crate(Database& db, std::string_view id) {
  static const std::string sql = select_crates("WHERE id = ?1 LIMIT 1");
  return query_one(db, sql, id);
}

// Suggestions are left out. Crates at the same position follow each other by name, without regard
// to ASCII case.
Result<std::vector<SmartCrate>> list_smart_crates(Database& db) {
  static const std::string sql = select_crates("WHERE COALESCE(suggested, 0) = 0 ORDER BY position ASC, name COLLATE NOCASE ASC");
  return query_all(db, sql);
}

// The limit is held between 1 and 10: 0 asks for one row and 50 for ten. A suggestion without an
// expiry stays listed.
Result<std::vector<SmartCrate>> list_suggested_smart_crates(Database& db, std::uint32_t limit) {
  // datetime('now') is UTC, and kExpiry cuts off any zone offset along with the fraction, so the
  // comparison holds for expiries stored in UTC.
  static const std::string sql = select_crates(
      fmt::format("WHERE suggested = 1 AND (expires_at IS NULL OR {} > datetime('now')) ORDER BY updated_at DESC LIMIT ?1",
                  kExpiry));
  return query_all(db, sql, static_cast<std::int64_t>(std::clamp<std::uint32_t>(limit, 1, 10)));
}

// Makes the suggestion an ordinary crate in one UPDATE. Clearing the expiry and the template
// detaches it from the clean-up and from deletion by template. The test on suggested means that an
// unknown id, an ordinary crate or a second call changes no row and gives an empty optional.
Result<std::optional<SmartCrate>> accept_suggested_smart_crate(Database& db, std::string_view id, const Clock& clock) {
  auto changed = TRY(
      db.writer.execute("UPDATE smart_crates SET suggested = 0, expires_at = NULL, template_id = NULL, updated_at = ?2 "
                        "WHERE id = ?1 AND suggested = 1",
                        id, rfc3339(clock.now())));
  if (changed == 0) return std::optional<SmartCrate>{};
  // Read back from the table, so the caller sees the row with the new updated_at.
  return get_smart_crate(db, id);
}

Result<std::optional<SmartCrate>> accept_suggested_smart_crate(Database& db, std::string_view id) {
  return accept_suggested_smart_crate(db, id, system_clock());
}

// True when at least one suggestion went. Ordinary crates are spared by the test on suggested.
Result<bool> delete_suggested_crates_by_template(Database& db, std::string_view template_id) {
  auto n = TRY(db.writer.execute("DELETE FROM smart_crates WHERE suggested = 1 AND template_id = ?1", template_id));
  return n > 0;
}

// Suggestions are not found by their hash. If several crates share it, any one of them may be
// returned, as no order is set.
Result<std::optional<SmartCrate>> find_crate_by_share_hash(Database& db, std::string_view share_hash) {
  static const std::string sql = select_crates("WHERE share_hash = ?1 AND COALESCE(suggested, 0) = 0 LIMIT 1");
  return query_one(db, sql, share_hash);
}

// The counterpart of the test in list_suggested_smart_crates: there the expiry must be later than
// now, here it is now or earlier, so a suggestion leaves the list at the same second it becomes
// due for deletion.
Result<std::uint64_t> delete_expired_suggested_crates(Database& db) {
  static const std::string sql = fmt::format(
      "DELETE FROM smart_crates WHERE suggested = 1 AND expires_at IS NOT NULL AND {} <= datetime('now')", kExpiry);
  auto n = TRY(db.writer.execute(sql));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
}

} // namespace vornix
