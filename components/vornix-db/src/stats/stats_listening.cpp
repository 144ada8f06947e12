/*
 * Computes the listening totals, identity figures, day streak, stale tracks and artist summaries
 * shown from the database. Statements go through stats::prepare, which appends the caller's track
 * filter to the head and binds the values. SQL does the summing and grouping, while the streak and
 * the merging of artist spellings are finished in C++ on the rows read. Calendar figures use local
 * time on both sides, so that days from SQL can be compared with local_today(). Two thresholds run
 * through the code: 30 seconds for a counted listen, and more than 0 for a session.
 */
#include <algorithm>
#include <chrono>
#include <ctime>
#include <deque>
#include <map>
#include <set>

#include <fmt/format.h>

#include "stats_filter.hpp"
#include "vornix/db/albums_artist_keys.hpp"
#include "vornix/db/albums_store.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/stats_store.hpp"

namespace vornix {
namespace {

using stats::kSessionJoin;

// The constants below are built from this one while the program starts, in the order they stand
// here, so it has to stay above kHour, kWeekday and kIdentityRow.
const std::string kSessionTime = sql_normalized_time("ls.started_at");

using sql::col;

// The ORDER BY in top_tracks uses the aliases plays and secs.
const sql::Row<TopTrackStat> kTopTrackRow{
    col("ls.track_id", &TopTrackStat::track_id),
    col("t.title", &TopTrackStat::title),
    col("t.artist", &TopTrackStat::artist),
    col("COUNT(*) as plays", &TopTrackStat::play_count),
    col("SUM(ls.duration_secs) as secs", &TopTrackStat::total_secs),
};

const sql::Row<ListenSessionRow> kRecentSessionRow{
    col("ls.id", &ListenSessionRow::id),
    col("ls.track_id", &ListenSessionRow::track_id),
    col("ls.started_at", &ListenSessionRow::started_at),
    col("ls.ended_at", &ListenSessionRow::ended_at),
    col("ls.duration_secs", &ListenSessionRow::duration_secs),
    col("ls.completed", &ListenSessionRow::completed),
};

// A track without history has NULL for both the last play and the days. The cast drops the
// fraction, so 3.9 days are shown as 3.
const sql::Row<StaleTrack> kStaleTrackRow{
    col("t.id", &StaleTrack::id),
    col("t.title", &StaleTrack::title),
    col("t.artist", &StaleTrack::artist),
    col("t.file_path", &StaleTrack::file_path, sql::exact_text),
    col("MAX(h.played_at) as last_played", &StaleTrack::last_played),
    col("CASE WHEN MAX(h.played_at) IS NULL THEN NULL ELSE CAST(julianday('now') - julianday(MAX(h.played_at)) AS INTEGER) END "
        "as days_since_play",
        &StaleTrack::days_since_play),
};

// The identity figures' expressions, built once: a Row keeps views of its column texts.
std::deque<std::string> identity_exprs;
// A deque does not move its elements when it grows at the end, so views handed out earlier stay
// valid. In a vector, a reallocation would leave the views of short strings dangling.
std::string_view keep(std::string expr) { return identity_exprs.emplace_back(std::move(expr)); }

// The 30-second rule stands inside each figure instead of in the WHERE, because the longest
// session is taken over all sessions, short ones included.
const std::string kCounted = "ls.duration_secs >= 30";
const std::string kHour = "CAST(strftime('%H', " + kSessionTime + ", 'localtime') AS INTEGER)";
// strftime gives text; the cast lets the day number compare with the integers.
const std::string kWeekday = "CAST(strftime('%w', " + kSessionTime + ", 'localtime') AS INTEGER)";

// One pass over the joined sessions yields all the figures. A CASE without ELSE gives NULL, which
// COUNT(DISTINCT) ignores, so blank names do not count as a value. SUM over no rows is NULL, hence
// the COALESCE, and dividing by 3600.0 keeps fractions of an hour. Hours are whole numbers: 05:59
// is hour 5 and counts as night, 06:00 as morning. Weekdays 0 and 6 are Sunday and Saturday.
const sql::Row<IdentityStats> kIdentityRow{
    col(keep("COUNT(DISTINCT CASE WHEN " + kCounted + " AND t.artist != '' THEN t.artist END)"), &IdentityStats::unique_artists),
    col(keep("COALESCE(SUM(CASE WHEN " + kCounted +
             " AND lower(t.format) IN ('flac', 'alac', 'wav', 'aiff') THEN ls.duration_secs ELSE 0 END), 0) / 3600.0"),
        &IdentityStats::flac_hours),
    col(keep("COALESCE(SUM(CASE WHEN " + kCounted + " AND " + kHour + " BETWEEN 0 AND 5 THEN 1 ELSE 0 END), 0)"),
        &IdentityStats::night_sessions),
    col(keep("COALESCE(SUM(CASE WHEN " + kCounted + " THEN 1 ELSE 0 END), 0)"), &IdentityStats::total_listens),
    col(keep("COUNT(DISTINCT CASE WHEN " + kCounted + " AND t.album != '' THEN t.album END)"), &IdentityStats::distinct_albums),
    col(keep("COALESCE(SUM(CASE WHEN " + kCounted + " AND " + kSessionTime +
             " >= datetime('now', '-7 days') THEN 1 ELSE 0 END), 0)"),
        &IdentityStats::weekly_listens),
    col(keep("COALESCE(SUM(CASE WHEN " + kCounted + " AND " + kSessionTime +
             " >= datetime('now', '-30 days') THEN ls.duration_secs ELSE 0 END), 0) / 3600.0"),
        &IdentityStats::monthly_hours),
    col(keep("COALESCE(SUM(CASE WHEN " + kCounted + " THEN ls.duration_secs ELSE 0 END), 0) / 3600.0"),
        &IdentityStats::total_hours),
    col("COALESCE(MAX(ls.duration_secs), 0)", &IdentityStats::longest_session_secs),
    col(keep("COALESCE(SUM(CASE WHEN " + kCounted + " AND " + kHour + " BETWEEN 6 AND 11 THEN 1 ELSE 0 END), 0)"),
        &IdentityStats::morning_sessions),
    col(keep("COALESCE(SUM(CASE WHEN " + kCounted + " AND " + kWeekday + " IN (0, 6) THEN 1 ELSE 0 END), 0)"),
        &IdentityStats::weekend_sessions),
    col(keep("COUNT(DISTINCT CASE WHEN " + kCounted + " AND COALESCE(t.format, '') != '' THEN lower(t.format) END)"),
        &IdentityStats::unique_formats),
    col(keep("COUNT(DISTINCT CASE WHEN " + kCounted + " AND COALESCE(t.genre, '') != '' THEN t.genre END)"),
        &IdentityStats::distinct_genres),
    col(keep("COALESCE(SUM(CASE WHEN " + kCounted + " AND ls.completed = 1 THEN 1 ELSE 0 END), 0)"),
        &IdentityStats::completed_listens),
};

// One stored artist spelling with its track count and a cover, before the spellings are merged.
struct ArtistCount {
  std::string artist;
  std::int64_t count = 0;
  std::optional<std::string> cover_path;
  std::optional<std::string> cover_track_id;
};

// The cover columns are templates: {same} names the artist's rows, {inner} the filter inside the subquery.
const sql::Row<ArtistCount> kArtistCountRow{
    col("t.artist", &ArtistCount::artist),
    col("COUNT(*) AS track_count", &ArtistCount::count),
    col("(SELECT cover_path FROM tracks t2 WHERE {same} AND t2.cover_path IS NOT NULL{inner} LIMIT 1) AS cover_path",
        &ArtistCount::cover_path, sql::exact_text),
    col("(SELECT id FROM tracks t2 WHERE {same} AND t2.cover_path IS NOT NULL{inner} LIMIT 1) AS cover_track_id",
        &ArtistCount::cover_track_id),
};
// The head must already contain a WHERE, since the filter's condition is appended straight after
// it.
Result<std::int64_t> count_with(Database& db, std::string_view head, const TrackFilterSql& f) {
  auto st = TRY(stats::prepare(db.writer, head, f, ""));
  return stats::single_int(st);
}

// The extra text goes before the filter and must start with " AND". It must not contain
// placeholders, because no own values are bound here. Tracks with equal plays are ordered by the
// time listened.
Result<std::vector<TopTrackStat>> top_tracks(Database& db, std::string_view extra, const TrackFilterSql& f, int limit) {
  const std::string head = "SELECT " + kTopTrackRow.select_list() + std::string(kSessionJoin) + " WHERE ls.duration_secs >= 30" +
                           std::string(extra);
  auto st = TRY(
      stats::prepare(db.writer, head, f, "GROUP BY ls.track_id ORDER BY plays DESC, secs DESC LIMIT " + std::to_string(limit)));
  return collect_rows(st, kTopTrackRow.reader());
}

// Gives the same form and zone as SQLite's date(..., 'localtime'), which the streak needs for its
// comparison. The text takes 10 characters and a terminator, so the buffer of 16 is enough.
std::string local_today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Accepts exactly YYYY-MM-DD. The length check comes first so that the fixed positions read below
// exist.
std::optional<std::chrono::sys_days> parse_day(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  const auto y = num(0, 4);
  const auto m = num(5, 2);
  const auto d = num(8, 2);
  if (!y || !m || !d) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{*y}, std::chrono::month{static_cast<unsigned>(*m)},
                                        std::chrono::day{static_cast<unsigned>(*d)}};
  // Digits alone do not make a date: 2023-02-29 gets this far and is refused here.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd};
}

} // namespace

