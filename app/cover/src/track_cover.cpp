#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "vornix/cover/covers.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/fs_util/track_turn.hpp"
#include "vornix/library/track_source.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

// Whole components: `path` is `root` or lies below it (both canonical).
bool inside(const fs::path& root, const fs::path& path) {
  return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

// The audio file's extension for the temporary output, so that ffmpeg keeps the container; "opus" when
// there is none or it is not text.
std::string work_extension(const fs::path& audio) {
  const std::string ext = audio.extension().native();
  if (ext.size() <= 1 || !is_valid_utf8(ext)) return "opus";
  return ext.substr(1);
}

// The file protocol named in the argument itself, so that a name holding ":" is never read as another one.
std::string file_argument(std::string_view path) { return "file:" + std::string(path); }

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
  auto track = TRY(get_track_by_id(*db, track_id));
  if (!track) return fail(std::string(kTrackNotFound));

  std::error_code ec;
  const fs::path stored(track->file_path);
  const fs::path audio = fs::canonical(stored, ec);
  if (ec) return fail(std::string(kBadAudioPath));
  const fs::path root = TRY(canonical_music_root(state));
  if (!inside(root, audio)) return fail(std::string(kOutsideLibrary));
  // The folder itself must resolve inside the root too: a linked folder above a linked audio file could
  // otherwise carry the cover elsewhere.
  const fs::path cover = stored.parent_path() / kTrackCoverName;
  const fs::path folder = fs::canonical(stored.has_parent_path() ? stored.parent_path() : fs::path("."), ec);
  if (ec || !inside(root, folder)) return fail(std::string(kOutsideLibrary));

  if (!write_json_atomic(folder / kTrackCoverName, image_bytes, env)) return fail(std::string(kTrackCoverNotWritten));
  // Stored with the folder's exact bytes, as the track's own path is.
  std::string cover_text = cover.native();
  TRY(set_track_cover_path(*db, track->id, cover_text));
  return cover_text;
}

void embed_cover_into_audio(const TrackTurn&, const Track& track, std::string_view cover_path, const CoverEmbedOptions& options) {
  if (is_tiktok_source(track)) return;
  // The file itself (a link's target), so that the link stays a link; its folder holds the work.
  const auto target = rewrite_target(fs::path(track.file_path));
  if (!target) return;
  const fs::path work = target->file.parent_path() / kCoverWorkFolder;
  // Two embeddings in one folder would share the work folder and its file: they take turns, and what
  // the folder holds when a turn begins was left by a run that never finished.
  const auto turn = take_file_turn(work);
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work, ec);
  if (ec) return;
  const fs::path output = work / ("tagged." + work_extension(target->file));
  const std::vector<std::string> args{"-y",
                                      "-protocol_whitelist",
                                      "file",
                                      "-i",
                                      file_argument(target->file.native()),
                                      "-protocol_whitelist",
                                      "file",
                                      "-i",
                                      file_argument(cover_path),
                                      "-map",
                                      "0",
                                      "-map",
                                      "1",
                                      "-c",
                                      "copy",
                                      "-disposition:v:0",
                                      "attached_pic",
                                      file_argument(output.native())};
  auto ran = run_sidecar_blocking(options.lookup, "ffmpeg", args, options.limit);
  if (ran && ran->success && fs::is_regular_file(output, ec)) (void)replace_with_rewritten_copy(output, *target);
  fs::remove_all(work, ec);
}

Result<std::string> save_track_cover(AppState& state, std::string_view track_id, std::span<const std::uint8_t> image_bytes,
                                     const CoverEmbedOptions& options) {
  // The track's turn first: the organiser cannot move the file between the cover's write and the
  // embedding, and the row read inside it names where the file is.
  const TrackTurn track_turn = take_track_turn(track_id);
  auto cover = TRY(write_track_cover(state, track_id, image_bytes));
  std::optional<Track> track;
  {
    auto db = TRY(lock_library(state));
    if (auto read = get_track_by_id(*db, track_id); read && *read) track = std::move(**read);
  }
  if (track) embed_cover_into_audio(track_turn, *track, cover, options);
  return cover;
}

} // namespace vornix
