// A vanished track let go of everywhere at once: the saved queue, the party's published state, the
// engine and the page.

#include <algorithm>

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

void handle_track_deleted(Application& app, std::string_view track_id, std::string_view path) {
  auto state = app.try_state();
  if (!state) return;
  bool was_playing = false;
  bool in_queue = false;
  std::uint32_t pruned = 0;
  {
    auto db = lock_db(state->db);
    if (!db) return;
    if (auto saved = read_playback_state_row(**db)) {
      was_playing = saved->track_id && *saved->track_id == track_id;
      in_queue = std::ranges::find(saved->queue, track_id) != saved->queue.end();
    }
    pruned = remove_track_from_playback_state(**db).value_or(0);
  }

  SentinelPartyHooks hooks;
  if (auto l = party_hooks().lock()) hooks = **l;
  if (hooks.drop_track) hooks.drop_track(*state, track_id);

  EventSink& sink = app.events();
  if (was_playing) {
    (void)send_oxe_command(OxeCommand{OxeCommand::Stop{}});
    // The page owns the queue: it moves on as it does for a remote "next".
    (void)emit_party_command(sink, PartyCommand{.action = "next"});
  }
  (void)emit_json(sink, kSentinelTrackDeletedEvent,
                  TrackDeletedEvent{std::string(track_id), std::string(path), was_playing, in_queue});
  if (pruned > 0 || was_playing) {
    json::Value payload = json::Value::object();
    payload.set("pruned", static_cast<std::uint64_t>(pruned));
    payload.set("trackId", std::string(track_id));
    (void)emit_app_event(sink, kPlaybackQueueInvalidatedEvent, payload);
  }
  if (hooks.host_mode && hooks.host_mode(*state)) {
    json::Value payload = json::Value::object();
    payload.set("trackId", std::string(track_id));
    payload.set("wasPlaying", was_playing);
    payload.set("messageEs", std::string(kTrackUnavailableEs));
    payload.set("messageEn", std::string(kTrackUnavailableEn));
    (void)emit_app_event(sink, kPartyTrackUnavailableEvent, payload);
  }
  if (was_playing || in_queue)
    record_breadcrumb("sentinel_party_invalidate", "track_id=" + std::string(track_id) + " path=" + std::string(path));
}

} // namespace vornix
