// The media buttons' state: what is stored, what was last shown, and when to show it again.

#include <mutex>

#include "vornix/emit/emitters.hpp"
#include "vornix/thumbbar/thumbbar.hpp"

namespace vornix {

// Keeps the stored playing, shuffle and repeat values apart from the view last sent, and calls the
// backend when the two differ or for the first sending. Page reports and engine rounds lead to
// update, which stores and then renders; a play/pause press flips the button and sends it without
// render. While the engine plays, playback-state reports are only remembered. Nothing is sent
// until init has supplied a window; state given earlier waits in the fields.
std::array<ThumbButton, 7> thumbbar_buttons(bool playing, bool shuffle, std::string_view repeat) {
  const bool one = repeat == "one";
  const bool all = repeat == "all";
  return {{
      {kThumbFavorite, "thumbbar-favorite", "star", "Favorito"},
      {kThumbShuffle, "thumbbar-shuffle", shuffle ? "shuffle_on" : "shuffle", shuffle ? "Aleatorio (activo)" : "Aleatorio"},
      {kThumbPrevious, "thumbbar-previous", "prev", "Anterior"},
      {kThumbPlayPause, "thumbbar-play-pause", playing ? "pause" : "play", playing ? "Pausar" : "Reproducir"},
      {kThumbNext, "thumbbar-next", "next", "Siguiente"},
      {kThumbRepeat, "thumbbar-repeat",
       one   ? "repeat_one"
       : all ? "repeat_on"
             : "repeat",
       one   ? "Repetir una"
       : all ? "Repetir todo (activo)"
             : "Repetir"},
      {kThumbAddPlaylist, "thumbbar-add-playlist", "plus", "Añadir a playlist"},
  }};
}

std::string_view thumbbar_event(int id) {
  // Ids and events are the same in every state, so any arguments serve for the lookup.
  for (const auto& b : thumbbar_buttons(false, false, "")) {
    if (b.id == id) return b.event;
  }
  return {};
}

std::array<ThumbButton, 4> tray_media_buttons(const std::array<ThumbButton, 7>& buttons) {
  std::array<ThumbButton, 4> out{};
  for (std::size_t i = 0; i < kTrayMediaButtons.size(); ++i) {
    for (const auto& b : buttons) {
      if (b.id == kTrayMediaButtons[i]) out[i] = b;
    }
  }
  return out;
}

ThumbbarView Thumbbar::stored() const {
  ThumbbarView v;
  {
    // The three locks are taken one after another, never nested, so no lock order has to be kept
    // with the writers.
    std::shared_lock l(playing_mutex_);
    v.playing = playing_;
  }
  {
    std::shared_lock l(shuffle_mutex_);
    v.shuffle = shuffle_;
  }
  {
    std::shared_lock l(repeat_mutex_);
    v.repeat = repeat_;
  }
  return v;
}

ThumbbarView Thumbbar::rendered() const {
  std::shared_lock l(rendered_mutex_);
  return rendered_;
}

Status Thumbbar::render(bool force) {
  std::shared_ptr<ThumbbarBackend> window;
  {
    std::shared_lock l(cells_mutex_);
    window = window_;
  }
  if (!window) return {};
  ThumbbarView view = stored();
  // Makes an unset repeat and a stored "off" compare equal, so going from one to the other sends
  // nothing.
  if (view.repeat.empty()) view.repeat = "off";
  if (!force && view == rendered()) return {};
  const auto buttons = thumbbar_buttons(view.playing, view.shuffle, view.repeat);
  // On failure this returns before rendered_ changes, so the next render still sees a difference
  // and sends again.
  TRY(window->apply(view, buttons, force));
  {
    std::unique_lock l(rendered_mutex_);
    rendered_ = view;
  }
  // The tray only follows: its failure leaves the window's buttons as they are.
  if (auto tray_backend = tray()) (void)tray_backend->apply(view, buttons, force);
  return {};
}

std::shared_ptr<ThumbbarBackend> Thumbbar::tray() const {
  std::shared_lock l(cells_mutex_);
  return tray_;
}

void Thumbbar::attach_tray(std::shared_ptr<ThumbbarBackend> tray_backend) {
  {
    std::unique_lock l(cells_mutex_);
    tray_ = tray_backend;
  }
  if (!tray_backend || !buttons_added_.load()) return;
  // Uses the view the window was last given, not the stored one. A tray attached before the first
  // sending gets its buttons from that forced render instead.
  const ThumbbarView view = rendered();
  (void)tray_backend->apply(view, thumbbar_buttons(view.playing, view.shuffle, view.repeat), true);
}

Status Thumbbar::init(std::shared_ptr<EventSink> app, std::shared_ptr<ThumbbarBackend> window) {
  {
    std::unique_lock l(cells_mutex_);
    if (!app_) app_ = std::move(app);
    if (!window_) window_ = std::move(window);
  }
  // The flag goes up only after a successful render, so a failed first sending is repeated as an
  // adding one.
  const bool first = !buttons_added_.load();
  TRY(render(first));
  if (first) buttons_added_.store(true);
  return {};
}

Status Thumbbar::update(bool is_playing, std::optional<bool> shuffle, std::optional<std::string> repeat) {
  {
    std::unique_lock l(playing_mutex_);
    playing_ = is_playing;
  }
  if (shuffle) {
    std::unique_lock l(shuffle_mutex_);
    shuffle_ = *shuffle;
  }
  if (repeat) {
    std::unique_lock l(repeat_mutex_);
    repeat_ = std::move(*repeat);
  }
  const bool first = !buttons_added_.load();
  // render also succeeds without a window, so its success alone does not prove that the buttons
  // were sent.
  bool has_window = false;
  {
    std::shared_lock l(cells_mutex_);
    has_window = window_ != nullptr;
  }
  TRY(render(first));
  // Before the first init nothing was sent: the stored state waits for it.
  if (first && has_window) buttons_added_.store(true);
  return {};
}

void Thumbbar::on_thumbbar_state(std::string_view payload) {
  auto p = json::from_text<ThumbbarStatePayload>(payload);
  if (!p) return;
  page_playing_.store(p->is_playing);
  engine_playing.store(false);
  (void)update(p->is_playing, p->shuffle, p->repeat);
}

void Thumbbar::on_playback_state_updated(std::string_view payload) {
  auto p = parse_playback_state_updated(payload);
  if (!p) return;
  page_playing_.store(p->is_playing);
  if (engine_playing.load()) return;
  (void)update(p->is_playing, std::nullopt, std::nullopt);
}

void Thumbbar::on_engine_round(bool playing) {
  // exchange hands back the old flag, so a stop is shown once. Example: the page reports false
  // while the engine plays; the round with playing false finds was true and shows false, and the
  // next one does nothing.
  const bool was = engine_playing.exchange(playing);
  if (playing) (void)update(true, std::nullopt, std::nullopt);
  else if (was) (void)update(page_playing_.load(), std::nullopt, std::nullopt);
}

void Thumbbar::click(int id) {
  const std::string_view event = thumbbar_event(id);
  if (event.empty()) return;
  std::shared_ptr<EventSink> app;
  std::shared_ptr<ThumbbarBackend> window;
  {
    std::shared_lock l(cells_mutex_);
    app = app_;
    window = window_;
  }
  if (id == kThumbPlayPause) {
    bool now = false;
    {
      std::unique_lock l(playing_mutex_);
      now = playing_ = !playing_;
    }
    {
      // Recorded here so that the front-end's answer, when it reports the same state, compares
      // equal in render and is not sent again.
      std::unique_lock l(rendered_mutex_);
      rendered_.playing = now;
    }
    ThumbbarView view = stored();
    if (window) {
      (void)window->apply(view, thumbbar_buttons(view.playing, view.shuffle, view.repeat), !buttons_added_.load());
    }
  }
  // Comes last and does not depend on the redraw: a missing window or a failed apply still lets
  // the press through.
  if (app) (void)emit_json_text(*app, event, "null");
}

Thumbbar& process_thumbbar() {
  static Thumbbar t;
  return t;
}

} // namespace vornix
