#include "vornix/library/tag_editing.hpp"

#include <system_error>

#include "vornix/base/ids.hpp"
#include "vornix/base/text.hpp"
#include "vornix/core/ipc_checks.hpp"
#include "vornix/db/lyrics_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/fs_util/fs_util.hpp"
#include "vornix/library/track_source.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix {
namespace fs = std::filesystem;

TagWorkPaths tag_work_paths(const fs::path& audio_file, std::string_view edit_name) {
  std::string ext = audio_file.extension().native();
  if (!ext.empty()) ext.erase(0, 1);
  if (ext.empty() || !is_valid_utf8(ext)) ext = "mp3";
  TagWorkPaths paths;
  paths.work_root = audio_file.parent_path() / kTagWorkFolder;
  paths.work_dir = paths.work_root / edit_name;
  paths.output = paths.work_dir / ("tagged." + ext);
  return paths;
}

std::vector<std::string> tag_write_arguments(const Track& track, const fs::path& input, const fs::path& output) {
  // "file:" keeps a name with a colon or a leading dash from reading as a protocol or an option.
  std::vector<std::string> args = {"-y",
                                   "-nostdin",
                                   "-protocol_whitelist",
                                   "file",
                                   "-i",
                                   "file:" + input.string(),
                                   "-c",
                                   "copy",
                                   "-map_metadata",
                                   "0",
                                   "-metadata",
                                   "title=" + track.title,
                                   "-metadata",
                                   "artist=" + track.artist.str(),
                                   "-metadata",
                                   "album=" + track.album.str()};
  if (track.genre && !track.genre->empty_text()) {
    args.push_back("-metadata");
    args.push_back("genre=" + track.genre->str());
  }
  if (track.year) {
    args.push_back("-metadata");
    args.push_back("date=" + std::to_string(*track.year));
  }
  args.push_back("file:" + output.string());
  return args;
}

bool write_track_file_tags(const Track& track, const SidecarLookup& lookup) {
  std::error_code ec;
  const auto audio = fs::absolute(fs::path(track.file_path), ec);
  if (ec || !fs::exists(audio, ec) || fs::is_directory(audio, ec)) return false;
  const auto paths = tag_work_paths(audio, uuid_v4());
  // A folder of its own, made new: never one that another edit (or anything else) already uses. A
  // finishing edit may remove the shared parent between the two steps, so they are tried again.
  bool made = false;
  for (int attempt = 0; attempt < 3 && !made; ++attempt) {
    fs::create_directories(paths.work_root, ec);
    made = !ec && fs::create_directory(paths.work_dir, ec) && !ec;
  }
  if (!made) return false;

  bool replaced = false;
  auto run = run_ffmpeg(lookup, tag_write_arguments(track, audio, paths.output));
  if (run && run->success && fs::is_regular_file(paths.output, ec)) replaced = rename_with_retry(paths.output, audio).has_value();
  fs::remove_all(paths.work_dir, ec);
  fs::remove(paths.work_root, ec); // only when no other edit is using it
  return replaced;
}

Result<Track> update_track_metadata(Guarded<Database>& db, std::string_view raw_id, const TrackMetadataUpdate& fields,
                                    const SidecarLookup& lookup) {
  const std::string id(TRY(validate_ipc_id("id", raw_id)));
  bool lyrics_stale = false;
  Track updated;
  {
    auto locked = TRY(db.lock());
    auto before = TRY(get_track_by_id(*locked, id));
    if (!before) return fail("Pista no encontrada");
    updated = TRY(update_track_tags(*locked, id, fields));
    lyrics_stale = updated.title != before->title || updated.artist != before->artist;
    if (lyrics_stale) (void)delete_track_lyrics(*locked, id);
  }
  if (lyrics_stale) remove_lyrics_sidecar_files(updated.file_path);
  if (!is_tiktok_source(updated)) (void)write_track_file_tags(updated, lookup);
  return updated;
}

} // namespace vornix
