/*
 * Stores one link per track and provider, with an external id, a url and a confidence. The
 * functions take a bare connection and need the table that ensure_track_metadata_links_table
 * creates. Reading tells a missing link from a failure, and writing merges into the stored row, so
 * a poorer later result does not erase what is known.
 */
#include "vornix/db/metadata_links_store.hpp"

#include <chrono>

#include "history_rows.hpp"
#include "vornix/db/sql.hpp"

namespace vornix {

// Can run again on a database that already has the table and index. The (track_id, provider) key
// is also what the upsert's ON CONFLICT clause relies on; without it that statement would be
// rejected.
Status ensure_track_metadata_links_table(sql::Connection& writer) {
  return writer.execute_batch(
      "CREATE TABLE IF NOT EXISTS track_metadata_links ( track_id TEXT NOT NULL, provider TEXT NOT NULL, "
      "external_id TEXT NOT NULL DEFAULT '', url TEXT, confidence REAL NOT NULL DEFAULT 0, updated_at TEXT NOT NULL, "
      "PRIMARY KEY (track_id, provider) ); "
      "CREATE INDEX IF NOT EXISTS idx_track_metadata_links_provider ON track_metadata_links(provider, external_id);");
}

Result<std::optional<TrackMetadataLink>> get_track_metadata_link(sql::Connection& conn, std::string_view track_id,
                                                                 std::string_view provider) {
  auto st = conn.prepare(
      "SELECT track_id, provider, external_id, url, confidence FROM track_metadata_links "
      "WHERE track_id = ?1 AND provider = ?2");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = st->bind_all(track_id, provider); !b) return std::unexpected(std::move(b.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // No row is a successful answer with an empty optional; errors are kept for failed database
  // calls.
  if (!*row) return std::optional<TrackMetadataLink>{};
  TrackMetadataLink link;
  auto tid = st->text(0);
  if (!tid) return std::unexpected(std::move(tid.error()));
  auto prov = st->text(1);
  if (!prov) return std::unexpected(std::move(prov.error()));
  auto ext = st->text(2);
  if (!ext) return std::unexpected(std::move(ext.error()));
  auto url = st->opt_text(3);
  if (!url) return std::unexpected(std::move(url.error()));
  auto conf = st->real(4);
  if (!conf) return std::unexpected(std::move(conf.error()));
  link.track_id = std::move(*tid);
  link.provider = std::move(*prov);
  link.external_id = std::move(*ext);
  link.url = std::move(*url);
  link.confidence = *conf;
  return link;
}

Status upsert_track_metadata_link(sql::Connection& conn, const TrackMetadataLink& link) {
  auto r = conn.execute(
      "INSERT INTO track_metadata_links (track_id, provider, external_id, url, confidence, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(track_id, provider) DO UPDATE SET "
      "external_id=CASE WHEN excluded.external_id != '' THEN excluded.external_id ELSE track_metadata_links.external_id END, "
      "url=COALESCE(excluded.url, track_metadata_links.url), "
      "confidence=MAX(excluded.confidence, track_metadata_links.confidence), updated_at=excluded.updated_at",
      link.track_id, link.provider, link.external_id, link.url, link.confidence, rows::now_text());
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// A negative `secs` gives a time in the past.
std::string utc_time_after_secs(std::int64_t secs) {
  return sqlite_time(system_clock().now() + std::chrono::seconds(secs));
}

} // namespace vornix
