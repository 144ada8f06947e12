/*
 * Builds the sync payload from playlists with track references, pinned track fingerprints and a
 * listening summary, and converts it to and from JSON. The build reads playlists, pins and totals
 * in one library turn, then fetches the referenced tracks in batches, one turn each, and finally
 * joins both by track id. File lookups and hashing run between turns, so the library may change
 * meanwhile; ids that no longer resolve are left out.
 */
#include "vornix/identity/payload.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "vornix/db/history_store.hpp"
#include "vornix/db/playlists_store.hpp"
#include "vornix/db/stats_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/identity/fingerprint.hpp"
#include "vornix/identity/view.hpp"

namespace vornix {

namespace {

// The same input feeds the fingerprint and the file_size field, so the two agree. With no size the
// field stays unset, while a hashed text holds 0.
TrackRef track_ref(const Track& track) {
  const TrackFingerprintInput input = fingerprint_input_from_track(track);
  return TrackRef{.fingerprint = portable_track_fingerprint(input),
                  .fingerprint_version = kFingerprintVersion,
                  .title = track.title,
                  .artist = track.artist.str(),
                  .album = track.album.str(),
                  .duration_secs = track.duration_secs,
                  .bitrate = track.bitrate,
                  .file_size = input.file_size ? std::optional<std::int64_t>(static_cast<std::int64_t>(*input.file_size))
                                               : std::nullopt,
                  .sample_rate = track.sample_rate,
                  .channels = track.channels,
                  .musicbrainz_id = track.musicbrainz_id};
}

} // namespace

Result<IdentitySyncPayload> build_identity_sync_payload(const LibraryTurns& turns) {
  std::vector<Playlist> playlists;
  std::vector<std::string> pinned;
  IdentitySyncPayload out;
  // The results land in outer variables because the work on them continues after the turn ends.
  TRY(turns([&](Database& db) -> Status {
    playlists = TRY(list_playlists(db));
    pinned = TRY(list_pinned_track_ids(db));
    const auto aggregates = TRY(compute_listen_aggregates(db, nullptr));
    const auto stats = TRY(compute_listen_stats(db, nullptr));
    out.listen_summary = ListenSummaryExport{.total_listens = aggregates.total_listens,
                                             .total_hours = aggregates.total_hours,
                                             .weekly_listens = stats.weekly_listens};
    return {};
  }));

  std::vector<std::string> wanted;
  // insert reports whether the id is new, so a track that is in two playlists and also pinned is
  // fetched once, in order of first sight.
  std::unordered_set<std::string> seen;
  for (const auto& playlist : playlists)
    for (const auto& id : playlist.track_ids)
      if (seen.insert(id).second) wanted.push_back(id);
  for (const auto& id : pinned)
    if (seen.insert(id).second) wanted.push_back(id);

  // Each track's reference is made once, outside the lock: the file status is the slow part.
  std::unordered_map<std::string, TrackRef> refs;
  // kRowsPerLibraryTurn must be above 0 or the loop would not advance. With 100 per turn, 250 ids
  // make batches starting at 0, 100 and 200, the last holding 50.
  for (std::size_t at = 0; at < wanted.size(); at += kRowsPerLibraryTurn) {
    const std::vector<std::string> batch(wanted.begin() + static_cast<std::ptrdiff_t>(at),
                                         wanted.begin() +
                                             static_cast<std::ptrdiff_t>(std::min(wanted.size(), at + kRowsPerLibraryTurn)));
    std::vector<Track> tracks;
    TRY(turns([&](Database& db) -> Status {
      tracks = TRY(get_tracks_by_id_list(db, batch));
      return {};
    }));
    for (const auto& track : tracks) refs.try_emplace(track.id, track_ref(track));
  }

  for (auto& playlist : playlists) {
    // These moves use up the playlist's text fields, but track_ids is left alone and still read
    // below.
    SyncPlaylistEntry entry{.id = std::move(playlist.id),
                            .name = std::move(playlist.name),
                            .description = std::move(playlist.description),
                            .accent_color = std::move(playlist.accent_color),
                            .created_at = std::move(playlist.created_at)};
    // Playlist order and repeated ids are kept; an id without a fetched track is skipped.
    for (const auto& track_id : playlist.track_ids)
      if (auto it = refs.find(track_id); it != refs.end()) entry.track_refs.push_back(it->second);
    out.playlists.push_back(std::move(entry));
  }
  for (const auto& id : pinned)
    if (auto it = refs.find(id); it != refs.end()) out.pinned_fingerprints.push_back(it->second.fingerprint);
  return out;
}

Result<IdentitySyncPayload> build_identity_sync_payload(Database& db) { return build_identity_sync_payload(library_turns(db)); }

std::string serialize_sync_payload(const IdentitySyncPayload& payload) { return json::to_text(payload, json::Style::Pretty); }

// The bytes are viewed as text without a copy; malformed JSON comes back as an error.
Result<IdentitySyncPayload> parse_sync_payload(std::span<const std::uint8_t> bytes) {
  return json::from_text<IdentitySyncPayload>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace vornix
