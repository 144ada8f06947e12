/*
 * Turns the image paths stored with playlists and profiles into references resolved against the
 * data folder. Each function takes its record by value and returns it changed; the AppState forms
 * just supply the data folder.
 */
#include "vornix/library/image_refs.hpp"

#include <system_error>

#include "vornix/base/file_ops.hpp"
#include "vornix/core/app_link.hpp"
#include "vornix/core/ipc_checks.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {
namespace fs = std::filesystem;

Playlist attach_playlist_cover(const fs::path& data_dir, Playlist playlist) {
  if (playlist.cover_path) {
    // A stored cover that resolves wins. One that does not falls through to the image named after
    // the playlist's id, and its text stays in place if that fails too.
    if (auto ref = resolve_stored_path(data_dir, *playlist.cover_path)) {
      playlist.cover_path = std::move(*ref);
      return playlist;
    }
  }
  // The id names a file: only a plain identifier may, so a stored id never walks out of the folder.
  if (!validate_ipc_id("playlist_id", playlist.id)) return playlist;
  const fs::path own = data_dir / "playlists" / (playlist.id + ".jpg");
  std::error_code ec;
  const auto status = fs::status(own, ec);
  if (ec || !fs::exists(status) || fs::is_directory(status)) return playlist;
  if (auto ref = resolve_stored_path(data_dir, path_to_text(own))) playlist.cover_path = std::move(*ref);
  return playlist;
}

Playlist attach_playlist_cover(AppState& state, Playlist playlist) {
  return attach_playlist_cover(state.data_dir, std::move(playlist));
}

LocalProfile resolve_profile_image_paths(const fs::path& data_dir, LocalProfile profile) {
  // Unlike a playlist's cover, an image path that does not resolve is cleared here, so the profile
  // shows none.
  if (profile.avatar_path) profile.avatar_path = resolve_stored_path(data_dir, *profile.avatar_path);
  if (profile.banner_path) profile.banner_path = resolve_stored_path(data_dir, *profile.banner_path);
  return profile;
}

LocalProfile resolve_profile_image_paths(AppState& state, LocalProfile profile) {
  return resolve_profile_image_paths(state.data_dir, std::move(profile));
}

} // namespace vornix
