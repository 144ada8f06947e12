// A vanished track let go of everywhere at once: the saved queue, the party's published state, the
// engine and the page.

#include <optional>
#include <set>
#include <span>

#include "vornix/db/database.hpp"
#include "vornix/db/history_store.hpp"
#include "vornix/emit/emitters.hpp"
#include "vornix/oxe_engine/channel.hpp"
#include "vornix/sentinel/sentinel.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"

namespace vornix {
namespace {

Guarded<SentinelPartyHooks>& party_hooks() {
  static Guarded<SentinelPartyHooks> hooks;
  return hooks;
}

} // namespace

void set_sentinel_party_hooks(SentinelPartyHooks hooks) {
  if (auto l = party_hooks().lock()) **l = std::move(hooks);
}

void handle_tracks_deleted(Application& app, std::span<const DeletedTrack> tracks) {
  if (tracks.empty()) return;
  auto state = app.try_state();
  if (!state) return;
  // One look at the saved state and one prune for the whole batch: a vanished music folder hands over
  // every track at once.
  std::optional<std::string> playing;
  std::set<std::string, std::less<>> queued;
  std::uint32_t pruned = 0;
  {
    auto db = lock_db(state->db);
    if (!db) return;
    if (auto saved = read_playback_state_row(**db)) {
      playing = saved->track_id;
      queued.insert(saved->queue.begin(), saved->queue.end());
    }
    pruned = remove_track_from_playback_state(**db).value_or(0);
  }

  SentinelPartyHooks hooks;
  if (auto l = party_hooks().lock()) hooks = **l;
  const bool host = hooks.host_mode && hooks.host_mode(*state);

  EventSink& sink = app.events();
  // A whole folder gone is one message to the page, not one per track.
  const bool together = tracks.size() > kDeletedTracksOneByOne;
  TracksDeletedEvent told;
  std::optional<std::string_view> stopped;
  for (const auto& t : tracks) {
    const bool was_playing = playing && *playing == t.track_id && !stopped;
    if (hooks.drop_track) hooks.drop_track(*state, t.track_id);
    if (was_playing) {
      stopped = t.track_id;
      (void)send_oxe_command(OxeCommand{OxeCommand::Stop{}});
      // The page owns the queue: it moves on as it does for a remote "next".
      (void)emit_party_command(sink, PartyCommand{.action = "next"});
    }
    const TrackDeletedEvent event{t.track_id, t.path, was_playing, queued.contains(t.track_id)};
    if (together) told.tracks.push_back(event);
    else (void)emit_json(sink, kSentinelTrackDeletedEvent, event);
  }
  if (together) (void)emit_json(sink, kSentinelTracksDeletedEvent, told);
  if (pruned > 0 || stopped) {
    json::Value payload = json::Value::object();
    payload.set("pruned", static_cast<std::uint64_t>(pruned));
    payload.set("trackId", std::string(stopped.value_or(tracks.front().track_id)));
    (void)emit_app_event(sink, kPlaybackQueueInvalidatedEvent, payload);
  }
  bool host_told = false;
  for (const auto& t : tracks) {
    const bool was_playing = stopped && *stopped == t.track_id;
    // Past the bound the party's listeners hear it once, of the track that played (or the first).
    const bool tell_host = host && (!together || (!host_told && (was_playing || !stopped)));
    if (tell_host) {
      host_told = true;
      json::Value payload = json::Value::object();
      payload.set("trackId", t.track_id);
      payload.set("wasPlaying", was_playing);
      payload.set("messageEs", std::string(kTrackUnavailableEs));
      payload.set("messageEn", std::string(kTrackUnavailableEn));
      (void)emit_app_event(sink, kPartyTrackUnavailableEvent, payload);
    }
    if (was_playing || queued.contains(t.track_id))
      record_breadcrumb("sentinel_party_invalidate", "track_id=" + t.track_id + " path=" + t.path);
  }
}

void handle_track_deleted(Application& app, std::string_view track_id, std::string_view path) {
  const DeletedTrack one{std::string(track_id), std::string(path)};
  handle_tracks_deleted(app, std::span(&one, 1));
}

} // namespace vornix
