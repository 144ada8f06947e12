#pragma once

// Playlists: named, user-made lists of track ids in table `playlists`. Every operation takes
// the handle already locked by its caller and runs on the writer connection.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"

namespace vornix {

struct Database;
struct Track;

struct Playlist {
  std::string id; // also the playlist's manual-order section
  std::string name;
  std::vector<std::string> track_ids;
  std::string created_at;
  std::optional<std::string> cover_path;
  std::optional<std::string> description;
  std::optional<std::string> accent_color;
};

// Arguments of the create command.
struct CreatePlaylistInput {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> accent_color;
};

// Trims name, description and colour (blank ones are stored as NULL); refuses a blank name
// with "el nombre de la playlist no puede estar vacío".
[[nodiscard]] Result<Playlist> insert_playlist(Database& db, const CreatePlaylistInput& input);
[[nodiscard]] Result<std::optional<Playlist>> get_playlist_by_id(Database& db, std::string_view id);
// Newest first. Error context "leer playlists".
[[nodiscard]] Result<std::vector<Playlist>> list_playlists(Database& db);

// Where the playlist cover files live: the data folder of the library file; covers are stored
// as "playlists/<id>.jpg" relative to it.
struct PlaylistCoverPlace {
  std::filesystem::path data_dir;
};

// Deletes the row ("playlist no encontrada" when none) and the playlist's manual order. Its
// cover file is removed only when it resolves inside the data folder's own "playlists" folder;
// any other stored path is left on disk.
[[nodiscard]] Status remove_playlist(Database& db, std::string_view id, const PlaylistCoverPlace& covers);

// The playlist's tracks in display order: ids without a row or whose file is gone are skipped,
// then the playlist's manual order applies when it has one.
[[nodiscard]] Result<std::vector<Track>> list_playlist_tracks(Database& db, std::string_view id);
// The same rows in one read, before the file check: callers holding the library lock check the files
// after releasing it (playlist_track_file_present keeps a row).
[[nodiscard]] Result<std::vector<Track>> list_playlist_track_rows(Database& db, std::string_view id);
[[nodiscard]] bool playlist_track_file_present(const Track& track);

// Appends a track once ("pista no encontrada", "playlist no encontrada").
[[nodiscard]] Result<Playlist> add_playlist_track(Database& db, std::string_view playlist_id, std::string_view track_id);
// Appends each track not listed yet, in the given order, with one write; the list stays as it was when
// a track has no row ("pista no encontrada") or the playlist none ("playlist no encontrada").
[[nodiscard]] Result<Playlist> add_playlist_tracks(Database& db, std::string_view playlist_id,
                                                   std::span<const std::string> track_ids);
// Removes every occurrence; rewrites the list also when nothing was removed.
[[nodiscard]] Result<Playlist> remove_playlist_track(Database& db, std::string_view playlist_id, std::string_view track_id);
// The new order must be a rearrangement of the stored list ("el orden debe incluir exactamente
// las mismas pistas de la playlist"). Stores it and rewrites the playlist's manual order; a
// failure of that second write is reported (the new list then stays stored).
[[nodiscard]] Result<Playlist> reorder_playlist(Database& db, std::string_view playlist_id,
                                                const std::vector<std::string>& track_ids);
// "playlist no encontrada" when no row changed.
[[nodiscard]] Status set_playlist_cover(Database& db, std::string_view playlist_id, std::string_view cover_path);

// Pure: whether `cover` (relative to the data folder, or absolute) names a file inside
// <data_dir>/playlists, by canonical paths and whole components. "vornix://" references never do.
[[nodiscard]] bool cover_inside_playlist_folder(std::string_view cover, const std::filesystem::path& data_dir);

} // namespace vornix

template <>
struct vornix::json::Record<vornix::Playlist> {
  static constexpr std::string_view name = "Playlist";
  static constexpr auto fields = std::tuple{
      json::required("id", &Playlist::id),
      json::required("name", &Playlist::name),
      json::required("track_ids", &Playlist::track_ids),
      json::required("created_at", &Playlist::created_at),
      json::member("cover_path", &Playlist::cover_path),
      json::member("description", &Playlist::description),
      json::member("accent_color", &Playlist::accent_color)};
};
