// The media controls in the running application: the window's hooks, the one player, the listeners.

#include <mutex>

#include "vornix/emit/emit.hpp"
#include "vornix/emit/emitters.hpp"
#include "vornix/media_controls/mpris.hpp"
#include "vornix/oxe_engine/status.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"

namespace vornix {
namespace {

// Ties the process's one MPRIS player to the media buttons, the page's events and the window's
// hooks. A press on the bus goes through the player's callback into the process-wide buttons. Page
// events travel the other way: the listeners hand them to the buttons, and the now-playing event
// also to the player for its metadata. The mutex guards the hooks and the player pointer, and it
// is not recursive, so code that runs under it must not call back into the functions here that
// lock it.
struct Desktop {
  std::mutex mutex;
  DesktopWindowHooks hooks;
  std::shared_ptr<MprisService> player;
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

} // namespace

// Replaces both hooks together. The player's raise callback looks the hook up at the time of the
// call, so hooks set after the player started still take effect.
void set_desktop_window_hooks(DesktopWindowHooks hooks) {
  std::lock_guard lock(desktop().mutex);
  desktop().hooks = std::move(hooks);
}

std::shared_ptr<MprisService> desktop_media_player() {
  std::lock_guard lock(desktop().mutex);
  return desktop().player;
}

void stop_desktop_media_player() {
  std::shared_ptr<MprisService> player;
  {
    std::lock_guard lock(desktop().mutex);
    // The pointer is taken out under the lock, but stop() runs after it is released: stop() joins
    // the player's thread, which may be inside the raise callback waiting for this same mutex.
    player = std::move(desktop().player);
  }
  // The buttons keep a reference; the thread still ends here, not when the last one goes.
  if (player) player->stop();
}

Status start_desktop_media_controls(std::shared_ptr<EventSink> app,
                                    std::function<bool(const std::filesystem::path&)> cover_allowed, std::string bus_address) {
  std::shared_ptr<MprisService> player;
  {
    std::lock_guard lock(desktop().mutex);
    // Once a player exists, a later call's cover_allowed and bus_address are ignored and the call
    // goes straight on to init. A failed start leaves the slot empty, so the next call tries
    // again.
    if (!desktop().player) {
      // The page's player seeks and sets its volume; it hears of it as it hears of a press.
      std::weak_ptr<EventSink> page = app;
      auto started = MprisService::start(MprisOptions{.bus_address = std::move(bus_address),
                                                      .press = [](int id) { process_media_controls().click(id); },
                                                      .raise =
                                                          [] {
                                                            std::function<void()> raise;
                                                            {
                                                              std::lock_guard l(desktop().mutex);
                                                              // Copied out so that the hook runs without the
                                                              // mutex; a hook that sets new hooks would otherwise
                                                              // lock it twice.
                                                              raise = desktop().hooks.raise;
                                                            }
                                                            if (raise) raise();
                                                          },
                                                      .cover_allowed = std::move(cover_allowed),
                                                      .engine_position = []() -> std::optional<double> {
                                                        const OxeStatus status = snapshot_engine_status();
                                                        // No position here makes the player fall back to the
                                                        // page's last report.
                                                        if (!status.active) return std::nullopt;
                                                        return status.position_secs;
                                                      },
                                                      .seek =
                                                          [page](double secs) {
                                                            // The callbacks hold the sink weakly: they do not
                                                            // prolong its life, and a request that comes after
                                                            // its end is dropped.
                                                            if (auto sink = page.lock())
                                                              (void)emit_json(*sink, kMprisSeekEvent, MprisSeekRequest{secs});
                                                          },
                                                      .set_volume =
                                                          [page](double volume) {
                                                            if (auto sink = page.lock())
                                                              (void)emit_json(*sink, kMprisVolumeEvent,
                                                                              MprisVolumeRequest{volume});
                                                          }});
      if (!started) return fail(started.error().to_string());
      desktop().player = std::move(*started);
    }
    player = desktop().player;
  }
  return process_media_controls().init(std::move(app), player);
}

Status init_desktop_media_controls(std::shared_ptr<EventSink> app,
                                   std::function<bool(const std::filesystem::path&)> cover_allowed, std::string bus_address) {
  {
    // has_window runs with the mutex held. The block ends before the start below, which locks the
    // same mutex.
    std::lock_guard lock(desktop().mutex);
    const auto& hooks = desktop().hooks;
    if (!hooks.has_window || !hooks.has_window()) return fail("Ventana principal no encontrada");
  }
  return start_desktop_media_controls(std::move(app), std::move(cover_allowed), std::move(bus_address));
}

void listen_desktop_media_events(Application& app) {
  app.listeners().listen(std::string(kThumbbarStateEvent),
                         [](std::string_view payload) { process_media_controls().on_thumbbar_state(payload); });
  app.listeners().listen(std::string(kPlaybackStateUpdatedEvent), [](std::string_view payload) {
    process_media_controls().on_playback_state_updated(payload);
    // The payload is parsed a second time for the player; one that does not parse changes neither
    // the buttons nor the metadata.
    if (auto player = desktop_media_player()) {
      if (auto state = parse_playback_state_updated(payload)) player->set_now_playing(*state);
    }
  });
}

void install_desktop_media(std::function<bool(const std::filesystem::path&)> cover_allowed) {
  set_engine_playing_observer([](bool playing) { process_media_controls().on_engine_round(playing); });
  set_setup_worker("frontend_listeners", [cover_allowed](const std::shared_ptr<Application>& app) {
    // Listening comes first, so a player that fails to start leaves the buttons still storing what
    // the page reports.
    listen_desktop_media_events(*app);
    // The media keys and other players' controls find Vornix from the start, before the page (or a window) exists.
    if (auto started = start_desktop_media_controls(std::static_pointer_cast<EventSink>(app->shared_events()), cover_allowed);
        !started)
      record_breadcrumb("desktop_media", started.error().to_string());
  });
}

} // namespace vornix
