// A small X11 client for the window test: finds a top-level window by its title, waits until its
// content has been painted, saves a PNG of it and asks it to close the way a window manager would.
//
//   vornix_x11_window wait-painted TITLE SECONDS   exit 0 once the window shows more than a blank area
//   vornix_x11_window wait-view TITLE SECONDS      exit 0 once the rendered view shows and stays still
//   vornix_x11_window shot TITLE FILE.png
//   vornix_x11_window close TITLE                   sends WM_DELETE_WINDOW
//   vornix_x11_window click TITLE X Y               a left click at X,Y of the window, through XTest
//   vornix_x11_window grab TITLE FILE               keeps the window's pixels as they are now
//   vornix_x11_window wait-change TITLE FILE SECONDS   exit 0 once the view differs from FILE's and stays still
//   vornix_x11_window keys TITLE X Y W H KEY...      each key (a keysym name) pressed through XTest, one line per
//                                                    key: the milliseconds until the X server's pixels of the
//                                                    rectangle changed ("-" when they did not within 2 s), and
//                                                    the milliseconds one read of the rectangle took; the
//                                                    pixels are the window's own (its composite pixmap), never
//                                                    a popup that lies over it
//   vornix_x11_window keys-screen TITLE X Y W H KEY...   the same, read from the screen, popups over it included
//   vornix_x11_window keys-popup TITLE KEY...        the same, over the popup the window shows (another
//                                                    override-redirect top-level), read from the screen

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xcomposite.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vornix/testing/x11_windows.hpp"

namespace {


struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};

int ignore_errors(Display*, XErrorEvent*) { return 0; }

std::optional<Pixels> grab(Display* dpy, Window w) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(dpy, w, &attrs) || attrs.width <= 0 || attrs.height <= 0) return std::nullopt;
  XImage* img = XGetImage(dpy, w, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (!img) return std::nullopt;
  Pixels p{attrs.width, attrs.height, {}};
  p.rgb.reserve(static_cast<std::size_t>(p.width) * p.height * 3);
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      const unsigned long px = XGetPixel(img, x, y);
      p.rgb.push_back(static_cast<std::uint8_t>((px & img->red_mask) >> __builtin_ctzl(img->red_mask)));
      p.rgb.push_back(static_cast<std::uint8_t>((px & img->green_mask) >> __builtin_ctzl(img->green_mask)));
      p.rgb.push_back(static_cast<std::uint8_t>((px & img->blue_mask) >> __builtin_ctzl(img->blue_mask)));
    }
  XDestroyImage(img);
  return p;
}

std::size_t distinct_colours(const Pixels& p, std::size_t enough) {
  std::set<std::uint32_t> seen;
  for (std::size_t i = 0; i + 2 < p.rgb.size() && seen.size() < enough; i += 3)
    seen.insert(static_cast<std::uint32_t>(p.rgb[i]) << 16 | static_cast<std::uint32_t>(p.rgb[i + 1]) << 8 | p.rgb[i + 2]);
  return seen.size();
}

void put32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type, 4);
  body += data;
  out += body;
  put32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

bool write_png(const Pixels& p, const char* path) {
  std::string raw;
  for (int y = 0; y < p.height; ++y) {
    raw.push_back('\0'); // no filter
    raw.append(reinterpret_cast<const char*>(&p.rgb[static_cast<std::size_t>(y) * p.width * 3]),
               static_cast<std::size_t>(p.width) * 3);
  }
  uLongf packed_size = compressBound(raw.size());
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                raw.size(), 6) != Z_OK)
    return false;
  packed.resize(packed_size);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put32(header, static_cast<std::uint32_t>(p.width));
  put32(header, static_cast<std::uint32_t>(p.height));
  header += std::string("\x08\x02\x00\x00\x00", 5); // 8-bit RGB
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  std::ofstream f(path, std::ios::binary);
  f << png;
  return static_cast<bool>(f);
}