// Counts consecutive days backwards from today. The set makes order and duplicates in the input
// irrelevant, and unreadable days are skipped. With listens on 1 and 2 May and today 3 May, the
// count starts at 2 May and gives 2; with none on 2 or 3 May it gives 0.
std::int64_t listening_streak(const std::vector<std::string>& days, std::string_view today) {
  std::set<std::chrono::sys_days> set;
  for (const auto& d : days)
    if (auto day = parse_day(d)) set.insert(*day);
  const auto now = parse_day(today);
  if (set.empty() || !now) return 0;
  // A day without a listen so far does not break the streak, because it is not over yet.
  auto day = set.contains(*now) ? *now : *now - std::chrono::days{1};
  std::int64_t streak = 0;
  while (set.contains(day)) {
    ++streak;
    day -= std::chrono::days{1};
  }
  return streak;
}

// Not a pure read: empty sessions are pruned before anything is counted. Plays, hours and top
// tracks use the 30-second rule, while the session count and recent list take any length over 0.
// Sessions of 10 and 45 seconds therefore give one listen and two sessions.
Result<ListenStats> compute_listen_aggregates(Database& db, const TrackFilter* filter) {
  (void)prune_empty_listen_sessions(db); // counting goes on over what is there
  const TrackFilterSql f = stats::filter_for(filter);
  ListenStats out;
  const std::string counted = std::string(kSessionJoin) + " WHERE ls.duration_secs >= 30";

  auto listens = TRY(count_with(db, "SELECT COUNT(*)" + counted, f));
  out.total_listens = listens;

  auto hours_st = TRY(stats::prepare(db.writer, "SELECT COALESCE(SUM(ls.duration_secs), 0) / 3600.0" + counted, f, ""));
  auto hours = TRY(stats::single_real(hours_st));
  out.total_hours = hours;

  auto sessions = TRY(count_with(db, "SELECT COUNT(*)" + std::string(kSessionJoin) + " WHERE ls.duration_secs > 0", f));
  out.session_count = sessions;

  auto top = TRY(top_tracks(db, "", f, 40));
  out.top_tracks = std::move(top);

  // Limited to the newest 2000, so this list can be shorter than session_count.
  auto recent_st = TRY(
      stats::prepare(db.writer,
                     "SELECT " + kRecentSessionRow.select_list() + std::string(kSessionJoin) + " WHERE ls.duration_secs > 0", f,
                     "ORDER BY ls.started_at DESC LIMIT 2000"));
  auto recent = TRY(collect_rows(recent_st, kRecentSessionRow.reader()));
  out.recent_sessions = std::move(recent);
  return out;
}

