// The playlist commands: checks, the library lock, the store, and the cover reference of every playlist
// answered.

#include "records_common.hpp"
#include "vornix/core/ipc_checks.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_visibility.hpp"
#include "vornix/library/image_refs.hpp"
#include "vornix/library/records.hpp"
#include "vornix/library/records_hidden.hpp"
#include "vornix/library/track_filter.hpp"

namespace vornix {
namespace {

// A playlist as the page is shown it while the vault is locked: without the ids of the tracks the vault hides.
Status drop_hidden_ids(Database& db, const TrackFilter* filter, Playlist& p) {
  // A null filter means the vault hides nothing, and an empty playlist has nothing to lose, so
  // both return without a query.
  if (!filter || p.track_ids.empty()) return {};
  const auto hidden = TRY(list_hidden_among(db, *filter, p.track_ids));
  std::erase_if(p.track_ids, [&](const std::string& id) { return hidden.contains(id); });
  return {};
}

// The page orders the tracks it is shown; the hidden ones keep their places among them.
Result<std::vector<std::string>> with_hidden_in_place(Database& db, const TrackFilter* filter, std::string_view playlist_id,
                                                      const std::vector<std::string>& shown) {
  // With nothing hidden, the order the page sent is already the full order.
  if (!filter) return shown;
  const auto stored = TRY(get_playlist_by_id(db, playlist_id));
  // An unknown playlist is not reported here. The order goes on as given, and reorder_playlist
  // answers for the id.
  if (!stored) return shown;
  const auto hidden = TRY(list_hidden_among(db, *filter, stored->track_ids));
  // Without a hidden track in this playlist there is no place to keep, so the page's order stands
  // alone.
  if (hidden.empty()) return shown;
  std::vector<std::string> merged;
  // Each stored place that is not hidden takes the next shown id. With a, H, b, c stored, H hidden
  // and c, a, b shown, the result is c, H, a, b. If the page sends too few ids the merged list
  // comes out shorter than the stored one.
  auto next = shown.begin();
  for (const auto& id : stored->track_ids) {
    if (hidden.contains(id)) merged.push_back(id);
    else if (next != shown.end()) merged.push_back(*next++);
  }
  merged.insert(merged.end(), next, shown.end()); // the store judges what is left over
  return merged;
}

} // namespace

Result<Playlist> create_playlist(AppState& state, const CreatePlaylistInput& input) {
  auto db = TRY(records::lock_library(state));
  auto created = TRY(insert_playlist(*db, input));
  return attach_playlist_cover(state, std::move(created));
}

Result<std::vector<Playlist>> get_playlists(AppState& state) {
  // Declared outside the block so that the covers are attached after the library lock is released.
  std::vector<Playlist> playlists;
  {
    // The filter is fetched before the lock is taken, as in the other commands here that need
    // both. current_vault_filter gets the whole state and not the handle locked below.
    const auto filter = TRY(current_vault_filter(state));
    auto db = TRY(records::lock_library(state));
    playlists = TRY(list_playlists(*db));
    for (auto& p : playlists) TRY(drop_hidden_ids(*db, filter.get(), p));
  }
  for (auto& p : playlists) p = attach_playlist_cover(state, std::move(p));
  return playlists;
}

Result<std::vector<Track>> get_playlist_tracks(AppState& state, std::string_view playlist_id) {
  // The validated id is the one used from here on; a refused id ends the command before the filter
  // or the lock is touched.
  const auto id = TRY(validate_ipc_id("playlist_id", playlist_id));
  const auto filter = TRY(current_vault_filter(state));
  auto db = TRY(records::lock_library(state));
  auto tracks = TRY(list_playlist_tracks(*db, id));
  return drop_filtered_tracks(*db, filter.get(), std::move(tracks));
}

Result<Playlist> add_track_to_playlist(AppState& state, std::string_view playlist_id, std::string_view track_id) {
  const auto pid = TRY(validate_ipc_id("playlist_id", playlist_id));
  const auto tid = TRY(validate_ipc_id("track_id", track_id));
  const auto filter = TRY(current_vault_filter(state));
  auto db = TRY(records::lock_library(state));
  auto p = TRY(add_playlist_track(*db, pid, tid));
  // This runs after the write and changes only the answer: the stored playlist keeps its hidden
  // tracks.
  TRY(drop_hidden_ids(*db, filter.get(), p));
  return attach_playlist_cover(state, std::move(p));
}

Result<Playlist> remove_track_from_playlist(AppState& state, std::string_view playlist_id, std::string_view track_id) {
  const auto pid = TRY(validate_ipc_id("playlist_id", playlist_id));
  const auto tid = TRY(validate_ipc_id("track_id", track_id));
  const auto filter = TRY(current_vault_filter(state));
  auto db = TRY(records::lock_library(state));
  auto p = TRY(remove_playlist_track(*db, pid, tid));
  TRY(drop_hidden_ids(*db, filter.get(), p));
  return attach_playlist_cover(state, std::move(p));
}

Result<Playlist> reorder_playlist_tracks(AppState& state, std::string_view playlist_id,
                                         const std::vector<std::string>& track_ids) {
  const auto pid = TRY(validate_ipc_id("playlist_id", playlist_id));
  // Checked before the loop, so an oversized list is refused without validating its ids one by
  // one.
  if (track_ids.size() > kMaxListedIds) return fail(std::string(kTooManyOrderedText));
  for (const auto& id : track_ids) TRY(validate_ipc_id("track_id", id));
  // Handed on untrimmed: an id sent with a blank is not one of the playlist's and the store refuses it.
  const auto filter = TRY(current_vault_filter(state));
  auto db = TRY(records::lock_library(state));
  // The stored order is read, merged and written under one lock, so no other holder of the library
  // can change the playlist between the reading and the writing.
  auto p = TRY(reorder_playlist(*db, pid, TRY(with_hidden_in_place(*db, filter.get(), pid, track_ids))));
  // The merge put the hidden ids back for the store, so they have to come out again before the
  // page sees the answer.
  TRY(drop_hidden_ids(*db, filter.get(), p));
  return attach_playlist_cover(state, std::move(p));
}

Status delete_playlist(AppState& state, std::string_view playlist_id) {
  const auto id = TRY(validate_ipc_id("playlist_id", playlist_id));
  auto db = TRY(records::lock_library(state));
  return remove_playlist(*db, id, PlaylistCoverPlace{.data_dir = state.data_dir});
}

} // namespace vornix