// The rectangle's pixels as the X server holds them, raw: compared, never decoded.
std::optional<std::vector<char>> grab_raw(Display* dpy, Window w, int x, int y, int width, int height) {
  XImage* img = XGetImage(dpy, w, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (!img) return std::nullopt;
  std::vector<char> bytes(img->data, img->data + static_cast<std::size_t>(img->bytes_per_line) * img->height);
  XDestroyImage(img);
  return bytes;
}

// Keys pressed one at a time, each from a still view: the time from the press to the first read of the
// rectangle that differs from before it. A read's own time bounds how late the change is seen.
// `from` is where the pixels are read: the window itself, its composite pixmap or the root window.
int measure_keys(Display* dpy, Drawable from, int x, int y, int width, int height, char** keys, int count) {
  const Drawable w = from;
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  const auto still = [&]() {
    // Two reads 60 ms apart the same: nothing is being drawn there.
    auto last = grab_raw(dpy, w, x, y, width, height);
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      auto now = grab_raw(dpy, w, x, y, width, height);
      if (now && last && *now == *last) return now;
      last = std::move(now);
    }
    return last;
  };
  for (int k = 0; k < count; ++k) {
    const KeySym sym = XStringToKeysym(keys[k]);
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
    if (code == 0) {
      std::fprintf(stderr, "tecla desconocida: %s\n", keys[k]);
      return 2;
    }
    const auto before = still();
    if (!before) return 1;
    const auto pressed = Clock::now();
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    XFlush(dpy);
    std::optional<double> latency;
    double read_ms = 0;
    while (Clock::now() - pressed < std::chrono::seconds(2)) {
      const auto t = Clock::now();
      const auto now = grab_raw(dpy, w, x, y, width, height);
      read_ms = std::max(read_ms, ms(Clock::now() - t));
      if (now && *now != *before) {
        latency = ms(Clock::now() - pressed);
        break;
      }
    }
    if (latency) std::printf("%s %.2f %.2f\n", keys[k], *latency, read_ms);
    else std::printf("%s - %.2f\n", keys[k], read_ms);
    std::fflush(stdout);
  }
  return 0;
}

