#include "vornix/library/tag_editing.hpp"

#include <optional>
#include <system_error>
#include <utility>

#include "vornix/base/ids.hpp"
#include "vornix/base/text.hpp"
#include "vornix/core/ipc_checks.hpp"
#include "vornix/db/lyrics_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/fs_util/fs_util.hpp"
#include "vornix/fs_util/track_turn.hpp"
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

namespace {

// Ogg keeps its tags in each stream's comment header, and ffmpeg carries the stream's old comments
// over (-map_metadata 0) ahead of anything set for the whole file: there the tags go on the streams.
bool tags_live_on_streams(const fs::path& file) {
  std::string ext = file.extension().native();
  if (!ext.empty()) ext.erase(0, 1);
  const std::string lower = ascii_lower(ext);
  return lower == "ogg" || lower == "oga" || lower == "opus" || lower == "spx";
}

// The field whose text holds a NUL, which ffmpeg's arguments (C strings) would silently cut.
std::optional<std::string_view> field_with_nul(const TrackMetadataUpdate& f) {
  const auto has_nul = [](const std::optional<std::string>& v) { return v && v->find('\0') != std::string::npos; };
  if (has_nul(f.title)) return "title";
  if (has_nul(f.artist)) return "artist";
  if (has_nul(f.album)) return "album";
  if (has_nul(f.genre)) return "genre";
  return std::nullopt;
}

} // namespace

std::vector<std::string> tag_write_arguments(const Track& track, const fs::path& input, const fs::path& output) {
  std::vector<std::pair<std::string_view, std::string>> tags = {{"title", track.title},
                                                                {"artist", track.artist.str()},
                                                                {"album", track.album.str()}};
  if (track.genre && !track.genre->empty_text()) tags.emplace_back("genre", track.genre->str());
  if (track.year) tags.emplace_back("date", std::to_string(*track.year));
  // "file:" keeps a name with a colon or a leading dash from reading as a protocol or an option.
  std::vector<std::string> args = {"-y", "-nostdin", "-protocol_whitelist", "file", "-i", "file:" + input.native(),
                                   "-c", "copy",     "-map_metadata",       "0"};
  for (const auto& [key, value] : tags) {
    args.push_back("-metadata");
    args.push_back(std::string(key) + "=" + value);
  }
  if (tags_live_on_streams(input)) {
    for (const auto& [key, value] : tags) {
      args.push_back("-metadata:s:a");
      args.push_back(std::string(key) + "=" + value);
    }
  }
  args.push_back("file:" + output.native());
  return args;
}

bool write_track_file_tags(const TrackTurn&, const Track& track, const SidecarLookup& lookup) {
  std::error_code ec;
  const auto target = rewrite_target(fs::absolute(fs::path(track.file_path), ec));
  if (ec || !target) return false;
  const auto paths = tag_work_paths(target->file, uuid_v4());
  // One edit at a time in a folder: whatever the work folder holds now was left by an edit that
  // never finished (a killed process), and goes.
  const auto folder_turn = take_file_turn(paths.work_root);
  fs::remove_all(paths.work_root, ec);
  fs::create_directories(paths.work_dir, ec);
  if (ec) return false;

  bool replaced = false;
  auto run = run_ffmpeg(lookup, tag_write_arguments(track, target->file, paths.output));
  if (run && run->success && fs::is_regular_file(paths.output, ec))
    replaced = replace_with_rewritten_copy(paths.output, *target).has_value();
  fs::remove_all(paths.work_root, ec);
  return replaced;
}

Result<Track> update_track_metadata(Guarded<Database>& db, std::string_view raw_id, const TrackMetadataUpdate& fields,
                                    const SidecarLookup& lookup) {
  const std::string id(TRY(validate_ipc_id("id", raw_id)));
  if (const auto field = field_with_nul(fields)) return fail("IPC: " + std::string(*field) + " inválido");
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
  // The file step works where the file is now, with the row as it is now: the track's turn keeps
  // the organiser and the other rewrites away while the copy is made.
  const TrackTurn turn = take_track_turn(id);
  std::optional<Track> current;
  if (auto locked = db.lock()) {
    if (auto row = get_track_by_id(**locked, id); row && *row) current = std::move(**row);
  }
  if (!current) return updated;
  if (lyrics_stale) remove_lyrics_sidecar_files(current->file_path);
  if (!is_tiktok_source(*current)) (void)write_track_file_tags(turn, *current, lookup);
  return updated;
}

} // namespace vornix
