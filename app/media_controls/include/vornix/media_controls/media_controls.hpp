#pragma once

// The desktop media buttons: favourite, shuffle, previous, play/pause, next, repeat, add-to-playlist.
// The player lives in the front-end; this keeps the buttons in step with the state it is told and turns
// a press into an event ("thumbbar-…", payload null). It decides nothing about playback.
//
// The buttons are shown by a backend (on Linux: MPRIS2 on the session bus, and tray items); the state
// logic here is the same for all of them. Any thread: every item has its own lock, and no lock is held
// while the backend is called.

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"

namespace vornix {

class EventSink;

inline constexpr std::string_view kThumbbarStateEvent = "vornix-thumbbar-state";

struct MediaButton {
  int id = 0;
  std::string_view event;
  std::string_view icon;
  std::string_view tooltip;
};

enum MediaButtonId : int {
  kMediaPrevious = 1001,
  kMediaPlayPause = 1002,
  kMediaNext = 1003,
  kMediaShuffle = 1004,
  kMediaRepeat = 1005,
  kMediaFavorite = 1006,
  kMediaAddPlaylist = 1007,
  kMediaStop = 1008, // no button of its own: MPRIS Stop
};

// The seven buttons, left to right, for this state. Only "one" and "all" are told apart for repeat.
[[nodiscard]] std::array<MediaButton, 7> media_buttons(bool playing, bool shuffle, std::string_view repeat);
// The click event of a button id 1001..1007, or of the stop (1008); empty for any other id.
[[nodiscard]] std::string_view media_button_event(int id);
// The buttons the tray menu carries too, in the menu's order (play/pause, next and previous are the
// tray's own items).
inline constexpr std::array<int, 4> kTrayMediaButtons{kMediaFavorite, kMediaShuffle, kMediaRepeat, kMediaAddPlaylist};
[[nodiscard]] std::array<MediaButton, 4> tray_media_buttons(const std::array<MediaButton, 7>& buttons);

struct MediaControlsView {
  bool playing = false;
  bool shuffle = false;
  std::string repeat; // as stored; empty counts as "off"
  friend bool operator==(const MediaControlsView&, const MediaControlsView&) = default;
};

// Whatever carries the buttons. `add` is true for the first sending.
class MediaControlsBackend {
public:
  virtual ~MediaControlsBackend() = default;
  [[nodiscard]] virtual Status apply(const MediaControlsView& view, const std::array<MediaButton, 7>& buttons, bool add) = 0;
};

struct ThumbbarStatePayload {
  bool is_playing = false;
  std::optional<bool> shuffle;
  std::optional<std::string> repeat;
};

class MediaControls {
public:
  // Keeps the first application and the first backend; installs the buttons when they are not yet.
  [[nodiscard]] Status init(std::shared_ptr<EventSink> app, std::shared_ptr<MediaControlsBackend> window);
  // A second carrier (the tray menu). It is shown what the first one is, once that one has buttons:
  // at once when it has them already.
  void attach_tray(std::shared_ptr<MediaControlsBackend> tray);
  // Stores the state (shuffle and repeat only when given) and renders it.
  [[nodiscard]] Status update(bool is_playing, std::optional<bool> shuffle, std::optional<std::string> repeat);
  // "vornix-thumbbar-state": an invalid payload changes nothing.
  void on_thumbbar_state(std::string_view payload);
  // "vornix-playback-state-updated": shown unless the engine reports playing; kept all the same, so
  // that the engine's stop shows what the page said last.
  void on_playback_state_updated(std::string_view payload);
  // A press on a button. Play/pause flips the button at once, before the front-end answers; a stop shows
  // it paused at once.
  void click(int id);
  // A round of the playback-delta thread: the engine playing raises the flag and shows playing; the
  // round that finds it stopped lowers the flag and shows the page's last word (a stop the page
  // reported while the engine still played, or the page's own element playing on).
  void on_engine_round(bool playing);

  // Raised by the playback-delta round that finds the engine playing; lowered by it or by a page state.
  std::atomic<bool> engine_playing{false};

  [[nodiscard]] MediaControlsView stored() const;
  [[nodiscard]] MediaControlsView rendered() const;
  [[nodiscard]] bool buttons_added() const { return buttons_added_.load(); }

private:
  Status render(bool force);
  std::shared_ptr<MediaControlsBackend> tray() const;

  mutable std::shared_mutex playing_mutex_, shuffle_mutex_, repeat_mutex_, rendered_mutex_, cells_mutex_;
  bool playing_ = false;
  bool shuffle_ = false;
  std::string repeat_;
  MediaControlsView rendered_;
  std::shared_ptr<EventSink> app_;
  std::shared_ptr<MediaControlsBackend> window_;
  std::shared_ptr<MediaControlsBackend> tray_;
  std::atomic<bool> buttons_added_{false};
  // What the page said last of playing, by either of its two reports.
  std::atomic<bool> page_playing_{false};
};

// The process-wide buttons.
[[nodiscard]] MediaControls& process_media_controls();

} // namespace vornix

template <>
struct vornix::json::Record<vornix::ThumbbarStatePayload> {
  static constexpr std::string_view name = "ThumbbarStatePayload";
  static constexpr auto fields = std::tuple{json::required("isPlaying", &ThumbbarStatePayload::is_playing),
                                            json::member("shuffle", &ThumbbarStatePayload::shuffle),
                                            json::member("repeat", &ThumbbarStatePayload::repeat)};
};
