#pragma once

// What a track filter (the vault's hidden tracks) leaves visible of the library. The handle is locked by
// the caller; both reads run on the reader connection. A row for which the filter's condition cannot be
// decided (NULL) counts as hidden.

#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>

#include "vornix/base/error.hpp"

namespace vornix {

struct Database;
class TrackFilter;

// Ids of the tracks the filter hides. Context "pistas ocultas".
[[nodiscard]] Result<std::unordered_set<std::string>> list_hidden_track_ids(Database& db, const TrackFilter& filter);
// Which of `ids` the filter hides, reading only those rows (a page costs a page, not the library).
// Context "pistas ocultas".
[[nodiscard]] Result<std::unordered_set<std::string>> list_hidden_among(Database& db, const TrackFilter& filter,
                                                                        std::span<const std::string> ids);
// Which of `artists` have no track the filter leaves visible (an artist of the library's hidden tracks alone, or of
// no track at all). Context "artistas ocultos".
[[nodiscard]] Result<std::unordered_set<std::string>> list_hidden_artists_among(Database& db, const TrackFilter& filter,
                                                                                std::span<const std::string> artists);
struct TitleArtist {
  std::string title;
  std::string artist;
};
// Which of `names` (by place) name tracks of the library, every one of them hidden by the filter: a title and artist
// known only from hidden tracks. Exact texts. Context "pistas ocultas".
[[nodiscard]] Result<std::unordered_set<std::size_t>> list_hidden_title_artist_among(Database& db, const TrackFilter& filter,
                                                                                     std::span<const TitleArtist> names);
// Tracks the filter leaves visible; every track without a filter. Context "contar pistas".
[[nodiscard]] Result<std::uint64_t> count_visible_tracks(Database& db, const TrackFilter* filter);

} // namespace vornix
