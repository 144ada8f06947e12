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
//   vornix_x11_window drop TITLE X Y URI...          drags the URIs (text/uri-list) from a window of its own
//                                                    to X,Y of the window and drops them there, as a file
//                                                    manager does over XDND (version 5): exit 0 once the
//                                                    window accepted the drag, took the drop and said it
//                                                    finished with success; 1 when it refused either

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

// ---- the XDND source side ----------------------------------------------------------------------

std::string atom_name(Display* dpy, Atom atom) {
  if (atom == None) return "ninguna";
  char* name = XGetAtomName(dpy, atom);
  std::string text = name ? name : "?";
  if (name) XFree(name);
  return text;
}

struct Xdnd {
  Display* dpy;
  Window source;
  Window target;
  Atom aware, enter, position, status, drop, finished, leave, selection, type_list, action_copy, targets, uri_list;
  std::string data; // the uri-list the window asks for
  Time time = CurrentTime;

  Xdnd(Display* d, Window t) : dpy(d), target(t) {
    const auto atom = [&](const char* name) { return XInternAtom(dpy, name, False); };
    aware = atom("XdndAware");
    enter = atom("XdndEnter");
    position = atom("XdndPosition");
    status = atom("XdndStatus");
    drop = atom("XdndDrop");
    finished = atom("XdndFinished");
    leave = atom("XdndLeave");
    selection = atom("XdndSelection");
    type_list = atom("XdndTypeList");
    action_copy = atom("XdndActionCopy");
    targets = atom("TARGETS");
    uri_list = atom("text/uri-list");
    source = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy, source, PropertyChangeMask);
  }

  // The XDND version the window speaks (0 when it is no drop site).
  long version() {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* value = nullptr;
    long v = 0;
    if (XGetWindowProperty(dpy, target, aware, 0, 1, False, XA_ATOM, &type, &format, &count, &after, &value) == Success &&
        value != nullptr && count == 1 && format == 32)
      v = static_cast<long>(*reinterpret_cast<Atom*>(value));
    if (value) XFree(value);
    return v;
  }

  // A timestamp of the server's: the selection is owned from it, and the window asks for the data with it.
  Time server_time() {
    XChangeProperty(dpy, source, type_list, XA_ATOM, 32, PropModeAppend, nullptr, 0);
    XEvent ev;
    XWindowEvent(dpy, source, PropertyChangeMask, &ev);
    return ev.xproperty.time;
  }

  void send(Atom type, long l1, long l2, long l3, long l4) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = target;
    ev.xclient.message_type = type;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(source);
    ev.xclient.data.l[1] = l1;
    ev.xclient.data.l[2] = l2;
    ev.xclient.data.l[3] = l3;
    ev.xclient.data.l[4] = l4;
    XSendEvent(dpy, target, False, NoEventMask, &ev);
    XFlush(dpy);
  }

  // The owner's answer to a request for the selection: the list of types, or the uri-list itself.
  void answer(const XSelectionRequestEvent& req) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = req.requestor;
    reply.xselection.selection = req.selection;
    reply.xselection.target = req.target;
    reply.xselection.time = req.time;
    reply.xselection.property = None;
    const Atom property = req.property == None ? req.target : req.property;
    if (req.selection == selection && req.target == targets) {
      const Atom offered[] = {targets, uri_list};
      XChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(offered),
                      2);
      reply.xselection.property = property;
    } else if (req.selection == selection && req.target == uri_list) {
      XChangeProperty(dpy, req.requestor, property, uri_list, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
      reply.xselection.property = property;
    }
    std::fprintf(stderr, "la ventana pide %s: %s\n", atom_name(dpy, req.target).c_str(),
                 reply.xselection.property == None ? "negado" : "dado");
    XSendEvent(dpy, req.requestor, False, NoEventMask, &reply);
    XFlush(dpy);
  }

  // The next message of the window to the source, answering its requests for the data meanwhile.
  std::optional<XClientMessageEvent> wait_message(Atom type, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == SelectionRequest) answer(ev.xselectionrequest);
        else if (ev.type == ClientMessage && ev.xclient.window == source && ev.xclient.message_type == type) return ev.xclient;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
};