int usage() {
  std::fputs("uso: vornix_x11_window wait-painted|wait-view TÍTULO SEGUNDOS | shot TÍTULO FICHERO.png | close TÍTULO"
             " | class TÍTULO | click TÍTULO X Y | scroll TÍTULO X Y VECES | grab TÍTULO FICHERO"
             " | wait-change TÍTULO FICHERO SEGUNDOS | keys|keys-screen TÍTULO X Y ANCHO ALTO TECLA..."
             " | keys-popup TÍTULO TECLA...\n",
             stderr);
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string verb = argv[1];
  const std::string title = argv[2];
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fputs("sin pantalla X\n", stderr);
    return 3;
  }
  // A window may go away between listing and reading it.
  XSetErrorHandler(ignore_errors);
  const Window root = DefaultRootWindow(dpy);

  // The view itself, settled: anti-aliased text gives hundreds of colours where the page's background
  // gradient alone has under a hundred, and two grabs apart in time are the same once any fade is over.
  // With `unlike`, the settled view must also differ from those pixels: what a click changed has been drawn,
  // whatever the machine's load made it take.
  const auto wait_settled = [&](int seconds, const std::vector<std::uint8_t>* unlike) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::optional<std::vector<std::uint8_t>> last;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto w = vornix::testing::x11_find_window(dpy, root, title)) {
        auto p = grab(dpy, *w);
        if (p && distinct_colours(*p, 4096) >= 256 && (unlike == nullptr || p->rgb != *unlike)) {
          if (last && *last == p->rgb) {
            std::printf("0x%lx %dx%d\n", *w, p->width, p->height);
            return true;
          }
          last = p->rgb;
        } else {
          last.reset();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return false;
  };
  if ((verb == "wait-view" && argc == 4) || (verb == "wait-change" && argc == 5)) {
    std::optional<std::vector<std::uint8_t>> before;
    if (verb == "wait-change") {
      std::ifstream in(argv[3], std::ios::binary);
      before.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (before->empty()) {
        std::fprintf(stderr, "no hay captura previa en %s\n", argv[3]);
        XCloseDisplay(dpy);
        return 2;
      }
    }
    const bool settled = wait_settled(std::stoi(argv[argc - 1]), before ? &*before : nullptr);
    if (!settled && before) std::fprintf(stderr, "la vista de «%s» no cambió a tiempo\n", title.c_str());
    if (!settled && !before) std::fprintf(stderr, "la ventana «%s» no mostró la vista a tiempo\n", title.c_str());
    XCloseDisplay(dpy);
    return settled ? 0 : 1;
  }
  if (verb == "wait-painted" && argc == 4) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(argv[3]));
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto w = vornix::testing::x11_find_window(dpy, root, title)) {
        // A blank web view is one flat colour; a rendered page has text and edges.
        if (auto p = grab(dpy, *w); p && distinct_colours(*p, 64) >= 32) {
          std::printf("0x%lx %dx%d\n", *w, p->width, p->height);
          XCloseDisplay(dpy);
          return 0;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::fprintf(stderr, "la ventana «%s» no mostró contenido a tiempo\n", title.c_str());
    XCloseDisplay(dpy);
    return 1;
  }
  const auto w = vornix::testing::x11_find_window(dpy, root, title);
  if (!w) {
    std::fprintf(stderr, "no hay ventana «%s»\n", title.c_str());
    XCloseDisplay(dpy);
    return 1;
  }
  int rc = 0;
  if (verb == "shot" && argc == 4) {
    auto p = grab(dpy, *w);
    rc = p && write_png(*p, argv[3]) ? 0 : 1;
  } else if (verb == "grab" && argc == 4) {
    auto p = grab(dpy, *w);
    std::ofstream f(argv[3], std::ios::binary);
    if (p) f.write(reinterpret_cast<const char*>(p->rgb.data()), static_cast<std::streamsize>(p->rgb.size()));
    rc = p && f ? 0 : 1;
  } else if (verb == "class" && argc == 3) {
    // WM_CLASS as a window manager reads it: "instance class".
    XClassHint hint{};
    rc = XGetClassHint(dpy, *w, &hint) ? 0 : 1;
    if (rc == 0) std::printf("%s %s\n", hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : "");
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  } else if (verb == "close" && argc == 3) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = *w;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    rc = XSendEvent(dpy, *w, False, NoEventMask, &ev) ? 0 : 1;
    XFlush(dpy);
  } else if (verb == "click" && argc == 5) {
    // A real pointer event, as a user's: the page sees a trusted click where the pointer is.
    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(dpy, *w, root, std::stoi(argv[3]), std::stoi(argv[4]), &x, &y, &child);
    rc = XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime) && XTestFakeButtonEvent(dpy, 1, True, CurrentTime) &&
                 XTestFakeButtonEvent(dpy, 1, False, CurrentTime)
             ? 0
             : 1;
    XSync(dpy, False);
  } else if ((verb == "keys" || verb == "keys-screen") && argc >= 8) {
    const int x = std::stoi(argv[3]);
    const int y = std::stoi(argv[4]);
    if (verb == "keys") {
      // The window's own pixels: a popup over it (a field's suggestions) is a window of its own and stays out.
      int event_base = 0;
      int error_base = 0;
      if (!XCompositeQueryExtension(dpy, &event_base, &error_base)) {
        std::fputs("el servidor X no tiene Composite\n", stderr);
        rc = 1;
      } else {
        XCompositeRedirectWindow(dpy, *w, CompositeRedirectAutomatic);
        const Pixmap own = XCompositeNameWindowPixmap(dpy, *w);
        XSync(dpy, False);
        rc = measure_keys(dpy, own, x, y, std::stoi(argv[5]), std::stoi(argv[6]), argv + 7, argc - 7);
        XFreePixmap(dpy, own);
      }
    } else {
      int rx = 0;
      int ry = 0;
      Window child = 0;
      XTranslateCoordinates(dpy, *w, root, x, y, &rx, &ry, &child);
      rc = measure_keys(dpy, root, rx, ry, std::stoi(argv[5]), std::stoi(argv[6]), argv + 7, argc - 7);
    }
  } else if (verb == "keys-popup" && argc >= 4) {
    // The popup: a viewable override-redirect top-level other than the window, of some size.
    Window root_back = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned n = 0;
    std::optional<XWindowAttributes> popup;
    if (XQueryTree(dpy, root, &root_back, &parent, &children, &n)) {
      for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a{};
        if (children[i] == *w || !XGetWindowAttributes(dpy, children[i], &a)) continue;
        if (a.map_state == IsViewable && a.override_redirect && a.width >= 20 && a.height >= 20) popup = a;
      }
      if (children) XFree(children);
    }
    if (!popup) {
      std::fputs("la ventana no muestra ninguna ventana emergente\n", stderr);
      rc = 1;
    } else {
      std::fprintf(stderr, "ventana emergente en %d,%d de %dx%d\n", popup->x, popup->y, popup->width, popup->height);
      rc = measure_keys(dpy, root, popup->x, popup->y, popup->width, popup->height, argv + 3, argc - 3);
    }
  } else if (verb == "scroll" && argc == 6) {
    // Wheel steps down over a point, as a mouse wheel sends them (button 5).
    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(dpy, *w, root, std::stoi(argv[3]), std::stoi(argv[4]), &x, &y, &child);
    rc = XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime) ? 0 : 1;
    for (int i = 0, n = std::stoi(argv[5]); rc == 0 && i < n; ++i) {
      rc = XTestFakeButtonEvent(dpy, 5, True, CurrentTime) && XTestFakeButtonEvent(dpy, 5, False, CurrentTime) ? 0 : 1;
      XSync(dpy, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    XSync(dpy, False);
  } else {
    rc = usage();
  }
  XCloseDisplay(dpy);
  return rc;
}
