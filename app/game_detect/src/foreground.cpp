#include "vornix/game_detect/foreground.hpp"

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "vornix/base/local_time.hpp"
#include "vornix/logging/log.hpp"

namespace vornix {
namespace {

struct Slot {
  std::mutex mutex;
  ForegroundEmit emit;
};

Slot& slot() {
  static Slot s;
  return s;
}

template <class T>
using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

} // namespace

std::string exe_name_from_path(std::string_view path) {
  if (path.empty()) return "unknown.exe";
  const auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

bool covers_full_screen(bool minimized, std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom) {
  if (minimized) return false;
  return left < 9 && top < 9 && static_cast<std::int64_t>(right) - left > 1279 && static_cast<std::int64_t>(bottom) - top > 719;
}

std::string foreground_json(const std::optional<ForegroundProcess>& p) { return p ? json::to_text(*p) : "null"; }

std::string local_now_rfc3339(const Clock& clock) { return rfc3339_local(clock.now()); }

// ---- X11 ------------------------------------------------------------------------------------------

struct X11Foreground::Impl {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  xcb_atom_t active = 0, pid = 0, name = 0, utf8 = 0, state = 0, hidden = 0;
  bool broken = false;

  ~Impl() {
    if (conn) xcb_disconnect(conn);
  }

  xcb_atom_t atom(const char* n) {
    XcbReply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, std::strlen(n), n), nullptr),
                                        &std::free);
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  XcbReply<xcb_get_property_reply_t> property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, std::uint32_t longs) {
    return {xcb_get_property_reply(conn, xcb_get_property(conn, 0, w, prop, type, 0, longs), nullptr), &std::free};
  }

  std::optional<std::uint32_t> first_card32(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    auto r = property(w, prop, type, 1);
    if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4) return std::nullopt;
    return *static_cast<std::uint32_t*>(xcb_get_property_value(r.get()));
  }

  std::string text(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    auto r = property(w, prop, type, 1024);
    if (!r || r->format != 8) return {};
    std::string t(static_cast<const char*>(xcb_get_property_value(r.get())), xcb_get_property_value_length(r.get()));
    if (auto nul = t.find('\0'); nul != std::string::npos) t.resize(nul);
    return t;
  }
};

X11Foreground::X11Foreground(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Foreground::~X11Foreground() = default;

std::unique_ptr<X11Foreground> X11Foreground::open(const char* display) {
  auto impl = std::make_unique<Impl>();
  int screen_num = 0;
  impl->conn = xcb_connect(display, &screen_num);
  if (!impl->conn || xcb_connection_has_error(impl->conn)) return nullptr;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(impl->conn));
  for (int i = 0; i < screen_num && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return nullptr;
  impl->root = it.data->root;
  impl->active = impl->atom("_NET_ACTIVE_WINDOW");
  impl->pid = impl->atom("_NET_WM_PID");
  impl->name = impl->atom("_NET_WM_NAME");
  impl->utf8 = impl->atom("UTF8_STRING");
  impl->state = impl->atom("_NET_WM_STATE");
  impl->hidden = impl->atom("_NET_WM_STATE_HIDDEN");
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(impl->conn, impl->root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(impl->conn);
  if (xcb_connection_has_error(impl->conn)) return nullptr;
  return std::unique_ptr<X11Foreground>(new X11Foreground(std::move(impl)));
}

std::optional<std::uint32_t> X11Foreground::active_window() {
  auto w = impl_->first_card32(impl_->root, impl_->active, XCB_ATOM_WINDOW);
  if (xcb_connection_has_error(impl_->conn)) impl_->broken = true;
  if (!w || *w == 0) return std::nullopt;
  return w;
}

std::optional<ForegroundProcess> X11Foreground::probe(std::uint32_t window) {
  Impl& x = *impl_;
  auto pid = x.first_card32(window, x.pid, XCB_ATOM_CARDINAL);
  if (!pid || *pid == 0) return std::nullopt;
  ForegroundProcess p;
  p.pid = *pid;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/exe", ec);
  if (!ec) p.exe_path = exe.string();
  p.exe_name = exe_name_from_path(p.exe_path);
  p.window_title = x.text(window, x.name, x.utf8);
  if (p.window_title.empty()) p.window_title = x.text(window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY);

  bool minimized = false;
  if (auto r = x.property(window, x.state, XCB_ATOM_ATOM, 64); r && r->format == 32) {
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(r.get()));
    const int n = xcb_get_property_value_length(r.get()) / 4;
    for (int i = 0; i < n; ++i) minimized = minimized || atoms[i] == x.hidden;
  }
  // An unmapped window covers nothing, whether or not the window manager has marked it hidden yet
  // (a minimize unmaps first and sets the state after).
  XcbReply<xcb_get_window_attributes_reply_t> attrs(
      xcb_get_window_attributes_reply(x.conn, xcb_get_window_attributes(x.conn, window), nullptr), &std::free);
  if (attrs && attrs->map_state != XCB_MAP_STATE_VIEWABLE) minimized = true;
  XcbReply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(x.conn, xcb_get_geometry(x.conn, window), nullptr), &std::free);
  XcbReply<xcb_translate_coordinates_reply_t> at(
      xcb_translate_coordinates_reply(x.conn, xcb_translate_coordinates(x.conn, window, x.root, 0, 0), nullptr), &std::free);
  if (geo && at) {
    p.is_fullscreen = covers_full_screen(minimized, at->dst_x, at->dst_y, at->dst_x + geo->width, at->dst_y + geo->height);
  }
  return p;
}

