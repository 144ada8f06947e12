#pragma once

// Covers the user gives from the page. A track's cover is "cover.jpg" in the folder of its audio file
// (one per folder, the last write wins), written atomically and recorded in the track's row, then
// embedded into the audio file by ffmpeg as a best effort. A playlist's cover is "playlists/<id>.jpg" in the
// data folder: a JPEG as received, any other image fitted into 1600 × 1600 and stored as a JPEG.
//
// Any thread (the commands run them on the async runtime). The library database's lock is taken for
// the reads and writes of rows only as described with each operation; never while ffmpeg runs or while
// an image is decoded. Lock order: the database, then the music root's.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/playlists_store.hpp"
#include "vornix/db/track.hpp"
#include "vornix/fs_util/fs_util.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix {

struct AppState;

inline constexpr std::string_view kTrackNotFound = "Pista no encontrada";
inline constexpr std::string_view kBadAudioPath = "Ruta de audio inválida";
inline constexpr std::string_view kOutsideLibrary = "Ruta fuera de la biblioteca";
inline constexpr std::string_view kTrackCoverNotWritten = "No se pudo guardir la carátula";
inline constexpr std::string_view kPlaylistNotFound = "Playlist no encontrada";
inline constexpr std::string_view kPlaylistFolderNotMade = "No se pudo crear la carpeta de playlists";
inline constexpr std::string_view kCoverNotRead = "No se pudo leer la portada";
inline constexpr std::string_view kCoverNotCompressed = "No se pudo comprimir la portada";
inline constexpr std::string_view kPlaylistCoverNotWritten = "No se pudo guardar la portada";

inline constexpr std::string_view kTrackCoverName = "cover.jpg";
inline constexpr std::uint32_t kPlaylistCoverSide = 1600;
inline constexpr int kPlaylistCoverQuality = 88;

// The library database locked; a poisoned lock fails with the lock's own text.
[[nodiscard]] Result<DbGuard> lock_library(AppState& state);

// Holding the database lock throughout: the track's audio file must resolve inside the library root, and
// so must the folder the cover goes to; the bytes, whatever they hold, become that folder's cover.jpg
// through a temporary file beside it (a failed write leaves the previous cover whole; a link named
// cover.jpg is replaced, never written through), and the row's cover_path becomes the cover's path, formed
// from the stored file path. Returns that path as text. `env` is the file seam of tests.
[[nodiscard]] Result<std::string> write_track_cover(AppState& state, std::string_view track_id,
                                                    std::span<const std::uint8_t> image_bytes, const FileEnv& env = {});

// Where and for how long the embedding's ffmpeg runs.
struct CoverEmbedOptions {
  SidecarLookup lookup = SidecarLookup::for_this_process();
  std::chrono::milliseconds limit = kFfmpegLimit;
};

class TrackTurn;
// Best effort, reporting nothing; the caller holds the track's turn and read `track` inside it. ffmpeg
// copies the audio file's streams with the cover as its attached picture into ".cover-work/tagged.<ext>"
// beside the file (a link's target), which then replaces the file, keeping its mode, when it is still
// there; the work folder is removed. Tracks from TikTok are left alone. Past the limit ffmpeg's process
// group is killed. Embeddings into one folder take turns.
void embed_cover_into_audio(const TrackTurn& turn, const Track& track, std::string_view cover_path,
                            const CoverEmbedOptions& options);

// The command, in the track's turn: the cover written and recorded, then (the track read again)
// embedded. The answer is the cover path; only a poisoned lock after the write fails it.
[[nodiscard]] Result<std::string> save_track_cover(AppState& state, std::string_view track_id,
                                                   std::span<const std::uint8_t> image_bytes, const CoverEmbedOptions& options);

// The id must pass validate_ipc_id, so the file is one name inside "playlists". The new cover is written
// atomically, the row set to "playlists/<id>.jpg", and only then is a previous cover file removed, and
// only when it lies inside the data folder's "playlists" and is not the new file. Returns the row's text.
[[nodiscard]] Result<std::string> write_playlist_cover(AppState& state, std::string_view playlist_id,
                                                       std::span<const std::uint8_t> image_bytes, const FileEnv& env = {});

// The command: write_playlist_cover, then the playlist read again with its cover as a page reference.
[[nodiscard]] Result<Playlist> save_playlist_cover(AppState& state, std::string_view playlist_id,
                                                   std::span<const std::uint8_t> image_bytes);

} // namespace vornix
