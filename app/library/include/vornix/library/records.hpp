#pragma once

// What the user does with the library rather than the library itself: plays and listen sessions, the
// saved player state, playlists, pins, manual orders, and handing a track's audio to the page. Each
// operation is the body of one front-end command: it checks its identifiers, takes the library lock
// for its database work and returns the command's answer or its error text. Any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/db/albums_store.hpp"
#include "vornix/db/history_store.hpp"
#include "vornix/db/playlists_store.hpp"
#include "vornix/db/track.hpp"
#include "vornix/db/vault_paths.hpp"

namespace vornix {

struct AppState;
struct Database;

inline constexpr std::size_t kMaxListedIds = kMaxSavedQueue; // a saved queue, a playlist's new order
inline constexpr std::string_view kTooManyOrderedText = "IPC: demasiados track_id";
inline constexpr std::size_t kMaxAlbumPinBytes = 512; // an album pin's artist and album texts
inline constexpr double kMaxPositionSecs = 86400.0;

// The vault's refusal of a track it covers while locked; it begins with its fixed code.

// ---- listening records (nothing is written while incognito) -------------------------------------------

[[nodiscard]] Status record_play(AppState& state, std::string_view track_id);
// The new session's id; 0 while incognito.
[[nodiscard]] Result<std::int64_t> start_listen_session(AppState& state, std::string_view track_id);
// Ids below 1 (the incognito answer) are never written.
[[nodiscard]] Status update_listen_session(AppState& state, std::int64_t session_id, double duration_secs, bool completed);

// ---- saved player state ---------------------------------------------------------------------------------

// Checks the trimmed ids and the position, then stores the state exactly as received.
[[nodiscard]] Status save_playback_state(AppState& state, const PlaybackState& payload);

// ---- playlists (answers carry their cover as a front-end reference) --------------------------------------

[[nodiscard]] Result<Playlist> create_playlist(AppState& state, const CreatePlaylistInput& input);
[[nodiscard]] Result<std::vector<Playlist>> get_playlists(AppState& state);
[[nodiscard]] Result<std::vector<Track>> get_playlist_tracks(AppState& state, std::string_view playlist_id);
[[nodiscard]] Result<Playlist> add_track_to_playlist(AppState& state, std::string_view playlist_id, std::string_view track_id);
[[nodiscard]] Result<Playlist> remove_track_from_playlist(AppState& state, std::string_view playlist_id,
                                                          std::string_view track_id);
[[nodiscard]] Result<Playlist> reorder_playlist_tracks(AppState& state, std::string_view playlist_id,
                                                       const std::vector<std::string>& track_ids);
[[nodiscard]] Status delete_playlist(AppState& state, std::string_view playlist_id);

// ---- pins -----------------------------------------------------------------------------------------------

// True when the track is pinned afterwards.
[[nodiscard]] Result<bool> toggle_pin(AppState& state, std::string_view track_id);
// Artist and album are stored trimmed; true when the album is pinned afterwards.
[[nodiscard]] Result<bool> toggle_pin_album(AppState& state, std::string_view artist, std::string_view album,
                                            const std::optional<std::string>& cover_path);
// Exactly the given texts, untrimmed.
[[nodiscard]] Result<bool> is_album_pinned(AppState& state, std::string_view artist, std::string_view album);
[[nodiscard]] Result<std::vector<Track>> get_pinned_tracks(AppState& state);
[[nodiscard]] Result<std::vector<AlbumSummary>> get_pinned_albums(AppState& state);

// ---- manual order ---------------------------------------------------------------------------------------

[[nodiscard]] Status reorder_section_tracks_cmd(AppState& state, std::string_view section_id,
                                                const std::vector<std::string>& track_ids);
[[nodiscard]] Result<bool> section_has_manual_order_cmd(AppState& state, std::string_view section_id);

// ---- a track's audio for the page -------------------------------------------------------------------------

// The one vault rule of every door that hands out a library file (this command, the asset scheme and the test
// bridge, the engine, the party's download): refused with kVaultLockedText while the locked vault hides one of
// `track_ids` (the tracks whose audio or cover `file` is); past that, a sealed file comes back opened in memory and a
// plain one as nothing, for the door to read as it always does. The caller holds the library lock (`locked_db`).
[[nodiscard]] Result<std::optional<std::vector<std::uint8_t>>> open_track_file_through_vault(
    AppState& state, Database& locked_db, const std::vector<std::string>& track_ids, const std::filesystem::path& file);

// The whole file, which must lie inside the music root by canonical path. The player never takes
// this path: it plays through the audio engine.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_track_audio(AppState& state, std::string_view track_id);
// The same checks for a door that streams: the canonical plain file, or a sealed private file's opened
// bytes (refused while the vault hides the track, like read_track_audio).
struct TrackAudio {
  std::filesystem::path file;
  std::optional<std::vector<std::uint8_t>> opened;
};
[[nodiscard]] Result<TrackAudio> open_track_audio(AppState& state, std::string_view track_id);
// From the file's first bytes, else from its extension.
[[nodiscard]] Result<std::string> get_track_audio_mime(AppState& state, std::string_view track_id);
// Pure: the MIME type of a file's first bytes, or nothing when they name no format it knows.
[[nodiscard]] std::optional<std::string_view> sniff_audio_mime(std::string_view head);
// Pure: the MIME type of a path's extension (ASCII case ignored); "application/octet-stream" otherwise.
[[nodiscard]] std::string_view audio_mime_from_extension(const std::filesystem::path& path);

} // namespace vornix
