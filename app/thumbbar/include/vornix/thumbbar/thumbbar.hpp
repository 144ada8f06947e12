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

struct ThumbButton {
  int id = 0;
  std::string_view event;
  std::string_view icon;
  std::string_view tooltip;
};

enum ThumbButtonId : int {
  kThumbPrevious = 1001,
  kThumbPlayPause = 1002,
  kThumbNext = 1003,
  kThumbShuffle = 1004,
  kThumbRepeat = 1005,
  kThumbFavorite = 1006,
  kThumbAddPlaylist = 1007,
};

// The seven buttons, left to right, for this state. Only "one" and "all" are told apart for repeat.
[[nodiscard]] std::array<ThumbButton, 7> thumbbar_buttons(bool playing, bool shuffle, std::string_view repeat);
// The click event of a button id 1001..1007; empty for any other id.
[[nodiscard]] std::string_view thumbbar_event(int id);
// The buttons the tray menu carries too, in the menu's order (play/pause, next and previous are the
// tray's own items).
inline constexpr std::array<int, 4> kTrayMediaButtons{kThumbFavorite, kThumbShuffle, kThumbRepeat, kThumbAddPlaylist};
[[nodiscard]] std::array<ThumbButton, 4> tray_media_buttons(const std::array<ThumbButton, 7>& buttons);

struct ThumbbarView {
  bool playing = false;
  bool shuffle = false;
  std::string repeat; // as stored; empty counts as "off"
  friend bool operator==(const ThumbbarView&, const ThumbbarView&) = default;
};

// Whatever carries the buttons. `add` is true for the first sending.
class ThumbbarBackend {
public:
  virtual ~ThumbbarBackend() = default;
  [[nodiscard]] virtual Status apply(const ThumbbarView& view, const std::array<ThumbButton, 7>& buttons, bool add) = 0;
};

struct ThumbbarStatePayload {
  bool is_playing = false;
  std::optional<bool> shuffle;
  std::optional<std::string> repeat;
};

class Thumbbar {
public:
  // Keeps the first application and the first backend; installs the buttons when they are not yet.
  [[nodiscard]] Status init(std::shared_ptr<EventSink> app, std::shared_ptr<ThumbbarBackend> window);
  // A second carrier (the tray menu). It is shown what the first one is, once that one has buttons:
  // at once when it has them already.
  void attach_tray(std::shared_ptr<ThumbbarBackend> tray);
  // Stores the state (shuffle and repeat only when given) and renders it.
  [[nodiscard]] Status update(bool is_playing, std::optional<bool> shuffle, std::optional<std::string> repeat);
  // "vornix-thumbbar-state": an invalid payload changes nothing.
  void on_thumbbar_state(std::string_view payload);
  // "vornix-playback-state-updated": shown unless the engine reports playing; kept all the same, so
  // that the engine's stop shows what the page said last.
  void on_playback_state_updated(std::string_view payload);
  // A press on a button. Play/pause flips the button at once, before the front-end answers.
  void click(int id);
  // A round of the playback-delta thread: the engine playing raises the flag and shows playing; the
  // round that finds it stopped lowers the flag and shows the page's last word (a stop the page
  // reported while the engine still played, or the page's own element playing on).
  void on_engine_round(bool playing);

  // Raised by the playback-delta round that finds the engine playing; lowered by it or by a page state.
  std::atomic<bool> engine_playing{false};

  [[nodiscard]] ThumbbarView stored() const;
  [[nodiscard]] ThumbbarView rendered() const;
  [[nodiscard]] bool buttons_added() const { return buttons_added_.load(); }

private:
  Status render(bool force);
  std::shared_ptr<ThumbbarBackend> tray() const;

  mutable std::shared_mutex playing_mutex_, shuffle_mutex_, repeat_mutex_, rendered_mutex_, cells_mutex_;
  bool playing_ = false;
  bool shuffle_ = false;
  std::string repeat_;
  ThumbbarView rendered_;
  std::shared_ptr<EventSink> app_;
  std::shared_ptr<ThumbbarBackend> window_;
  std::shared_ptr<ThumbbarBackend> tray_;
  std::atomic<bool> buttons_added_{false};
  // What the page said last of playing, by either of its two reports.
  std::atomic<bool> page_playing_{false};
};

// The process-wide buttons.
[[nodiscard]] Thumbbar& process_thumbbar();

} // namespace vornix

template <>
struct vornix::json::Record<vornix::ThumbbarStatePayload> {
  static constexpr std::string_view name = "ThumbbarStatePayload";
  static constexpr auto fields = std::tuple{json::required("isPlaying", &ThumbbarStatePayload::is_playing),
                                            json::member("shuffle", &ThumbbarStatePayload::shuffle),
                                            json::member("repeat", &ThumbbarStatePayload::repeat)};
};
