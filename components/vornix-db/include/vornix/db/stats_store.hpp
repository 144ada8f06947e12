#pragma once

// Read-only summaries of the library and of the user's listening. A listen session counts only
// when it lasted 30 seconds or more and its track still exists. Every operation takes the handle
// already locked by its caller and runs on the writer connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/history_store.hpp"

namespace vornix {

struct Database;
struct Track;

// A condition that keeps some tracks out of the statistics (the vault's hidden tracks).
// Asked with a table alias, it gives either an empty text or one beginning with " AND " that
// uses anonymous "?" placeholders, and the text values for them in order.
struct TrackFilterSql {
  std::string condition;
  std::vector<std::string> values;
};
class TrackFilter {
public:
  virtual ~TrackFilter() = default;
  [[nodiscard]] virtual TrackFilterSql sql_for(std::string_view alias) const = 0;
};

struct TopTrackStat {
  std::string track_id;
  std::string title;
  std::string artist;
  std::int64_t play_count = 0;
  double total_secs = 0;
};

struct ListenStats {
  std::int64_t total_listens = 0;
  double total_hours = 0;
  std::int64_t session_count = 0;
  std::vector<TopTrackStat> top_tracks;
  std::vector<ListenSessionRow> recent_sessions;
};

struct IdentityStats {
  std::int64_t unique_artists = 0;
  double flac_hours = 0;
  std::int64_t night_sessions = 0;
  std::int64_t total_listens = 0;
  std::int64_t distinct_albums = 0;
  std::int64_t weekly_listens = 0;
  double monthly_hours = 0;
  std::vector<TopTrackStat> monthly_top;
  std::int64_t library_tracks = 0;
  std::int64_t playlist_count = 0;
  double total_hours = 0;
  double longest_session_secs = 0;
  std::int64_t morning_sessions = 0;
  std::int64_t weekend_sessions = 0;
  std::int64_t unique_formats = 0;
  std::int64_t streak_days = 0;
  std::int64_t distinct_genres = 0;
  std::int64_t completed_listens = 0;
};

struct StaleTrack {
  std::string id;
  std::string title;
  std::string artist;
  std::string file_path;
  std::optional<std::string> last_played;
  std::optional<std::int64_t> days_since_play;
};

struct ArtistSummary {
  std::string artist;
  std::int64_t track_count = 0;
  std::optional<std::string> cover_path;
  std::optional<std::string> cover_track_id;
};

// Listening totals, top tracks (40) and latest sessions (2000); prunes abandoned sessions first.
[[nodiscard]] Result<ListenStats> compute_listen_aggregates(Database& db, const TrackFilter* filter = nullptr);
// The identity statistics: totals, times of day (local), formats, day streak, month's top 3.
[[nodiscard]] Result<IdentityStats> compute_listen_stats(Database& db, const TrackFilter* filter = nullptr);
// Tracks never played or not played for `min_days`, never-played first, without those `filter` hides.
// Context "pistas inactivas".
[[nodiscard]] Result<std::vector<StaleTrack>> list_tracks_last_played(Database& db, std::int64_t min_days, std::int64_t limit,
                                                                      const TrackFilter* filter = nullptr);
[[nodiscard]] Result<std::int64_t> count_tracks_unplayed_for_days(Database& db, std::int64_t days,
                                                                  const TrackFilter* filter = nullptr);
// One summary per artist, written forms of one artist merged, by display name; tracks the filter
// hides are left out of the counts and the covers.
[[nodiscard]] Result<std::vector<ArtistSummary>> list_artist_summaries(Database& db, std::uint64_t offset, std::uint64_t limit,
                                                                       const TrackFilter* filter = nullptr);

// Pure: consecutive local days with listening ending today or yesterday; `days` are
// "%Y-%m-%d" texts (others are skipped), `today` is the local date.
[[nodiscard]] std::int64_t listening_streak(const std::vector<std::string>& days, std::string_view today);

// ---- play-history and session statistics --------------------------------------------------------

struct TrackDecayStat {
  std::string track_id;
  std::int64_t plays = 0;
  double total_secs = 0;
  double days_since = 0; // 365.0 when the latest play time is not a date
};
// At most 500 played tracks, most played first. Context "decay stats".
[[nodiscard]] Result<std::vector<TrackDecayStat>> list_decay_stats(Database& db);

// The most recently played tracks still in the library, newest play first; the limit applies
// before the join. With `hidden`, the plays of the tracks it keeps out (and of deleted tracks) are left out before
// the limit. Context "leer escuchados recientemente".
[[nodiscard]] Result<std::vector<Track>> list_recently_played_tracks(Database& db, std::int64_t limit,
                                                                     const TrackFilter* hidden = nullptr);

struct SessionPatternRow {
  std::string started_at;
  std::string artist;
  std::optional<std::string> genre;
};
[[nodiscard]] Result<std::vector<SessionPatternRow>> list_sessions_for_patterns(Database& db);

struct GenreWeight {
  std::string genre;
  std::int64_t play_count = 0;
  double total_secs = 0;
};
struct BucketWeight {
  std::string bucket;
  std::int64_t play_count = 0;
};
struct KeyWeight {
  std::string key;
  std::int64_t play_count = 0;
};
struct ListenWeights {
  std::vector<GenreWeight> genres;   // at most 32
  std::vector<BucketWeight> tempos;  // "unknown", "slow" (< 95), "mid" (< 125), "fast"
  std::vector<KeyWeight> keys;       // at most 24
};
[[nodiscard]] Result<ListenWeights> list_listen_weights(Database& db, const TrackFilter* filter = nullptr);

struct ArtistPlays {
  std::string artist;
  std::int64_t plays = 0;
};
[[nodiscard]] Result<std::vector<ArtistPlays>> list_artists_by_plays(Database& db, const TrackFilter* filter = nullptr);

struct ArtistLivingStats {
  std::string artist;
  std::string discovered_at;
  std::optional<std::string> last_listen_at;
  std::int64_t total_plays = 0;
  double total_hours = 0;
  std::int32_t current_rank = 0;
  std::int32_t peak_rank = 0;
  std::optional<std::string> best_era_month;
  std::int32_t best_era_plays = 0;
  std::int32_t track_count = 0;
  std::optional<std::string> cover_path;
  std::optional<std::string> favorite_album;
  std::int32_t favorite_album_plays = 0;
};
// None when no track's artist is exactly `artist`.
[[nodiscard]] Result<std::optional<ArtistLivingStats>> get_artist_living_stats(Database& db, std::string_view artist,
                                                                               const TrackFilter* filter = nullptr);
[[nodiscard]] Result<std::vector<ArtistLivingStats>> top_artist_profiles(Database& db, std::size_t count,
                                                                         const TrackFilter* filter = nullptr);

} // namespace vornix

