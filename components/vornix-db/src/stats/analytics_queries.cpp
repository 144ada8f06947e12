/*
 * Answers analytics questions from listen_sessions and tracks: session counts over a window of
 * recent days, the artist, genre and tags of one track, and a forward scan of sessions by id. The
 * counts glue SQL fragments together, with window() giving the time condition and count() running
 * the text and narrowing the number. The lookup and the scan take both their column list and their
 * reader from one Row constant, so the two stay in step.
 */
#include "vornix/db/analytics_queries.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "vornix/base/time.hpp"
#include "vornix/db/rows.hpp"
#include "vornix/db/sql.hpp"
#include "vornix/db/tags_store.hpp"

namespace vornix {
namespace {

// days_param is the number of the placeholder, not a number of days. With 7 bound to it, printf
// yields '-7 days', so the window reaches back 7 times 24 hours from now rather than to a
// midnight.
std::string window(std::string_view column, int days_param) {
  return fmt::format("{} >= datetime('now', printf('-%d days', ?{}))", sql_normalized_time(column), days_param);
}

// A negative count becomes 0 and one too large stays at the maximum, where a plain cast would
// wrap: 4294967296 would turn into 0.
std::uint32_t clamp_count(std::int64_t n) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, std::numeric_limits<std::uint32_t>::max()));
}

template <class... Args> Result<std::uint32_t> count(sql::Connection &c, std::string_view sql, const Args &...args) {
  auto n = TRY(c.query_int64(sql, args...));
  return clamp_count(n);
}

// Ends in WHERE while kPresentAndLong starts with AND, so a condition such as window() must stand
// between them. The inner join drops sessions whose track row is gone.
constexpr std::string_view kJoinedFrom = "FROM listen_sessions ls INNER JOIN tracks t ON t.id = ls.track_id WHERE ";
// A NULL file_missing counts as present, and a session of exactly 30 seconds is long enough.
constexpr std::string_view kPresentAndLong = " AND ls.duration_secs >= 30 AND COALESCE(t.file_missing, 0) = 0";

using sql::col;

// The stored JSON array of tags; anything else reads as no tags.
Result<std::vector<std::string>> read_semantic_tags(const sql::Statement& st, int i) {
  auto column = TRY(st.opt_text(i));
  return parse_semantic_tags_column(column);
}

const sql::Row<TrackArtistGenreTags> kArtistGenreTagsRow{
    col("artist", &TrackArtistGenreTags::artist),
    col("genre", &TrackArtistGenreTags::genre),
    col("semantic_tags", &TrackArtistGenreTags::semantic_tags, read_semantic_tags),
};

// The columns name the aliases ls and t, so a query using this list must declare both.
const sql::Row<SessionAnalyticsRow> kSessionAnalyticsRow{
    col("ls.id", &SessionAnalyticsRow::id),
    col("ls.track_id", &SessionAnalyticsRow::track_id),
    col("ls.duration_secs", &SessionAnalyticsRow::duration_secs),
    col("ls.completed", &SessionAnalyticsRow::completed),
    col("t.duration_secs", &SessionAnalyticsRow::track_duration_secs),
    col("t.artist", &SessionAnalyticsRow::artist),
    col("t.genre", &SessionAnalyticsRow::genre),
    col("t.semantic_tags", &SessionAnalyticsRow::semantic_tags, read_semantic_tags),
    col("ls.started_at", &SessionAnalyticsRow::started_at),
};

} // namespace

// A full RFC 3339 time is converted to the machine's local hour. Other text falls back to the two
// characters at offset 11, taken as written with no zone shift: "2024-05-01 23:10" gives 23.
std::optional<std::uint32_t> session_start_hour(std::string_view started_at) {
  if (auto instant = parse_rfc3339(started_at)) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(*instant);
    std::tm local{};
    if (localtime_r(&secs, &local) != nullptr) return static_cast<std::uint32_t>(local.tm_hour);
  }
  if (started_at.size() < 13) return std::nullopt;
  std::string_view two = started_at.substr(11, 2);
  if (two.starts_with('+')) two.remove_prefix(1);
  if (two.empty() || two.front() < '0' || two.front() > '9') return std::nullopt;
  std::uint32_t hour = 0;
  auto [end, ec] = std::from_chars(two.data(), two.data() + two.size(), hour);
  // Both characters must be used up, so "7:" is refused instead of being read as 7.
  if (ec != std::errc{} || end != two.data() + two.size()) return std::nullopt;
  return hour;
}

