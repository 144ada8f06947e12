/*
 * Takes the tracks the vault hides out of track lists, and tells which of some given ids or
 * artists are hidden. A null filter means that nothing is hidden, and then lists pass through
 * unchanged. Failures of the lock or of a query go back to the caller, never an unfiltered list.
 * The last function turns a stored quality row into the record that is handed out.
 */
#include "vornix/library/track_filter.hpp"

#include <algorithm>
#include <utility>

#include "vornix/db/database.hpp"
#include "vornix/db/quality_store.hpp"
#include "vornix/db/track_visibility.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/references.hpp"

namespace vornix {

// The caller holds the library lock already, and the tracks that remain keep their order.
Result<std::vector<Track>> drop_filtered_tracks(Database& db, const TrackFilter* filter, std::vector<Track> tracks) {
  if (filter == nullptr || tracks.empty()) return tracks;
  std::vector<std::string> ids;
  ids.reserve(tracks.size());
  for (const auto& t : tracks) ids.push_back(t.id);
  const auto hidden = TRY(list_hidden_among(db, *filter, ids));
  if (hidden.empty()) return tracks;
  std::erase_if(tracks, [&](const Track& t) { return hidden.contains(t.id); });
  return tracks;
}

Result<std::vector<Track>> filter_hidden_tracks(AppState& state, std::vector<Track> tracks) {
  // With no filter the library lock is never taken here.
  const auto filter = TRY(current_vault_filter(state));
  if (!filter) return tracks;
  auto db = TRY(state.db->lock());
  return drop_filtered_tracks(*db, filter.get(), std::move(tracks));
}

namespace {

// `pick` over `values` with the vault's filter, under the library's lock; nothing while the vault hides nothing.
template <class Pick>
Result<std::unordered_set<std::string>> hidden_among(AppState& state, std::span<const std::string> values, Pick pick) {
  if (values.empty()) return std::unordered_set<std::string>{};
  auto db = TRY(state.db->lock());
  // The lock is already held, so the filter is fetched through the open handle and not with
  // current_vault_filter as above.
  const auto filter = TRY(vault_filter_for(state, *db));
  if (!filter) return std::unordered_set<std::string>{};
  return pick(*db, *filter, values);
}

} // namespace

Result<std::unordered_set<std::string>> hidden_track_ids(AppState& state, std::span<const std::string> ids) {
  return hidden_among(state, ids, list_hidden_among);
}

Result<bool> is_track_hidden(AppState& state, std::string_view id) {
  // The span needs a real std::string to point at, and this one outlives the call.
  const std::string one(id);
  return !TRY(hidden_track_ids(state, std::span(&one, 1))).empty();
}

Result<std::unordered_set<std::string>> hidden_artists(AppState& state, std::span<const std::string> artists) {
  return hidden_among(state, artists, list_hidden_artists_among);
}

TrackAudioQualityRecord track_audio_quality_from_row(const TrackAudioQuality& row) {
  TrackAudioQualityRecord out{
      .track_id = row.track_id,
      .source_quality = row.source_quality,
      .dsp_profile = row.dsp_profile,
      .codec_kind = row.codec_kind,
      .is_lossless = row.is_lossless,
      .engine_version = static_cast<std::uint32_t>(row.engine_version),
      .lufs = row.lufs,
      .true_peak_db = row.true_peak_db,
      .dynamic_range_est = row.dynamic_range_est,
      .notes = {},
      .persisted = true,
  };
  // Notes that are absent and notes that do not parse both come out as an empty list; the rest of
  // the row is still served.
  if (row.notes_json) out.notes = parse_json_string_array(*row.notes_json).value_or(std::vector<std::string>{});
  return out;
}

} // namespace vornix
