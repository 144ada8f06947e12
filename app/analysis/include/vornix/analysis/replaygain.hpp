#pragma once

// ReplayGain against the -18 LUFS reference: the album figures recomputed from the stored loudness
// of the album's tracks (the loudest track sets the album gain), and the figures written into the
// audio files' tags in place, where each container's players read them (tag_rewrite.hpp).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/db/database.hpp"
#include "vornix/tags/file_tags.hpp"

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

// What one file's tags are to say: the analysis's values, each absent one a tag the file is to carry none
// of (the writer writes none and takes an old one away), never a stand-in.
struct ReplayGainFileTags {
  GainTags gains;
  bool file_has_none = false; // absent values take the file's old tags away
};
[[nodiscard]] ReplayGainFileTags replaygain_file_tags(const AlbumTrackGain& track, std::optional<double> album_gain_db,
                                                      std::optional<double> album_peak);

// What happened to one file.
enum class ReplayGainWrite { Written, Skipped, Failed };

// Blocks while the files are written; never called with the library locked. Files are handled one after
// another, each on its own in its track's turn (a relative `file_path` lies in `music_root`); given the
// library, the path is read again inside the turn, so a file the organiser moved is written where it is
// now. A missing file is skipped; a linked file is written where the link leads; what an older version's
// killed write left beside the file is removed first; a file that cannot take the tags (read-only, a
// full disk, changed meanwhile) is Failed and keeps them as they were. One writer per file at a time in
// this process. Gives each file's outcome, in order. `lookup` is no longer used.
std::vector<ReplayGainWrite> write_replaygain_tags(const SidecarLookup& lookup, const std::filesystem::path& music_root,
                                                   const std::vector<AlbumTrackGain>& tracks, std::optional<double> album_lufs,
                                                   std::optional<double> album_peak, std::optional<double> album_gain_db,
                                                   const SharedDatabase& library = {});

} // namespace vornix
