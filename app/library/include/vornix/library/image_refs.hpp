#pragma once

// Stored picture paths turned into references the front-end can load ("vornix://data/…", relative to
// the data directory). Neither operation fails or writes a row.

#include <filesystem>

#include "vornix/db/playlists_store.hpp"
#include "vornix/db/profile_store.hpp"

namespace vornix {

struct AppState;

// The stored cover when it resolves inside the data directory; otherwise the playlist's own
// "playlists/<id>.jpg" when that file exists; otherwise the stored value stays as it was.
[[nodiscard]] Playlist attach_playlist_cover(const std::filesystem::path& data_dir, Playlist playlist);
[[nodiscard]] Playlist attach_playlist_cover(AppState& state, Playlist playlist);

// Avatar and banner each resolved inside the data directory; one that does not resolve is dropped.
[[nodiscard]] LocalProfile resolve_profile_image_paths(const std::filesystem::path& data_dir, LocalProfile profile);
[[nodiscard]] LocalProfile resolve_profile_image_paths(AppState& state, LocalProfile profile);

} // namespace vornix
