#pragma once

// The probe of one audio file: the file is opened in-process with the FFmpeg libraries, its first
// 0.08 s decoded, and the input's description written in the text form the ffmpeg program prints
// (tag lines and the Duration line), which parse_ffmpeg_tag_listing reads. One parser serves both
// this listing and a report captured from the ffmpeg program.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

  friend bool operator==(const EmbeddedTags&, const EmbeddedTags&) = default;
};

// Reads tag lines ("key : value") and the first "Duration:" line of an ffmpeg-style report. Never fails.
[[nodiscard]] EmbeddedTags parse_ffmpeg_tag_listing(std::string_view report);

inline constexpr std::chrono::milliseconds kProbeTimeLimit{4000};

struct ProbeOptions {
  // Measured from the moment the file's probe starts; a probe past it is abandoned.
  std::chrono::milliseconds time_limit = kProbeTimeLimit;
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
// Any thread. The first embedded cover picture of the file, opened as describe_audio_input opens it; nothing when it
// has none or cannot be opened in time.
[[nodiscard]] std::optional<EmbeddedPicture> read_embedded_picture(const std::filesystem::path& path,
                                                                   const ProbeOptions& options = {});

// A file's tags with the verdict on the file.
struct ProbeReport {
  EmbeddedTags tags;
  ProbeVerdict verdict = ProbeVerdict::NotAFile;

  friend bool operator==(const ProbeReport&, const ProbeReport&) = default;
};
// Any thread. The tags are all absent for a file that cannot be opened or a probe past the time limit.
[[nodiscard]] ProbeReport probe_audio_file(const std::filesystem::path& path, const ProbeOptions& options = {});

// Any thread. The file's tags and duration; every field absent for a file that cannot be opened or a
// probe that ran past the time limit.
[[nodiscard]] EmbeddedTags probe_audio_decodes(const std::filesystem::path& path, const ProbeOptions& options = {});

// The name of the threads that probe many files at once: a word of the idle class, so that a folder of thousands
// runs only on processor time the window's commands leave.
inline constexpr std::string_view kProbeThreadName = "vornix-ingest-probe";

struct ProbeManyOptions {
  ProbeOptions probe;
  // Files probed at the same time; 0 takes one per processor, at most 4.
  unsigned parallel = 0;
};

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
