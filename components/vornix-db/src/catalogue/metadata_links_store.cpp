/*
 * Stores at most one external link per track and provider, and merges repeated writes rather than
 * simply replacing them. The table must be created through ensure_track_metadata_links_table
 * before the other calls can work. A lookup without a match gives an empty optional.
 */
#include "vornix/db/metadata_links_store.hpp"

#include <chrono>

#include "history_rows.hpp"
#include "vornix/db/sql.hpp"

namespace vornix {
namespace {

// updated_at is written on every upsert but not loaded, so callers cannot see a link's age from
// this struct.
const sql::Row<TrackMetadataLink> kMetadataLinkRow{
    sql::col("track_id", &TrackMetadataLink::track_id),       sql::col("provider", &TrackMetadataLink::provider),
    sql::col("external_id", &TrackMetadataLink::external_id), sql::col("url", &TrackMetadataLink::url),
    sql::col("confidence", &TrackMetadataLink::confidence),
};

} // namespace

Status ensure_track_metadata_links_table(sql::Connection& writer) {
  return writer.execute_batch(
      "CREATE TABLE IF NOT EXISTS track_metadata_links ( track_id TEXT NOT NULL, provider TEXT NOT NULL, "
      "external_id TEXT NOT NULL DEFAULT '', url TEXT, confidence REAL NOT NULL DEFAULT 0, updated_at TEXT NOT NULL, "
      "PRIMARY KEY (track_id, provider) ); "
      "CREATE INDEX IF NOT EXISTS idx_track_metadata_links_provider ON track_metadata_links(provider, external_id);");
}

Result<std::optional<TrackMetadataLink>> get_track_metadata_link(sql::Connection& conn, std::string_view track_id,
                                                                 std::string_view provider) {
  auto st = TRY(conn.prepare("SELECT " + kMetadataLinkRow.select_list() +
                             " FROM track_metadata_links WHERE track_id = ?1 AND provider = ?2"));
  TRY(st.bind_all(track_id, provider));
  auto row = TRY(st.step());
  if (!row) return std::optional<TrackMetadataLink>{};
  auto link = TRY(kMetadataLinkRow.read(st));
  return std::optional<TrackMetadataLink>(std::move(link));
}

// An empty external_id or a null url leaves the stored value in place, and confidence never goes
// down. Stored 0.9 with an incoming 0.6 stays 0.9, even when the same write brings a new
// external_id, so the score may stem from an earlier link.
Status upsert_track_metadata_link(sql::Connection& conn, const TrackMetadataLink& link) {
  TRY(conn.execute(
      "INSERT INTO track_metadata_links (track_id, provider, external_id, url, confidence, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(track_id, provider) DO UPDATE SET "
      "external_id=CASE WHEN excluded.external_id != '' THEN excluded.external_id ELSE track_metadata_links.external_id END, "
      "url=COALESCE(excluded.url, track_metadata_links.url), "
      "confidence=MAX(excluded.confidence, track_metadata_links.confidence), updated_at=excluded.updated_at",
      link.track_id, link.provider, link.external_id, link.url, link.confidence, rows::now_text()));
  return {};
}

// Reads the system clock, not an injected one; a negative secs gives a time in the past.
std::string utc_time_after_secs(std::int64_t secs) {
  return sqlite_time(system_clock().now() + std::chrono::seconds(secs));
}

} // namespace vornix
