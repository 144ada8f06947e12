#pragma once

// The insights database, vornix-insights.db in a profile's data folder: one summary per month with
// listening, the narrated anchor moments and a small key/value table. Everything in it is derived
// from the library's listen sessions; each operation opens its own connection and drops it when done.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/sql.hpp"

namespace vornix {

class Clock;

inline constexpr std::string_view kInsightsDbFileName = "vornix-insights.db";

// One open connection, owned by its caller.
struct InsightsDb {
  sql::Connection conn;
};

struct MonthlyTrend {
  std::int32_t year = 0;
  std::uint32_t month = 0;
  std::optional<std::string> top_artist;
  std::optional<std::string> top_artist_id;
  std::optional<std::string> top_genre;
  double total_seconds = 0;
  double total_hours = 0; // total_seconds / 3600, computed when read
  std::int64_t session_count = 0;
  std::optional<double> avg_bpm;
};

struct AnchorMoment {
  std::string event_type; // "month_story", "artist_discovery" or "rhythm_shift"
  std::string target_id;
  std::optional<std::string> target_label;
  std::optional<std::string> secondary_label;
  std::string moment_at;
  std::optional<std::string> narrative_es;
  std::optional<std::string> narrative_en;
};

struct MusicBiography {
  std::vector<MonthlyTrend> monthly_trends; // at most 24, newest first
  std::vector<AnchorMoment> anchor_moments; // at most 40, greatest moment_at text first
  std::optional<std::string> last_computed_at;
  std::optional<float> rhythm_shift_pct;
};

struct InsightsOpenOptions {
  const Clock* clock = nullptr; // names the quarantine copy
};

// Creates the folder, file and schema as needed. A file that fails either health check is moved
// aside (logged "DB cuarentena: <path>") and a fresh database takes its place.
[[nodiscard]] Result<InsightsDb> open_insights_db(const std::filesystem::path& data_dir, const InsightsOpenOptions& options = {});

[[nodiscard]] Result<std::optional<std::string>> get_insight_meta(InsightsDb& db, std::string_view key);
[[nodiscard]] Status set_insight_meta(InsightsDb& db, std::string_view key, std::string_view value);
// Empties monthly_summary and anchor_moments; insight_meta stays.
[[nodiscard]] Status clear_insights(InsightsDb& db);
[[nodiscard]] Status insert_anchor_moment(InsightsDb& db, const AnchorMoment& moment, std::string_view computed_at);
[[nodiscard]] Result<MusicBiography> read_music_biography(InsightsDb& db);

} // namespace vornix

template <>
struct vornix::json::Record<vornix::MonthlyTrend> {
  static constexpr std::string_view name = "MonthlyTrend";
  static constexpr auto fields = std::tuple{json::required("year", &MonthlyTrend::year),
                                            json::required("month", &MonthlyTrend::month),
                                            json::member("top_artist", &MonthlyTrend::top_artist),
                                            json::member("top_artist_id", &MonthlyTrend::top_artist_id),
                                            json::member("top_genre", &MonthlyTrend::top_genre),
                                            json::required("total_seconds", &MonthlyTrend::total_seconds),
                                            json::required("total_hours", &MonthlyTrend::total_hours),
                                            json::required("session_count", &MonthlyTrend::session_count),
                                            json::member("avg_bpm", &MonthlyTrend::avg_bpm)};
};

template <>
struct vornix::json::Record<vornix::AnchorMoment> {
  static constexpr std::string_view name = "AnchorMoment";
  static constexpr auto fields = std::tuple{json::required("event_type", &AnchorMoment::event_type),
                                            json::required("target_id", &AnchorMoment::target_id),
                                            json::member("target_label", &AnchorMoment::target_label),
                                            json::member("secondary_label", &AnchorMoment::secondary_label),
                                            json::required("moment_at", &AnchorMoment::moment_at),
                                            json::member("narrative_es", &AnchorMoment::narrative_es),
                                            json::member("narrative_en", &AnchorMoment::narrative_en)};
};

template <>
struct vornix::json::Record<vornix::MusicBiography> {
  static constexpr std::string_view name = "MusicBiography";
  static constexpr auto fields = std::tuple{json::required("monthly_trends", &MusicBiography::monthly_trends),
                                            json::required("anchor_moments", &MusicBiography::anchor_moments),
                                            json::member("last_computed_at", &MusicBiography::last_computed_at),
                                            json::member("rhythm_shift_pct", &MusicBiography::rhythm_shift_pct)};
};
