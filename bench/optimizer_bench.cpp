// The governor's cost: a tick's wall and processor time with and without the X11 probe, its share of
// one processor at each tier period beside the hardware monitor's load sample, the boot-tier probe on
// a cache miss and hit, the work budget, and a foreground change from an xdotool activation to the
// watcher's event.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "bench_util.hpp"
#include "vornix/game_detect/foreground.hpp"
#include "vornix/governor/budget.hpp"
#include "vornix/hardware/hardware.hpp"
#include "vornix/optimizer/governor.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/testing/x11_window_manager.hpp"

namespace {

using namespace vornix;
using namespace vornix::bench;
namespace fs = std::filesystem;

// Measures the governor from the cheapest call to the slowest path: ticks, boot probe, budget
// reads, then real window switches under a window manager started for the purpose. Hooks and tier
// are process-wide state, so main sets them before each tick series and clears the probe hook
// before going on. The window part uses child processes for the manager and two windows, a watcher
// thread that stamps events, and a series that switches windows and waits for those stamps.
// Whatever needs a display is skipped without one, and the rest still reports.
double thread_cpu_ms() {
  timespec ts{};
  // This clock counts the calling thread alone, so work that a tick handed to another thread would
  // not show in it.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct TickFigures {
  Figures wall, cpu;
};

// The wall clock is started first and read last, so the processor time is bracketed more tightly
// and the wall time includes the clock reads. Both lists come from the same ticks.
TickFigures measure_ticks(int runs) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const double c0 = thread_cpu_ms();
    apply_optimizer_profile();
    cpu.push_back(thread_cpu_ms() - c0);
    wall.push_back(ms_since(start));
  }
  return {figures(std::move(wall)), figures(std::move(cpu))};
}

// The parent gets the child's pid at once and must kill and reap it. The child opens its own X
// connection after the fork and never returns, since the window lives only as long as that
// connection.
pid_t spawn_window(const std::string& title) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t win = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, s->root, 0, 0, 320, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, 0,
                    nullptr);
  // 11 is the length of the name; the 0 before it has the server create the atom if it does not
  // exist yet.
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 11, "_NET_WM_PID"), nullptr);
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, r->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
  std::free(r);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, title.size(), title.data());
  xcb_map_window(c, win);
  // xcb buffers requests, so without the flush the child would sleep with its window never
  // created.
  xcb_flush(c);
  while (true) ::pause();
}

// Runs the command through the shell and returns its first line without trailing newlines or
// spaces, so that a window id can be pasted into another command. The result is empty if the
// command prints nothing or cannot be started.
std::string first_line(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[128];
    if (std::fgets(buf, sizeof buf, p)) out = buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The request xdotool's windowactivate sends: a _NET_ACTIVE_WINDOW message to the root window.
void activate(xcb_connection_t* c, xcb_window_t root, xcb_atom_t active, xcb_window_t w) {
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = w;
  ev.type = active;
  ev.data.data32[0] = 2; // from a pager
  // The event goes to the clients that selected these masks on the root window, which is how a
  // window manager receives such requests.
  xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&ev));
  xcb_flush(c);
}

struct ForegroundFigures {
  Figures xdotool, request;
};

// An activation to the watcher's event, through the xdotool program and through the same request sent
// here; none without a display, a window manager or xdotool.
std::optional<ForegroundFigures> foreground_events(int runs) {
  // The shell's && makes the status non-zero if either program is missing. DISPLAY is tested
  // first, so no shell starts without it.
  if (!std::getenv("DISPLAY") || std::system("command -v xdotool >/dev/null && command -v openbox >/dev/null") != 0)
    return std::nullopt;
  const pid_t wm = ::fork();
  if (wm == 0) {
    ::execlp("openbox", "openbox", "--sm-disable", nullptr);
    ::_exit(127);
  }
  if (!vornix::testing::x11_window_manager_frames_windows()) {
    fmt::print(stderr, "foreground change: openbox framed no window in 20 s\n");
    ::kill(wm, SIGTERM);
    ::waitpid(wm, nullptr, 0);
    return std::nullopt;
  }
  const pid_t a = spawn_window("vornix-bench-a"), b = spawn_window("vornix-bench-b");
  // Once openbox has mapped them: a window it has yet to take in can take the focus from the series.
  const std::string wa = first_line("xdotool search --sync --onlyvisible --name '^vornix-bench-a$'");
  const std::string wb = first_line("xdotool search --sync --onlyvisible --name '^vornix-bench-b$'");
  // Guards seen and at, which the watcher thread writes and the series reads.
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t seen = 0;
  std::chrono::steady_clock::time_point at;
  std::jthread hook([&](std::stop_token stop) {
    foreground_hook_thread(
        [&](std::string_view) {
          std::lock_guard lock(m);
          ++seen;
          // Stamped in the callback, so the time the waiting thread takes to wake up is not
          // counted.
          at = std::chrono::steady_clock::now();
          cv.notify_all();
        },
        stop);
  });
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 18, "_NET_ACTIVE_WINDOW"), nullptr);
  const xcb_atom_t active = r->atom;
  std::free(r);
  // Makes runs + 5 switches and drops the first five as warm-up: with 40 runs, i goes from 0 to 44
  // and samples start at i = 5. A switch without an event within five seconds gives no sample.
  auto series = [&](const std::function<void(int)>& switch_to) {
    std::vector<double> ms;
    for (int i = 0; i < runs + 5; ++i) {
      std::uint64_t before = 0;
      {
        std::lock_guard lock(m);
        // Read before the switch, so an event that beats the wait is not missed: if seen goes from
        // 7 to 8 before the wait begins, the predicate already holds and it returns at once.
        before = seen;
      }
      const auto start = std::chrono::steady_clock::now();
      switch_to(i);
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen > before; })) continue;
      if (i >= 5) ms.push_back(std::chrono::duration<double, std::milli>(at - start).count());
    }
    return figures(std::move(ms));
  };
  ForegroundFigures out;
  // Odd rounds pick the first window and even ones the second, so the target alternates. With 40
  // runs this series ends on wb at i = 44 and the next begins on wb again; that repeat falls
  // within the dropped rounds.
  out.xdotool = series([&](int i) { (void)std::system(("xdotool windowactivate " + (i % 2 ? wa : wb)).c_str()); });
  out.request = series([&](int i) { activate(c, root, active, static_cast<xcb_window_t>(std::stoul(i % 2 ? wa : wb))); });
  xcb_disconnect(c);
  // The callback refers to locals of this function, so the thread is joined before they go, and
  // before the windows are killed.
  hook.request_stop();
  hook.join();
  for (pid_t p : {a, b, wm}) {
    ::kill(p, SIGTERM);
    ::waitpid(p, nullptr, 0);
  }
  return out;
}

} // namespace

