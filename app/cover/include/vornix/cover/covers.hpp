#pragma once

// Covers the user gives from the page. A track's cover goes into its audio file as the front cover
// (through TagLib: the file's other pictures and tags stay) and becomes "cover.jpg" in the folder of the
// file (one per folder, the last write wins), a JPEG whatever the picture came as, written atomically
// and recorded in the track's row. A playlist's cover is "playlists/<id>.jpg" in the data folder: a JPEG
// as received, any other image fitted into 1600 × 1600 and stored as a JPEG.
//
// Any thread (the commands run them on the async runtime). The library database's lock is taken for
// the reads and writes of rows only as described with each operation; never while a file's tags are
// written or while an image is decoded. Lock order: the database, then the music root's.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/playlists_store.hpp"
#include "vornix/db/track.hpp"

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
// Where a track's cover goes when the folder's cover.jpg is the user's own (one this program did not write).
inline constexpr std::string_view kTrackCoverBesideName = "cover.vornix.jpg";
inline constexpr std::uint32_t kPlaylistCoverSide = 1600;
inline constexpr int kPlaylistCoverQuality = 88;

// The library database locked; a poisoned lock fails with the lock's own text.
[[nodiscard]] Result<DbGuard> lock_library(AppState& state);

// Holding the database lock throughout: the track's audio file must resolve inside the library root, and
// so must the folder the cover goes to; the picture (a JPEG as it is, PNG, GIF, WebP or BMP made a JPEG of
// the same size; anything else is refused with "No se pudo leer la portada") becomes that folder's
// cover.jpg through a temporary file beside it (a cover.jpg this program did not write is the user's and
// stays: the cover goes to cover.vornix.jpg beside it instead; a failed write leaves the previous cover whole; a link
// named cover.jpg is replaced, never written through; a new cover.jpg gets the audio file's read and write
// bits, as the folder's files have them), and the row's cover_path becomes the cover's path, formed from
// the stored file path. Returns that path as text. `env` is the file seam of tests.
[[nodiscard]] Result<std::string> write_track_cover(AppState& state, std::string_view track_id,
                                                    std::span<const std::uint8_t> image_bytes, const FileEnv& env = {});

struct CoverEmbedOptions {
  // The file seam of the write into the audio file (tests); nullptr: the real file system.
  const FileOps* ops = nullptr;
};

// The text the command answers when the audio file could not take the picture.
inline constexpr std::string_view kCoverFileNotWritten = "no se pudo escribir en el archivo";

// The command, in the track's turn: the picture first goes into the audio file (a link's target) as its
// front cover (JPEG and PNG as received, other formats as the JPEG), unless the track comes from TikTok;
// then cover.jpg and the row as write_track_cover. A file that cannot take the picture (read-only, a full
// disk, gone or changed meanwhile, or a format TagLib writes no pictures into) fails the command with
// kCoverFileNotWritten and the reason, and nothing is written. The answer is the cover path.
[[nodiscard]] Result<std::string> save_track_cover(AppState& state, std::string_view track_id,
                                                   std::span<const std::uint8_t> image_bytes,
                                                   const CoverEmbedOptions& options = {});

// The id must pass validate_ipc_id, so the file is one name inside "playlists". The new cover is written
// atomically, the row set to "playlists/<id>.jpg", and only then is a previous cover file removed, and
// only when it lies inside the data folder's "playlists" and is not the new file. Returns the row's text.
[[nodiscard]] Result<std::string> write_playlist_cover(AppState& state, std::string_view playlist_id,
                                                       std::span<const std::uint8_t> image_bytes, const FileEnv& env = {});

// The command: write_playlist_cover, then the playlist read again with its cover as a page reference.
[[nodiscard]] Result<Playlist> save_playlist_cover(AppState& state, std::string_view playlist_id,
                                                   std::span<const std::uint8_t> image_bytes);

} // namespace vornix
