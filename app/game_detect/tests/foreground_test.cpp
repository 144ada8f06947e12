#include "vornix/game_detect/foreground.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "vornix/testing/x11_window_manager.hpp"

namespace vornix {
namespace {

using namespace std::chrono_literals;

TEST(Foreground, ExecutableNames) {
  struct Case {
    const char* path;
    const char* name;
  };
  for (const Case& c : {Case{"/usr/games/supertux2", "supertux2"}, Case{"C:\\Games\\x.exe", "x.exe"}, Case{"", "unknown.exe"},
                        Case{"plain", "plain"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(exe_name_from_path(c.path), c.name);
  }
}

TEST(Foreground, FullScreenRule) {
  struct Case {
    const char* name;
    bool minimized;
    int x, y, w, h;
    bool full;
  };
  const Case cases[] = {
      {"maximised on 1920x1080", false, -8, -8, 1936, 1096, true},
      {"offset 100,100", false, 100, 100, 1280, 720, false},
      {"exactly 1280x720", false, 0, 0, 1280, 720, true},
      {"1279 wide", false, 0, 0, 1279, 720, false},
      {"720 high only", false, 0, 0, 1280, 719, false},
      {"second monitor", false, 1920, 0, 1920, 1080, false},
      {"minimised", true, 0, 0, 1920, 1080, false},
      {"at 8,8", false, 8, 8, 1920, 1080, true},
      {"at 9,0", false, 9, 0, 1920, 1080, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(covers_full_screen(c.minimized, c.x, c.y, c.x + c.w, c.y + c.h), c.full);
  }
}

TEST(Foreground, JsonFormKeepsSnakeCaseKeysAndNull) {
  EXPECT_EQ(foreground_json(std::nullopt), "null");
  EXPECT_EQ(foreground_json(
                ForegroundProcess{.exe_name = "a", .exe_path = "/b/a", .window_title = "", .pid = 7, .is_fullscreen = true}),
            R"({"exe_name":"a","exe_path":"/b/a","window_title":"","pid":7,"is_fullscreen":true})");
  EXPECT_EQ(
      game_as_foreground({.pid = 9, .executable = "/usr/games/g"}),
      (ForegroundProcess{.exe_name = "g", .exe_path = "/usr/games/g", .window_title = "", .pid = 9, .is_fullscreen = true}));
}

TEST(Foreground, LocalTimeCarriesTheOffset) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    long nanos;
    const char* text;
  };
  // 1700000000 is 2023-11-14T22:13:20Z.
  for (const Case& c : {Case{"UTC", 0, "2023-11-14T22:13:20+00:00"}, Case{"CET-1", 0, "2023-11-14T23:13:20+01:00"},
                        Case{"<-0330>3:30", 500'000'000, "2023-11-14T18:43:20.500-03:30"}}) {
    SCOPED_TRACE(c.tz);
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    ManualClock clock;
    clock.advance(std::chrono::nanoseconds(c.nanos));
    EXPECT_EQ(local_now_rfc3339(clock), c.text);
  }
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

// ---- the real display (the xvfb-run entry of this test, with openbox started here) ---------------

// Every helper program gets a bound: an xdotool --sync that waits for something the window manager never
// does would hold the run until the test's own timeout.
std::string bounded(const std::string& cmd) {
  std::string quoted = "'";
  for (char c : cmd) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "timeout 30 sh -c " + quoted + "'";
}

int run(const std::string& cmd) { return std::system(bounded(cmd).c_str()); }

std::string output_of(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(bounded(cmd).c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A mapped window with a title and this process's _NET_WM_PID on a connection of its own.
xcb_connection_t* make_window(const std::string& title, int w, int h, bool fullscreen) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t win = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, s->root, 0, 0, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, 0,
                    nullptr);
  auto atom = [&](const char* n) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(n), n), nullptr);
    const xcb_atom_t a = r->atom;
    std::free(r);
    return a;
  };
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, title.size(), title.data());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, title.size(), title.data());
  if (fullscreen) {
    const xcb_atom_t full = atom("_NET_WM_STATE_FULLSCREEN");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1, &full);
  }
  xcb_map_window(c, win);
  xcb_flush(c);
  return c;
}

// The same window in a child process, which lives until it is killed.
pid_t spawn_window(const std::string& title, int w, int h, bool fullscreen) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  (void)make_window(title, w, h, fullscreen);
  while (true) ::pause();
}

