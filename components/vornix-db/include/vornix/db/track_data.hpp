#pragma once

// Per-track stored data beside the track row: seek-index rows, the precompute record
// (palette, peak, RMS) and the similarity feature vector. The handle is locked by the caller;
// everything runs on the writer.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix {

struct Database;

// ---- seek index ----
// A second store for the same track replaces size, time, JSON and stamp.
[[nodiscard]] Status upsert_seek_index(Database& db, std::string_view track_id, std::int64_t file_size, std::int64_t file_mtime,
                                       std::string_view index_json);
[[nodiscard]] Result<std::optional<std::string>> get_seek_index_json(Database& db, std::string_view track_id);

// ---- precompute record ----
struct TrackPrecompute {
  std::string track_id;
  std::optional<std::vector<std::string>> cover_palette;
  std::optional<float> audio_peak_db;
  std::optional<float> audio_rms;
  std::string computed_at;

  friend bool operator==(const TrackPrecompute&, const TrackPrecompute&) = default;
};
[[nodiscard]] std::string serialize_track_precompute(const TrackPrecompute& p);

[[nodiscard]] Result<std::optional<TrackPrecompute>> read_track_precompute_row(Database& db, std::string_view track_id);
// A value not given keeps the stored one; computed_at always moves.
[[nodiscard]] Status upsert_track_precompute(Database& db, std::string_view track_id,
                                             const std::optional<std::vector<std::string>>& palette,
                                             std::optional<float> peak_db, std::optional<float> rms);

// ---- feature vector ----
// Never fails: any failure, NULL or unparsable text gives none.
[[nodiscard]] std::optional<std::vector<float>> get_track_feature_vector(Database& db, std::string_view track_id);
// Every stored, readable vector in one pass (a library-wide ranking); unreadable ones are left out.
[[nodiscard]] Result<std::unordered_map<std::string, std::vector<float>>> list_track_feature_vectors(Database& db);
[[nodiscard]] Status set_track_feature_vector(Database& db, std::string_view track_id, const std::vector<float>& values);

// What a library-wide ranking keeps of a track between calls: its rowid, the keys of the library order (the
// creation time byte for byte, the title as shown) and its stored vector (none when NULL, empty or unreadable).
struct TrackFeatureRow {
  std::int64_t rowid = 0;
  std::string id;
  std::string created_at;
  std::string title;
  std::optional<std::vector<float>> stored;
};
// Every track, in no particular order; on the reader.
[[nodiscard]] Result<std::vector<TrackFeatureRow>> list_track_feature_rows(Database& db);
// The rows of these rowids that exist; on the reader.
[[nodiscard]] Result<std::vector<TrackFeatureRow>> get_track_feature_rows(Database& db, std::span<const std::int64_t> rowids);

} // namespace vornix
