#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "image_codec.hpp"
#include "vornix/cover/covers.hpp"
#include "vornix/cover/image_fit.hpp"
#include "vornix/cover/picture_check.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track_import.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/fs_util/track_turn.hpp"
#include "vornix/library/track_source.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/tags/tag_rewrite.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

// Whole components: `path` is `root` or lies below it (both canonical).
bool inside(const fs::path& root, const fs::path& path) {
  return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

// A picture larger than this on a side is still kept at its size: the folder's cover is the user's picture.
constexpr std::uint32_t kKeptSide = 1u << 15;
constexpr int kFolderCoverQuality = 92;

// cover.jpg holds a JPEG, whatever the picture came as.
Result<std::string> folder_cover_jpeg(std::span<const std::uint8_t> bytes) {
  const auto format = sniff_image_format(bytes);
  if (!format) return fail(std::string(kCoverNotRead));
  if (*format == ImageFormat::Jpeg) {
    // Kept as received, so it is decoded once here: a JPEG signature over anything else is no cover.
    if (!check_picture_bytes(bytes)) return fail(std::string(kCoverNotRead));
    return std::string(bytes.begin(), bytes.end());
  }
  auto jpeg = cover_detail::fit_image_to_jpeg(bytes, {.box = kKeptSide, .enlarge = false, .quality = kFolderCoverQuality});
  if (jpeg) return std::move(*jpeg);
  return fail(std::string(jpeg.error() == cover_detail::ImageFailure::Encode ? kCoverNotCompressed : kCoverNotRead));
}

// Where a track's cover goes, checked: the audio file and the cover's folder inside the library root.
struct CoverPlace {
  Track track;
  fs::path cover;  // formed from the stored path
  fs::path folder; // resolved
};

Result<CoverPlace> cover_place(AppState& state, Database& db, std::string_view track_id) {
  auto track = TRY(get_track_by_id(db, track_id));
  if (!track) return fail(std::string(kTrackNotFound));
  std::error_code ec;
  const fs::path stored(track->file_path);
  const fs::path audio = fs::canonical(stored, ec);
  if (ec) return fail(std::string(kBadAudioPath));
  const fs::path root = TRY(canonical_music_root(state));
  if (!inside(root, audio)) return fail(std::string(kOutsideLibrary));
  // The folder itself must resolve inside the root too: a linked folder above a linked audio file could
  // otherwise carry the cover elsewhere.
  const fs::path folder = fs::canonical(stored.has_parent_path() ? stored.parent_path() : fs::path("."), ec);
  if (ec || !inside(root, folder)) return fail(std::string(kOutsideLibrary));
  return CoverPlace{.track = std::move(*track), .cover = stored.parent_path() / kTrackCoverName, .folder = folder};
}

// The mark a cover.jpg written here carries: one without it is the user's picture.
constexpr const char* kOwnCoverMark = "user.vornix.cover";

bool written_here(const fs::path& file) {
  char mark = 0;
  return ::getxattr(file.c_str(), kOwnCoverMark, &mark, 1) == 1 && mark == '1';
}

Result<std::string> store_cover(Database& db, const CoverPlace& place, std::string_view jpeg, const FileEnv& env) {
  // The folder's cover.jpg that this program did not write stays as the user left it: ours goes beside it.
  std::string_view name = kTrackCoverName;
  struct stat before {};
  bool existed = ::lstat((place.folder / name).c_str(), &before) == 0 && S_ISREG(before.st_mode);
  if (existed && !written_here(place.folder / name)) {
    name = kTrackCoverBesideName;
    existed = ::lstat((place.folder / name).c_str(), &before) == 0 && S_ISREG(before.st_mode);
  }
  const fs::path target = place.folder / name;
  if (!write_json_atomic(target, jpeg, env)) return fail(std::string(kTrackCoverNotWritten));
  (void)::setxattr(target.c_str(), kOwnCoverMark, "1", 1, 0); // without the mark it is only ever written beside

  // A new cover reads like the folder's music does (the atomic write makes new files private).
  if (struct stat audio{}; !existed && ::stat(place.track.file_path.c_str(), &audio) == 0)
    (void)::chmod(target.c_str(), audio.st_mode & 0666);
  // Stored with the folder's exact bytes, as the track's own path is.
  std::string cover_text = (place.cover.parent_path() / name).native();
  TRY(set_track_cover_path(db, place.track.id, cover_text));
  (void)stamp_track_file(db, place.track.file_path);
  return cover_text;
}

} // namespace

Result<DbGuard> lock_library(AppState& state) {
  auto db = lock_db(state.db);
  // The lock's own text, without the context the database adds.
  if (!db && state.db) return fail(std::string(kPoisonedLock));
  return db;
}

Result<std::string> write_track_cover(AppState& state, std::string_view track_id, std::span<const std::uint8_t> image_bytes,
                                      const FileEnv& env) {
  auto db = TRY(lock_library(state));
  const CoverPlace place = TRY(cover_place(state, *db, track_id));
  const std::string jpeg = TRY(folder_cover_jpeg(image_bytes));
  return store_cover(*db, place, jpeg, env);
}

Result<std::string> save_track_cover(AppState& state, std::string_view track_id, std::span<const std::uint8_t> image_bytes,
                                     const CoverEmbedOptions& options) {
  // The track's turn first: the organiser cannot move the file between the picture's write and the
  // cover's, and the row read inside it names where the file is.
  const TrackTurn track_turn = take_track_turn(track_id);
  CoverPlace place;
  {
    auto db = TRY(lock_library(state));
    place = TRY(cover_place(state, *db, track_id));
  }
  const std::string jpeg = TRY(folder_cover_jpeg(image_bytes));
  if (!is_tiktok_source(place.track)) {
    // JPEG and PNG go into the file as they came; other formats as the JPEG players all read.
    const auto format = sniff_image_format(image_bytes);
    PictureData picture;
    if (format == ImageFormat::Png) picture = {.mime = "image/png", .bytes = {image_bytes.begin(), image_bytes.end()}};
    else picture = {.mime = "image/jpeg", .bytes = {jpeg.begin(), jpeg.end()}};
    if (const auto target = rewrite_target(fs::path(place.track.file_path))) {
      // A format TagLib writes no pictures into refuses too: the answer never says the file holds it.
      auto wrote = write_file_tags(*target, {.front_cover = std::move(picture)}, {.ops = options.ops});
      if (!wrote) return fail(wrote.error().context(std::string(kCoverFileNotWritten)));
    }
  }
  auto db = TRY(lock_library(state));
  // The row as it is now: the place was checked under the track's turn, which nothing else has taken since.
  return store_cover(*db, place, jpeg, {});
}

} // namespace vornix
