#pragma once

// What every library command shares when it answers: the tracks the vault hides are removed from
// track lists, and a stored audio-quality row becomes the record the front-end reads.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/track.hpp"

namespace vornix {

struct AppState;
struct Database;
struct TrackAudioQuality;
class TrackFilter;

// The list without the tracks the vault hides, in order. Asks the vault through current_vault_filter,
// then reads the hidden ids under the library database's lock. On any failure the list is dropped and
// the error ("poisoned lock: another task failed inside", or the vault's or the database's) returned.
[[nodiscard]] Result<std::vector<Track>> filter_hidden_tracks(AppState& state, std::vector<Track> tracks);

// The same with the filter already asked and the handle locked by the caller; a null filter keeps all.
[[nodiscard]] Result<std::vector<Track>> drop_filtered_tracks(Database& db, const TrackFilter* filter, std::vector<Track> tracks);

// For answers made of track ids or artists rather than rows (affinities, similar tracks, a track asked for by id):
// which of them the vault hides now. Each asks the vault through vault_filter_for under the library database's
// lock and reads only the rows named; empty while nothing is hidden. An artist is hidden when none of its tracks
// is left visible.
[[nodiscard]] Result<std::unordered_set<std::string>> hidden_track_ids(AppState& state, std::span<const std::string> ids);
[[nodiscard]] Result<bool> is_track_hidden(AppState& state, std::string_view id);
[[nodiscard]] Result<std::unordered_set<std::string>> hidden_artists(AppState& state, std::span<const std::string> artists);

struct TrackAudioQualityRecord {
  std::string track_id;
  std::string source_quality;
  std::string dsp_profile;
  std::string codec_kind;
  bool is_lossless = false;
  std::uint32_t engine_version = 0;
  std::optional<double> lufs;
  std::optional<double> true_peak_db;
  std::optional<double> dynamic_range_est;
  std::vector<std::string> notes;
  bool persisted = false;

  friend bool operator==(const TrackAudioQualityRecord&, const TrackAudioQualityRecord&) = default;
};

// The stored row as the record: notes from notes_json when it is a JSON list of texts followed by JSON
// white space only, otherwise none; persisted is true. File time, size and analysis time are left out.
[[nodiscard]] TrackAudioQualityRecord track_audio_quality_from_row(const TrackAudioQuality& row);

} // namespace vornix

template <>
struct vornix::json::Record<vornix::TrackAudioQualityRecord> {
  static constexpr std::string_view name = "TrackAudioQualityRecord";
  static constexpr auto fields = std::tuple{json::required("trackId", &TrackAudioQualityRecord::track_id),
                                            json::required("sourceQuality", &TrackAudioQualityRecord::source_quality),
                                            json::required("dspProfile", &TrackAudioQualityRecord::dsp_profile),
                                            json::required("codecKind", &TrackAudioQualityRecord::codec_kind),
                                            json::required("isLossless", &TrackAudioQualityRecord::is_lossless),
                                            json::required("engineVersion", &TrackAudioQualityRecord::engine_version),
                                            json::member("lufs", &TrackAudioQualityRecord::lufs),
                                            json::member("truePeakDb", &TrackAudioQualityRecord::true_peak_db),
                                            json::member("dynamicRangeEst", &TrackAudioQualityRecord::dynamic_range_est),
                                            json::required("notes", &TrackAudioQualityRecord::notes),
                                            json::required("persisted", &TrackAudioQualityRecord::persisted)};
};
