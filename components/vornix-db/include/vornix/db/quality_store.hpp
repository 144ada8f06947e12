#pragma once

// Per-track audio-quality records (table `track_audio_quality`): what the analysis found and the
// engine version and file size/time it saw. Every operation takes the handle already locked by its
// caller and runs on the writer; failures are SQLite's own errors, without a label.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"

namespace vornix {

struct Database;
namespace sql {
class Connection;
}

struct TrackAudioQuality {
  std::string track_id;
  std::string source_quality;
  std::string dsp_profile;
  std::string codec_kind;
  bool is_lossless = false;
  std::int64_t engine_version = 1;
  std::optional<double> lufs;
  std::optional<double> true_peak_db;
  std::optional<double> dynamic_range_est;
  std::optional<std::string> notes_json;
  std::optional<std::int64_t> file_mtime;
  std::optional<std::int64_t> file_size;

  friend bool operator==(const TrackAudioQuality &, const TrackAudioQuality &) = default;
};

// S33.
[[nodiscard]] Status create_track_audio_quality_table(sql::Connection &w);

[[nodiscard]] Result<std::optional<TrackAudioQuality>> get_track_audio_quality(Database &db, std::string_view track_id);
// Inserts or replaces the whole record, absent values as NULL; `analyzed_at` is now.
[[nodiscard]] Status upsert_track_audio_quality(Database &db, const TrackAudioQuality &q);
// The next present, uncorrupted track without a record or with one older than `engine_version`:
// tracks without loudness first, then the newest.
[[nodiscard]] Result<std::optional<std::string>> next_track_needing_quality_scan(Database &db, std::int64_t engine_version);

} // namespace vornix
