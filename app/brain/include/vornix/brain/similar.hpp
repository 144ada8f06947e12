#pragma once

// Similar tracks (cosine of the 16-value feature vectors, stored or computed) and the listening
// profile of the current weekday and hour with its mood texts.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/brain/store.hpp"
#include "vornix/db/track.hpp"
#include "vornix/db/track_data.hpp"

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

// One other track's score against the chosen one.
struct SimilarScore {
  std::string id;
  float score = 0;
  friend bool operator==(const SimilarScore&, const SimilarScore&) = default;
};

// Every track's feature vector (stored, else computed from its fields) with the keys of the library order
// (newest first, the user's manual order applied) that break ties. Read once, then row by row as rows change.
class LibraryVectors {
public:
  // Every track, through `db`'s reader.
  [[nodiscard]] static Result<LibraryVectors> read(Database& db);
  // These rows read again (those gone are dropped); the manual order too when it changed or rows came in.
  [[nodiscard]] Status update(Database& db, std::span<const std::int64_t> rowids, bool order_changed);
  [[nodiscard]] std::size_t size() const { return live_; }
  // Every other track scored against `track_id`, above 0.35, best first (library order breaks ties), the
  // first `k` of them; none when no track has the id.
  [[nodiscard]] std::optional<std::vector<SimilarScore>> best(std::string_view track_id, std::size_t k) const;

private:
  struct Slot {
    std::int64_t rowid = 0;
    std::string id;
    std::string created_at;
    std::string title;
    double position = 0;
    std::uint32_t length = 0;
    bool live = false;
  };
  [[nodiscard]] Status put(Database& db, std::vector<TrackFeatureRow> rows);
  [[nodiscard]] Status read_positions(Database& db);
  void drop(std::int64_t rowid);
  [[nodiscard]] std::span<const float> vector_of(std::uint32_t slot) const;
  [[nodiscard]] bool before(const Slot& a, const Slot& b) const;

  std::vector<Slot> slots_;
  // A fixed stride of floats per slot; a longer vector lives in long_.
  std::vector<float> values_;
  std::unordered_map<std::uint32_t, std::vector<float>> long_;
  std::unordered_map<std::int64_t, std::uint32_t> by_rowid_;
  std::vector<std::uint32_t> free_;
  std::size_t live_ = 0;
  bool manual_ = false;
};

// Every other library track scored against `track_id`, above 0.35, best first (stable: library order
// breaks ties), at most `limit`. "pista no encontrada" for an unknown id. The caller holds the lock.
[[nodiscard]] Result<std::vector<SimilarTrack>> rank_similar_tracks(Database& db, std::string_view track_id, std::uint64_t limit);

// The same ranking's first `k` ids and scores in the library file `library` as it stands now, from vectors
// kept between calls: read once through read-only connections of their own, then brought up to date from the
// rows written since (library_rows_changed_since). The library lock is never taken. One library is kept at a
// time, the last one asked about. "pista no encontrada" for an unknown id. Any thread.
[[nodiscard]] Result<std::vector<SimilarScore>> best_similar_tracks(const std::filesystem::path& library,
                                                                    std::string_view track_id, std::size_t k);
// Tests: runs in every best_similar_tracks call just before the vectors are scored; empty: nothing.
void set_similar_ranking_hook(std::function<void()> hook);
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