class X11Desktop : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY") || run("command -v openbox >/dev/null && command -v xdotool >/dev/null") != 0) return;
    wm_ = ::fork();
    if (wm_ == 0) {
      ::execlp("openbox", "openbox", "--sm-disable", nullptr);
      ::_exit(127);
    }
    ready_ = vornix::testing::x11_window_manager_frames_windows();
  }
  static void TearDownTestSuite() {
    if (wm_ > 0) {
      ::kill(wm_, SIGTERM);
      ::waitpid(wm_, nullptr, 0);
    }
  }
  void SetUp() override {
    ASSERT_GT(wm_, 0) << "sin pantalla X11 con openbox y xdotool (game_detect.x11_xvfb; scripts/setup.sh los instala)";
    ASSERT_TRUE(ready_) << "openbox no enmarcó una ventana en 20 s";
  }
  void TearDown() override {
    for (pid_t p : children_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }
  // Returned once the window manager has mapped it: a window it has yet to take in can still take the focus
  // from one the test activates meanwhile.
  std::string window(const std::string& title, int w, int h, bool fullscreen = false) {
    children_.push_back(spawn_window(title, w, h, fullscreen));
    return output_of("xdotool search --sync --onlyvisible --name '^" + title + "$' | head -1");
  }
  std::vector<pid_t> children_;
  static inline pid_t wm_ = -1;
  static inline bool ready_ = false;
};

// The probe of the active window once the window manager names the one asked for: xdotool's --sync can
// return before openbox has written _NET_ACTIVE_WINDOW.
std::optional<ForegroundProcess> probe_active_titled(X11Foreground& x, const std::string& title) {
  std::optional<ForegroundProcess> p;
  for (int i = 0; i < 200; ++i) {
    p = x.probe_active();
    if (p && p->window_title == title) break;
    std::this_thread::sleep_for(50ms);
  }
  return p;
}

// Whether the window manager has taken the window off the screen, read apart from the probe: xdotool's
// windowminimize --sync can return while the window is still viewable.
bool wait_unviewable(std::uint32_t window) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    auto* r = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
    gone = r && r->map_state != XCB_MAP_STATE_VIEWABLE;
    std::free(r);
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  xcb_disconnect(c);
  return gone;
}

TEST_F(X11Desktop, TheProbeDescribesTheActiveWindow) {
  auto x = X11Foreground::open();
  ASSERT_TRUE(x);
  const std::string small = window("vornix-test-small", 400, 300);
  const std::string big = window("vornix-test-big", 1920, 1080, true);
  // No --sync on the move: it waits for the exact place asked, and the frame openbox adds can keep it elsewhere.
  ASSERT_EQ(run("xdotool windowmove " + small + " 100 100 && xdotool windowactivate --sync " + small), 0);
  auto p = probe_active_titled(*x, "vornix-test-small");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->window_title, "vornix-test-small");
  EXPECT_EQ(p->pid, static_cast<std::uint32_t>(children_[0]));
  EXPECT_EQ(p->exe_path, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_FALSE(p->is_fullscreen);

  ASSERT_EQ(run("xdotool windowactivate --sync " + big), 0);
  p = probe_active_titled(*x, "vornix-test-big");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->window_title, "vornix-test-big");
  EXPECT_TRUE(p->is_fullscreen);
  ASSERT_EQ(run("xdotool windowminimize " + big), 0);
  const auto big_id = static_cast<std::uint32_t>(std::stoul(big));
  ASSERT_TRUE(wait_unviewable(big_id));
  p = x->probe(big_id);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->is_fullscreen);
}

TEST_F(X11Desktop, TheWatcherReportsOtherProgramsOnly) {
  const std::string first = window("vornix-test-first", 300, 200);
  const std::string second = window("vornix-test-second", 300, 200);
  xcb_connection_t* own = make_window("vornix-test-own", 300, 200, false);
  const std::string own_id = output_of("xdotool search --sync --onlyvisible --name '^vornix-test-own$' | head -1");
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::jthread hook([&](std::stop_token stop) {
    foreground_hook_thread(
        [&](std::string_view json) {
          std::lock_guard lock(m);
          events.emplace_back(json);
          cv.notify_all();
        },
        stop);
  });
  auto wait_for = [&](std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 20s, [&] { return events.size() >= n; });
  };
  // The watcher is running once a change reaches it; keep switching until one does.
  ASSERT_EQ(run("xdotool windowactivate --sync " + first), 0);
  for (int i = 0; i < 50 && !wait_for(1); ++i) ASSERT_EQ(run("xdotool windowactivate --sync " + (i % 2 ? first : second)), 0);
  ASSERT_TRUE(wait_for(1));
  // Our own window in between: no event for it, the next switch is reported.
  ASSERT_EQ(run("xdotool windowactivate --sync " + first), 0);
  ASSERT_EQ(run("xdotool windowactivate --sync " + own_id), 0);
  std::size_t before = 0;
  {
    std::lock_guard lock(m);
    before = events.size();
  }
  ASSERT_EQ(run("xdotool windowactivate --sync " + second), 0);
  ASSERT_TRUE(wait_for(before + 1));
  {
    std::lock_guard lock(m);
    EXPECT_NE(events.back().find(R"("window_title":"vornix-test-second")"), std::string::npos) << events.back();
    EXPECT_NE(events.back().find(R"("pid":)" + std::to_string(children_[1])), std::string::npos) << events.back();
    for (const auto& e : events) EXPECT_EQ(e.find("vornix-test-own"), std::string::npos) << e;
  }
  hook.request_stop();
  hook.join();
  xcb_disconnect(own);
}