Result<std::optional<TrackArtistGenreTags>> get_track_artist_genre_tags(sql::Connection &c, std::string_view track_id) {
  auto st = TRY(c.prepare("SELECT " + kArtistGenreTagsRow.select_list() + " FROM tracks WHERE id = ?1 LIMIT 1"));
  TRY(st.bind_all(track_id));
  auto row = TRY(st.step());
  // An unknown id is an empty optional, not an error.
  if (!row) return std::optional<TrackArtistGenreTags>{};
  auto found = TRY(kArtistGenreTagsRow.read(st));
  return std::optional<TrackArtistGenreTags>(std::move(found));
}

Result<std::uint32_t> count_sessions_in_window(sql::Connection &c, std::int32_t days, double bpm_threshold) {
  return count(c,
               fmt::format("SELECT COUNT(*) {}{}{} AND t.bpm IS NOT NULL AND t.bpm > ?2", kJoinedFrom, window("ls.started_at", 1),
                           kPresentAndLong),
               days, bpm_threshold);
}

Result<std::uint32_t> count_night_chill_sessions(sql::Connection &c, std::int32_t days) {
  auto st = TRY(c.prepare(fmt::format("SELECT ls.started_at {}{}{} AND t.semantic_tags LIKE ?2", kJoinedFrom,
                                      window("ls.started_at", 1), kPresentAndLong)));
  // The quotes in the pattern tie it to a whole JSON string: ["chill"] matches, ["chillout"] does
  // not.
  TRY(st.bind_all(days, std::string_view(R"(%"chill"%)")));
  auto first = TRY(st.step());
  std::uint32_t n = 0;
  for (bool more = first; more;) {
    if (auto text = st.text(0)) {
      if (auto hour = session_start_hour(*text); hour && is_night_hour(*hour)) ++n;
    }
    // A failure here ends the loop as the end of the rows does, and the count so far is returned.
    // Only the first step passes its error on.
    auto next = st.step();
    more = next && *next;
  }
  return n;
}

Result<std::uint32_t> count_tagged_sessions_in_window(sql::Connection &c, std::string_view tag, std::int32_t days) {
  // The tag is matched literally: a wildcard in it must not widen the count. A blank tag names
  // nothing (its pattern would meet the escaped quote closing another tag).
  if (trim_white_space(tag).empty()) return 0u;
  const std::string pattern = tag_like_pattern(tag);
  // The pattern binds as ?1 and the days as ?2, which is why window() is given 2 here.
  return count(c,
               fmt::format("SELECT COUNT(*) {}{}{} AND t.semantic_tags LIKE ?1 ESCAPE '\\'", kJoinedFrom,
                           window("ls.started_at", 2), kPresentAndLong),
               pattern, days);
}

Result<std::uint32_t> count_recent_listen_sessions(sql::Connection &c, std::int32_t days) {
  return count(c, fmt::format("SELECT COUNT(*) FROM listen_sessions WHERE {} AND duration_secs >= 30", window("started_at", 1)),
               days);
}

Result<std::vector<SessionAnalyticsRow>> collect_listen_session_rows(sql::Statement &st) {
  return collect_rows(st, kSessionAnalyticsRow.reader());
}

// Pages by id: pass the last id received as after_id to get the next rows. Unlike the counts
// above, it takes sessions of any length over 0 and does not look at file_missing.
Result<std::vector<SessionAnalyticsRow>> list_listen_sessions_after(sql::Connection &c, std::int64_t after_id,
                                                                    std::int64_t limit) {
  auto st = TRY(
      c.prepare("SELECT " + kSessionAnalyticsRow.select_list() +
                " FROM listen_sessions ls INNER JOIN tracks t ON t.id = ls.track_id WHERE ls.id > ?1 AND ls.duration_secs > 0 "
                "ORDER BY ls.id ASC LIMIT ?2"));
  TRY(st.bind_all(after_id, limit));
  return collect_listen_session_rows(st);
}

} // namespace vornix
