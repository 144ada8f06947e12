// The Discord presence from the page: settings, what is playing, clear. None of them waits for Discord.

#include "handlers.hpp"
#include "vornix/commands/invocation.hpp"
#include "vornix/commands/page_access.hpp"
#include "vornix/discord_presence/presence.hpp"
#include "vornix/emit/emitters.hpp"
#include "vornix/media_controls/mpris.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {
namespace {

struct UpdatePresenceArgs {
  bool enabled = false;
  std::optional<std::string> client_id;
};

struct PublishPresenceArgs {
  DiscordPresence presence;
};

// Without an application the events have nowhere to go; the worker still gets its messages.
struct NoEvents final : EventSink {
  // Reports success, so code that emits to this sink takes the event as delivered and carries on.
  Status deliver(std::string_view, std::string_view) override { return {}; }
};

// Returns a reference, not ownership. The fallback is static and outlives the calls; the
// application's sink is only as good as the shared pointer passed in, which is why the commands
// keep `app` in a local variable.
EventSink& events_of(const std::shared_ptr<Application>& app) {
  static NoEvents none;
  return app ? static_cast<EventSink&>(app->events()) : none;
}

} // namespace

template <>
struct json::Record<UpdatePresenceArgs> {
  static constexpr std::string_view name = "UpdatePresenceArgs";
  // The client id may be left out; it then travels on as nullopt, which is distinct from an empty
  // text.
  static constexpr auto fields = std::tuple{json::required("enabled", &UpdatePresenceArgs::enabled),
                                            json::member("clientId", &UpdatePresenceArgs::client_id)};
};

template <>
struct json::Record<PublishPresenceArgs> {
  static constexpr std::string_view name = "PublishPresenceArgs";
  static constexpr auto fields = std::tuple{json::required("presence", &PublishPresenceArgs::presence)};
};

namespace cmd {

void update_discord_presence(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<UpdatePresenceArgs>();
  if (!args) return;
  auto app = command_application();
  emit_discord_presence_config(discord_presence_settings(state), events_of(app), args->enabled, args->client_id);
  in.ok_null();
}

void clear_discord_presence(Invocation& in) {
  // The state is not used further: the test only makes this command refuse a call without one, as
  // its neighbours do.
  if (!in.state()) return;
  auto app = command_application();
  // The qualified name picks the presence module's function, which has the same name as this
  // command.
  vornix::clear_discord_presence(events_of(app));
  in.ok_null();
}

void publish_discord_presence(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<PublishPresenceArgs>();
  if (!args) return;
  // The cover is handed to other programs (the media controls): a file the page may view, or none.
  if (args->presence.cover_path) {
    // A refused cover ends the call here, before either of the two events below goes out.
    if (auto viewed = page_view_value(*state, *args->presence.cover_path); !viewed) return in.fail_text(viewed.error());
  }
  auto app = command_application();
  // One publish feeds two events: the general playback state first, whose delivery result is
  // ignored, then the presence update. The playback event carries no track id.
  const DiscordPresence& p = args->presence;
  (void)emit_playback_state_updated(events_of(app), PlaybackStateUpdated{.track_id = std::nullopt,
                                                                         .title = p.title,
                                                                         .artist = p.artist,
                                                                         .album = p.album,
                                                                         .cover_path = p.cover_path,
                                                                         .position_secs = p.position_secs,
                                                                         .duration_secs = p.duration_secs,
                                                                         .is_playing = p.is_playing});
  emit_discord_presence_update(events_of(app), p);
  in.ok_null();
}

// Installs the presence worker and the desktop media controls. The media side receives
// page_may_show_cover as its test for covers, so it can apply the page's rule itself.
void install_desktop_workers() {
  install_discord_presence();
  install_desktop_media(page_may_show_cover);
}

} // namespace cmd
} // namespace vornix
