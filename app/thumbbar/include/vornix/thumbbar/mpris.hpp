#pragma once

// The media buttons on Linux: an MPRIS2 player "org.mpris.MediaPlayer2.vornix" on the session bus.
// PlayPause, Next and Previous (and Play, Pause, Stop when they change the state) are presses of the
// buttons; a Shuffle write that differs presses shuffle; a LoopStatus write presses repeat once per
// step along None → Track → Playlist. Metadata follows the now-playing event. No seeking, no quitting;
// Raise shows the window. PropertiesChanged goes out only when what is shown changed.
//
// The service runs its own thread and main context, so it needs no toolkit loop.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vornix/base/error.hpp"
#include "vornix/thumbbar/thumbbar.hpp"

namespace vornix {

struct PlaybackStateUpdated;

inline constexpr std::string_view kMprisBusName = "org.mpris.MediaPlayer2.vornix";

struct MprisOptions {
  // Empty: the session bus of the environment.
  std::string bus_address;
  std::string bus_name = std::string(kMprisBusName);
  std::function<void(int button_id)> press;
  std::function<void()> raise;
  // Whether a cover file may be shown to other programs (mpris:artUrl).
  std::function<bool(const std::filesystem::path&)> cover_allowed;
};

// MPRIS "mpris:trackid": an object path from the id's bytes in hex; NoTrack without an id.
[[nodiscard]] std::string mpris_track_path(const std::optional<std::string>& track_id);
// "off"/"one"/"all" ↔ "None"/"Track"/"Playlist"; other texts count as off.
[[nodiscard]] std::string_view mpris_loop_status(std::string_view repeat);
// Presses of the repeat button from one loop status to another along None → Track → Playlist → None.
[[nodiscard]] int loop_steps(std::string_view from_repeat, std::string_view to_loop_status);

class MprisService final : public ThumbbarBackend {
public:
  // Connects, exports the player and owns the name before returning.
  [[nodiscard]] static Result<std::shared_ptr<MprisService>> start(MprisOptions options);
  ~MprisService() override;

  Status apply(const ThumbbarView& view, const std::array<ThumbButton, 7>& buttons, bool add) override;
  void set_now_playing(const PlaybackStateUpdated& state);
  [[nodiscard]] std::string bus_name() const;
  // Unexports the player and ends its thread; later calls change nothing on the bus. Idempotent.
  void stop();

  struct Impl;

private:
  explicit MprisService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

} // namespace vornix

namespace vornix {

class Application;

// What the window shell offers the media controls; set by the shell when its window exists.
struct DesktopWindowHooks {
  std::function<bool()> has_window;
  std::function<void()> raise;
};
void set_desktop_window_hooks(DesktopWindowHooks hooks);

// Starts the media controls' player once (kept for the life of the process) and makes it the buttons'
// carrier; a window is not needed. Set-up calls it at start.
[[nodiscard]] Status start_desktop_media_controls(std::shared_ptr<EventSink> app,
                                                  std::function<bool(const std::filesystem::path&)> cover_allowed,
                                                  std::string bus_address = {});
// The page's install on the main window: "Ventana principal no encontrada" without one, else as above.
[[nodiscard]] Status init_desktop_media_controls(std::shared_ptr<EventSink> app,
                                                 std::function<bool(const std::filesystem::path&)> cover_allowed,
                                                 std::string bus_address = {});
// The running player, if any.
[[nodiscard]] std::shared_ptr<MprisService> desktop_media_player();
// Ends the player and its thread (at exit, and in tests).
void stop_desktop_media_player();

// The page's state and the now-playing event reach the buttons (and the player's metadata).
void listen_desktop_media_events(Application& app);
// Set-up's step "frontend_listeners": the listeners, then the player (`cover_allowed` says which covers
// other programs may be shown).
void install_desktop_media(std::function<bool(const std::filesystem::path&)> cover_allowed);

} // namespace vornix
