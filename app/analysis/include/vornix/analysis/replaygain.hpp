#pragma once

// ReplayGain against the -18 LUFS reference: the album figures recomputed from the stored loudness
// of the album's tracks (the loudest track sets the album gain), and the figures written into the
// audio files as tags by an ffmpeg stream copy that replaces the file only once it is known good.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/db/database.hpp"

namespace vornix {

struct SidecarLookup;

// The values a file's tags get. An absent value is one the file is to carry no tag for: the writer writes none
// (and takes away one it wrote before), never a stand-in.
struct AlbumTrackGain {
  std::string file_path;
  std::optional<double> lufs;
  std::optional<double> peak; // linear, at least 0.0001
  std::optional<double> gain_db;
  std::string track_id = {}; // the turn its file is rewritten in; none for a file that is no track

  friend bool operator==(const AlbumTrackGain&, const AlbumTrackGain&) = default;
};

// The album's values; all absent when no track of the album has a loudness.
struct AlbumReplayGain {
  std::optional<double> album_lufs;
  std::optional<double> album_peak;
  std::optional<double> album_gain_db;
  std::vector<AlbumTrackGain> tracks;
};

// The caller holds the database lock. Writes the six figures of every analysed track of exactly this
// artist and album, one statement each and no transaction (rows written before a failure stay), then
// lists the album's analysed tracks. Errors are the database's ("album loudness: …" for the read).
[[nodiscard]] Result<AlbumReplayGain> update_album_replaygain(Database& db, std::string_view artist, std::string_view album);

// "+2.00 dB" / "-4.30 dB" and "0.987654".
[[nodiscard]] std::string format_replaygain_gain(double gain_db);
[[nodiscard]] std::string format_replaygain_peak(double peak);

// ffmpeg's arguments that copy every stream of `audio` into `output` with the five ReplayGain tags; an absent value
// is set empty, which takes the tag away.
[[nodiscard]] std::vector<std::string> replaygain_write_args(std::string_view audio_text, std::string_view output_text,
                                                             const AlbumTrackGain& track, std::optional<double> album_gain_db,
                                                             std::optional<double> album_peak);

// What happened to one file.
enum class ReplayGainWrite { Written, Skipped, Failed };

// Blocks while ffmpeg runs; never called with the library locked. Files are handled one after another,
// each on its own in its track's turn (a relative `file_path` lies in `music_root`); given the library,
// the path is read again inside the turn, so a file the organiser moved is written where it is now. A
// missing file is skipped; a linked file is rewritten where the link leads and keeps its mode; what a
// killed write left beside the file is removed first; a failed or cut-short copy is removed and leaves
// the file untouched. One writer per file at a time in this process. Gives each file's outcome, in order.
std::vector<ReplayGainWrite> write_replaygain_tags(const SidecarLookup& lookup, const std::filesystem::path& music_root,
                                                   const std::vector<AlbumTrackGain>& tracks, std::optional<double> album_lufs,
                                                   std::optional<double> album_peak, std::optional<double> album_gain_db,
                                                   const SharedDatabase& library = {});

} // namespace vornix
