// How the rest of the application feeds the presence worker: the settings, the three presence events
// both ways, the now-playing listener, and the background group's, shutdown's and profile switch's steps.

#include <atomic>
#include <mutex>

#include "vornix/base/text.hpp"
#include "vornix/discord_presence/presence.hpp"
#include "vornix/emit/emitters.hpp"
#include "vornix/governor/budget.hpp"
#include "vornix/governor/optimizer_state.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/workers/workers.hpp"

namespace vornix {

namespace {

// The mutex covers both replacing the sender and sending through it, so a message never meets a
// half-replaced sender.
struct SenderSlot {
  std::mutex mutex;
  DiscordSender sender;
};

// The application whose events the shutdown's "presence off" goes through.
Guarded<std::weak_ptr<Application>>& presence_app() {
  // A weak pointer, so this static does not keep the application alive until the process ends.
  static Guarded<std::weak_ptr<Application>> app;
  return app;
}

SenderSlot& sender_slot() {
  static SenderSlot slot;
  return slot;
}

} // namespace

DiscordPresenceState& discord_presence_settings(AppState* state) {
  // A null state is accepted and falls back to the shared settings, as does a state without its
  // own.
  if (state != nullptr && state->discord) return *state->discord;
  static DiscordPresenceState process_wide;
  return process_wide;
}

void set_discord_sender(DiscordSender sender) {
  // The slot's copy counts as a sender: while it is filled, the worker's queue does not look
  // abandoned, and the worker ends by its stop request.
  std::lock_guard lock(sender_slot().mutex);
  sender_slot().sender = std::move(sender);
}

void send_to_discord_worker(DiscordWorkerMessage message) {
  // Sending never blocks, so the lock is held only briefly even when the queue is full.
  std::lock_guard lock(sender_slot().mutex);
  sender_slot().sender.send(std::move(message));
}

// Stores the id as received but announces the one in effect. With an id of two spaces, the
// settings keep the spaces while the event and the worker get the built-in id.
void emit_discord_presence_config(DiscordPresenceState& settings, EventSink& app, bool enabled,
                                  const std::optional<std::string>& client_id) {
  // A lock that fails only skips its own value; the event and the worker's message still go out.
  if (auto l = settings.enabled.lock()) **l = enabled;
  if (auto l = settings.client_id.lock()) **l = client_id.value_or("");
  const std::string effective = client_id && !is_blank_text(*client_id) ? *client_id : builtin_discord_client_id();
  (void)emit_json(app, kDiscordConfigEvent, DiscordConfigPayload{.enabled = enabled, .client_id = effective});
  send_to_discord_worker(DiscordConfigMessage{.client_id = effective, .enabled = enabled});
  // The clear follows the config in the queue, so the worker has already been told it is off when
  // the clear arrives.
  if (!enabled) clear_discord_presence(app);
}

void emit_discord_presence_update(EventSink& app, const DiscordPresence& presence) {
  (void)emit_json(app, kDiscordUpdateEvent, presence);
  send_to_discord_worker(presence);
}

void clear_discord_presence(EventSink& app) {
  (void)emit_json_text(app, kDiscordClearEvent, "null");
  send_to_discord_worker(DiscordClearMessage{});
}

void listen_discord_presence_events(Application& app, const DiscordSender& sender) {
  auto& listeners = app.listeners();
  listeners.listen(std::string(kDiscordConfigEvent), [sender](std::string_view payload) {
    // A payload that does not parse is ignored. The id is passed on as it stands, since the
    // fallback for a blank one is applied where the event is emitted.
    if (auto c = parse_discord_config(payload))
      sender.send(DiscordConfigMessage{.client_id = c->client_id, .enabled = c->enabled});
  });
  listeners.listen(std::string(kDiscordUpdateEvent), [sender](std::string_view payload) {
    if (auto p = parse_discord_presence(payload)) sender.send(std::move(*p));
  });
  listeners.listen(std::string(kDiscordClearEvent), [sender](std::string_view) { sender.send(DiscordClearMessage{}); });
  // Turns each playback update into a presence without the emit functions above. A pause or a
  // blank title clears the activity; otherwise the track is sent with is_playing true and no
  // profile slug.
  listeners.listen(std::string(kPlaybackStateUpdatedEvent), [sender](std::string_view payload) {
    auto s = parse_playback_state_updated(payload);
    if (!s) return;
    if (!s->is_playing || is_blank_text(s->title)) return sender.send(DiscordClearMessage{});
    sender.send(DiscordPresence{.title = s->title,
                                .artist = s->artist,
                                .album = s->album,
                                .cover_path = s->cover_path,
                                .position_secs = s->position_secs,
                                .duration_secs = s->duration_secs,
                                .is_playing = true});
  });
}

// Only registers the two steps. The channel, thread and listeners are made when the background
// step runs with an application.
void install_discord_presence(DiscordRuntimeHooks hooks) {
  static std::atomic<bool> started{false};
  set_background_worker("discord_presence", [hooks](const std::shared_ptr<Application>& app) {
    // Only the first run in the process goes on. The flag stays set even if the thread does not
    // start, so later runs return here.
    if (started.exchange(true)) return;
    auto [sender, receiver] = make_discord_channel();
    DiscordWorkerEnv env;
    // Worked out again on each call, so a change of tier or profile applies without restarting the
    // worker. Tier 1 gives 20 s, but 60 s under "LowBattery". A hook, when given, replaces the
    // matching global reading.
    env.refresh_interval = [hooks] {
      const int tier = hooks.tier ? hooks.tier() : effective_tiv_tier();
      bool low_battery = false;
      if (hooks.low_battery) {
        low_battery = hooks.low_battery();
      } else if (auto st = optimizer_state_snapshot()) {
        low_battery = st->active_profile == "LowBattery";
      }
      return presence_refresh_interval(tier, low_battery);
    };
    env.log = [](std::string_view tag, std::string_view text) { log_peripheral(tag, text); };
    // The receiver can only be moved, so a shared_ptr carries it in a callable that may have to be
    // copied. The lambda is mutable because its single run moves the receiver and env out.
    auto thread = spawn_worker_thread("vornix-discord-rpc", [receiver = std::make_shared<DiscordReceiver>(std::move(receiver)),
                                                             env = std::move(env)](std::stop_token stop) mutable {
      discord_worker_main(std::move(*receiver), std::move(env), stop);
    });
    // Without the worker no listener is registered and the slot stays empty: every message is dropped.
    if (!thread) return;
    if (auto l = presence_app().lock()) **l = app;
    // The application keeps the thread before any listener or the slot can feed the queue.
    app->keep_thread(std::move(*thread));
    listen_discord_presence_events(*app, sender);
    set_discord_sender(sender);
  });
  // Shutdown switches the presence off: the worker clears the activity and closes the connection.
  set_shutdown_step("discord_presence_off", [](AppState& state, const std::filesystem::path&) {
    // Swallows the events when no application is left, so the settings are still switched off and
    // the worker's messages still sent.
    struct NullSink final : EventSink {
      Status deliver(std::string_view, std::string_view) override { return {}; }
    } none;
    std::shared_ptr<Application> app;
    // The result is null if the worker was never started or the application is gone. Otherwise
    // this shared pointer keeps it alive during the emit.
    if (auto l = presence_app().lock()) app = (*l)->lock();
    // With no id given, the stored id becomes empty and the config message carries the built-in
    // one.
    emit_discord_presence_config(discord_presence_settings(&state), app ? static_cast<EventSink&>(app->events()) : none, false,
                                 std::nullopt);
  });
}

} // namespace vornix
