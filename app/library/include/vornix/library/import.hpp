#pragma once

// Bringing audio files into the library: finding them on disk, probing them, and writing a batch of
// them into table `tracks` in one transaction. The scan and import commands are built on these.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/lyrics_store.hpp"
#include "vornix/db/track_import.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/library/audio_probe.hpp"

namespace vornix {

// ---- finding files ----

// By the extension alone: a type the engine plays (kPlayableAudioExtensions; ASCII case ignored).
[[nodiscard]] bool is_audio_file_path(const std::filesystem::path& path);
// Every audio file below the root, depth first, in the order the file system lists them. Folders
// named ".work", the rewrites' work folders and linked folders are not walked; links to files are
// listed, unless the file a link leads to is listed too (one file is one track); what a rewrite or the
// ingest works on beside a file is not. Never fails.
[[nodiscard]] std::vector<std::filesystem::path> collect_audio_files(const std::filesystem::path& root);
// The same walk, with what the rewrites left or work on (work folders, temporaries) found on the way, and the
// files that are not audio the import takes (pictures, lyrics and other companions of the tracks aside).
struct LibraryWalk {
  std::vector<std::filesystem::path> audio;
  std::vector<std::filesystem::path> work;
  std::vector<std::filesystem::path> not_taken;
};
[[nodiscard]] LibraryWalk walk_library_folder(const std::filesystem::path& root);
// The user's picks (files and folders mixed) as audio files, each once, in first-seen order (a link
// to a file listed too is left out). What is not taken goes to `not_taken` when given: the walk's, and every file
// picked by name that is not audio.
[[nodiscard]] std::vector<std::filesystem::path> collect_import_audio_files(
    std::span<const std::filesystem::path> picks, std::vector<std::filesystem::path>* not_taken = nullptr);
// The file's real path (links anywhere in it followed, "." and ".." resolved) when it is not the path
// itself; nothing when they are the same or the path leads nowhere.
[[nodiscard]] std::optional<std::filesystem::path> real_path_if_other(const std::filesystem::path& path);
// A name taken from a path's part as the user sees it: ill-formed bytes replaced, control characters (a
// line break, a tab) made one space, trimmed.
[[nodiscard]] std::string name_from_path(const std::filesystem::path& part);
// stem.jpg, stem.jpeg, stem.png, stem.webp, then cover.jpg, beside the file.
[[nodiscard]] std::optional<std::filesystem::path> find_cover_beside_file(const std::filesystem::path& audio);

// The same two answers for many files, each folder read once: an import asks them of thousands of files that
// share a few hundred folders, where a look per file costs several system calls.
class FolderLookups {
public:
  [[nodiscard]] std::optional<std::filesystem::path> real_path_if_other(const std::filesystem::path& path);
  [[nodiscard]] std::optional<std::filesystem::path> cover_beside(const std::filesystem::path& audio);

private:
  struct Folder {
    bool listed = false;
    std::optional<std::filesystem::path> real;   // the folder's real path, when it has one
    std::unordered_map<std::string, bool> names; // entry name → whether it is a symbolic link
  };
  const Folder& folder(const std::filesystem::path& dir);
  std::unordered_map<std::string, Folder> folders_;
};

// Why a found file is not brought in; shown to the user beside the file's name.
inline constexpr std::string_view kSkipNotRegular = "no es un archivo normal";
inline constexpr std::string_view kSkipLinkOutside = "enlace fuera de la carpeta";
inline constexpr std::string_view kSkipNoAudio = "sin pista de audio";
inline constexpr std::string_view kSkipUnreadable = "no se puede leer";
inline constexpr std::string_view kSkipNotAudio = "no es un tipo de audio que Vornix reproduzca";
// Looks only at the file's metadata: why the file must not be opened as music (gone, a FIFO, socket,
// device or folder, or a link that leads out of `root`), or nothing when it may be.
[[nodiscard]] std::optional<std::string_view> import_refusal(const std::filesystem::path& file,
                                                             const std::optional<std::filesystem::path>& root);
// The reason a probe's verdict gives for leaving the file out, or nothing when it is music (or the
// probe ran out of time and nothing is known).
[[nodiscard]] std::optional<std::string_view> import_refusal(ProbeVerdict verdict);

// ---- probing ----

// One file with what its probe read; tags all absent when the probe failed or ran out of time.
struct ProbedAudio {
  std::filesystem::path path;
  EmbeddedTags tags;
  // What a scan read of the file, so that writing the batch need not read it again.
  std::optional<FileStamp> stamp;
  // Set when the file is not music: the batch counts it as skipped with this reason.
  std::optional<std::string_view> refusal = std::nullopt;
  // The tags come from a probe of the file (not from what the library already knew).
  bool tags_read = false;
};

// Probes the files (several at once, each under its own time limit); outcomes in the order given,
// each refused as its verdict says, progress as probe_audio_decodes_many reports it.
[[nodiscard]] std::vector<ProbedAudio> probe_audio_with_timeout(std::span<const std::filesystem::path> candidates,
                                                                const ProbeManyOptions& options = {},
                                                                const ProbeProgress& progress = {});

struct KnownFilesCheck {
  std::vector<ProbedAudio> outcomes;
  std::uint64_t reused = 0;
};
// Reads only file metadata: a file the library knows with the same size and modification time and a
// stored duration of at least 1 s carries that duration; every other file carries nothing. Each
// outcome carries the stamp read.
[[nodiscard]] KnownFilesCheck check_known_track_files(std::span<const std::filesystem::path> candidates,
                                                      const std::unordered_map<std::string, TrackFileStats>& known);
// Reads, once, the release (numbers, album credit) of those tracks that were imported before it was
// kept: their files' tags, probed without the library lock. True when some were written. A file that
// is gone or has no sound now keeps none and is read again next time.
[[nodiscard]] Result<bool> read_missing_track_releases(const SharedDatabase& db, std::span<const std::string> track_ids,
                                                       const ProbeManyOptions& options = {});

// What is learnt of one file's audio stream.
using StreamFactsProbe = std::function<TrackAudioFacts(const std::filesystem::path&)>;
// Fills sample rate, channels, bitrate and MusicBrainz id of at most `limit` tracks lacking them,
// newest first. The library lock is held only to read the list and to write one track, never while
// a file is probed. Returns how many tracks were written.
[[nodiscard]] Result<std::uint64_t> backfill_stream_info(const SharedDatabase& db, std::int64_t limit,
                                                         const StreamFactsProbe& probe);

// ---- writing the batch ----

// A file left out of the library, shown by its name.
struct SkippedFile {
  std::string path; // as text to show (bytes that are not UTF-8 replaced)
  std::string reason;

