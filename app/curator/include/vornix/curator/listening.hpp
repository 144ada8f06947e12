#pragma once

// The listening views that read the brain beside the library: the decay score of the decay feed,
// the context multiplier of this weekday and hour, the brain's ordering of a track list, the seed
// of a new track's brain row, and the ranking of smart-crate candidates.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/brain/brain_db.hpp"
#include "vornix/brain/store.hpp"
#include "vornix/db/crates_query.hpp"
#include "vornix/db/stats_store.hpp"
#include "vornix/db/track.hpp"

namespace vornix {

struct DecayFeedItem {
  Track track;
  double score = 0;
};

// (total_secs / 90 + plays × 4) × 2^(−days_since / 21).
[[nodiscard]] double decay_score(const TrackDecayStat& stat);
// The feed from the decay statistics: rows of tracks in `library` and not in `hidden`, best first
// (stable), at most `limit`.
[[nodiscard]] std::vector<DecayFeedItem> build_decay_feed(const std::vector<TrackDecayStat>& stats,
                                                          const std::vector<Track>& library,
                                                          const std::unordered_set<std::string>& hidden, std::uint64_t limit);

// 1 .. 1.45: how well the artist and genre match what is usually played at this weekday and hour.
[[nodiscard]] double context_multiplier(const std::optional<std::string>& genre, std::string_view artist,
                                        std::span<const ListeningPatternRow> patterns);

// The twelve heaviest patterns of the present local weekday and hour; none when the read fails.
[[nodiscard]] std::vector<ListeningPatternRow> current_listening_patterns(BrainDb& brain);

// Stable order by affinity × multiplier, highest first; equal scores by BPM (none first, then lower).
void rank_tracks_by_brain(BrainDb& brain, std::vector<Track>& tracks);

// Gives a new track its brain row (zero weights) with its semantic context.
[[nodiscard]] Status seed_track_affinity(BrainDb& brain, std::string_view track_id, std::string_view artist,
                                         const std::optional<std::string>& genre, const std::vector<std::string>& tags);

// The ingest runner's seeding of a new track: opens the brain of `data_dir` (healing it) for this one row.
[[nodiscard]] Status seed_new_track_affinity(const std::filesystem::path& data_dir, const Track& track,
                                             const std::vector<std::string>& tags);

// The feed as a JSON array of {"track", "score"}.
[[nodiscard]] std::string serialize_decay_feed(const std::vector<DecayFeedItem>& items);

// Every affinity score that is not 0, in one read: a ranking over a whole library asks once instead
// of per slice of ids (a track without a row, or with 0, scores 0 either way). None when the read fails.
[[nodiscard]] std::unordered_map<std::string, double> nonzero_affinity_scores(BrainDb& brain);

// Stable order by score × multiplier, highest first; a candidate without a score counts 0.
void rank_crate_candidates(std::vector<CrateCandidate>& candidates, const std::unordered_map<std::string, double>& scores,
                           std::span<const ListeningPatternRow> patterns);

} // namespace vornix