std::optional<ForegroundProcess> X11Foreground::probe_active() {
  auto w = active_window();
  return w ? probe(*w) : std::nullopt;
}

std::optional<std::uint32_t> X11Foreground::wait_active_change(std::stop_token stop) {
  Impl& x = *impl_;
  while (!stop.stop_requested()) {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(x.conn)) {
      const bool hit = (ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                       reinterpret_cast<xcb_property_notify_event_t*>(ev)->atom == x.active;
      std::free(ev);
      if (hit) return active_window().value_or(0);
    }
    if (xcb_connection_has_error(x.conn)) {
      x.broken = true;
      return std::nullopt;
    }
    // A short poll: the stop request has no descriptor of its own.
    pollfd fd{.fd = xcb_get_file_descriptor(x.conn), .events = POLLIN, .revents = 0};
    (void)::poll(&fd, 1, 200);
  }
  return std::nullopt;
}

bool X11Foreground::broken() const { return impl_->broken; }

// ---- the watcher thread ---------------------------------------------------------------------------

ForegroundProcess game_as_foreground(const GameModeGame& g) {
  return {.exe_name = exe_name_from_path(g.executable),
          .exe_path = g.executable,
          .window_title = {},
          .pid = g.pid,
          .is_fullscreen = true};
}

void set_foreground_emitter(ForegroundEmit emit) {
  std::lock_guard lock(slot().mutex);
  slot().emit = std::move(emit);
}

void emit_foreground_change(const std::optional<ForegroundProcess>& p) {
  std::lock_guard lock(slot().mutex);
  if (slot().emit) slot().emit(foreground_json(p));
}

void foreground_hook_thread(ForegroundEmit emit, std::stop_token stop, const char* display) {
  set_foreground_emitter(std::move(emit));
  auto x = X11Foreground::open(display);
  if (!x) {
    log_info("foreground", kForegroundHookFallbackLine);
    return;
  }
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::uint32_t last = x->active_window().value_or(0);
  while (auto w = x->wait_active_change(stop)) {
    if (*w == last) continue;
    last = *w;
    if (*w == 0) continue;
    auto p = x->probe(*w);
    if (p && p->pid == self) continue; // our own windows are not reported
    emit_foreground_change(p);
  }
  set_foreground_emitter({});
}

} // namespace vornix
