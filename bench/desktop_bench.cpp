// Desktop integration on a private session bus: the now-playing event to PropertiesChanged at a client
// process, an MPRIS PlayPause to the press event at a back-end listener, a Get to Debian's playerctld on
// the same bus (the floor), and a presence publish to SET_ACTIVITY at a stand-in Discord.

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "bench_util.hpp"
#include "vornix/discord_presence/presence.hpp"
#include "vornix/emit/emitters.hpp"
#include "vornix/media_controls/mpris.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/testing/fake_discord.hpp"
#include "vornix/testing/temp_dir.hpp"

using namespace vornix;
using bench::figures;
using bench::ms_since;

namespace {

// Rounds for each of the four measurements. With 300 samples, about 15 lie above the p95, so a
// single slow round does not set it.
constexpr int kRuns = 300;

// Owns the bus process: the destructor ends it on every early return from main. A pid of 0 means
// none was read, and the guard matters because kill with pid 0 would signal this process's own
// group.
struct Daemon {
  std::string address;
  int pid = 0;
  ~Daemon() {
    if (pid > 0) ::kill(pid, SIGTERM);
  }
};

Daemon start_bus() {
  Daemon d;
  // With --fork the launcher exits once the daemon runs in the background, so pclose below returns
  // instead of waiting for the bus to end. Both values go to stdout, the address on the first line
  // and the pid on the second.
  FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
  char line[512] = {};
  // The last character is dropped because fgets keeps the newline, which is no part of the
  // address. If nothing was read the address stays empty, and main takes that as the sign of
  // failure.
  if (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) d.address.assign(line, std::strlen(line) - 1);
  if (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) d.pid = std::atoi(line);
  if (out != nullptr) ::pclose(out);
  return d;
}

GDBusConnection* connect_to(const std::string& address) {
  // The message-bus flag makes GLib perform the Hello handshake that a bus daemon, unlike a plain
  // peer, requires. Errors are not collected: a failure shows only as a null result. The caller
  // owns the returned reference.
  return g_dbus_connection_new_for_address_sync(address.c_str(),
                                                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                nullptr, nullptr, nullptr);
}

// The client process: one byte on `out` per PropertiesChanged of the player (after one byte when ready).
[[noreturn]] void signal_client(const std::string& address, int out) {
  // GLib delivers signal callbacks in the context that was the thread's default at the time of
  // subscribing. The context must therefore be pushed before the subscription, and the loop at the
  // end must iterate this same one.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GDBusConnection* c = connect_to(address);
  if (c == nullptr) ::_exit(3);
  // The null sender and null first argument match any sender and any interface name, so the object
  // path alone selects the player. The lambda captures nothing, as a C callback must, and gets the
  // descriptor packed into the user-data pointer.
  g_dbus_connection_signal_subscribe(
      c, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", "/org/mpris/MediaPlayer2", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer fd) {
        (void)!::write(static_cast<int>(reinterpret_cast<std::intptr_t>(fd)), "s", 1);
      },
      reinterpret_cast<gpointer>(static_cast<std::intptr_t>(out)), nullptr);
  // Subscribing sends its match rule without waiting for an answer. The bus handles one
  // connection's messages in order, so a reply to this later call shows the rule is in place
  // before the ready byte goes out. Without it the first signal could be missed.
  GVariant* id = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                                             nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (id != nullptr) g_variant_unref(id);
  (void)!::write(out, "r", 1);
  // Blocks between signals and never returns; the parent ends this process with SIGTERM.
  for (;;) g_main_context_iteration(context, TRUE);
}

// Counts events and never resets. Waiters ask for a running total, so an event that arrives before
// the wait begins is not lost.
struct Latch {
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t count = 0;
  void bump() {
    {
      std::lock_guard l(m);
      ++count;
    }
    cv.notify_all();
  }
  void wait_for(std::uint64_t n) {
    std::unique_lock l(m);
    cv.wait(l, [&] { return count >= n; });
  }
};

} // namespace

