#pragma once

// Read-only queries of the listening intelligence over the listen sessions and their tracks.
// They take either connection of the library database (its handle locked by the caller) and
// return SQLite's own errors. Windowed counts take sessions of 30 s or more that started within
// the last `days` days (start times SQLite cannot read never match) on tracks whose file is present.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix {

namespace sql {
class Connection;
class Statement;
} // namespace sql

struct TrackArtistGenreTags {
  std::string artist;
  std::optional<std::string> genre;
  std::vector<std::string> semantic_tags;

  friend bool operator==(const TrackArtistGenreTags &, const TrackArtistGenreTags &) = default;
};

// One listen session joined with its track.
struct SessionAnalyticsRow {
  std::int64_t id = 0;
  std::string track_id;
  double duration_secs = 0; // seconds listened
  bool completed = false;
  double track_duration_secs = 0;
  std::string artist;
  std::optional<std::string> genre;
  std::vector<std::string> semantic_tags;
  std::string started_at;

  friend bool operator==(const SessionAnalyticsRow &, const SessionAnalyticsRow &) = default;
};
using ListenSessionWithTrack = SessionAnalyticsRow;

// None when no track has the id; tags that are not a JSON array of strings read as an empty list.
[[nodiscard]] Result<std::optional<TrackArtistGenreTags>> get_track_artist_genre_tags(sql::Connection &c,
                                                                                      std::string_view track_id);
// Sessions on tracks whose known tempo is strictly above `bpm_threshold`.
[[nodiscard]] Result<std::uint32_t> count_sessions_in_window(sql::Connection &c, std::int32_t days, double bpm_threshold);
// Sessions on "chill" tracks that started between 22:00 and 03:59 local time. Rows that cannot be
// read are skipped; a failing step after the first ends the scan with the count so far.
[[nodiscard]] Result<std::uint32_t> count_night_chill_sessions(sql::Connection &c, std::int32_t days);
// Sessions on tracks carrying `tag` (trimmed; ASCII case ignored; '%' and '_' match themselves).
[[nodiscard]] Result<std::uint32_t> count_tagged_sessions_in_window(sql::Connection &c, std::string_view tag, std::int32_t days);
// Every session of 30 s or more in the window, whatever its track.
[[nodiscard]] Result<std::uint32_t> count_recent_listen_sessions(sql::Connection &c, std::int32_t days);
// Sessions with a positive listened time and an existing track, ids above `after_id`, ascending, at
// most `limit`. Fails as a whole on the first unreadable row.
[[nodiscard]] Result<std::vector<SessionAnalyticsRow>> list_listen_sessions_after(sql::Connection &c, std::int64_t after_id,
                                                                                  std::int64_t limit);

// Row reader of the paging query's nine columns.
[[nodiscard]] Result<std::vector<SessionAnalyticsRow>> collect_listen_session_rows(sql::Statement &st);

// The hour a stored start time counts under: the local hour of an RFC 3339 instant, else the two
// characters at offsets 11..12 read as written (an optional '+', then digits); none when neither reads.
[[nodiscard]] std::optional<std::uint32_t> session_start_hour(std::string_view started_at);
// 22:00 to 03:59, and any hour beyond 23 that the fallback read.
[[nodiscard]] constexpr bool is_night_hour(std::uint32_t hour) { return hour < 4 || hour > 21; }

} // namespace vornix
