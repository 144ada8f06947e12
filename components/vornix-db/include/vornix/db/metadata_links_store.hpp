#pragma once

// Per-track links to records of outside metadata providers (table `track_metadata_links`).
// The operations take a connection of the locked handle (the writer).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"

namespace vornix {

namespace sql {
class Connection;
}

struct TrackMetadataLink {
  std::string track_id;
  std::string provider;
  std::string external_id; // "" when none is known
  std::optional<std::string> url;
  double confidence = 0;
};

// Schema step: the table and its (provider, external_id) index.
[[nodiscard]] Status ensure_track_metadata_links_table(sql::Connection& writer);
[[nodiscard]] Result<std::optional<TrackMetadataLink>> get_track_metadata_link(sql::Connection& conn,
                                                                               std::string_view track_id,
                                                                               std::string_view provider);
// An existing link keeps its external id when the new one is empty, its url when none is given,
// and the larger confidence.
[[nodiscard]] Status upsert_track_metadata_link(sql::Connection& conn, const TrackMetadataLink& link);

// The current UTC time plus `secs`, as SQLite's "%Y-%m-%d %H:%M:%S" (retry times that compare
// with datetime('now')).
[[nodiscard]] std::string utc_time_after_secs(std::int64_t secs);

} // namespace vornix
