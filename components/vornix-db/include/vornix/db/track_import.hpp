#pragma once

// What the import of audio files reads and writes of existing track rows. Every operation runs on
// the writer, so inside the import's transaction it sees the rows the same batch has added.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix {

struct Database;

struct StoredTrackDuration {
  std::string id;
  double duration_secs = 0;
};

// The first track stored under exactly this file path, or none.
[[nodiscard]] Result<std::optional<StoredTrackDuration>> find_track_duration_by_file_path(Database& db,
                                                                                          std::string_view file_path);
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
// The file's modification time (whole seconds since 1970) and size as last seen by a scan.
[[nodiscard]] Status set_track_file_facts(Database& db, std::string_view file_path, std::optional<std::int64_t> file_mtime,
                                          std::optional<std::int64_t> file_size);
// The size a scan last saw of the track's file; nothing when none was kept or there is no such track.
[[nodiscard]] Result<std::optional<std::int64_t>> track_file_size(Database& db, std::string_view track_id);

} // namespace vornix
