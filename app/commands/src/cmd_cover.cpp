// Covers the user gives to a track or a playlist from the page.

#include "handlers.hpp"
#include "hidden_tracks.hpp"
#include "vornix/commands/invocation.hpp"
#include "vornix/cover/covers.hpp"
#include "vornix/cover/thumbs.hpp"
#include "vornix/library/library_cache.hpp"
#include "vornix/oxe_engine/status.hpp"
#include "vornix/profiles/cache.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {
namespace {

struct TrackCoverArgs {
  std::string track_id;
  std::vector<std::uint8_t> image_bytes;
};
struct PlaylistCoverArgs {
  std::string playlist_id;
  std::vector<std::uint8_t> image_bytes;
};

} // namespace

template <>
struct json::Record<TrackCoverArgs> {
  static constexpr std::string_view name = "TrackCoverArgs";
  static constexpr auto fields = std::tuple{json::required("trackId", &TrackCoverArgs::track_id),
                                            json::required("imageBytes", &TrackCoverArgs::image_bytes,
                                                           json::at_most(kMaxArgumentBytes))};
};
template <>
struct json::Record<PlaylistCoverArgs> {
  static constexpr std::string_view name = "PlaylistCoverArgs";
  static constexpr auto fields = std::tuple{json::required("playlistId", &PlaylistCoverArgs::playlist_id),
                                            json::required("imageBytes", &PlaylistCoverArgs::image_bytes,
                                                           json::at_most(kMaxArgumentBytes))};
};

namespace cmd {

void save_track_cover(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<TrackCoverArgs>();
  if (!args || answered_for_hidden_track(in, args->track_id, vornix::kTrackNotFound)) return;
  auto cover = vornix::save_track_cover(*state, args->track_id, args->image_bytes);
  // The row's cover changed (and maybe the audio file): cached pages would show the old one.
  if (cover) invalidate_library_caches();
  answer(in, cover);
}

void save_playlist_cover(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<PlaylistCoverArgs>();
  if (!args) return;
  answer(in, vornix::save_playlist_cover(*state, args->playlist_id, args->image_bytes));
}

void install_cache_figures_source() {
  // The profile cache keeps its own pair of counters; the report sums them with the shared pair.
  set_oxe_cache_figures_source([] {
    const auto& shared = cache_lookup_counters();
    const auto pages = library_cache_entries();
    return OxeCacheFigures{.hits = shared.hits.load() + cache_hit_counter().load(),
                           .misses = shared.misses.load() + cache_miss_counter().load(),
                           .entries = pages.pages + pages.artists + cover_thumb_cache_entries() + cached_profile_entry_count()};
  });
}

} // namespace cmd
} // namespace vornix
