#pragma once

// ReplayGain against the -18 LUFS reference: the album figures measured over the album's pooled blocks (the
// gated loudness of every block of every track, as taggers of ReplayGain 2.0 measure an album), and the figures
// written into the audio files' tags in place, where each container's players read them (tag_rewrite.hpp).

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/db/database.hpp"
#include "vornix/tags/file_tags.hpp"

namespace vornix {

struct SidecarLookup;
class FileOps;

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

// The album's values: measured only once every track of the album has its blocks (`whole`); until then all
// absent, and the album figures the rows and files hold (another tagger's, or an earlier whole measurement)
// stay as they are.
struct AlbumReplayGain {
  std::optional<double> album_lufs;
  std::optional<double> album_peak;
  std::optional<double> album_gain_db;
  bool whole = false;
  std::vector<AlbumTrackGain> tracks;
  std::vector<std::string> unmeasured; // the album's tracks without blocks of their loudness
};

// The album loudness of tracks' gated blocks pooled (ebur128_loudness_global_multiple's gate); none when no
// block is left.
[[nodiscard]] std::optional<double> pooled_album_loudness(std::span<const std::vector<double>> tracks_blocks);

// The caller holds the database lock. Writes each analysed track's own figures of the album as filed,
// and, when every track of it has its blocks, the album's (pooled loudness, highest track peak), one
// statement each and no transaction (rows written before a failure stay); then lists the analysed
// tracks. Errors are the database's ("album loudness: …" for the read).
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

// The prefix of a track's note when its file does not hold the gains its row has.
inline constexpr std::string_view kGainOnlyInLibrary = "solo en la biblioteca";

struct ReplayGainFileWrite {
  ReplayGainWrite outcome = ReplayGainWrite::Skipped;
  std::string track_id;
  std::string file_path; // as the row names it when the write was tried
  // Why the file does not hold the gains ("el archivo es de solo lectura", …); empty once it does, and for a
  // track the library no longer has.
  std::string why;

  [[nodiscard]] bool only_in_library() const { return !why.empty(); }
  // "solo en la biblioteca: <why>"; empty when the file holds them.
  [[nodiscard]] std::string note() const;
};
[[nodiscard]] std::vector<ReplayGainWrite> outcomes_of(const std::vector<ReplayGainFileWrite>& writes);

// Blocks while the files are written; never called with the library locked. Files are handled one after
// another, each on its own in its track's turn (a relative `file_path` lies in `music_root`); given the
// library, the path is read again inside the turn, so a file the organiser moved is written where it is
// now. A missing file is skipped; a linked file is written where the link leads; what an older version's
// killed write left beside the file is removed first; a file that cannot take the tags (read-only, a
// full disk, changed meanwhile) is Failed and keeps them as they were. Given the library, each track's
// row then says whether its file holds the gains (`replaygain_file_note`: "solo en la biblioteca: <why>",
// or none). One writer per file at a time in this process. Gives each file's outcome, in order.
// `lookup` is no longer used; `ops` is the file seam (tests), nullptr the real one.
std::vector<ReplayGainFileWrite> write_replaygain_tags(const SidecarLookup& lookup, const std::filesystem::path& music_root,
                                                       const std::vector<AlbumTrackGain>& tracks,
                                                       std::optional<double> album_lufs, std::optional<double> album_peak,
                                                       std::optional<double> album_gain_db, const SharedDatabase& library = {},
                                                       const FileOps* ops = nullptr);

// The album's files as update_album_replaygain left them: its figures when measured whole; otherwise only
// each track's own, the album tags the files hold left as they are.
std::vector<ReplayGainFileWrite> write_album_replaygain_tags(const std::filesystem::path& music_root,
                                                             const AlbumReplayGain& album, const SharedDatabase& library,
                                                             const FileOps* ops = nullptr);

} // namespace vornix
