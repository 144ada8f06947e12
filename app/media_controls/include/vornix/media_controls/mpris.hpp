#pragma once

// The media buttons on Linux: an MPRIS2 player "org.mpris.MediaPlayer2.vornix" on the session bus.
// PlayPause, Next and Previous (and Play and Pause when they change the state) are presses of the
// buttons, Stop the stop's own press; PlaybackStatus is Stopped while nothing plays and the page's last
// now-playing report said it stopped. A Shuffle write that differs presses shuffle; a LoopStatus write presses repeat once per
// step along None → Track → Playlist. Metadata, the position and the volume follow the now-playing
// event; Position reads the engine's own position while it plays, else the page's last report moved on
// by the time since. Seek, SetPosition and Volume writes go to the page's player as events, which
// reports back. Seeked goes out for every jump of the position. No quitting; Raise shows the window.
// PropertiesChanged goes out only when what is shown changed.
//
// The service runs its own thread and main context, so it needs no toolkit loop.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vornix/base/error.hpp"
#include "vornix/media_controls/media_controls.hpp"

namespace vornix {

struct PlaybackStateUpdated;

inline constexpr std::string_view kMprisBusName = "org.mpris.MediaPlayer2.vornix";
// What the player is asked from outside; the page's player listens.
inline constexpr std::string_view kMprisSeekEvent = "vornix-mpris-seek";
inline constexpr std::string_view kMprisVolumeEvent = "vornix-mpris-volume";

struct MprisSeekRequest {
  double position_secs = 0; // from the track's start
};
struct MprisVolumeRequest {
  double volume = 0; // 0..1
};

struct MprisOptions {
  // Empty: the session bus of the environment.
  std::string bus_address;
  std::string bus_name = std::string(kMprisBusName);
  std::function<void(int button_id)> press;
  std::function<void()> raise;
  // Whether a cover file may be shown to other programs (mpris:artUrl).
  std::function<bool(const std::filesystem::path&)> cover_allowed;
  // The engine's position in seconds while it plays a track; none when it plays nothing (the page's
  // reports stand then). Any thread.
  std::function<std::optional<double>()> engine_position;
  // A seek to this many seconds from the track's start; without it the player cannot seek.
  std::function<void(double secs)> seek;
  // A volume 0..1; without it Volume cannot be written.
  std::function<void(double volume)> set_volume;
};

// MPRIS "mpris:trackid": an object path from the id's bytes in hex; NoTrack without an id.
[[nodiscard]] std::string mpris_track_path(const std::optional<std::string>& track_id);
// "off"/"one"/"all" ↔ "None"/"Track"/"Playlist"; other texts count as off.
[[nodiscard]] std::string_view mpris_loop_status(std::string_view repeat);
// Presses of the repeat button from one loop status to another along None → Track → Playlist → None.
[[nodiscard]] int loop_steps(std::string_view from_repeat, std::string_view to_loop_status);
// Whether a report of the position is a jump rather than the clock moving on: it differs from where the
// last report, moved on by the time since while playing, puts the track by more than a second.
[[nodiscard]] bool is_position_jump(std::int64_t expected_us, std::int64_t reported_us);

class MprisService final : public MediaControlsBackend {
public:
  // Connects, exports the player and owns the name before returning.
  [[nodiscard]] static Result<std::shared_ptr<MprisService>> start(MprisOptions options);
  ~MprisService() override;

  Status apply(const MediaControlsView& view, const std::array<MediaButton, 7>& buttons, bool add) override;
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

template <>
struct vornix::json::Record<vornix::MprisSeekRequest> {
  static constexpr std::string_view name = "MprisSeekRequest";
  static constexpr auto fields = std::tuple{json::required("positionSecs", &MprisSeekRequest::position_secs)};
};
template <>
struct vornix::json::Record<vornix::MprisVolumeRequest> {
  static constexpr std::string_view name = "MprisVolumeRequest";
  static constexpr auto fields = std::tuple{json::required("volume", &MprisVolumeRequest::volume)};
};
