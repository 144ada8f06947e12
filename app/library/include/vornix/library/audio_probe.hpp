#pragma once

// The probe of one audio file, in this process: its tags read through TagLib (no time limit: the cost
// is bounded by the file), and the file opened with the FFmpeg libraries with its first 0.08 s decoded,
// to decide whether it holds sound and for how long. The input's description in the text form the
// ffmpeg program prints (describe_audio_input) and its reader (parse_ffmpeg_tag_listing) serve the
// callers that want that listing; the probe's tags never go through text.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/tags/file_tags.hpp"

namespace vornix {

// A file's embedded tags as the probe reads them; every field is absent when the report lacks it.
struct EmbeddedTags {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::int32_t> year;
  std::optional<std::string> genre;
  std::optional<std::string> musical_key;
  std::optional<double> bpm;
  std::optional<double> duration_secs;
  std::optional<std::string> lyrics;
  // The numbers of "3/12"-style track and disc tags (1 and up).
  std::optional<std::int32_t> track_number;
  std::optional<std::int32_t> disc_number;
  // The release's own artist (album_artist, TPE2) and its compilation flag (TCMP, cpil, COMPILATION).
  std::optional<std::string> album_artist;
  std::optional<bool> compilation;
  // Read only from the file's own tags (the listing has none of these).
  std::optional<std::int32_t> track_total;
  std::optional<std::int32_t> disc_total;
  std::vector<std::string> artists; // every artist named (ARTISTS, else every ARTIST)
  std::optional<std::int32_t> original_year;
  std::optional<std::string> synced_lyrics; // SYLT as LRC text
  std::optional<std::string> title_sort;
  std::optional<std::string> artist_sort;
  std::optional<std::string> album_sort;
  std::optional<std::string> album_artist_sort;
  std::optional<std::string> musicbrainz_track_id;
  GainTags replaygain;
  std::vector<TagPicture> pictures;

  friend bool operator==(const EmbeddedTags&, const EmbeddedTags&) = default;
};

// What TagLib read, as the probe's record (the artist falls back on the album artist).
[[nodiscard]] EmbeddedTags embedded_tags_of(const FileTags& tags);

// Reads tag lines ("key : value") and the first "Duration:" line of an ffmpeg-style report. Never fails.
[[nodiscard]] EmbeddedTags parse_ffmpeg_tag_listing(std::string_view report);

inline constexpr std::chrono::milliseconds kProbeTimeLimit{4000};

// Where a run of probes spends its time, summed over the files (for the import's report of its parts).
struct ProbeTimes {
  std::atomic<std::uint64_t> tag_read_ns{0}; // TagLib reading the tags and the headers
  std::atomic<std::uint64_t> probe_ns{0};    // FFmpeg opening and decoding, for the files TagLib could not decide
};

struct ProbeOptions {
  // The processor time the FFmpeg side of one probe may take (a file that decodes for that long is not
  // worth waiting for); ten times as much of the clock's, for a file system that answers slowly. The
  // tags are read whatever either says: a busy machine never costs a file its tags.
  std::chrono::milliseconds time_limit = kProbeTimeLimit;
  ProbeTimes* times = nullptr;
};

// What the probe learnt of the file itself.
enum class ProbeVerdict : std::uint8_t {
  Audio,      // a media file with at least one audio stream
  NoAudio,    // read, but nothing FFmpeg can play as sound (another kind of file, or a file without audio)
  NotAFile,   // gone, or not a regular file (links followed): a FIFO, socket, device or folder, never opened
  Unreadable, // there, but could not be opened for reading
  TimedOut,   // ran past the time limit: nothing is known
};

// What one in-process open of a file reports, before parsing.
struct ProbeListing {
  // The input's description as the ffmpeg program prints it ("Input #0, …", "Metadata:", tag lines,
  // "Duration: …", stream lines); empty when the file could not be opened at all.
  std::string text;
  bool timed_out = false;
  ProbeVerdict verdict = ProbeVerdict::NotAFile;
  // The container's duration, when it says one.
  std::optional<double> duration_secs;
};

// Any thread. Opens the file (only the "file" protocol, also for anything the container names),
// decodes its first 0.08 s and describes it. Never fails: whatever was printed before an error is kept.
// Only a regular file is opened. The path's bytes are used as they are, UTF-8 or not.
[[nodiscard]] ProbeListing describe_audio_input(const std::filesystem::path& path, const ProbeOptions& options = {});

// A picture the file carries inside it (a JPEG or PNG cover), as its bytes and the extension of its kind.
struct EmbeddedPicture {
  std::vector<std::uint8_t> bytes;
  std::string_view extension;
};
// Any thread. The file's front cover (the first picture when none says front), read through TagLib, when it is a
// JPEG or a PNG; nothing when it has none or cannot be read. `options` is no longer used.
[[nodiscard]] std::optional<EmbeddedPicture> read_embedded_picture(const std::filesystem::path& path,
                                                                   const ProbeOptions& options = {});

// A file's tags with the verdict on the file.
struct ProbeReport {
  EmbeddedTags tags;
  ProbeVerdict verdict = ProbeVerdict::NotAFile;

  friend bool operator==(const ProbeReport&, const ProbeReport&) = default;
};
// Any thread. The tags are all absent for a file that cannot be opened; a probe past its time limit
// still has them (TimedOut tells only that FFmpeg gave up; a file TagLib read as audio is Audio then).
[[nodiscard]] ProbeReport probe_audio_file(const std::filesystem::path& path, const ProbeOptions& options = {});

// Any thread. The file's tags and duration; every field absent for a file that cannot be opened.
[[nodiscard]] EmbeddedTags probe_audio_decodes(const std::filesystem::path& path, const ProbeOptions& options = {});

// The name of the threads that probe many files at once: a word of the idle class, so that a folder of thousands
// runs only on processor time the window's commands leave.
inline constexpr std::string_view kProbeThreadName = "vornix-ingest-probe";

struct ProbeManyOptions {
  ProbeOptions probe;
  // Files probed at the same time; 0 takes one per processor this process may run on.
  unsigned parallel = 0;
};
// The processors this process may run on (its affinity), at least 1.
[[nodiscard]] unsigned usable_processors();

// How far a run of probes has come: called on the calling thread only, in increasing order, with
// each multiple of `step` reached and then with the total.
struct ProbeProgress {
  std::size_t step = 32;
  std::function<void(std::size_t done)> report;
};

// Any thread. Probes every file, several at once; the results come back in the order of the paths.
[[nodiscard]] std::vector<EmbeddedTags> probe_audio_decodes_many(std::span<const std::filesystem::path> paths,
                                                                 const ProbeManyOptions& options = {});
// The same, reporting progress while the files are probed; the workers run from the first file to
// the last without waiting for each other between reports.
[[nodiscard]] std::vector<EmbeddedTags> probe_audio_decodes_many(std::span<const std::filesystem::path> paths,
                                                                 const ProbeManyOptions& options, const ProbeProgress& progress);
// The same with each file's verdict.
[[nodiscard]] std::vector<ProbeReport> probe_audio_files_many(std::span<const std::filesystem::path> paths,
                                                              const ProbeManyOptions& options,
                                                              const ProbeProgress& progress = {});

} // namespace vornix
