#pragma once

// Waiting for the window manager that a test or benchmark starts on its own X display. Header-only, over
// xcb: the programs that use it link xcb already.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace vornix::testing {

// openbox names itself on the root before it takes in windows, and a window mapped in between can stay
// unmapped for good: the manager is ready once it has framed a window of ours. The map is asked again
// every half second while it has not. False when that does not happen within `patience`.
inline bool x11_window_manager_frames_windows(std::chrono::milliseconds patience = std::chrono::seconds(20)) {
  using namespace std::chrono_literals;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return false;
  }
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t win = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, s->root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, 0,
                    nullptr);
  bool framed = false;
  for (int i = 0; i < patience / 50ms && !framed; ++i) {
    if (i % 10 == 0) {
      xcb_map_window(c, win);
      xcb_flush(c);
    }
    std::this_thread::sleep_for(50ms);
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, win), nullptr);
    auto* attrs = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, win), nullptr);
    framed = tree && attrs && tree->parent != s->root && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(tree);
    std::free(attrs);
  }
  xcb_destroy_window(c, win);
  xcb_disconnect(c);
  return framed;
}

} // namespace vornix::testing
