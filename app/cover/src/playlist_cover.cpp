/*
 * Stores a playlist's cover as a JPEG in the data folder and records its relative path in the
 * library. The order carries the guarantees: the id and the playlist are checked first, the image
 * is converted before the target is touched, the row is updated once the file is written, and the
 * old file goes last. The library is taken separately for the read and for the update, so it is
 * not held during decoding or file writing.
 */
#include <filesystem>
#include <system_error>

#include "image_codec.hpp"
#include "vornix/base/private_folders.hpp"
#include "vornix/core/ipc_checks.hpp"
#include "vornix/cover/covers.hpp"
#include "vornix/cover/picture_check.hpp"
#include "vornix/library/image_refs.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

Result<Playlist> read_playlist(AppState& state, std::string_view id) {
  auto db = TRY(lock_library(state));
  auto playlist = TRY(get_playlist_by_id(*db, id));
  // An unknown id is a successful lookup without a value, turned into an error here so that
  // callers can rely on having a playlist.
  if (!playlist) return fail(std::string(kPlaylistNotFound));
  return std::move(*playlist);
}

// A JPEG is kept as received; anything else becomes one.
Result<std::string> cover_jpeg(std::span<const std::uint8_t> bytes) {
  if (sniff_image_format(bytes) == ImageFormat::Jpeg) {
    // Kept as received, so it is decoded once here: a JPEG signature over anything else is no cover.
    if (!check_picture_bytes(bytes)) return fail(std::string(kCoverNotRead));
    return std::string(bytes.begin(), bytes.end());
  }
  auto jpeg = cover_detail::fit_image_to_jpeg(bytes,
                                              {.box = kPlaylistCoverSide, .enlarge = false, .quality = kPlaylistCoverQuality});
  if (jpeg) return std::move(*jpeg);
  return fail(std::string(jpeg.error() == cover_detail::ImageFailure::Encode ? kCoverNotCompressed : kCoverNotRead));
}

// The previous cover goes once the new one is in place, and only from the data folder's "playlists"; a
// previous cover that is the new file stays.
void remove_previous_cover(const fs::path& data_dir, const std::optional<std::string>& previous, const fs::path& target) {
  if (!previous || !cover_inside_playlist_folder(*previous, data_dir)) return;
  fs::path file(*previous);
  // Covers written here are recorded relative to the data folder, so the path is resolved against
  // it and not against the working directory.
  if (file.is_relative()) file = data_dir / file;
  std::error_code ec;
  // Only the folder is resolved, not the last component: if the old cover is a symbolic link, the
  // link itself is compared and removed, not the file it points to.
  const fs::path placed = fs::canonical(file.parent_path(), ec) / file.filename();
  if (ec || placed == fs::canonical(target, ec)) return;
  const auto kind = fs::symlink_status(placed, ec).type();
  if (!ec && (kind == fs::file_type::regular || kind == fs::file_type::symlink)) fs::remove(placed, ec);
}

} // namespace

Result<std::string> write_playlist_cover(AppState& state, std::string_view playlist_id, std::span<const std::uint8_t> image_bytes,
                                         const FileEnv& env) {
  const std::string id(TRY(validate_ipc_id("playlist_id", playlist_id)));
  // Read before the update because its cover_path still names the old file, which the clean-up at
  // the end needs.
  const Playlist playlist = TRY(read_playlist(state, id));

  const fs::path folder = state.data_dir / "playlists";
  std::error_code ec;
  make_private_directories(folder, ec);
  if (ec) return fail(std::string(kPlaylistFolderNotMade));
  // The name depends only on the id, so a second cover for the same playlist replaces the first in
  // place; the clean-up then sees the same path and leaves it.
  const fs::path target = folder / (id + ".jpg");

  const std::string jpeg = TRY(cover_jpeg(image_bytes));
  if (!write_json_atomic(target, jpeg, env)) return fail(std::string(kPlaylistCoverNotWritten));

  std::string relative = "playlists/" + id + ".jpg";
  {
    auto db = TRY(lock_library(state));
    TRY(set_playlist_cover(*db, id, relative));
  }
  remove_previous_cover(state.data_dir, playlist.cover_path, target);
  return relative;
}

Result<Playlist> save_playlist_cover(AppState& state, std::string_view playlist_id, std::span<const std::uint8_t> image_bytes) {
  TRY(write_playlist_cover(state, playlist_id, image_bytes));
  // Read again after the write, so the returned playlist carries the new cover path.
  auto playlist = TRY(read_playlist(state, TRY(validate_ipc_id("playlist_id", playlist_id))));
  return attach_playlist_cover(state, std::move(playlist));
}

} // namespace vornix
