/*
 * Records listening sessions from opening through progress updates to completion, and copies them
 * between databases. A session starts with a duration of 0 and not completed, and its row id is
 * what later progress updates use to find it. Opening a session also clears out old ones that
 * never got any listening time.
 */
#include "history_rows.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/history_store.hpp"

namespace vornix {
namespace {

struct SessionCopy {
  std::string started_at;
  std::optional<std::string> ended_at;
  double duration_secs = 0;
  std::int64_t completed = 0;
};

const sql::Row<SessionCopy> kSessionCopyRow{
    sql::col("started_at", &SessionCopy::started_at),
    sql::col("ended_at", &SessionCopy::ended_at),
    sql::col("duration_secs", &SessionCopy::duration_secs),
    sql::col("completed", &SessionCopy::completed),
};

} // namespace

// All three conditions must hold. The six-hour margin spares a session that was just opened, since
// it too has duration 0 until its first progress update.
Result<std::int64_t> prune_empty_listen_sessions(Database& db) {
  const std::string sql = "DELETE FROM listen_sessions WHERE duration_secs <= 0 AND completed = 0 AND " +
                          sql_normalized_time("started_at") + " < datetime('now', '-6 hours')";
  return db.writer.execute(sql);
}

Result<std::int64_t> insert_listen_session(Database& db, std::string_view track_id) {
  (void)prune_empty_listen_sessions(db); // housekeeping; the session opens either way
  TRY(db.writer.execute("INSERT INTO listen_sessions (track_id, started_at, duration_secs, completed) VALUES (?1, ?2, 0, 0)",
                        track_id, rows::now_text()));
  return db.writer.last_insert_rowid();
}

// duration_secs replaces the stored value; it is not added to it.
Status update_listen_session_progress(Database& db, std::int64_t session_id, double duration_secs, bool completed) {
  std::optional<std::string> ended;
  // While the session is not completed, ended stays null and the COALESCE below keeps the stored
  // ended_at.
  if (completed) ended = rows::now_text();
  TRY(db.writer.execute(
      "UPDATE listen_sessions SET duration_secs = ?1, completed = ?2, ended_at = COALESCE(?3, ended_at) WHERE id = ?4",
      duration_secs, completed, ended, session_id));
  return {};
}

Result<std::uint32_t> copy_listen_sessions(Database& target, Database& source, std::string_view source_track_id,
                                           std::string_view target_track_id) {
  auto st = TRY(source.writer.prepare("SELECT " + kSessionCopyRow.select_list() + " FROM listen_sessions WHERE track_id = ?1"));
  TRY(st.bind_all(source_track_id));
  // All rows are gathered before the first insert, so the new rows cannot turn up in the select
  // even if source and target are the same database.
  std::vector<SessionCopy> copies;
  for (;;) {
    auto row = TRY(st.step());
    if (!row) break;
    if (auto c = kSessionCopyRow.read(st)) copies.push_back(std::move(*c)); // unreadable rows are not copied
  }
  std::uint32_t inserted = 0;
  for (const auto& c : copies) {
    TRY(target.writer.execute(
        "INSERT INTO listen_sessions (track_id, started_at, ended_at, duration_secs, completed) VALUES (?1, ?2, ?3, ?4, ?5)",
        target_track_id, c.started_at, c.ended_at, c.duration_secs, c.completed));
    ++inserted;
  }
  return inserted;
}

} // namespace vornix
