#pragma once

// Cached link preflight results, keyed by a digest of the link. The handle is locked by the
// caller; every operation runs on the writer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vornix/base/error.hpp"

namespace vornix {

struct Database;
class Clock;

// SHA-256 (lower-case hex) of the link trimmed of Unicode white space and fully lower-cased.
[[nodiscard]] std::string ingest_cache_key(std::string_view link);

struct IngestCacheEntry {
  std::string normalized_url;
  std::string metadata_json;
};

// A live entry (expires_at later than now), or none.
[[nodiscard]] Result<std::optional<IngestCacheEntry>> get_ingest_cache(Database& db, std::string_view key,
                                                                        const Clock* clock = nullptr);
// Days outside 0..36500 are refused.
[[nodiscard]] Status put_ingest_cache(Database& db, std::string_view key, std::string_view normalized_url,
                                      std::string_view metadata_json, std::int64_t days, const Clock* clock = nullptr);
[[nodiscard]] Result<std::uint64_t> purge_ingest_cache(Database& db, const Clock* clock = nullptr);

} // namespace vornix
