#pragma once

// Curation from a text prompt: the prompt meets only a fixed keyword table (tempo bounds, genre
// words, a year, a mood); every library track is scored from the brain's listening patterns of this
// weekday and hour plus those criteria, read once per call. Nothing is stored.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/brain/store.hpp"
#include "vornix/db/track.hpp"

namespace vornix {

struct Database;
class TrackFilter;

struct PromptCriteria {
  std::optional<double> min_bpm;
  std::optional<double> max_bpm;
  std::vector<std::string> genre_words;
  std::optional<std::int32_t> year;
  bool calm = false;
  bool energetic = false;
  bool year_named = false;
};

struct CuratedPick {
  std::string track_id;
  std::string title;
  std::string artist;
  float score = 0;
  std::string reason;
};

struct CuratedPlaylist {
  std::string prompt;
  std::vector<CuratedPick> picks;
  double total_duration_secs = 0;
  std::string generated_at; // local time with its offset
};

inline constexpr std::uint32_t kCurationDefaultLimit = 24;
inline constexpr std::uint32_t kCurationServerDefaultLimit = 12;
inline constexpr std::uint32_t kCurationMaxLimit = 80;

[[nodiscard]] PromptCriteria prompt_criteria(std::string_view prompt);
[[nodiscard]] double score_track_for_prompt(const Track& track, std::span<const ListeningPatternRow> patterns,
                                            const PromptCriteria& criteria);

// The caller holds the library lock. `hidden` keeps the vault's tracks out; the brain of `data_dir`
// gives the patterns (none when it cannot be opened).
[[nodiscard]] Result<CuratedPlaylist> curate_from_prompt(Database& library, const std::filesystem::path& data_dir,
                                                         std::string_view prompt, std::uint32_t limit,
                                                         std::optional<double> target_duration_secs, const TrackFilter* hidden);

} // namespace vornix

template <>
struct vornix::json::Record<vornix::CuratedPick> {
  static constexpr std::string_view name = "CuratedPick";
  static constexpr auto fields = std::tuple{json::required("track_id", &CuratedPick::track_id),
                                            json::required("title", &CuratedPick::title),
                                            json::required("artist", &CuratedPick::artist),
                                            json::required("score", &CuratedPick::score),
                                            json::required("reason", &CuratedPick::reason)};
};

template <>
struct vornix::json::Record<vornix::CuratedPlaylist> {
  static constexpr std::string_view name = "CuratedPlaylist";
  static constexpr auto fields = std::tuple{json::required("prompt", &CuratedPlaylist::prompt),
                                            json::required("picks", &CuratedPlaylist::picks),
                                            json::required("total_duration_secs", &CuratedPlaylist::total_duration_secs),
                                            json::required("generated_at", &CuratedPlaylist::generated_at)};
};
