// The insights database: open and heal, the key/value table, anchor moments and the biography read.

#include "vornix/curator/insights_db.hpp"
#include "vornix/base/file_kind.hpp"

#include <charconv>
#include <cstdio>
#include <system_error>

#include "vornix/base/private_folders.hpp"
#include "vornix/db/health.hpp"
#include "vornix/db/rows.hpp"
#include "vornix/logging/log.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;

// Stores the computed insights in their own SQLite file and reads them back as a biography.
// Opening creates the folder, sets a damaged file aside, applies the connection settings and
// creates missing tables, so the other functions can rely on the schema being there. The writers
// do not open a transaction themselves; a rebuild wraps them in one so that clearing, new rows and
// metadata take effect together. The metadata table holds text values only, and the biography read
// turns the tempo shift back into a number.
constexpr std::string_view kSettings =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=15000; PRAGMA foreign_keys=ON; "
    "PRAGMA temp_store=MEMORY; PRAGMA cache_size=-16000;";

// Runs on every open, so each statement must tolerate existing objects. IF NOT EXISTS leaves an
// existing table as it is: a column added here would not reach databases already created.
constexpr std::string_view kSchema = R"(
PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=15000; PRAGMA foreign_keys=ON;
PRAGMA temp_store=MEMORY;
CREATE TABLE IF NOT EXISTS insight_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS monthly_summary (
  year INTEGER NOT NULL, month INTEGER NOT NULL, top_artist TEXT, top_artist_id TEXT, top_genre TEXT,
  total_seconds REAL NOT NULL DEFAULT 0, session_count INTEGER NOT NULL DEFAULT 0, avg_bpm REAL,
  computed_at TEXT NOT NULL, PRIMARY KEY (year, month));
CREATE TABLE IF NOT EXISTS anchor_moments (
  id INTEGER PRIMARY KEY AUTOINCREMENT, event_type TEXT NOT NULL, target_id TEXT NOT NULL, target_label TEXT,
  secondary_label TEXT, moment_at TEXT NOT NULL, narrative_es TEXT, narrative_en TEXT, computed_at TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS idx_anchor_moments_at ON anchor_moments(moment_at DESC);
)";

// Only a definite "not healthy" counts as damage; a check that could not run does not.
void heal_if_damaged(const fs::path& path, const Clock* clock) {
  if (!db_file_damaged(path)) return;
  auto moved = backup_db_file(path, clock);
  if (!moved) return;
  std::fprintf(stderr, "[insight] %s\n", moved->message.c_str());
  log_info("insights", moved->message);
}

// The SELECT list and the row reader both come from this one object, so column order and fields
// cannot drift apart. `total_hours` is missing because it is no column; read_music_biography
// derives it.
const sql::Row<MonthlyTrend>& month_row() {
  static const sql::Row<MonthlyTrend> row{sql::col("year", &MonthlyTrend::year),
                                          sql::col("month", &MonthlyTrend::month,
                                                   [](const sql::Statement& st, int i) -> Result<std::uint32_t> {
                                                     return static_cast<std::uint32_t>(TRY(st.int64(i)));
                                                   }),
                                          sql::col("top_artist", &MonthlyTrend::top_artist),
                                          sql::col("top_artist_id", &MonthlyTrend::top_artist_id),
                                          sql::col("top_genre", &MonthlyTrend::top_genre),
                                          sql::col("total_seconds", &MonthlyTrend::total_seconds),
                                          sql::col("session_count", &MonthlyTrend::session_count),
                                          sql::col("avg_bpm", &MonthlyTrend::avg_bpm)};
  return row;
}

// Leaves out `id` and `computed_at`, which AnchorMoment does not carry.
const sql::Row<AnchorMoment>& moment_row() {
  static const sql::Row<AnchorMoment> row{sql::col("event_type", &AnchorMoment::event_type),
                                          sql::col("target_id", &AnchorMoment::target_id),
                                          sql::col("target_label", &AnchorMoment::target_label),
                                          sql::col("secondary_label", &AnchorMoment::secondary_label),
                                          sql::col("moment_at", &AnchorMoment::moment_at),
                                          sql::col("narrative_es", &AnchorMoment::narrative_es),
                                          sql::col("narrative_en", &AnchorMoment::narrative_en)};
  return row;
}

