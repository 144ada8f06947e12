#pragma once

// Editing a track's title, artist, album, genre and year: the database row first (the authority),
// then, best effort, the audio file's own tags through ffmpeg over a copy that replaces the file by
// one rename.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track.hpp"
#include "vornix/db/track_updates.hpp"

namespace vornix {

struct SidecarLookup;

// Where one edit works: its own folder below ".tag-work" beside the audio file (so two edits in one
// folder never share an output), and "tagged.<ext>" in it; "mp3" when the file has no extension or
// one that is not UTF-8.
struct TagWorkPaths {
  std::filesystem::path work_root; // <folder>/.tag-work
  std::filesystem::path work_dir;  // <folder>/.tag-work/<edit>
  std::filesystem::path output;    // <work_dir>/tagged.<ext>
};
[[nodiscard]] TagWorkPaths tag_work_paths(const std::filesystem::path& audio_file, std::string_view edit_name);

// ffmpeg's arguments that copy the streams and every tag of `input` into `output` with the track's
// title, artist and album, its genre when not empty and its year when known; for an Ogg file (ogg,
// oga, opus, spx) on its audio streams too, where that container keeps them. Only local files are
// read ("-protocol_whitelist file").
[[nodiscard]] std::vector<std::string> tag_write_arguments(const Track& track, const std::filesystem::path& input,
                                                           const std::filesystem::path& output);

class TrackTurn;
// Writes the track's tags into its file; the caller holds the track's turn and read `track` inside
// it. A linked file is rewritten where the link leads and keeps its mode. Never fails: a missing
// file, a work folder that cannot be made, an ffmpeg that cannot start, fails or runs past its
// limit, a file moved away meanwhile and a failed rename all leave the file as it was. Returns
// whether the file was replaced. One edit at a time per folder.
bool write_track_file_tags(const TrackTurn& turn, const Track& track, const SidecarLookup& lookup);

// The command's body: checks the id and the texts (a NUL is refused: "IPC: <field> inválido"),
// applies the edit under the database lock (dropping the lyrics when the title or the artist
// changed), then, in the track's turn and with its row as it is then, writes the file's tags unless
// the track came from TikTok. Errors: the id check's, "poisoned lock: another task failed inside",
// "Pista no encontrada", "año inválido (usa 1900–2100)" and the database's. Blocks while ffmpeg runs.
[[nodiscard]] Result<Track> update_track_metadata(Guarded<Database>& db, std::string_view id, const TrackMetadataUpdate& fields,
                                                  const SidecarLookup& lookup);

} // namespace vornix
