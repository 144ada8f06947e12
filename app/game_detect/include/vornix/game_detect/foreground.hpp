#pragma once

// The program in front: the X11 probe of the active window (its process, executable, title and
// whether it covers a screen), the watcher thread that reports every change of the active window,
// and game detection through GameMode on the session bus for desktops without X11.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"

namespace vornix {

struct ForegroundProcess {
  std::string exe_name;
  std::string exe_path;
  std::string window_title;
  std::uint32_t pid = 0;
  bool is_fullscreen = false;

  friend bool operator==(const ForegroundProcess&, const ForegroundProcess&) = default;
};

inline constexpr std::string_view kForegroundChangedEvent = "vornix-foreground-changed";
inline constexpr std::string_view kForegroundHookThreadName = "vornix-foreground-hook";
// The information line of a start without an X11 display (Wayland alone, or no display): nothing follows the
// program in front, and game detection keeps to GameMode.
inline constexpr std::string_view kForegroundHookFallbackLine =
    "sin pantalla X11 (_NET_ACTIVE_WINDOW): no se sigue el programa en primer plano";

// The last piece of the path after "/" or "\"; "unknown.exe" for an empty path.
[[nodiscard]] std::string exe_name_from_path(std::string_view path);
// A window covers a screen when it is not minimised, starts within 8 pixels of the origin and is
// more than 1279 by 719 pixels.
[[nodiscard]] bool covers_full_screen(bool minimized, std::int32_t left, std::int32_t top, std::int32_t right,
                                      std::int32_t bottom);
// The record's compact JSON, or null.
[[nodiscard]] std::string foreground_json(const std::optional<ForegroundProcess>& p);

// The local time in RFC 3339 with the local offset, a fraction only when it is not zero.
[[nodiscard]] std::string local_now_rfc3339(const Clock& clock = system_clock());

// One connection to the X server of DISPLAY. Any thread, one call at a time per object.
class X11Foreground {
public:
  // None without a display or a window manager's _NET_ACTIVE_WINDOW support on the root.
  [[nodiscard]] static std::unique_ptr<X11Foreground> open(const char* display = nullptr);
  ~X11Foreground();
  X11Foreground(const X11Foreground&) = delete;
  X11Foreground& operator=(const X11Foreground&) = delete;

  // The root's _NET_ACTIVE_WINDOW; none when it holds no window.
  [[nodiscard]] std::optional<std::uint32_t> active_window();
  // _NET_WM_PID (none when absent or 0), /proc/<pid>/exe, _NET_WM_NAME (else WM_NAME), the
  // root-relative rectangle and _NET_WM_STATE_HIDDEN.
  [[nodiscard]] std::optional<ForegroundProcess> probe(std::uint32_t window);
  [[nodiscard]] std::optional<ForegroundProcess> probe_active();
  // Waits for the next change of the active window; none at the stop request or when the
  // connection breaks (then `broken` is set).
  [[nodiscard]] std::optional<std::uint32_t> wait_active_change(std::stop_token stop);
  [[nodiscard]] bool broken() const;

private:
  struct Impl;
  explicit X11Foreground(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A game GameMode runs (pid and executable path).
struct GameModeGame {
  std::uint32_t pid = 0;
  std::string executable;
};
// Follows GameMode on the session bus: its registered games and their changes. Starts its own
// thread; a bus or service that is not there leaves it empty.
class GameModeWatch {
public:
  // `changed` runs on the watch's thread after every registration or unregistration.
  explicit GameModeWatch(std::function<void()> changed = {});
  ~GameModeWatch();
  GameModeWatch(const GameModeWatch&) = delete;
  GameModeWatch& operator=(const GameModeWatch&) = delete;
  // The most recently registered game still registered.
  [[nodiscard]] std::optional<GameModeGame> last_game() const;
  // Whether the service answered (ListGames) at least once.
  [[nodiscard]] bool connected() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
// A game as the foreground record: its executable, empty title, full screen.
[[nodiscard]] ForegroundProcess game_as_foreground(const GameModeGame& g);

// The application's registration slot of the watcher thread: events go out only while it is set.
using ForegroundEmit = std::function<void(std::string_view json)>;
void set_foreground_emitter(ForegroundEmit emit);
// Probes and sends one change (nothing while the slot is empty).
void emit_foreground_change(const std::optional<ForegroundProcess>& p);

// The body of "vornix-foreground-hook": fills the slot, follows the active window and reports every
// change to another process's window until the stop request; empties the slot at the end. Without
// X11 it prints the fallback line once and ends (the slot keeps its emitter for GameMode's events).
void foreground_hook_thread(ForegroundEmit emit, std::stop_token stop, const char* display = nullptr);

} // namespace vornix

template <>
struct vornix::json::Record<vornix::ForegroundProcess> {
  using F = ForegroundProcess;
  static constexpr std::string_view name = "ForegroundProcess";
  static constexpr auto fields = std::tuple{json::required("exe_name", &F::exe_name), json::required("exe_path", &F::exe_path),
                                            json::required("window_title", &F::window_title), json::required("pid", &F::pid),
                                            json::required("is_fullscreen", &F::is_fullscreen)};
};