template <>
struct vornix::json::Record<vornix::TopTrackStat> {
  static constexpr std::string_view name = "TopTrackStat";
  static constexpr auto fields = std::tuple{
      json::required("track_id", &TopTrackStat::track_id), json::required("title", &TopTrackStat::title),
      json::required("artist", &TopTrackStat::artist), json::required("play_count", &TopTrackStat::play_count),
      json::required("total_secs", &TopTrackStat::total_secs)};
};

template <>
struct vornix::json::Record<vornix::ListenStats> {
  static constexpr std::string_view name = "ListenStats";
  static constexpr auto fields = std::tuple{
      json::required("total_listens", &ListenStats::total_listens),
      json::required("total_hours", &ListenStats::total_hours),
      json::required("session_count", &ListenStats::session_count),
      json::required("top_tracks", &ListenStats::top_tracks),
      json::required("recent_sessions", &ListenStats::recent_sessions)};
};

template <>
struct vornix::json::Record<vornix::IdentityStats> {
  static constexpr std::string_view name = "IdentityStats";
  static constexpr auto fields = std::tuple{
      json::required("unique_artists", &IdentityStats::unique_artists),
      json::required("flac_hours", &IdentityStats::flac_hours),
      json::required("night_sessions", &IdentityStats::night_sessions),
      json::required("total_listens", &IdentityStats::total_listens),
      json::required("distinct_albums", &IdentityStats::distinct_albums),
      json::required("weekly_listens", &IdentityStats::weekly_listens),
      json::required("monthly_hours", &IdentityStats::monthly_hours),
      json::required("monthly_top", &IdentityStats::monthly_top),
      json::required("library_tracks", &IdentityStats::library_tracks),
      json::required("playlist_count", &IdentityStats::playlist_count),
      json::required("total_hours", &IdentityStats::total_hours),
      json::required("longest_session_secs", &IdentityStats::longest_session_secs),
      json::required("morning_sessions", &IdentityStats::morning_sessions),
      json::required("weekend_sessions", &IdentityStats::weekend_sessions),
      json::required("unique_formats", &IdentityStats::unique_formats),
      json::required("streak_days", &IdentityStats::streak_days),
      json::required("distinct_genres", &IdentityStats::distinct_genres),
      json::required("completed_listens", &IdentityStats::completed_listens)};
};

template <>
struct vornix::json::Record<vornix::ArtistSummary> {
  static constexpr std::string_view name = "ArtistSummary";
  static constexpr auto fields = std::tuple{
      json::required("artist", &ArtistSummary::artist), json::required("track_count", &ArtistSummary::track_count),
      json::member("cover_path", &ArtistSummary::cover_path),
      json::member("cover_track_id", &ArtistSummary::cover_track_id)};
};

template <>
struct vornix::json::Record<vornix::ArtistLivingStats> {
  static constexpr std::string_view name = "ArtistLivingStats";
  static constexpr auto fields = std::tuple{
      json::required("artist", &ArtistLivingStats::artist),
      json::required("discovered_at", &ArtistLivingStats::discovered_at),
      json::member("last_listen_at", &ArtistLivingStats::last_listen_at),
      json::required("total_plays", &ArtistLivingStats::total_plays),
      json::required("total_hours", &ArtistLivingStats::total_hours),
      json::required("current_rank", &ArtistLivingStats::current_rank),
      json::required("peak_rank", &ArtistLivingStats::peak_rank),
      json::member("best_era_month", &ArtistLivingStats::best_era_month),
      json::required("best_era_plays", &ArtistLivingStats::best_era_plays),
      json::required("track_count", &ArtistLivingStats::track_count),
      json::member("cover_path", &ArtistLivingStats::cover_path),
      json::member("favorite_album", &ArtistLivingStats::favorite_album),
      json::required("favorite_album_plays", &ArtistLivingStats::favorite_album_plays)};
};