int main() {
  bench::program = "desktop_bench";
  Daemon bus = start_bus();
  if (bus.address.empty()) {
    fmt::print(stderr, "desktop_bench: dbus-daemon did not start\n");
    return 2;
  }
  // The client process is forked before this process starts any GLib thread.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 2;
  const pid_t client = ::fork();
  if (client == 0) {
    ::close(pipe_fds[0]);
    signal_client(bus.address, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  // False on end of file too: the parent has closed its own write end, so a client that dies ends
  // the read instead of leaving it blocked.
  const auto read_byte = [&] {
    char b = 0;
    return ::read(pipe_fds[0], &b, 1) == 1;
  };
  if (!read_byte()) return 2;

  auto app = std::make_shared<Application>();
  Latch presses;
  app->listeners().listen("thumbbar-play-pause", [&](std::string_view) { presses.bump(); });
  set_desktop_window_hooks({.has_window = [] { return true; }, .raise = {}});
  bench::must(init_desktop_media_controls(app->shared_events(), {}, bus.address), "MPRIS");
  listen_desktop_media_events(*app);

  // Now-playing event → PropertiesChanged at the client process.
  std::vector<double> update_ms;
  for (int i = 0; i < kRuns; ++i) {
    // Track id and title differ in every round, so each event is a real change. The JSON is built
    // before the clock starts and is not part of the figure.
    const std::string payload = json::to_text(PlaybackStateUpdated{.track_id = std::to_string(i),
                                                                   .title = fmt::format("Pista {}", i),
                                                                   .artist = "A",
                                                                   .position_secs = 1,
                                                                   .duration_secs = 200});
    const auto start = std::chrono::steady_clock::now();
    // The pairing relies on one signal per event: a second one would leave a byte in the pipe and
    // end the next round early. The time includes the client's pipe write and this process's
    // wake-up.
    app->events().deliver_from_frontend(kPlaybackStateUpdatedEvent, payload);
    if (!read_byte()) return 2;
    update_ms.push_back(ms_since(start));
  }
  const auto update = figures(update_ms);
  bench::report("now-playing → PropertiesChanged (client process)", kRuns, update, 2);

  // PlayPause from a bus client → the press at a back-end listener.
  GDBusConnection* caller = connect_to(bus.address);
  std::vector<double> command_ms;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // The round ends when both the reply and the press have arrived, in whichever order they come.
    GVariant* r = g_dbus_connection_call_sync(caller, std::string(kMprisBusName).c_str(), "/org/mpris/MediaPlayer2",
                                              "org.mpris.MediaPlayer2.Player", "PlayPause", nullptr, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // The total is cumulative: round 0 waits for 1 press, round 299 for 300.
    presses.wait_for(static_cast<std::uint64_t>(i) + 1);
    command_ms.push_back(ms_since(start));
    if (r != nullptr) g_variant_unref(r);
  }
  const auto command = figures(command_ms);
  bench::report("PlayPause → press event at a listener", kRuns, command);

  // The bus floor: a property Get to playerctld on the same bus.
  const pid_t playerctld = ::fork();
  if (playerctld == 0) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
    ::execlp("playerctld", "playerctld", nullptr);
    ::_exit(127);
  }
  // Polls until playerctld owns its name, sleeping 10 ms between tries, so 500 tries give it about
  // 5 s to start.
  for (int tries = 0; tries < 500; ++tries) {
    GVariant* has = g_dbus_connection_call_sync(caller, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "NameHasOwner", g_variant_new("(s)", "org.mpris.MediaPlayer2.playerctld"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // Must be a gboolean, which is an int: g_variant_get writes that size for "b", more than a C++
    // bool holds.
    gboolean owned = FALSE;
    if (has != nullptr) {
      g_variant_get(has, "(b)", &owned);
      g_variant_unref(has);
    }
    if (owned) break;
    g_usleep(10'000);
  }
  std::vector<double> floor_ms;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // Uses the same connection and blocking call as the PlayPause loop, so the two figures compare
    // directly. The argument variant is floating and the call consumes it; only the reply needs an
    // unref.
    GVariant* r = g_dbus_connection_call_sync(caller, "org.mpris.MediaPlayer2.playerctld", "/org/mpris/MediaPlayer2",
                                              "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", "org.mpris.MediaPlayer2", "Identity"), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    floor_ms.push_back(ms_since(start));
    if (r != nullptr) g_variant_unref(r);
  }
  const auto floor = figures(floor_ms);
  bench::report("Get to playerctld (bus floor)", kRuns, floor);
  ::kill(playerctld, SIGTERM);
  ::waitpid(playerctld, nullptr, 0);
  g_object_unref(caller);

  // Publish → SET_ACTIVITY at the stand-in Discord, through the worker's queue and thread.
  testing::TempDir dir;
  testing::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", dir.path().string());
  testing::FakeDiscord fake(dir / "discord-ipc-0");
  auto [sender, receiver] = make_discord_channel();
  DiscordWorkerEnv worker_env;
  worker_env.builtin_id = "1234567890123456789";
  std::jthread worker([r = std::make_shared<DiscordReceiver>(std::move(receiver)), worker_env](std::stop_token stop) mutable {
    discord_worker_main(std::move(*r), std::move(worker_env), stop);
  });
  sender.send(DiscordConfigMessage{.client_id = "", .enabled = true});
  std::vector<double> publish_ms;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    sender.send(DiscordPresence{.title = fmt::format("Pista {}", i), .artist = "A", .duration_secs = 200, .is_playing = true});
    // Waiting for the running total before the next send keeps at most one presence under way, so
    // each sample times a single publish.
    fake.wait_for_activities(static_cast<std::size_t>(i) + 1);
    publish_ms.push_back(ms_since(start));
  }
  const auto publish = figures(publish_ms);
  bench::report("publish → SET_ACTIVITY at the stand-in", kRuns, publish);
  // Drops the sending end before the join. A jthread's join requests no stop by itself, so the
  // closed channel is what tells the worker to finish.
  sender = DiscordSender{};
  worker.join();

  stop_desktop_media_player();
  ::kill(client, SIGTERM);
  ::waitpid(client, nullptr, 0);

  fmt::print("RESULT mpris_update_p95_ms={:.3f} ms\n", update.p95);
  fmt::print("RESULT mpris_command_p95_ms={:.3f} ms\n", command.p95);
  fmt::print("RESULT mpris_bus_floor_p95_ms={:.3f} ms\n", floor.p95);
  fmt::print("RESULT discord_publish_p95_ms={:.3f} ms\n", publish.p95);
  // _Exit neither flushes stdio nor runs destructors, so the RESULT lines are flushed here and the
  // bus is killed by hand.
  std::fflush(stdout);
  ::kill(bus.pid, SIGTERM);
  std::_Exit(0); // the media player's thread belongs to the process; it ends with it
}
