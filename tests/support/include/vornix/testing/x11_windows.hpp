#pragma once

// Finding a top-level window by its title on an X display, for the programs that watch the real
// window under Xvfb. Header-only: those programs link libX11 and nothing of the test support.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <optional>
#include <string>

namespace vornix::testing {

inline std::optional<std::string> x11_title_of(Display* dpy, Window w) {
  const Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    std::string t(reinterpret_cast<char*>(data), count);
    XFree(data);
    return t;
  }
  char* name = nullptr;
  if (XFetchName(dpy, w, &name) && name != nullptr) {
    std::string t(name);
    XFree(name);
    return t;
  }
  return std::nullopt;
}

// The first viewable window below `w` (itself included) whose title is exactly `title`.
inline std::optional<Window> x11_find_window(Display* dpy, Window w, const std::string& title) {
  XWindowAttributes attrs;
  if (XGetWindowAttributes(dpy, w, &attrs) && attrs.map_state == IsViewable && x11_title_of(dpy, w) == title) return w;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < n && !found; ++i) found = x11_find_window(dpy, children[i], title);
  if (children) XFree(children);
  return found;
}

} // namespace vornix::testing