// Accepts the text only if all of it is a number: "12.50" gives 12.5, while "12.5%" gives none.
// from_chars ignores the locale, so the decimal point is always a dot. Bad text counts as no value
// instead of failing the biography read.
std::optional<float> as_float(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  float v = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, v);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

} // namespace

Result<InsightsDb> open_insights_db(const fs::path& data_dir, const InsightsOpenOptions& options) {
  std::error_code ec;
  make_private_directories(data_dir, ec);
  if (ec) return fail(Error::from_code(ec));
  const fs::path path = data_dir / kInsightsDbFileName;
  // A first run has no file and skips the check; the open below then creates it.
  if (is_regular_file_no_follow(path)) heal_if_damaged(path, options.clock);
  auto conn = TRY(open_sqlite_connection(path, sql::OpenMode::ReadWriteCreate));
  // Settings such as busy_timeout, foreign_keys and cache_size belong to the connection, not the
  // file, so they are applied at each open.
  TRY(conn.execute_batch(kSettings));
  TRY(conn.execute_batch(kSchema));
  (void)conn.execute_batch("PRAGMA wal_checkpoint(PASSIVE);");
  return InsightsDb{.conn = std::move(conn)};
}

// A key that is not there gives an empty optional, not an error, so a new database simply looks as
// if it was never computed.
Result<std::optional<std::string>> get_insight_meta(InsightsDb& db, std::string_view key) {
  auto st = TRY(db.conn.prepare_cached("SELECT value FROM insight_meta WHERE key = ?1"));
  TRY(st.bind_all(key));
  if (!TRY(st.step())) return std::optional<std::string>{};
  return std::optional<std::string>(TRY(st.text(0)));
}

Status set_insight_meta(InsightsDb& db, std::string_view key, std::string_view value) {
  TRY(db.conn.execute("INSERT INTO insight_meta (key, value) VALUES (?1, ?2) "
                      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                      key, value));
  return {};
}

// Leaves `insight_meta` alone, including the stored fingerprint. Run outside a rebuild, it would
// make the next recompute see a matching fingerprint and return a biography without months or
// moments.
Status clear_insights(InsightsDb& db) {
  return db.conn.execute_batch("DELETE FROM monthly_summary; DELETE FROM anchor_moments;");
}

// Always adds a row, even for a moment already stored, so a rebuild has to clear the table first.
Status insert_anchor_moment(InsightsDb& db, const AnchorMoment& m, std::string_view computed_at) {
  TRY(db.conn.execute("INSERT INTO anchor_moments (event_type, target_id, target_label, secondary_label, moment_at, "
                      "narrative_es, narrative_en, computed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                      m.event_type, m.target_id, m.target_label, m.secondary_label, m.moment_at, m.narrative_es, m.narrative_en,
                      computed_at));
  return {};
}

// Reads at most the 24 latest months and 40 latest moments, newest first; older rows stay in the
// database. On a new database both lists are empty and the two metadata values unset.
Result<MusicBiography> read_music_biography(InsightsDb& db) {
  MusicBiography out;
  out.last_computed_at = TRY(get_insight_meta(db, "last_computed_at"));
  out.rhythm_shift_pct = as_float(TRY(get_insight_meta(db, "rhythm_shift_pct")));
  {
    auto st = TRY(db.conn.prepare_cached("SELECT " + month_row().select_list() +
                                         " FROM monthly_summary ORDER BY year DESC, month DESC LIMIT 24"));
    out.monthly_trends = TRY(collect_rows(st, month_row().reader()));
    // Derived at read time, so only the seconds are stored: 5400 seconds become 1.5 hours.
    for (auto& m : out.monthly_trends) m.total_hours = m.total_seconds / 3600.0;
  }
  auto st = TRY(
      db.conn.prepare_cached("SELECT " + moment_row().select_list() + " FROM anchor_moments ORDER BY moment_at DESC LIMIT 40"));
  out.anchor_moments = TRY(collect_rows(st, moment_row().reader()));
  return out;
}

} // namespace vornix
