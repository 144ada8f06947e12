// The media buttons' state: what is stored, what was last shown, and when to show it again.

#include <mutex>

#include "vornix/emit/emitters.hpp"
#include "vornix/media_controls/media_controls.hpp"

namespace vornix {

// Keeps what the buttons should show and sends it on when it differs from what was last shown.
// Reports and presses write the stored fields; render() copies them, builds the button table and
// gives it to the window, then to the tray. engine_playing decides between two sources: while it
// is raised, a playback report from the page is remembered in page_playing_ but not shown. Without
// a window, updates are stored and wait for init().
std::array<MediaButton, 7> media_buttons(bool playing, bool shuffle, std::string_view repeat) {
  const bool one = repeat == "one";
  const bool all = repeat == "all";
  return {{
      {kMediaFavorite, "thumbbar-favorite", "star", "Favorito"},
      {kMediaShuffle, "thumbbar-shuffle", shuffle ? "shuffle_on" : "shuffle", shuffle ? "Aleatorio (activo)" : "Aleatorio"},
      {kMediaPrevious, "thumbbar-previous", "prev", "Anterior"},
      {kMediaPlayPause, "thumbbar-play-pause", playing ? "pause" : "play", playing ? "Pausar" : "Reproducir"},
      {kMediaNext, "thumbbar-next", "next", "Siguiente"},
      {kMediaRepeat, "thumbbar-repeat",
       one   ? "repeat_one"
       : all ? "repeat_on"
             : "repeat",
       one   ? "Repetir una"
       : all ? "Repetir todo (activo)"
             : "Repetir"},
      {kMediaAddPlaylist, "thumbbar-add-playlist", "plus", "Añadir a playlist"},
  }};
}

std::string_view media_button_event(int id) {
  if (id == kMediaStop) return "thumbbar-stop";
  // The events do not depend on the state, so any state will do for the lookup. They point at
  // literals and outlive the temporary table: 1005 gives "thumbbar-repeat", 42 gives an empty
  // view.
  for (const auto& b : media_buttons(false, false, "")) {
    if (b.id == id) return b.event;
  }
  return {};
}

std::array<MediaButton, 4> tray_media_buttons(const std::array<MediaButton, 7>& buttons) {
  std::array<MediaButton, 4> out{};
  for (std::size_t i = 0; i < kTrayMediaButtons.size(); ++i) {
    for (const auto& b : buttons) {
      if (b.id == kTrayMediaButtons[i]) out[i] = b;
    }
  }
  return out;
}

// Takes the three locks one after another, never two together, so no lock order has to be kept.
MediaControlsView MediaControls::stored() const {
  MediaControlsView v;
  {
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

MediaControlsView MediaControls::rendered() const {
  std::shared_lock l(rendered_mutex_);
  return rendered_;
}

Status MediaControls::render(bool force) {
  std::shared_ptr<MediaControlsBackend> window;
  {
    std::shared_lock l(cells_mutex_);
    window = window_;
  }
  if (!window) return {};
  MediaControlsView view = stored();
  // Makes an empty repeat equal to "off", so a change between the two sends nothing.
  if (view.repeat.empty()) view.repeat = "off";
  if (!force && view == rendered()) return {};
  const auto buttons = media_buttons(view.playing, view.shuffle, view.repeat);
  // A failure returns before rendered_ is written, so the next render still sees a difference and
  // sends again.
  TRY(window->apply(view, buttons, force));
  {
    std::unique_lock l(rendered_mutex_);
    rendered_ = view;
  }
  // The tray only follows: its failure leaves the window's buttons as they are.
  if (auto tray_backend = tray()) (void)tray_backend->apply(view, buttons, force);
  return {};
}

std::shared_ptr<MediaControlsBackend> MediaControls::tray() const {
  std::shared_lock l(cells_mutex_);
  return tray_;
}

void MediaControls::attach_tray(std::shared_ptr<MediaControlsBackend> tray_backend) {
  {
    std::unique_lock l(cells_mutex_);
    tray_ = tray_backend;
  }
  // Without buttons so far there is nothing to copy: the tray, already stored above, gets them
  // from the first forced render.
  if (!tray_backend || !buttons_added_.load()) return;
  const MediaControlsView view = rendered();
  (void)tray_backend->apply(view, media_buttons(view.playing, view.shuffle, view.repeat), true);
}

Status MediaControls::init(std::shared_ptr<EventSink> app, std::shared_ptr<MediaControlsBackend> window) {
  {
    std::unique_lock l(cells_mutex_);
    if (!app_) app_ = std::move(app);
    if (!window_) window_ = std::move(window);
  }
  const bool first = !buttons_added_.load();
  TRY(render(first));
  // Set after a successful send; a failed first attempt is thus repeated with add still true.
  if (first) buttons_added_.store(true);
  return {};
}

Status MediaControls::update(bool is_playing, std::optional<bool> shuffle, std::optional<std::string> repeat) {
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
  // When init() failed to send, this update does the first sending instead.
  const bool first = !buttons_added_.load();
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

void MediaControls::on_thumbbar_state(std::string_view payload) {
  auto p = json::from_text<ThumbbarStatePayload>(payload);
  if (!p) return;
  page_playing_.store(p->is_playing);
  // The page's word wins until the next engine round that finds it playing raises the flag again.
  engine_playing.store(false);
  (void)update(p->is_playing, p->shuffle, p->repeat);
}

void MediaControls::on_playback_state_updated(std::string_view payload) {
  auto p = parse_playback_state_updated(payload);
  if (!p) return;
  page_playing_.store(p->is_playing);
  if (engine_playing.load()) return;
  (void)update(p->is_playing, std::nullopt, std::nullopt);
}

void MediaControls::on_engine_round(bool playing) {
  // exchange() returns the old flag, so of the rounds true, true, false, false the third alone
  // restores the page's word; the fourth does nothing.
  const bool was = engine_playing.exchange(playing);
  if (playing) (void)update(true, std::nullopt, std::nullopt);
  else if (was) (void)update(page_playing_.load(), std::nullopt, std::nullopt);
}

void MediaControls::click(int id) {
  const std::string_view event = media_button_event(id);
  if (event.empty()) return;
  std::shared_ptr<EventSink> app;
  std::shared_ptr<MediaControlsBackend> window;
  {
    std::shared_lock l(cells_mutex_);
    app = app_;
    window = window_;
  }
  if (id == kMediaPlayPause || id == kMediaStop) {
    bool now = false;
    {
      std::unique_lock l(playing_mutex_);
      // Reading and flipping under one lock keeps two presses at once from seeing the same old
      // value. A stop gives false whatever was there.
      now = playing_ = id == kMediaPlayPause && !playing_;
    }
    {
      std::unique_lock l(rendered_mutex_);
      // Noted as shown already, so an answer from the front-end that confirms the flip causes no
      // second sending.
      rendered_.playing = now;
    }
    MediaControlsView view = stored();
    if (window) {
      (void)window->apply(view, media_buttons(view.playing, view.shuffle, view.repeat), !buttons_added_.load());
    }
  }
  if (app) (void)emit_json_text(*app, event, "null");
}

MediaControls& process_media_controls() {
  static MediaControls t;
  return t;
}

} // namespace vornix
