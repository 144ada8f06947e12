#pragma once

// The same audio among the library's own tracks: candidates of the fingerprint's bucket compared
// word by word; the closest (at least 0.9) is the witness, whose trusted identification the track
// inherits, or whose tags become the track's identity. No program, no network; the caller holds
// the library lock for the whole call.

#include <optional>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/music_id/identification.hpp"
#include "vornix/music_id/settings.hpp"

namespace vornix {

struct Database;
struct Track;

inline constexpr float kLocalMatchThreshold = 0.9f;
inline constexpr std::int64_t kLocalMatchCandidates = 64;

// Nothing: an unreadable fingerprint (no query made), no similar candidate, or a witness that
// leads to no identity. Errors: the candidate query's, the identity row's write, record_identification's.
[[nodiscard]] Result<std::optional<IdentificationResult>> match_local_library(Database& db, const Track& track,
                                                                              std::string_view fingerprint,
                                                                              const MusicIdSettings& settings);

} // namespace vornix
