#pragma once

// Fixed selections of tracks for the analysis and repair features, the file-statistics map
// of the library scan, the background-work selectors and the synthetic seed. The handle is
// locked by the caller; all of these run on the writer. Limits are bound as given (a
// negative limit means no limit).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/rows.hpp"
#include "vornix/db/track.hpp"
#include "vornix/db/track_import.hpp"

namespace vornix {

class TrackFilter;

struct Database;

inline constexpr std::string_view kSuspiciousReason = "Conversión sospechosa (FLAC/WAV con corte HF)";

struct SuspiciousTrack {
  std::string id;
  std::string title;
  std::string artist;
  std::string file_path;
  std::optional<std::string> format;
  std::string reason;
};

struct LowQualityTrack {
  std::string id;
  std::string title;
  std::string artist;
  std::string file_path;
  std::optional<std::int32_t> bitrate;
  std::optional<std::string> format;
};

// Each without the tracks `filter` hides (the locked vault's), when one is given.
[[nodiscard]] Result<std::vector<SuspiciousTrack>> list_suspicious_tracks(Database& db, std::int64_t limit,
                                                                          const TrackFilter* filter = nullptr);
// The same tracks (audio_suspicious = 1, by artist then title) as whole rows.
[[nodiscard]] Result<std::vector<Track>> list_suspicious_track_rows(Database& db, std::int64_t limit,
                                                                    const TrackFilter* filter = nullptr);
[[nodiscard]] Result<std::uint64_t> count_suspicious_tracks(Database& db, const TrackFilter* filter = nullptr);
[[nodiscard]] Result<std::vector<LowQualityTrack>> list_low_quality_tracks(Database& db, std::int64_t limit,
                                                                           const TrackFilter* filter = nullptr);
[[nodiscard]] Result<std::int64_t> count_low_quality_tracks(Database& db, const TrackFilter* filter = nullptr);
[[nodiscard]] Result<std::vector<Track>> list_upgradeable_tracks(Database& db, std::int64_t limit);
[[nodiscard]] Result<std::int64_t> count_upgradeable_tracks(Database& db);
// The newest lossless tracks and the newest tracks without a fingerprint or a real title, at most `limit`, without
// the tracks `hidden` keeps out (left out before the limit, so that a scan never stops at hidden tracks).
[[nodiscard]] Result<std::vector<Track>> list_lossless_candidates(Database& db, std::int64_t limit,
                                                                  const TrackFilter* hidden = nullptr);
[[nodiscard]] Result<std::vector<Track>> list_tracks_needing_identification(Database& db, std::int64_t limit,
                                                                            const TrackFilter* hidden = nullptr);
[[nodiscard]] Result<std::vector<Track>> list_missing_tracks(Database& db);
// How many tracks are flagged missing now, whoever flagged them (the watcher, the repair pass).
[[nodiscard]] Result<std::int64_t> count_missing_tracks(Database& db);
// Tracks whose path lies inside the folder, compared by whole path components ("\" read as
// "/", ASCII case ignored): "Music" never covers "Music2".
[[nodiscard]] Result<std::int64_t> count_tracks_under_folder(Database& db, std::string_view folder);
// The LIKE pattern used above (escaped with '\'), exposed for tests.
[[nodiscard]] std::string folder_like_pattern(std::string_view folder);

// Every track's stored file facts, by its file path (exact bytes).
[[nodiscard]] Result<std::unordered_map<std::string, TrackFileStats>> list_track_file_stats(Database& db);

// Inserts `count` synthetic tracks (ids prefix-syn-<i>) with their search rows in one
// transaction; returns `count` whatever was skipped as already present.
[[nodiscard]] Result<std::uint64_t> seed_synthetic_tracks(Database& db, std::string_view prefix, std::uint64_t count);
// The same for i from `first` to first + count - 1, so that a long seed can go in several transactions.
[[nodiscard]] Result<std::uint64_t> seed_synthetic_tracks(Database& db, std::string_view prefix, std::uint64_t first,
                                                          std::uint64_t count);

// ---- background-work selectors ----
// The four selectors of the music idle worker pass over the ids of `skip_ids_json`, a JSON array of
// texts bound as one parameter ("[]": none).
[[nodiscard]] Result<std::optional<std::string>> next_track_needing_identity(Database& db, std::string_view skip_ids_json = "[]");
[[nodiscard]] Result<std::optional<std::string>> next_track_needing_lyrics_refresh(Database& db,
                                                                                   std::string_view skip_ids_json = "[]");
[[nodiscard]] Result<std::optional<std::string>> next_track_without_lyrics(Database& db, std::string_view skip_ids_json = "[]");
[[nodiscard]] Result<std::optional<std::string>> next_track_for_lyrics_autosync(Database& db,
                                                                                std::string_view skip_ids_json = "[]");
[[nodiscard]] Result<std::optional<std::string>> next_track_missing_palette(Database& db);
[[nodiscard]] Result<std::optional<std::string>> next_track_missing_loudness_stats(Database& db);
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> list_tracks_missing_stream_info(Database& db, std::int64_t limit);
// Tracks never probed or probed more than 7 days ago (times compared in SQLite's normalised form).
[[nodiscard]] Result<std::vector<Track>> list_integrity_probe_candidates(Database& db, std::int64_t limit);
struct SeekIndexCandidate {
  std::string track_id;
  std::string file_path;
  std::int64_t file_size = 0;
  std::int64_t file_mtime = 0;
};
[[nodiscard]] Result<std::vector<SeekIndexCandidate>> list_seek_index_candidates(Database& db, std::int64_t limit);

} // namespace vornix

// A suspicious track as the front-end receives it (camelCase keys, "format" null when absent).
template <>
struct vornix::json::Record<vornix::SuspiciousTrack> {
  static constexpr std::string_view name = "LowQualityTrack";
  static constexpr auto fields = std::tuple{json::required("id", &SuspiciousTrack::id),
                                            json::required("title", &SuspiciousTrack::title),
                                            json::required("artist", &SuspiciousTrack::artist),
                                            json::required("filePath", &SuspiciousTrack::file_path),
                                            json::member("format", &SuspiciousTrack::format),
                                            json::required("reason", &SuspiciousTrack::reason)};
};
