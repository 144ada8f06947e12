#pragma once

// Similar tracks (cosine of the 16-value feature vectors, stored or computed) and the listening
// profile of the current weekday and hour with its mood texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/brain/store.hpp"
#include "vornix/db/track.hpp"

namespace vornix {

struct Database;

struct SimilarTrack {
  Track track;
  float score = 0;
};

inline constexpr float kSimilarityFloor = 0.35f;
inline constexpr std::uint64_t kSimilarDefaultLimit = 12;

// Cosine in 32-bit floats, held within -1..1; none when the lengths differ, either is empty, or a
// sum of squares is not above 0.
[[nodiscard]] std::optional<float> feature_cosine(const std::vector<float>& a, const std::vector<float>& b);

// Every other library track scored against `track_id`, above 0.35, best first (stable: library order
// breaks ties), at most `limit`. "pista no encontrada" for an unknown id. The caller holds the lock.
[[nodiscard]] Result<std::vector<SimilarTrack>> rank_similar_tracks(Database& db, std::string_view track_id, std::uint64_t limit);
[[nodiscard]] std::string serialize_similar_tracks(const std::vector<SimilarTrack>& list);

struct MoodTexts {
  std::string_view label_es;
  std::string_view label_en;
  std::string_view station_prompt;
};
// The heaviest pattern's genre (lower-cased substring tests) or else the hour.
[[nodiscard]] MoodTexts mood_for(std::string_view genre, std::int32_t hour);

struct ListeningProfile {
  LocalSlot slot;
  std::vector<ListeningPatternRow> patterns;
  MoodTexts mood;
};
[[nodiscard]] Result<ListeningProfile> read_listening_profile(BrainDb& brain, SysTime now);
[[nodiscard]] std::string serialize_listening_profile(const ListeningProfile& p);

} // namespace vornix