// ---- GameMode: a stand-in service with the real interface on a private bus (dbus-run-session) -----

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="com.feralinteractive.GameMode">
    <property name="ClientCount" type="i" access="read"/>
    <method name="ListGames"><arg type="a(io)" direction="out"/></method>
    <signal name="GameRegistered"><arg type="i"/><arg type="o"/></signal>
    <signal name="GameUnregistered"><arg type="i"/><arg type="o"/></signal>
  </interface>
  <interface name="com.feralinteractive.GameMode.Game">
    <property name="ProcessId" type="i" access="read"/>
    <property name="Executable" type="s" access="read"/>
  </interface>
</node>)xml";

class GameModeStandIn {
public:
  GameModeStandIn() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      info_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable{&GameModeStandIn::call, &GameModeStandIn::get, nullptr, {}};
      g_dbus_connection_register_object(bus_, "/com/feralinteractive/GameMode", info_->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      owner_ = g_bus_own_name_on_connection(bus_, "com.feralinteractive.GameMode", G_BUS_NAME_OWNER_FLAGS_NONE,
                                            &GameModeStandIn::acquired, nullptr, this, nullptr);
      g_main_loop_run(loop_);
      g_bus_unown_name(owner_);
      g_dbus_node_info_unref(info_);
      g_object_unref(bus_);
      g_main_context_pop_thread_default(context_);
    });
    std::unique_lock lock(m_);
    cv_.wait_for(lock, 20s, [this] { return ready_; });
  }
  ~GameModeStandIn() {
    invoke([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  [[nodiscard]] bool ready() const { return ready_; }

  void register_game(int pid, std::string exe) {
    invoke([this, pid, exe] {
      games_.emplace_back(pid, exe);
      const std::string path = "/com/feralinteractive/GameMode/Games/" + std::to_string(pid);
      static const GDBusInterfaceVTable vtable{nullptr, &GameModeStandIn::get, nullptr, {}};
      g_dbus_connection_register_object(bus_, path.c_str(), info_->interfaces[1], &vtable, this, nullptr, nullptr);
      g_dbus_connection_emit_signal(bus_, nullptr, "/com/feralinteractive/GameMode", "com.feralinteractive.GameMode",
                                    "GameRegistered", g_variant_new("(io)", pid, path.c_str()), nullptr);
    });
  }
  void unregister_game(int pid) {
    invoke([this, pid] {
      std::erase_if(games_, [&](const auto& g) { return g.first == pid; });
      const std::string path = "/com/feralinteractive/GameMode/Games/" + std::to_string(pid);
      g_dbus_connection_emit_signal(bus_, nullptr, "/com/feralinteractive/GameMode", "com.feralinteractive.GameMode",
                                    "GameUnregistered", g_variant_new("(io)", pid, path.c_str()), nullptr);
    });
  }

private:
  void invoke(std::function<void()> f) {
    auto* held = new std::function<void()>(std::move(f));
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        held, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }
  static void acquired(GDBusConnection*, const gchar*, gpointer self_p) {
    auto* self = static_cast<GameModeStandIn*>(self_p);
    std::lock_guard lock(self->m_);
    self->ready_ = true;
    self->cv_.notify_all();
  }
  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                   GDBusMethodInvocation* inv, gpointer self_p) {
    auto* self = static_cast<GameModeStandIn*>(self_p);
    if (g_strcmp0(method, "ListGames") != 0)
      return g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", "");
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(io)"));
    for (const auto& [pid, exe] : self->games_) {
      const std::string path = "/com/feralinteractive/GameMode/Games/" + std::to_string(pid);
      g_variant_builder_add(&b, "(io)", pid, path.c_str());
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(a(io))", &b));
  }
  static GVariant* get(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* prop, GError**,
                       gpointer self_p) {
    auto* self = static_cast<GameModeStandIn*>(self_p);
    if (g_strcmp0(prop, "ClientCount") == 0) return g_variant_new_int32(static_cast<gint32>(self->games_.size()));
    const std::string p(path);
    for (const auto& [pid, exe] : self->games_) {
      if (p.ends_with("/" + std::to_string(pid))) {
        return g_strcmp0(prop, "ProcessId") == 0 ? g_variant_new_int32(pid) : g_variant_new_string(exe.c_str());
      }
    }
    return nullptr;
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint owner_ = 0;
  std::vector<std::pair<int, std::string>> games_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool ready_ = false;
};

TEST(GameMode, FollowsRegisteredGamesThroughTheBus) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "sin bus de sesión (game_detect.gamemode_bus)";
  GameModeStandIn service;
  ASSERT_TRUE(service.ready());
  service.register_game(4242, "/usr/games/already-running");

  std::mutex m;
  std::condition_variable cv;
  int changes = 0;
  GameModeWatch watch([&] {
    std::lock_guard lock(m);
    ++changes;
    cv.notify_all();
  });
  auto wait_last = [&](std::uint32_t pid) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 20s, [&] { return watch.last_game() && watch.last_game()->pid == pid; });
  };
  // Games registered before the watch come from ListGames, later ones as signals.
  ASSERT_TRUE(wait_last(4242));
  ASSERT_TRUE(watch.connected());
  service.register_game(5151, "/opt/games/racer");
  ASSERT_TRUE(wait_last(5151));
  auto game = watch.last_game();
  ASSERT_TRUE(game);
  EXPECT_EQ(game->executable, "/opt/games/racer");
  service.unregister_game(5151);
  ASSERT_TRUE(wait_last(4242));
  game = watch.last_game();
  ASSERT_TRUE(game);
  EXPECT_EQ(game->pid, 4242u);
  EXPECT_EQ(game->executable, "/usr/games/already-running");
}