// Combines the single-row identity query with figures that need statements of their own: library
// size, playlists, streak and the month's top tracks. Apart from the playlist count, whose failure
// reads as 0, an error in any of them ends the call.
Result<IdentityStats> compute_listen_stats(Database& db, const TrackFilter* filter) {
  const TrackFilterSql f = stats::filter_for(filter);
  // WHERE 1=1 lets in every session and only gives the filter's AND something to follow.
  auto st = TRY(
      stats::prepare(db.writer, "SELECT " + kIdentityRow.select_list() + std::string(kSessionJoin) + " WHERE 1=1", f, ""));
  auto row = TRY(st.step());
  if (!row) return std::unexpected(sql::make_error(0, "Query returned no rows"));
  auto s = TRY(kIdentityRow.read(st));

  // The alias t is required even without a join, as the filter's condition is written for it.
  auto library = TRY(count_with(db, "SELECT COUNT(*) FROM tracks t WHERE COALESCE(t.file_missing, 0) = 0", f));
  s.library_tracks = library;

  s.playlist_count = db.writer.query_int64("SELECT COUNT(*) FROM playlists").value_or(0);

  // The newest 120 distinct days are read, which also caps the streak at 120.
  auto days_st = TRY(stats::prepare(db.writer,
                                    "SELECT DISTINCT date(" + kSessionTime + ", 'localtime')" + std::string(kSessionJoin) +
                                        " WHERE ls.duration_secs >= 30",
                                    f, "ORDER BY 1 DESC LIMIT 120"));
  std::vector<std::string> days;
  for (;;) {
    auto r = TRY(days_st.step());
    if (!r) break;
    if (auto d = days_st.text(0)) days.push_back(std::move(*d)); // an unreadable date is skipped
  }
  s.streak_days = listening_streak(days, local_today());

  auto monthly = TRY(top_tracks(db, " AND " + kSessionTime + " >= datetime('now', '-30 days')", f, 3));
  s.monthly_top = std::move(monthly);
  return s;
}

