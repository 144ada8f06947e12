#include "vornix/identity/payload.hpp"

#include "vornix/db/history_store.hpp"
#include "vornix/db/playlists_store.hpp"
#include "vornix/db/stats_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/identity/fingerprint.hpp"

namespace vornix {

Result<IdentitySyncPayload> build_identity_sync_payload(Database& db) {
  IdentitySyncPayload out;
  for (auto& playlist : TRY(list_playlists(db))) {
    SyncPlaylistEntry entry{.id = std::move(playlist.id),
                            .name = std::move(playlist.name),
                            .description = std::move(playlist.description),
                            .accent_color = std::move(playlist.accent_color),
                            .created_at = std::move(playlist.created_at)};
    for (const auto& track_id : playlist.track_ids) {
      auto track = TRY(get_track_by_id(db, track_id));
      if (!track) continue;
      const TrackFingerprintInput input = fingerprint_input_from_track(*track);
      entry.track_refs.push_back(
          TrackRef{.fingerprint = portable_track_fingerprint(input),
                   .fingerprint_version = kFingerprintVersion,
                   .title = track->title,
                   .artist = track->artist.str(),
                   .album = track->album.str(),
                   .duration_secs = track->duration_secs,
                   .bitrate = track->bitrate,
                   .file_size = input.file_size ? std::optional<std::int64_t>(static_cast<std::int64_t>(*input.file_size))
                                                : std::nullopt,
                   .sample_rate = track->sample_rate,
                   .channels = track->channels,
                   .musicbrainz_id = track->musicbrainz_id});
    }
    out.playlists.push_back(std::move(entry));
  }
  for (const auto& id : TRY(list_pinned_track_ids(db))) {
    auto track = TRY(get_track_by_id(db, id));
    if (track) out.pinned_fingerprints.push_back(portable_track_fingerprint(fingerprint_input_from_track(*track)));
  }
  const auto aggregates = TRY(compute_listen_aggregates(db, nullptr));
  const auto stats = TRY(compute_listen_stats(db, nullptr));
  out.listen_summary = ListenSummaryExport{.total_listens = aggregates.total_listens,
                                           .total_hours = aggregates.total_hours,
                                           .weekly_listens = stats.weekly_listens};
  return out;
}

std::string serialize_sync_payload(const IdentitySyncPayload& payload) { return json::to_text(payload, json::Style::Pretty); }

Result<IdentitySyncPayload> parse_sync_payload(std::span<const std::uint8_t> bytes) {
  return json::from_text<IdentitySyncPayload>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace vornix