int drag_and_drop(Display* dpy, Window root, Window w, int x, int y, char** uris, int count) {
  Xdnd dnd(dpy, w);
  const long version = dnd.version();
  if (version < 5) {
    std::fprintf(stderr, "la ventana no es un sitio XDND de versión 5 (XdndAware: %ld)\n", version);
    return 1;
  }
  for (int i = 0; i < count; ++i) dnd.data += std::string(uris[i]) + "\r\n";
  const Atom offered[] = {dnd.uri_list};
  XChangeProperty(dpy, dnd.source, dnd.type_list, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(offered),
                  1);
  dnd.time = dnd.server_time();
  XSetSelectionOwner(dpy, dnd.selection, dnd.source, dnd.time);
  if (XGetSelectionOwner(dpy, dnd.selection) != dnd.source) {
    std::fputs("no se pudo tener XdndSelection\n", stderr);
    return 1;
  }
  int rx = 0;
  int ry = 0;
  Window child = 0;
  XTranslateCoordinates(dpy, w, root, x, y, &rx, &ry, &child);
  dnd.send(dnd.enter, 5L << 24, static_cast<long>(dnd.uri_list), 0, 0);
  dnd.send(dnd.position, 0, (static_cast<long>(rx) << 16) | ry, static_cast<long>(dnd.time), static_cast<long>(dnd.action_copy));
  auto status = dnd.wait_message(dnd.status, 30);
  if (!status) {
    std::fputs("la ventana no contestó a la posición\n", stderr);
    dnd.send(dnd.leave, 0, 0, 0, 0);
    return 1;
  }
  // A hand moves on a little before it lets go: a page hears of a drag over it from the moves after the first.
  // A window may leave a move whose answer would not change unanswered.
  for (int step = 1; step <= 3; ++step) {
    dnd.send(dnd.position, 0, (static_cast<long>(rx + step) << 16) | ry, static_cast<long>(dnd.time),
             static_cast<long>(dnd.action_copy));
    if (auto later = dnd.wait_message(dnd.status, 1)) status = later;
  }
  const bool accepted = (status->data.l[1] & 1) != 0;
  const Atom action = static_cast<Atom>(status->data.l[4]);
  std::printf("estado acepta=%d acción=%s\n", accepted ? 1 : 0, atom_name(dpy, action).c_str());
  if (!accepted) {
    dnd.send(dnd.leave, 0, 0, 0, 0);
    return 1;
  }
  dnd.send(dnd.drop, 0, static_cast<long>(dnd.time), 0, 0);
  const auto done = dnd.wait_message(dnd.finished, 30);
  if (!done) {
    std::fputs("la ventana no terminó la caída\n", stderr);
    return 1;
  }
  const bool success = (done->data.l[1] & 1) != 0;
  const Atom performed = static_cast<Atom>(done->data.l[2]);
  std::printf("terminado éxito=%d acción=%s\n", success ? 1 : 0, atom_name(dpy, performed).c_str());
  std::fflush(stdout);
  XDestroyWindow(dpy, dnd.source);
  return success ? 0 : 1;
}

int usage() {
  std::fputs("uso: vornix_x11_window wait-painted|wait-view TÍTULO SEGUNDOS | shot TÍTULO FICHERO.png | close TÍTULO"
             " | class TÍTULO | click TÍTULO X Y | scroll TÍTULO X Y VECES | grab TÍTULO FICHERO"
             " | wait-change TÍTULO FICHERO SEGUNDOS | keys|keys-screen TÍTULO X Y ANCHO ALTO TECLA..."
             " | keys-popup TÍTULO TECLA... | drop TÍTULO X Y URI...\n",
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
  } else if (verb == "drop" && argc >= 6) {
    rc = drag_and_drop(dpy, root, *w, std::stoi(argv[3]), std::stoi(argv[4]), argv + 5, argc - 5);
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