// Lists tracks never played or last played at least min_days ago. The left join keeps tracks
// without history, which come first, followed by the longest unplayed.
Result<std::vector<StaleTrack>> list_tracks_last_played(Database& db, std::int64_t min_days, std::int64_t limit,
                                                        const TrackFilter* filter) {
  // The filter stands before ?1 and ?2 in the text, yet those two belong to the own values.
  // Because own values are passed, stats::prepare numbers the filter's placeholders from ?3.
  auto st = TRY(stats::prepare(db.writer,
                               "SELECT " + kStaleTrackRow.select_list() +
                                   " FROM tracks t LEFT JOIN play_history h ON h.track_id = t.id WHERE 1",
                               stats::filter_for(filter),
                               "GROUP BY t.id HAVING last_played IS NULL OR julianday('now') - julianday(last_played) >= ?1 "
                               "ORDER BY last_played IS NULL DESC, last_played ASC LIMIT ?2",
                               {sql::Value(min_days), sql::Value(limit)}));
  return with_context(collect_rows(st, kStaleTrackRow.reader()), "pistas inactivas");
}

// Applies the same staleness rule as list_tracks_last_played; change both together or the count
// and the list will disagree.
Result<std::int64_t> count_tracks_unplayed_for_days(Database& db, std::int64_t days, const TrackFilter* filter) {
  auto st = TRY(
      stats::prepare(db.writer,
                     "SELECT COUNT(*) FROM ( SELECT t.id FROM tracks t LEFT JOIN play_history h ON h.track_id = t.id WHERE 1",
                     stats::filter_for(filter),
                     "GROUP BY t.id HAVING MAX(h.played_at) IS NULL OR julianday('now') - julianday(MAX(h.played_at)) >= ?1 )",
                     {sql::Value(days)}));
  return stats::single_int(st);
}

