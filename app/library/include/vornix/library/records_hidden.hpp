#pragma once

// What the locked vault hides, applied to the lists the records commands answer with. The filter is
// the shell's vault filter (null: nothing hidden); it is asked before the library lock is taken,
// since the shell takes that lock itself. Every operation takes the locked library.

#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/db/albums_store.hpp"
#include "vornix/db/track.hpp"

namespace vornix {

struct Database;
class TrackFilter;

// The tracks the filter lets through, in their order.
[[nodiscard]] Result<std::vector<Track>> drop_hidden_tracks(Database& db, const TrackFilter* filter, std::vector<Track> tracks);
// Whether the filter hides this track id.
[[nodiscard]] Result<bool> track_is_hidden(Database& db, const TrackFilter* filter, std::string_view track_id);
// Albums keep their place while one of their tracks is visible; an album whose tracks cannot be read
// or are all hidden (none at all included) is left out. Without a filter the list is returned as given.
[[nodiscard]] Result<std::vector<AlbumSummary>> drop_hidden_albums(Database& db, const TrackFilter* filter,
                                                                   std::vector<AlbumSummary> albums);

} // namespace vornix
