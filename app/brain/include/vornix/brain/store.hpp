#pragma once

// The statements over the brain database: one operation per question or update, each on the
// caller's connection, none opening a transaction. Errors are SQLite's own text. Affinity scores
// stay within -8 .. 24 with every writer.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/local_time.hpp"
#include "vornix/base/time.hpp"

namespace vornix {

struct BrainDb;
class Clock;

inline constexpr double kAffinityMin = -8.0;
inline constexpr double kAffinityMax = 24.0;
inline constexpr std::string_view kCuratorCursorKey = "curator_session_cursor";
inline constexpr std::string_view kAffinityMigratedKey = "affinity_migrated_v1";
inline constexpr std::string_view kAutoCratesLastPassKey = "auto_crates_last_pass";
// Every caller of the often-skipped query passes this threshold.
inline constexpr std::int64_t kHighSkipThreshold = 4;

struct CrossfadeAnalysisRow {
  std::string track_id;
  std::optional<float> tail_rms;
  std::optional<float> attack_rms;
};

struct ListeningPatternRow {
  std::optional<std::string> genre;
  std::string artist;
  double weight = 0;
};

struct PrefetchEntry {
  std::string track_id;
  std::string file_path;
  std::int32_t priority = 0;
};

struct TrackAffinityRow {
  std::string track_id;
  std::string artist;
  double affinity_score = 0;
  double completion_weight = 0;
  double skip_penalty = 0;
};

struct TopAffinities {
  std::vector<std::pair<std::string, double>> tracks;
  std::vector<std::pair<std::string, double>> artists;
};

// Held within -8 .. 24; NaN passes unchanged.
[[nodiscard]] double clamp_affinity(double score);

// ---- markers and cursor ----
[[nodiscard]] Result<std::optional<std::string>> get_brain_meta(BrainDb& b, std::string_view key);
[[nodiscard]] Status set_brain_meta(BrainDb& b, std::string_view key, std::string_view value);
// An optional sign and decimal digits within 64 bits; anything else (or no key) is 0.
[[nodiscard]] Result<std::int64_t> get_curator_session_cursor(BrainDb& b);
[[nodiscard]] std::int64_t parse_cursor_text(std::string_view text);

// ---- skips and album plays ----
[[nodiscard]] Status record_album_play(BrainDb& b, std::string_view album_key, std::string_view artist, std::string_view album);
[[nodiscard]] Status record_early_skip(BrainDb& b, std::string_view track_id, std::string_view album_key, std::string_view artist,
                                       std::string_view album, double offset_secs);
// Distinct ids, no defined order.
[[nodiscard]] Result<std::vector<std::string>> query_high_skip_track_ids(BrainDb& b, std::int64_t threshold);
// The tracks the prefetch queue and the skips name, each once, no defined order.
[[nodiscard]] Result<std::vector<std::string>> list_brain_track_ids(BrainDb& b);
// Deletes prefetch and skip rows of tracks outside the set; returns how many.
[[nodiscard]] Result<std::uint64_t> prune_brain_orphans(BrainDb& b, const std::set<std::string, std::less<>>& library_ids);

// ---- listening patterns ----
[[nodiscard]] Status bump_listening_pattern(BrainDb& b, std::int32_t day_of_week, std::int32_t hour_of_day,
                                            const std::optional<std::string>& genre, std::string_view artist,
                                            std::string_view last_seen);
[[nodiscard]] Result<std::vector<ListeningPatternRow>> top_listening_patterns(BrainDb& b, std::int32_t day_of_week,
                                                                              std::int32_t hour_of_day, std::int32_t limit);

// ---- prefetch queue ----
[[nodiscard]] Status upsert_prefetch_entry(BrainDb& b, std::string_view track_id, std::string_view file_path,
                                           std::int32_t priority, std::string_view last_fetched_at);
[[nodiscard]] Result<std::vector<PrefetchEntry>> list_prefetch_queue(BrainDb& b, std::int32_t limit);
[[nodiscard]] Result<std::optional<std::string>> next_prefetch_without_crossfade(BrainDb& b);
// The same, leaving out the ids in `resting` (tracks that gave nothing lately).
[[nodiscard]] Result<std::optional<std::string>> next_prefetch_without_crossfade(BrainDb& b,
                                                                                 const std::vector<std::string>& resting);

// ---- crossfade analysis ----
[[nodiscard]] Status upsert_crossfade_analysis(BrainDb& b, std::string_view track_id, double tail_rms, double attack_rms,
                                               std::string_view computed_at);
[[nodiscard]] Result<std::optional<CrossfadeAnalysisRow>> get_crossfade_analysis(BrainDb& b, std::string_view track_id);

// ---- affinities ----
// Decays the stored score by half per 168 h since its updated_at, adds `delta`, clamps, and adds the
// two weights; a missing context keeps the stored one. Retries the whole step on busy (six attempts).
[[nodiscard]] Status bump_track_affinity(BrainDb& b, std::string_view track_id, std::string_view artist, double delta,
                                         double completion_weight, double skip_penalty, const std::optional<std::string>& context,
                                         std::string_view now, const Clock* clock = nullptr);
// The decay factor between two RFC 3339 texts; 1 when either does not read or no time passed.
[[nodiscard]] double affinity_decay_factor(std::string_view updated_at, std::string_view now);
[[nodiscard]] Status upsert_track_affinity(BrainDb& b, std::string_view track_id, std::string_view artist, double score,
                                           double completion_weight, double skip_penalty, std::string_view updated_at);
[[nodiscard]] Status raise_affinity_score(BrainDb& b, std::string_view track_id, std::string_view artist, double score,
                                          std::string_view updated_at);
[[nodiscard]] Status upsert_track_context(BrainDb& b, std::string_view track_id, std::string_view artist,
                                          const std::optional<std::string>& context, std::string_view updated_at);
// Asked in slices of at most 200 ids.
[[nodiscard]] Result<std::map<std::string, double>> get_affinity_scores(BrainDb& b, const std::vector<std::string>& ids);
[[nodiscard]] Result<std::vector<TrackAffinityRow>> get_track_affinities(BrainDb& b, const std::vector<std::string>& ids);
[[nodiscard]] Result<TopAffinities> top_affinities(BrainDb& b, std::int32_t limit);
[[nodiscard]] Result<std::uint32_t> count_context_affinities(BrainDb& b, std::string_view word, double min_score,
                                                             std::int32_t days);

// ---- times ----
// The local weekday (0 Sunday .. 6 Saturday) and hour of an instant.
struct LocalSlot {
  std::int32_t day_of_week = 0;
  std::int32_t hour_of_day = 0;
};
[[nodiscard]] LocalSlot local_slot(SysTime t);

} // namespace vornix
