/*
 * Caches metadata for links under a hashed key until an expiry time. Callers build the key with
 * ingest_cache_key, then use it to store or look up an entry. Expired entries stay in the table
 * until purged but are not returned.
 */
#include "vornix/db/ingest_cache.hpp"

#include "vornix/base/clock.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/time.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/rows.hpp"

namespace vornix {
namespace {
const Clock& clk(const Clock* c) { return c != nullptr ? *c : system_clock(); }

const sql::Row<IngestCacheEntry> kCacheEntryRow{
    sql::col("normalized_url", &IngestCacheEntry::normalized_url),
    sql::col("metadata_json", &IngestCacheEntry::metadata_json),
};
} // namespace

// Trimming and lower-casing come before the hash, so " Song/A " and "song/a" share one key, and
// with it one entry.
std::string ingest_cache_key(std::string_view link) { return sha256_hex(unicode_lower(trim_white_space(link))); }

// An entry is valid only while expires_at is later than now. At exactly the expiry time it is no
// longer found, and purge_ingest_cache, which uses <=, deletes it.
Result<std::optional<IngestCacheEntry>> get_ingest_cache(Database& db, std::string_view key, const Clock* clock) {
  auto st = TRY(
      db.writer.prepare("SELECT " + kCacheEntryRow.select_list() + " FROM ingest_cache WHERE url_hash = ?1 AND expires_at > ?2"));
  TRY(st.bind_all(key, rfc3339(clk(clock).now())));
  auto row = TRY(st.step());
  if (!row) return std::optional<IngestCacheEntry>{};
  auto entry = TRY(kCacheEntryRow.read(st));
  return std::optional<IngestCacheEntry>(std::move(entry));
}

Status put_ingest_cache(Database& db, std::string_view key, std::string_view normalized_url, std::string_view metadata_json,
                        std::int64_t days, const Clock* clock) {
  if (days < 0 || days > 36500) return fail("días de validez fuera de rango");
  auto now = clk(clock).now();
  // Both stored times come from one reading of the clock, so the span is exact: 7 days give 604800
  // seconds. With 0 days the entry is expired as soon as it is written.
  auto expires = now + std::chrono::seconds(days * 86400);
  // Storing again under the same key replaces the entry and starts its validity anew.
  TRY(db.writer.execute(
      "INSERT INTO ingest_cache (url_hash, normalized_url, metadata_json, cached_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(url_hash) DO UPDATE SET normalized_url = excluded.normalized_url, metadata_json = excluded.metadata_json, "
      "cached_at = excluded.cached_at, expires_at = excluded.expires_at",
      key, normalized_url, metadata_json, rfc3339(now), rfc3339(expires)));
  return {};
}

Result<std::uint64_t> purge_ingest_cache(Database& db, const Clock* clock) {
  auto r = TRY(db.writer.execute("DELETE FROM ingest_cache WHERE expires_at <= ?1", rfc3339(clk(clock).now())));
  return static_cast<std::uint64_t>(r);
}

} // namespace vornix
