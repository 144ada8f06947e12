#include "vornix/session_bus/session_bus.hpp"

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A listening socket nobody answers on: a connect succeeds, the greeting never comes.
class SilentSocket {
public:
  explicit SilentSocket(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
  }
  ~SilentSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentSocket(const SilentSocket&) = delete;
  SilentSocket& operator=(const SilentSocket&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

private:
  int fd_ = -1;
  bool ok_ = false;
};

// Two runtime folders: one with a user bus socket (nobody answers on it), one whose "bus" is a plain file.
struct RuntimeFolders {
  testing::TempDir dir;
  fs::path with_bus = dir.path() / "con bus";
  fs::path without_bus = dir.path() / "sin-bus";
  std::optional<SilentSocket> socket;
  RuntimeFolders() {
    fs::create_directories(with_bus);
    fs::create_directories(without_bus);
    socket.emplace(with_bus / "bus");
    testing::write_file(without_bus / "bus", "not a socket");
  }
};

TEST(SessionBusAddress, ComesFromTheSessionAndIsNeverInvented) {
  RuntimeFolders folders;
  ASSERT_TRUE(folders.socket->ok());
  const auto& [dir, with_bus, without_bus, socket] = folders;

  struct Case {
    std::string_view name;
    std::map<std::string, std::string, std::less<>> env;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"the session's variable",
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/7/bus"}, {"XDG_RUNTIME_DIR", with_bus}},
       "unix:path=/run/user/7/bus"},
      {"the user bus socket, escaped",
       {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", with_bus}},
       "unix:path=" + (dir.path() / "con%20bus" / "bus").string()},
      {"a file that is no socket", {{"XDG_RUNTIME_DIR", without_bus}}, std::nullopt},
      {"a relative runtime folder", {{"XDG_RUNTIME_DIR", "run"}}, std::nullopt},
      {"nothing at all", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(session_bus_address(env), c.address);
  }
}

TEST(SessionBusConnect, ABusThatNeverAnswersIsGivenUpAfterTheBound) {
  testing::TempDir dir;
  SilentSocket socket(dir.path() / "bus");
  ASSERT_TRUE(socket.ok());
  auto connected = connect_session_bus("unix:path=" + (dir.path() / "bus").string(), 300ms);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().to_string(), "el bus de sesión no respondió en 300 ms");
}

TEST(SessionBusConnect, NoBusIsSaidAsSuchAndNoneIsStarted) {
  testing::TempDir dir;
  testing::ScopedEnv env;
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  env.set("XDG_RUNTIME_DIR", dir.path().string());
  // GIO's own fallback would run this program and wait on it.
  fs::create_directories(dir.path() / "bin");
  testing::write_file(dir.path() / "bin" / "dbus-launch", "#!/bin/sh\ntouch \"$0.ran\"\nexec sleep 600\n");
  fs::permissions(dir.path() / "bin" / "dbus-launch", fs::perms::owner_all);
  env.set("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
  env.set("DISPLAY", ":97");
  auto connected = connect_session_bus();
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().to_string(), std::string(kNoSessionBus));
  EXPECT_FALSE(fs::exists(dir.path() / "bin" / "dbus-launch.ran"));
}

// GTK and WebKit ask GIO for the session bus on the window's thread; without an address GIO runs dbus-launch and
// waits on its output for as long as it takes. A session that publishes no bus gets an address that fails at once;
// one that publishes its bus keeps it.
TEST(SessionBusSettle, ASessionWithoutBusGetsAnAddressThatFailsAtOnce) {
  RuntimeFolders folders;
  ASSERT_TRUE(folders.socket->ok());
  const auto& [dir, with_bus, without_bus, socket] = folders;
  const fs::path launched = dir.path() / "dbus-launch.ran";
  fs::create_directories(dir.path() / "bin");
  testing::write_file(dir.path() / "bin" / "dbus-launch", "#!/bin/sh\ntouch '" + launched.string() + "'\nexit 1\n");
  fs::permissions(dir.path() / "bin" / "dbus-launch", fs::perms::owner_all);

  struct Case {
    std::string_view name;
    std::optional<std::string> address;
    std::optional<fs::path> runtime;
    bool settled;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"the session's variable", "unix:path=/run/user/7/bus", without_bus, false, "unix:path=/run/user/7/bus"},
      {"the user bus socket", std::nullopt, with_bus, false, std::nullopt},
      {"an empty variable and no socket", "", without_bus, true, std::string(kNoSessionBusAddress)},
      {"nothing at all", std::nullopt, std::nullopt, true, std::string(kNoSessionBusAddress)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env;
    if (c.address) env.set("DBUS_SESSION_BUS_ADDRESS", *c.address);
    else env.unset("DBUS_SESSION_BUS_ADDRESS");
    if (c.runtime) env.set("XDG_RUNTIME_DIR", c.runtime->string());
    else env.unset("XDG_RUNTIME_DIR");
    env.set("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
    // GIO launches a bus only for an X session.
    env.set("DISPLAY", ":97");
    EXPECT_EQ(settle_session_bus_address(), c.settled);
    const char* now = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, c.after);
    if (!c.settled) continue;
    EXPECT_EQ(session_bus_address(), std::nullopt);
    // What the toolkit does: GIO's own lookup fails without running anything.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    EXPECT_EQ(bus, nullptr);
    if (bus != nullptr) g_object_unref(bus);
    if (error != nullptr) g_error_free(error);
    EXPECT_FALSE(fs::exists(launched));
  }
}

TEST(SessionBusConnect, AnsweringBusConnects) {
  // A private bus of our own, as dbus-run-session gives a test.
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  ASSERT_NE(bus, nullptr);
  g_test_dbus_up(bus);
  auto connected = connect_session_bus(g_test_dbus_get_bus_address(bus));
  ASSERT_TRUE(connected) << connected.error().to_string();
  EXPECT_NE(g_dbus_connection_get_unique_name(*connected), nullptr);
  g_object_unref(*connected);
  g_test_dbus_down(bus);
  g_object_unref(bus);
}

TEST(BusLoop, AQuitAskedBeforeTheThreadRunsItsLoopStillEndsIt) {
  // The order a bus thread can meet on a loaded machine: its owner stops it between the thread's set-up
  // and its g_main_loop_run.
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::promise<void> go;
  std::promise<void> ended;
  auto done = ended.get_future();
  std::thread thread([&, started = go.get_future()]() mutable {
    g_main_context_push_thread_default(context);
    started.wait();
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
    ended.set_value();
  });
  quit_loop_from_outside(loop, context);
  go.set_value();
  const bool finished = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(finished) << "the loop kept running after its quit";
  if (!finished) g_main_loop_quit(loop); // the run is under way by now; let the thread end
  thread.join();
  g_main_loop_unref(loop);
  g_main_context_unref(context);
}

} // namespace
} // namespace vornix
