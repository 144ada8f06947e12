// The visual timeline of a window, for the start-up figures: finds a top-level window by its title,
// grabs its pixels every few milliseconds and keeps each distinct frame (sampled every 4th pixel each
// way). On SIGTERM or SIGINT, or after the given seconds, prints when the window first showed more than
// one flat colour and when it first showed the picture it kept to the end (within 0.5 % of the sampled
// pixels), on the wall clock in milliseconds, with the grab's own cost as the figures' resolution.
// With "close", a stop also asks the window to close, as a window manager would (WM_DELETE_WINDOW).
//
//   x11_frames TITLE SECONDS [close]
//
// Output, one "key value" per line: "frame" (time and sampled colours) for each distinct frame, then
// first-frame, first-paint, settled (wall-clock ms or -1), frames, distinct, grab-ms-mean, grab-ms-max,
// final-colours.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vornix/testing/x11_windows.hpp"

namespace {

volatile std::sig_atomic_t g_stop = 0;

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}


int ignore_errors(Display*, XErrorEvent*) { return 0; }

struct Frame {
  double at = 0; // wall-clock ms once the grab returned
  int width = 0, height = 0;
  std::vector<std::uint32_t> samples;
};

constexpr int kStep = 4;

// A shared-memory image of one size, so a grab costs the server a copy and no transfer. Falls back
// to plain XGetImage where the server has no MIT-SHM.
class Grabber {
public:
  explicit Grabber(Display* dpy) : dpy_(dpy), shm_(XShmQueryExtension(dpy) == True) {}
  ~Grabber() { release(); }
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  // The image stays owned by the grabber when `owned` comes back false.
  XImage* get(Window w, const XWindowAttributes& attrs, bool& owned) {
    owned = false;
    if (shm_ && prepare(attrs) && XShmGetImage(dpy_, w, image_, 0, 0, AllPlanes)) return image_;
    owned = true;
    return XGetImage(dpy_, w, 0, 0, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height), AllPlanes,
                     ZPixmap);
  }

private:
  bool prepare(const XWindowAttributes& attrs) {
    if (image_ && image_->width == attrs.width && image_->height == attrs.height) return true;
    release();
    image_ = XShmCreateImage(dpy_, attrs.visual, static_cast<unsigned>(attrs.depth), ZPixmap, nullptr, &info_,
                             static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height));
    if (!image_) return false;
    info_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
    if (info_.shmid < 0) {
      XDestroyImage(image_);
      image_ = nullptr;
      return false;
    }
    info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    info_.readOnly = False;
    const bool attached = XShmAttach(dpy_, &info_) == True;
    XSync(dpy_, False);
    shmctl(info_.shmid, IPC_RMID, nullptr); // gone once both sides detach
    attached_ = attached;
    if (!attached) release();
    return attached;
  }

  void release() {
    if (!image_) return;
    if (attached_) XShmDetach(dpy_, &info_);
    XSync(dpy_, False);
    shmdt(info_.shmaddr);
    image_->data = nullptr;
    XDestroyImage(image_);
    image_ = nullptr;
    attached_ = false;
  }

  Display* dpy_;
  bool shm_;
  XShmSegmentInfo info_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
};

std::optional<Frame> grab(Display* dpy, Grabber& grabber, Window w) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(dpy, w, &attrs) || attrs.width <= 0 || attrs.height <= 0) return std::nullopt;
  bool owned = false;
  XImage* img = grabber.get(w, attrs, owned);
  const double at = wall_ms();
  if (!img) return std::nullopt;
  Frame f{at, attrs.width, attrs.height, {}};
  f.samples.reserve(static_cast<std::size_t>(attrs.width / kStep + 1) * static_cast<std::size_t>(attrs.height / kStep + 1));
  const bool direct = img->bits_per_pixel == 32;
  for (int y = 0; y < attrs.height; y += kStep) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(img->data + static_cast<std::ptrdiff_t>(y) * img->bytes_per_line);
    for (int x = 0; x < attrs.width; x += kStep) {
      const auto px = direct ? row[x] : static_cast<std::uint32_t>(XGetPixel(img, x, y));
      f.samples.push_back(px & 0x00ffffffu);
    }
  }
  if (owned) XDestroyImage(img);
  return f;
}

std::size_t colours(const Frame& f, std::size_t enough) {
  std::set<std::uint32_t> seen;
  for (auto px : f.samples) {
    seen.insert(px);
    if (seen.size() >= enough) break;
  }
  return seen.size();
}

// Sampled pixels that differ; a frame of another size differs everywhere.
std::size_t differing(const Frame& a, const Frame& b) {
  if (a.width != b.width || a.height != b.height) return std::max(a.samples.size(), b.samples.size());
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.samples.size(); ++i) n += a.samples[i] != b.samples[i];
  return n;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "close")) {
    std::fputs("usage: x11_frames TITLE SECONDS [close]\n", stderr);
    return 2;
  }
  const bool close_at_end = argc == 4;
  const std::string title = argv[1];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::stod(argv[2]));
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::signal(SIGINT, [](int) { g_stop = 1; });

  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fputs("x11_frames: no X display\n", stderr);
    return 3;
  }
  XSetErrorHandler(ignore_errors); // the window may go away between finding and reading it
  const Window root = DefaultRootWindow(dpy);

  std::vector<Frame> frames; // distinct frames only, in order
  std::optional<Grabber> grabber_slot(std::in_place, dpy);
  Grabber& grabber = *grabber_slot;
  std::size_t grabs = 0;
  double grab_total = 0, grab_max = 0;
  Window window = None;
  while (!g_stop && std::chrono::steady_clock::now() < deadline) {
    if (window == None) window = vornix::testing::x11_find_window(dpy, root, title).value_or(None);
    if (window != None) {
      const double before = wall_ms();
      auto f = grab(dpy, grabber, window);
      if (!f) {
        window = None;
      } else {
        const double cost = f->at - before;
        ++grabs;
        grab_total += cost;
        grab_max = std::max(grab_max, cost);
        if (frames.empty() || differing(frames.back(), *f) != 0) frames.push_back(std::move(*f));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(window != None ? 5 : 2));
  }
  if (close_at_end && window != None) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, window, False, NoEventMask, &ev);
    XFlush(dpy);
  }
  grabber_slot.reset();
  XCloseDisplay(dpy);

  double first_paint = -1, settled = -1;
  for (const auto& f : frames) {
    if (colours(f, 2) >= 2) {
      first_paint = f.at;
      break;
    }
  }
  if (!frames.empty()) {
    const auto& last = frames.back();
    const std::size_t tolerance = last.samples.size() / 200;
    // The earliest frame from which every later frame stays within the tolerance of the last one.
    std::size_t from = frames.size() - 1;
    while (from > 0 && differing(frames[from - 1], last) <= tolerance) --from;
    settled = frames[from].at;
  }
  for (const auto& f : frames) std::printf("frame %.3f %zu\n", f.at, colours(f, 1'000'000));
  std::printf("first-frame %.3f\n", frames.empty() ? -1.0 : frames.front().at);
  std::printf("first-paint %.3f\n", first_paint);
  std::printf("settled %.3f\n", settled);
  std::printf("frames %zu\n", grabs);
  std::printf("distinct %zu\n", frames.size());
  std::printf("grab-ms-mean %.2f\n", grabs ? grab_total / static_cast<double>(grabs) : 0.0);
  std::printf("grab-ms-max %.2f\n", grab_max);
  std::printf("final-colours %zu\n", frames.empty() ? 0 : colours(frames.back(), 1'000'000));
  return 0;
}