int main() {
  program = "optimizer_bench";
  reset_optimizer_signals();
  set_boot_tier(kTierUltra);

  set_governor_hooks({});
  const TickFigures plain = measure_ticks(500);
  report("tick wall, no X11 probe (n=500)", plain.wall);
  report("tick cpu, no X11 probe (n=500)", plain.cpu);

  std::unique_ptr<X11Foreground> x11 = std::getenv("DISPLAY") ? X11Foreground::open() : nullptr;
  // Starts as a copy of the plain figures and is replaced only if the display opens.
  TickFigures probed = plain;
  if (x11) {
    set_governor_hooks({.foreground_exe = [&]() -> std::optional<std::string> {
      if (auto p = x11->probe_active()) return p->exe_name;
      return std::nullopt;
    }});
    probed = measure_ticks(500);
    report("tick wall, X11 probe (n=500)", probed.wall);
    report("tick cpu, X11 probe (n=500)", probed.cpu);
    // The hook holds a reference to x11; clearing it also keeps the probe out of the later tick.
    set_governor_hooks({});
  } else {
    fmt::print("tick with the X11 probe: no display, skipped\n");
  }

  const auto sample_start = std::chrono::steady_clock::now();
  (void)sample_system_resources();
  const double sample_ms = ms_since(sample_start);
  fmt::print("{:<46} {:8.2f} ms   (the monitor's load sample, beside one tick)\n", "sample_system_resources, fresh", sample_ms);
  // Chosen by whether the probe ran, not by comparing the two series.
  const TickFigures& worst = x11 ? probed : plain;
  // A median tick of 0.1 ms every 5 s is 0.1 / 5000 * 100 = 0.002 %; at 20 s it is 0.0005 %.
  for (int period : {5, 10, 20})
    fmt::print("{:<46} {:.5f} %\n", fmt::format("governor cpu share at {} s", period), worst.cpu.p50 / (period * 1000.0) * 100.0);

  testing::TempDir dir;
  const BootProbeEnv env{.app_version = "0.1.86"};
  std::vector<double> miss, hit;
  for (int i = 0; i < 20; ++i) {
    // Removed before each timed probe and outside the timing, so that every one of the 20 misses.
    // The first time there is no file, which fs::remove reports as false and not as an error.
    fs::remove(dir / "tiv-cache.json");
    const auto start = std::chrono::steady_clock::now();
    (void)probe_boot_tier(dir.path(), env);
    miss.push_back(ms_since(start));
  }
  // Nothing removes the cache after the last miss, so these probes can find it.
  for (int i = 0; i < 200; ++i) {
    const auto start = std::chrono::steady_clock::now();
    (void)probe_boot_tier(dir.path(), env);
    hit.push_back(ms_since(start));
  }
  const Figures miss_f = figures(miss), hit_f = figures(hit);
  report("boot probe, cache miss (n=20)", miss_f);
  report("boot probe, cache hit (n=200)", hit_f, 80);

  apply_optimizer_profile();
  const Figures budget = measure(20000, [] { (void)background_budget(); });
  report("background_budget (n=20000)", budget);

  const auto fg = foreground_events(40);
  if (fg) {
    report("foreground change, xdotool run to event (n=40)", fg->xdotool);
    report("foreground change, activation request to event (n=40)", fg->request);
  } else fmt::print("foreground change: no display with openbox and xdotool, skipped\n");

  fmt::print("RESULT governor_tick_p95_us={:.1f} us\n", worst.wall.p95 * 1000.0);
  fmt::print("RESULT governor_tick_plain_p95_us={:.1f} us\n", plain.wall.p95 * 1000.0);
  fmt::print("RESULT governor_cpu_share_pct={:.5f} pct\n", worst.cpu.p50 / 5000.0 * 100.0);
  fmt::print("RESULT boot_probe_miss_ms={:.2f} ms\n", miss_f.p50);
  fmt::print("RESULT boot_probe_hit_ms={:.3f} ms\n", hit_f.p95);
  fmt::print("RESULT background_budget_p95_us={:.2f} us\n", budget.p95 * 1000.0);
  // Without foreground figures the two lines are left out, so a reader of the results sees no
  // false zero.
  if (fg) {
    fmt::print("RESULT foreground_event_p95_ms={:.2f} ms\n", fg->request.p95);
    fmt::print("RESULT foreground_event_via_xdotool_p95_ms={:.2f} ms\n", fg->xdotool.p95);
  }
  return 0;
}