  friend bool operator==(const SkippedFile&, const SkippedFile&) = default;
};
// At most this many skipped files are named in a summary; `skipped` counts them all.
inline constexpr std::size_t kSkippedFilesListed = 100;

struct LibraryImportSummary {
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  std::uint64_t updated = 0;
  std::uint64_t skipped = 0;
  std::vector<SkippedFile> skipped_files;

  friend bool operator==(const LibraryImportSummary&, const LibraryImportSummary&) = default;
};

struct ImportBatchOptions {
  // The folder under which artist and album folders are read (the library root, the chosen folder).
  std::optional<std::filesystem::path> root;
  // The library scan: reads again each known file whose stamp changed (when its item was probed) and
  // removes the tracks whose files are definitely gone (others are only flagged missing). Outside a scan
  // a known file is read again the same way when it changed since its row was stamped.
  bool scan_mode = false;
  // Where the removal may find files gone; the scan passes the library root.
  RemoveMissingOptions removal;
  // In scan mode, every stored file's facts, read under the same lock just before the batch. A file
  // found there is neither looked up nor written again when its size and time are the same; one
  // missing there is new. Without it, each file is looked up.
  const std::unordered_map<std::string, TrackFileStats>* known = nullptr;
  // By file path, the stored copy of a cover embedded in the file: the cover of a new track that has no picture
  // beside it in its folder.
  const std::unordered_map<std::string, std::filesystem::path>* embedded_covers = nullptr;
};

// `db` is the locked library handle. All of the batch is written in one transaction: on any
// failure, COMMIT included, nothing of it remains. A refused item is counted as skipped and never
// becomes a row. A track's file_path keeps the file name's exact bytes, UTF-8 or not.
[[nodiscard]] Result<LibraryImportSummary> import_audio_file(Database& db, std::span<const ProbedAudio> items,
                                                             const ImportBatchOptions& options);

// What the stored row keeps of the file's release: its numbers, album artist and compilation flag.
[[nodiscard]] TrackRelease release_of(const EmbeddedTags& tags);

// The title, artist and album a new track gets from its tags and its folders.
struct TrackNames {
  std::string title;
  std::string artist;
  std::string album;
};
[[nodiscard]] TrackNames derive_track_names(const std::filesystem::path& file, const EmbeddedTags& tags,
                                            const std::optional<std::filesystem::path>& root);

// A new track for a probed file: names from the tags (the folders where they say nothing), the cover
// beside the file or else its own embedded one (stored at `embedded_cover`), the stream's facts, a fresh
// id. The folder import, the library scan and the watcher build new tracks alike; a batch looks for covers
// through its `lookups`.
[[nodiscard]] Track track_from_probe(const ProbedAudio& item, const std::optional<std::filesystem::path>& root,
                                     const std::filesystem::path* embedded_cover = nullptr, FolderLookups* lookups = nullptr);
// What of the tags has no place in the Track record (numbers, album artist, compilation, the file's
// ReplayGain and MusicBrainz id: when the tags were read) and the embedded lyrics (SYLT before USLT),
// for the track just stored. The lyrics' failure is ignored.
[[nodiscard]] Status store_probed_tags(Database& db, const Track& track, const ProbedAudio& item);

// A held file whose stamp is not the stored one (file_changed_since), read again: its row takes what the
// probe's tags now say (title, artist, album, genre, year, numbers, album artist, ReplayGain, MusicBrainz
// id, embedded lyrics) and the stream's duration, with its search row; a name the tags leave blank keeps
// the row's (which may be the user's own edit or the folders'). Lyrics found for an old title or artist
// go, as after an edit. Then the row is stamped. The rescan, the import and the watcher all read a
// changed file through here. Nothing is read again from a probe that read no tags; false then.
[[nodiscard]] Result<bool> reread_track_file(Database& db, std::string_view track_id, const ProbedAudio& item);

// The order in which one import writes its files: the library shows the newest first, so the files are written
// last album track first, and the import then reads as its albums run (artist, album, disc, track, then the file's
// path), whatever order the folder listed them in. Indices into `items`.
[[nodiscard]] std::vector<std::size_t> import_write_order(std::span<const ProbedAudio> items,
                                                          const std::optional<std::filesystem::path>& root);

// ---- embedded lyrics ----

// A lyrics tag's text as the track's record (source "embedded"): escaped line breaks and tabs
// turned into real ones, carriage returns dropped, trimmed; text with LRC line stamps is synced.
[[nodiscard]] TrackLyrics normalize_lyrics_text(std::string_view track_id, std::string_view text);
// Each line without its first stamp, trimmed; blank lines dropped; nothing when no line is left.
[[nodiscard]] std::optional<std::string> synced_to_plain_lyrics(std::string_view lrc);

} // namespace vornix

template <>
struct vornix::json::Record<vornix::SkippedFile> {
  static constexpr std::string_view name = "SkippedFile";
  static constexpr auto fields = std::tuple{json::required("path", &SkippedFile::path),
                                            json::required("reason", &SkippedFile::reason)};
};
template <>
struct vornix::json::Record<vornix::LibraryImportSummary> {
  static constexpr std::string_view name = "LibraryImportSummary";
  static constexpr auto fields = std::tuple{json::required("added", &LibraryImportSummary::added),
                                            json::required("removed", &LibraryImportSummary::removed),
                                            json::required("updated", &LibraryImportSummary::updated),
                                            json::required("skipped", &LibraryImportSummary::skipped),
                                            json::member("skippedFiles", &LibraryImportSummary::skipped_files, json::kOmitEmpty)};
};