// SQL merges spellings that differ in ASCII case, and the map below merges those that normalize
// alike. Paging has to wait until after that: a LIMIT in the query could split one artist's
// spellings and give wrong counts.
Result<std::vector<ArtistSummary>> list_artist_summaries(Database& db, std::uint64_t offset, std::uint64_t limit,
                                                         const TrackFilter* filter) {
  // A limit of 0 becomes 1, and 9000 becomes 500.
  limit = std::clamp<std::uint64_t>(limit, 1, 500);
  // The inner condition appears in both cover subqueries and the outer one after them, matching
  // the order of the bound values. Moving a column or a condition in the text would shift the
  // values to the wrong placeholders.
  const stats::SummaryFilter f = stats::summary_filter(filter);
  const std::string head =
      fmt::format(fmt::runtime("SELECT " + kArtistCountRow.select_list() + " FROM tracks t WHERE 1{outer}"),
                  // The case-blind equality lets the artist index find the rows; the exact one keeps the stored form.
                  fmt::arg("same", "t2.artist = t.artist COLLATE NOCASE AND t2.artist = t.artist"), fmt::arg("inner", f.inner),
                  fmt::arg("outer", f.outer));
  // f.bound carries no condition, as the text already holds it, so prepare adds just the tail and
  // binds the values.
  auto stmt = TRY(stats::prepare(db.writer, head, f.bound, "GROUP BY t.artist COLLATE NOCASE"));
  auto rows_read = TRY(collect_rows(stmt, kArtistCountRow.reader()));

  struct Group {
    std::vector<std::string> names;
    std::int64_t count = 0;
    std::optional<std::string> cover_path;
    std::optional<std::string> cover_track_id;
  };
  std::map<std::string, Group> groups;
  for (auto& r : rows_read) {
    std::string key = normalize_artist_name(r.artist);
    // Names that normalize to nothing would otherwise all share the empty key and be merged into
    // one artist.
    if (key.empty()) key = unicode_lower(r.artist);
    Group& g = groups[key];
    g.names.push_back(std::move(r.artist));
    g.count += r.count;
    // The first spelling with a cover supplies both path and track id, so the pair comes from one
    // row.
    if (!g.cover_path && r.cover_path) {
      g.cover_path = std::move(r.cover_path);
      g.cover_track_id = std::move(r.cover_track_id);
    }
  }
  std::vector<std::pair<std::string, ArtistSummary>> out; // lower-cased display name beside each
  out.reserve(groups.size());
  for (auto& [key, g] : groups) {
    std::string name = choose_display_artist(g.names);
    // Must be made before name is moved into the summary on the next line.
    std::string sort_key = unicode_lower(name);
    out.emplace_back(std::move(sort_key), ArtistSummary{.artist = std::move(name),
                                                        .track_count = g.count,
                                                        .cover_path = std::move(g.cover_path),
                                                        .cover_track_id = std::move(g.cover_track_id)});
  }
  // Artists with equal sort keys keep the key order of the map, so the order is the same from one
  // page request to the next as long as the data is.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ArtistSummary> page;
  const std::size_t start = std::min<std::size_t>(offset, out.size());
  // Measured from what is left, so a huge offset or limit cannot overflow. With 12 artists, offset
  // 10 and limit 5, start is 10 and end is 12; an offset past the end gives an empty page.
  const std::size_t end = start + std::min<std::size_t>(limit, out.size() - start);
  for (std::size_t i = start; i < end; ++i) page.push_back(std::move(out[i].second));
  return page;
}

} // namespace vornix