TEST(GameMode, NoServiceLeavesTheWatchEmpty) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "sin bus de sesión (game_detect.gamemode_bus)";
  GameModeWatch watch;
  EXPECT_FALSE(watch.last_game());
}

// ---- GameMode: Debian's own daemon, with `gamemoded -r` as the game ---------------------------------------

// The program that owns GameMode's name on the session bus ("" without one).
std::string gamemode_owner() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  g_clear_error(&err);
  if (!bus) return {};
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", "com.feralinteractive.GameMode"), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  g_object_unref(bus);
  g_clear_error(&err);
  if (!reply) return {};
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string("?") : exe.filename().string();
}

// A program run with its output dropped; ended by `signal` (SIGKILL if never ended) and reaped.
class QuietChild {
public:
  explicit QuietChild(std::vector<const char*> argv) {
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ != 0) return;
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execvp(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  ~QuietChild() { end(SIGKILL); }
  QuietChild(const QuietChild&) = delete;
  QuietChild& operator=(const QuietChild&) = delete;
  [[nodiscard]] pid_t pid() const { return pid_; }
  void end(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
};

TEST(GameMode, TheRealDaemonReportsAGameUntilItLeaves) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "sin bus de sesión (game_detect.gamemode_bus)";
  ASSERT_EQ(run("command -v gamemoded >/dev/null"), 0) << "gamemoded no está instalado: scripts/setup.sh lo instala";
  // The bus may have started Debian's daemon already (its service file), for an earlier watch; a
  // stand-in of an earlier test may still be giving its name back.
  for (int i = 0; i < 200 && !gamemode_owner().empty() && gamemode_owner() != "gamemoded"; ++i) std::this_thread::sleep_for(50ms);
  std::optional<QuietChild> daemon;
  if (gamemode_owner().empty()) daemon.emplace(std::vector<const char*>{"gamemoded"});
  for (int i = 0; i < 400 && gamemode_owner() != "gamemoded"; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(gamemode_owner(), "gamemoded") << "gamemoded no tomó su nombre en este bus";

  std::mutex m;
  std::condition_variable cv;
  GameModeWatch watch([&] {
    std::lock_guard lock(m);
    cv.notify_all();
  });
  // Woken by the watch's changes; polled too, since its first answer need not be one.
  auto wait_for = [&](auto done) {
    std::unique_lock lock(m);
    for (int i = 0; i < 400 && !done(); ++i) cv.wait_for(lock, 50ms);
    return done();
  };
  ASSERT_TRUE(wait_for([&] { return watch.connected(); }));
  EXPECT_FALSE(watch.last_game());
  {
    // "-r" asks for game mode for itself and waits; SIGINT makes it unregister and leave.
    QuietChild game({"gamemoded", "-r"});
    const auto pid = static_cast<std::uint32_t>(game.pid());
    ASSERT_TRUE(wait_for([&] { return watch.last_game() && watch.last_game()->pid == pid; }));
    EXPECT_EQ(std::filesystem::path(watch.last_game()->executable).filename(), "gamemoded");
    EXPECT_TRUE(game_as_foreground(*watch.last_game()).is_fullscreen);
    game.end(SIGINT);
  }
  EXPECT_TRUE(wait_for([&] { return !watch.last_game(); }));
  if (daemon) daemon->end(SIGTERM);
}

} // namespace
} // namespace vornix
