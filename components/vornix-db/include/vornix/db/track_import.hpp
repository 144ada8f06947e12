#pragma once

// What the import of audio files reads and writes of existing track rows. Every operation runs on
// the writer, so inside the import's transaction it sees the rows the same batch has added.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix {

struct Database;

// A file's size and modification time (whole seconds since 1970, and the same time in nanoseconds);
// all absent when they cannot be read.
struct FileStamp {
  std::optional<std::int64_t> mtime;
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> mtime_ns;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
// Links followed, as the removal of missing files looks at them.
[[nodiscard]] FileStamp read_file_stamp(const std::filesystem::path& path);

// What a track row keeps of its file: the duration read, and the stamp of the file as last read or
// written by the library (absent for rows stored before every import kept it).
struct TrackFileStats {
  double duration_secs = 0;
  std::optional<std::int64_t> file_mtime;
  std::optional<std::int64_t> file_size;
  std::optional<std::int64_t> file_mtime_ns;
};
// Whether the file may hold something else than what its row was read from: a size or a time that is
// not the stored one, or a row that keeps none. Nanoseconds are compared where both sides have them,
// so that a tagger writing within the second of the last read is still seen. A file whose stamp
// cannot be read now is not called changed: there is nothing to read again.
[[nodiscard]] bool file_changed_since(const TrackFileStats& stored, const FileStamp& now);

struct StoredTrackFile {
  std::string id;
  TrackFileStats stats;
};

// The first track stored under exactly this file path, or none.
[[nodiscard]] Result<std::optional<StoredTrackFile>> find_track_file_by_path(Database& db, std::string_view file_path);
[[nodiscard]] Status set_track_duration(Database& db, std::string_view id, double duration_secs);
// A track's place in its release, as its file's tags give it. Stored 0 means the tags were read and
// gave none; a row never read has NULL (none here either).
struct TrackNumbers {
  std::optional<std::int32_t> disc;
  std::optional<std::int32_t> track;
  friend bool operator==(const TrackNumbers&, const TrackNumbers&) = default;
};
// A track's release as its file's tags give it: its place, the release's own artist (blank: none) and
// whether it is a compilation of several artists. Stored `compilation` 0 or 1 once the tags were read;
// a row never read has NULL.
struct TrackRelease {
  TrackNumbers numbers;
  std::optional<std::string> album_artist;
  bool compilation = false;
  friend bool operator==(const TrackRelease&, const TrackRelease&) = default;
};
// Records what a read of the file's tags gave for the track stored under `file_path`.
[[nodiscard]] Status set_track_release(Database& db, std::string_view file_path, const TrackRelease& release);
// The file's own ReplayGain and MusicBrainz id, as its tags give them: stored only when given, so that a
// measurement or an identification already held is kept.
struct TrackTagFacts {
  std::optional<double> track_gain_db;
  std::optional<double> track_peak;
  std::optional<double> album_gain_db;
  std::optional<double> album_peak;
  std::optional<std::string> musicbrainz_id;
};
[[nodiscard]] Status set_track_tag_facts(Database& db, std::string_view file_path, const TrackTagFacts& facts);
// Of the given tracks, the file paths (exact bytes) of those whose tags were never read for their
// release: imported before the numbers or the album credit were kept. Each path once.
[[nodiscard]] Result<std::vector<std::string>> files_never_numbered(Database& db, std::span<const std::string> track_ids);
// Keeps `stamp` as what the library last saw of the file stored under `file_path`.
[[nodiscard]] Status set_track_file_stamp(Database& db, std::string_view file_path, const FileStamp& stamp);
// The one way to note the file as the library leaves it: after an import reads it and after every
// write of the library's own (tags, covers, gains), so that a later change by another program is told
// from ours, and a moved file from another of its name. Reads the file's stamp now; a file that cannot
// be read keeps the stamp stored.
[[nodiscard]] Status stamp_track_file(Database& db, std::string_view file_path);
// The stored facts of the track's file; nothing when there is no such track.
[[nodiscard]] Result<std::optional<TrackFileStats>> track_file_stats(Database& db, std::string_view track_id);

} // namespace vornix
