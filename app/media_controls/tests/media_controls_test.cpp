#include "vornix/media_controls/media_controls.hpp"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numeric>
#include <thread>

#include "vornix/emit/emitters.hpp"
#include "vornix/emit/recording_sink.hpp"
#include "vornix/media_controls/icons.hpp"
#include "vornix/media_controls/mpris.hpp"
#include "vornix/session_bus/session_bus.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;

// ---- the button table -------------------------------------------------------------------------------

TEST(MediaButtons, IconsAndTooltipsFollowTheState) {
  struct Case {
    bool playing;
    bool shuffle;
    const char* repeat;
    const char* play_icon;
    const char* shuffle_tip;
    const char* repeat_icon;
    const char* repeat_tip;
  };
  const Case cases[] = {
      {false, false, "ALL", "play", "Aleatorio", "repeat", "Repetir"},
      {true, false, "Off", "pause", "Aleatorio", "repeat", "Repetir"},
      {false, true, "none", "play", "Aleatorio (activo)", "repeat", "Repetir"},
      {false, false, "", "play", "Aleatorio", "repeat", "Repetir"},
      {false, false, "all", "play", "Aleatorio", "repeat_on", "Repetir todo (activo)"},
      {true, true, "one", "pause", "Aleatorio (activo)", "repeat_one", "Repetir una"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repeat);
    const auto b = media_buttons(c.playing, c.shuffle, c.repeat);
    EXPECT_EQ(b[3].icon, c.play_icon);
    EXPECT_EQ(b[3].tooltip, c.playing ? "Pausar" : "Reproducir");
    EXPECT_EQ(b[1].tooltip, c.shuffle_tip);
    EXPECT_EQ(b[5].icon, c.repeat_icon);
    EXPECT_EQ(b[5].tooltip, c.repeat_tip);
    EXPECT_EQ(b[0].icon, "star");
  }
  const std::array<int, 7> order = {1006, 1004, 1001, 1002, 1003, 1005, 1007};
  const auto b = media_buttons(false, false, "off");
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(b[i].id, order[i]);
  EXPECT_EQ(media_button_event(1007), "thumbbar-add-playlist");
  EXPECT_EQ(media_button_event(1000), "");
  EXPECT_EQ(media_button_event(1008), "thumbbar-stop"); // the desktop's Stop: no button of its own
  EXPECT_EQ(media_button_event(1009), "");
}

// ---- the icons -----------------------------------------------------------------------------------------

std::uint8_t alpha(const IconCanvas& c, int column, int row) { return c[static_cast<std::size_t>(row) * 128 + column * 4 + 3]; }
long alpha_sum(const IconCanvas& c) {
  long sum = 0;
  for (std::size_t i = 3; i < c.size(); i += 4) sum += c[i];
  return sum;
}

TEST(MediaIcons, Primitives) {
  IconCanvas c{};
  composite_white(c, 3, 4, 0.5f);
  EXPECT_EQ(alpha(c, 3, 4), 128);
  EXPECT_EQ(c[4 * 128 + 3 * 4], 255); // white, whatever the coverage
  composite_white(c, 32, 0, 1);       // outside: dropped, not wrapped onto the next row
  EXPECT_EQ(alpha(c, 0, 1), 0);

  IconCanvas cw{};
  IconCanvas ccw{};
  fill_triangle(cw, 5, 5, 20, 5, 5, 20, 1);
  fill_triangle(ccw, 5, 5, 5, 20, 20, 5, 1);
  EXPECT_EQ(cw, ccw);
  EXPECT_GT(alpha_sum(cw), 0);
  IconCanvas flat{};
  fill_triangle(flat, 5, 5, 6, 5, 7, 5.05f, 1); // doubled area below 0.5
  EXPECT_EQ(alpha_sum(flat), 0);

  IconCanvas edge{};
  draw_line(edge, 28, 10, 40, 10, 1.55f, 1);
  for (int row = 0; row < kIconSize; ++row) EXPECT_EQ(alpha(edge, 0, row), 0) << row;
  EXPECT_GT(alpha(edge, 31, 10), 0);
}

TEST(MediaIcons, TableAndCache) {
  for (const char* name :
       {"play", "pause", "prev", "next", "star", "plus", "shuffle", "shuffle_on", "repeat", "repeat_on", "repeat_one"}) {
    SCOPED_TRACE(name);
    auto icon = draw_thumbbar_icon(name);
    ASSERT_TRUE(icon);
    EXPECT_GT(alpha_sum(*icon), 0);
  }
  EXPECT_FALSE(draw_thumbbar_icon("stop"));
  // Dimmed marks the off state.
  EXPECT_LT(alpha_sum(*draw_thumbbar_icon("shuffle")), alpha_sum(*draw_thumbbar_icon("shuffle_on")));
  // repeat_one is repeat_on plus an opaque dot of radius 3.2 at the centre.
  const auto on = *draw_thumbbar_icon("repeat_on");
  const auto one = *draw_thumbbar_icon("repeat_one");
  for (int row = 0; row < kIconSize; ++row) {
    for (int col = 0; col < kIconSize; ++col) {
      const float dx = static_cast<float>(col) - 0.5f - 16;
      const float dy = static_cast<float>(row) - 0.5f - 16;
      const bool in_dot = dx * dx + dy * dy <= 3.2f * 3.2f;
      if (in_dot) EXPECT_EQ(alpha(one, col, row), 255) << col << "," << row;
      else EXPECT_EQ(alpha(one, col, row), alpha(on, col, row)) << col << "," << row;
    }
  }
  // The ring is closed: every angle has a mark at radius 11.5.
  const auto play = *draw_thumbbar_icon("play");
  for (int deg = 0; deg < 360; deg += 5) {
    const float a = static_cast<float>(deg) * 3.1415927f / 180;
    const int col = static_cast<int>(std::round(16 + 11.5f * std::cos(a)));
    const int row = static_cast<int>(std::round(16 + 11.5f * std::sin(a)));
    EXPECT_GT(alpha(play, col, row), 0) << deg;
  }
  auto first = thumbbar_icon("play");
  auto again = thumbbar_icon("play");
  ASSERT_TRUE(first && again);
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(**first, play);
  const auto rgba = icon_rgba(play);
  EXPECT_EQ(rgba[3], play[3]);
}

// ---- the state logic ---------------------------------------------------------------------------------

struct RecordingBackend final : MediaControlsBackend {
  struct Call {
    MediaControlsView view;
    bool add;
    std::string play_icon;
  };
  std::vector<Call> calls;
  bool refuse = false;
  Status apply(const MediaControlsView& view, const std::array<MediaButton, 7>& buttons, bool add) override {
    calls.push_back({view, add, std::string(buttons[3].icon)});
    if (refuse) return fail("backend: refused");
    return {};
  }
};

struct MediaControlsFixture : ::testing::Test {
  MediaControls bar;
  std::shared_ptr<RecordingBackend> window = std::make_shared<RecordingBackend>();
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
};

TEST_F(MediaControlsFixture, StateWaitsForTheFirstInitAndRepeatsAreNotSent) {
  ASSERT_TRUE(bar.update(true, true, std::string("all")));
  EXPECT_FALSE(bar.buttons_added());
  ASSERT_TRUE(bar.init(sink, window));
  ASSERT_EQ(window->calls.size(), 1u);
  EXPECT_TRUE(window->calls[0].add);
  EXPECT_EQ(window->calls[0].view, (MediaControlsView{true, true, "all"}));
  EXPECT_TRUE(bar.buttons_added());
  ASSERT_TRUE(bar.update(true, true, std::string("all")));
  EXPECT_EQ(window->calls.size(), 1u);
  ASSERT_TRUE(bar.update(false, std::nullopt, std::nullopt)); // keeps shuffle and repeat
  ASSERT_EQ(window->calls.size(), 2u);
  EXPECT_FALSE(window->calls[1].add);
  EXPECT_EQ(window->calls[1].view, (MediaControlsView{false, true, "all"}));
  // A later init with another window keeps the first and sends nothing new.
  auto other = std::make_shared<RecordingBackend>();
  ASSERT_TRUE(bar.init(sink, other));
  EXPECT_TRUE(other->calls.empty());
  EXPECT_EQ(window->calls.size(), 2u);
}

TEST_F(MediaControlsFixture, FailedRendersAreTriedAgain) {
  window->refuse = true;
  EXPECT_FALSE(bar.init(sink, window));
  EXPECT_FALSE(bar.buttons_added());
  EXPECT_FALSE(bar.update(false, false, std::nullopt));
  window->refuse = false;
  ASSERT_TRUE(bar.update(false, false, std::nullopt)); // same state, sent again: nothing was shown
  EXPECT_TRUE(window->calls.back().add);
  EXPECT_TRUE(bar.buttons_added());
  EXPECT_EQ(bar.rendered(), (MediaControlsView{false, false, "off"}));
}

TEST_F(MediaControlsFixture, PageStateAndNowPlayingListeners) {
  ASSERT_TRUE(bar.init(sink, window));
  window->calls.clear();
  bar.engine_playing = true;
  bar.on_thumbbar_state(R"({"shuffle":true})"); // no isPlaying: nothing, the flag stays
  EXPECT_TRUE(bar.engine_playing);
  bar.on_thumbbar_state(R"({"isPlaying":true,"isPlaying":true})");
  bar.on_thumbbar_state(R"({"isPlaying":"yes"})");
  bar.on_thumbbar_state(R"({"isPlaying":true} x)");
  EXPECT_TRUE(window->calls.empty());
  const char* paused = R"({"title":"T","artist":"A","positionSecs":1,"durationSecs":9,"isPlaying":false})";
  const char* playing = R"({"title":"T","artist":"A","positionSecs":1,"durationSecs":9,"isPlaying":true})";
  bar.on_playback_state_updated(playing);
  EXPECT_TRUE(window->calls.empty()); // the engine's report wins
  bar.on_thumbbar_state(R"({"isPlaying":true,"shuffle":null,"repeat":"one","other":[1]})");
  EXPECT_FALSE(bar.engine_playing);
  ASSERT_EQ(window->calls.size(), 1u);
  EXPECT_EQ(window->calls[0].view, (MediaControlsView{true, false, "one"}));
  bar.on_playback_state_updated(paused);
  ASSERT_EQ(window->calls.size(), 2u);
  EXPECT_FALSE(window->calls[1].view.playing);
  bar.on_playback_state_updated(R"({"title":"T"})");
  EXPECT_EQ(window->calls.size(), 2u);
}

TEST_F(MediaControlsFixture, EngineRoundsShowPlayingOnlyOnce) {
  ASSERT_TRUE(bar.init(sink, window));
  window->calls.clear();
  bar.on_engine_round(true);
  bar.on_engine_round(true); // every round while it plays: one render
  ASSERT_EQ(window->calls.size(), 1u);
  EXPECT_TRUE(window->calls[0].view.playing);
  EXPECT_TRUE(bar.engine_playing);
  bar.on_engine_round(false); // lowers the flag and shows the page's last word: it never said it plays
  EXPECT_FALSE(bar.engine_playing);
  ASSERT_EQ(window->calls.size(), 2u);
  EXPECT_FALSE(window->calls[1].view.playing);
  bar.on_engine_round(false); // still stopped: nothing new
  EXPECT_EQ(window->calls.size(), 2u);
}

// A play that fails ends with a stop from one side or the other, in either order: the last one shows.
TEST_F(MediaControlsFixture, TheLastStopShowsWhicheverSideReportsIt) {
  const std::string paused = R"({"title":"T","artist":"A","positionSecs":1,"durationSecs":9,"isPlaying":false})";
  const std::string playing = R"({"title":"T","artist":"A","positionSecs":1,"durationSecs":9,"isPlaying":true})";
  struct Step {
    enum Kind { Engine, Page } kind;
    bool playing;
  };
  struct Case {
    std::string_view name;
    std::vector<Step> steps;
    bool shown;
  };
  const Case cases[] = {
      {"the page's stop while the engine still plays, then the engine's",
       {{Step::Page, true}, {Step::Engine, true}, {Step::Page, false}, {Step::Engine, false}},
       false},
      {"the engine's stop, then the page's",
       {{Step::Page, true}, {Step::Engine, true}, {Step::Engine, false}, {Step::Page, false}},
       false},
      {"the engine stops and the page plays on its own element",
       {{Step::Engine, true}, {Step::Page, true}, {Step::Engine, false}},
       true},
      {"the page alone", {{Step::Page, true}, {Step::Page, false}}, false},
      {"the engine starts again after the page's stop", {{Step::Engine, true}, {Step::Page, false}, {Step::Engine, true}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MediaControls fresh;
    ASSERT_TRUE(fresh.init(sink, window));
    for (const auto& step : c.steps) {
      if (step.kind == Step::Engine) fresh.on_engine_round(step.playing);
      else fresh.on_playback_state_updated(step.playing ? playing : paused);
    }
    EXPECT_EQ(fresh.stored().playing, c.shown);
    EXPECT_EQ(fresh.rendered().playing, c.shown);
  }
}

TEST_F(MediaControlsFixture, PlayPausePressFlipsAtOnceAndEmits) {
  bar.click(kMediaPlayPause); // before init: no application, nothing emitted, the state still flips
  EXPECT_TRUE(sink->events().empty());
  ASSERT_TRUE(bar.init(sink, window));
  window->calls.clear();
  bar.click(kMediaPlayPause);
  ASSERT_EQ(window->calls.size(), 1u);
  EXPECT_EQ(window->calls[0].play_icon, "play");
  bar.click(kMediaPlayPause);
  EXPECT_EQ(window->calls[1].play_icon, "pause");
  EXPECT_TRUE(bar.rendered().playing);
  bar.click(kMediaRepeat);
  bar.click(999);
  EXPECT_EQ(window->calls.size(), 2u);
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "thumbbar-play-pause");
  EXPECT_EQ(events[0].payload, "null");
  EXPECT_EQ(events[2].name, "thumbbar-repeat");
}

// The stop has no button of its own, but a press of its own: shown paused at once, playing or not.
TEST_F(MediaControlsFixture, StopPressShowsPausedAndEmitsItsOwnEvent) {
  ASSERT_TRUE(bar.init(sink, window));
  ASSERT_TRUE(bar.update(true, std::nullopt, std::nullopt));
  window->calls.clear();
  for (int i = 0; i < 2; ++i) {
    bar.click(kMediaStop);
    EXPECT_FALSE(bar.stored().playing);
    EXPECT_FALSE(bar.rendered().playing);
  }
  ASSERT_EQ(window->calls.size(), 2u);
  EXPECT_EQ(window->calls[0].play_icon, "play");
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "thumbbar-stop");
  EXPECT_EQ(events[0].payload, "null");
  EXPECT_EQ(media_button_event(kMediaStop), "thumbbar-stop");
  for (const auto& b : media_buttons(true, false, "off")) EXPECT_NE(b.id, kMediaStop); // no button in the window's row
}

TEST(MediaButtons, TrayItemsAreFourButtonsInMenuOrder) {
  struct Case {
    bool shuffle;
    const char* repeat;
    std::array<const char*, 4> labels;
    std::array<const char*, 4> icons;
  };
  const Case cases[] = {
      {false, "off", {"Favorito", "Aleatorio", "Repetir", "Añadir a playlist"}, {"star", "shuffle", "repeat", "plus"}},
      {true,
       "one",
       {"Favorito", "Aleatorio (activo)", "Repetir una", "Añadir a playlist"},
       {"star", "shuffle_on", "repeat_one", "plus"}},
      {false,
       "all",
       {"Favorito", "Aleatorio", "Repetir todo (activo)", "Añadir a playlist"},
       {"star", "shuffle", "repeat_on", "plus"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repeat);
    const auto items = tray_media_buttons(media_buttons(true, c.shuffle, c.repeat));
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].id, kTrayMediaButtons[i]);
      EXPECT_EQ(items[i].event, media_button_event(kTrayMediaButtons[i]));
      EXPECT_EQ(items[i].tooltip, c.labels[i]);
      EXPECT_EQ(items[i].icon, c.icons[i]);
      EXPECT_TRUE(draw_thumbbar_icon(items[i].icon)) << items[i].icon; // every tray icon can be drawn
    }
  }
}

TEST_F(MediaControlsFixture, TheTrayFollowsTheWindowsButtons) {
  auto tray = std::make_shared<RecordingBackend>();
  bar.attach_tray(tray);
  ASSERT_TRUE(bar.update(false, true, std::string("one")));
  EXPECT_TRUE(tray->calls.empty()); // nothing is shown before the buttons are installed
  ASSERT_TRUE(bar.init(sink, window));
  ASSERT_EQ(tray->calls.size(), 1u);
  EXPECT_TRUE(tray->calls[0].add);
  EXPECT_EQ(tray->calls[0].view, (MediaControlsView{false, true, "one"}));
  ASSERT_TRUE(bar.update(false, false, std::nullopt)); // the page turned shuffle off: both follow
  ASSERT_EQ(tray->calls.size(), 2u);
  EXPECT_FALSE(tray->calls[1].add);
  EXPECT_EQ(tray->calls[1].view, window->calls.back().view);
  ASSERT_TRUE(bar.update(false, false, std::nullopt));
  EXPECT_EQ(tray->calls.size(), 2u);

  tray->refuse = true; // a tray that fails changes nothing for the window
  ASSERT_TRUE(bar.update(true, std::nullopt, std::string("all")));
  EXPECT_EQ(bar.rendered(), (MediaControlsView{true, false, "all"}));
  window->refuse = true; // a window that fails keeps the tray where it was, too
  const auto tray_calls = tray->calls.size();
  EXPECT_FALSE(bar.update(true, true, std::nullopt));
  EXPECT_EQ(tray->calls.size(), tray_calls);

  // A tray made after the buttons were installed is shown what they show, at once.
  auto later = std::make_shared<RecordingBackend>();
  bar.attach_tray(later);
  ASSERT_EQ(later->calls.size(), 1u);
  EXPECT_TRUE(later->calls[0].add);
  EXPECT_EQ(later->calls[0].view, (MediaControlsView{true, false, "all"}));
}

// ---- MPRIS on a private bus ------------------------------------------------------------------------------

TEST(MprisMapping, TrackPathAndLoopSteps) {
  EXPECT_EQ(mpris_track_path(std::nullopt), "/org/mpris/MediaPlayer2/TrackList/NoTrack");
  EXPECT_EQ(mpris_track_path("42"), "/com/lumdo/vornix/track/t3432");
  EXPECT_EQ(mpris_track_path("a/b"), "/com/lumdo/vornix/track/t612f62");
  struct Case {
    const char* from;
    const char* to;
    int steps;
  };
  for (const auto& c : {Case{"off", "Playlist", 2}, Case{"off", "Track", 1}, Case{"all", "None", 1}, Case{"one", "None", 2},
                        Case{"all", "Playlist", 0}, Case{"", "Track", 1}, Case{"off", "Bogus", 0}}) {
    SCOPED_TRACE(std::string(c.from) + "→" + c.to);
    EXPECT_EQ(loop_steps(c.from, c.to), c.steps);
  }
}

TEST(SessionBus, FoundWithoutLaunchingOne) {
  testing::TempDir dir;
  testing::ScopedEnv env;
  // A dbus-launch that leaves a mark: GIO's autolaunch of a session bus would run it.
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "run");
  testing::write_file(dir / "bin" / "dbus-launch", "#!/bin/sh\ntouch '" + (dir / "launched").string() + "'\nexit 1\n");
  fs::permissions(dir / "bin" / "dbus-launch", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  env.set("PATH", (dir / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  env.set("XDG_RUNTIME_DIR", (dir / "run").string());
  env.set("DISPLAY", ":4242");

  EXPECT_FALSE(session_bus_address());
  auto started = MprisService::start(MprisOptions{});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(), "MPRIS: sin bus de sesión");
  EXPECT_FALSE(fs::exists(dir / "launched")) << "no bus is launched for the media controls";

  // The user's bus socket in the runtime folder is the session bus; the variable, when set, wins.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string socket = (dir / "run" / "bus").string();
  ASSERT_LT(socket.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(session_bus_address(), "unix:path=" + socket); // a test folder's name needs no escape
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/elsewhere");
  EXPECT_EQ(session_bus_address(), "unix:path=/elsewhere");
  ::close(fd);
}

// A bus of our own: dbus-daemon started for the test and ended with it.
class PrivateBus {
public:
  PrivateBus() {
    FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (out == nullptr) return;
    char line[512];
    if (std::fgets(line, sizeof line, out) != nullptr) address_ = std::string(line).substr(0, std::strlen(line) - 1);
    if (std::fgets(line, sizeof line, out) != nullptr) pid_ = std::atoi(line);
    ::pclose(out);
  }
  ~PrivateBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  [[nodiscard]] const std::string& address() const { return address_; }
  // Runs a client program on this bus and gives its standard output.
  [[nodiscard]] std::string run(const std::string& command) const {
    FILE* out = ::popen(("DBUS_SESSION_BUS_ADDRESS='" + address_ + "' " + command + " 2>&1").c_str(), "r");
    std::string text;
    char buf[512];
    while (out != nullptr && std::fgets(buf, sizeof buf, out) != nullptr) text += buf;
    if (out != nullptr) ::pclose(out);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

private:
  std::string address_;
  int pid_ = 0;
};

struct MprisFixture : ::testing::Test {
  PrivateBus bus;
  std::mutex mutex;
  std::vector<int> presses;
  std::vector<double> seeks;
  std::vector<double> volumes;
  std::optional<double> engine_at;
  std::shared_ptr<MprisService> player;

  void SetUp() override {
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    auto started = MprisService::start(
        MprisOptions{.bus_address = bus.address(),
                     .press =
                         [this](int id) {
                           std::lock_guard lock(mutex);
                           presses.push_back(id);
                         },
                     .raise = {},
                     .cover_allowed = [](const std::filesystem::path& p) { return p.string().starts_with("/allowed/"); },
                     .engine_position =
                         [this] {
                           std::lock_guard lock(mutex);
                           return engine_at;
                         },
                     .seek =
                         [this](double secs) {
                           std::lock_guard lock(mutex);
                           seeks.push_back(secs);
                         },
                     .set_volume =
                         [this](double volume) {
                           std::lock_guard lock(mutex);
                           volumes.push_back(volume);
                         }});
    ASSERT_TRUE(started) << started.error().to_string();
    player = *started;
  }
  std::vector<int> take() {
    std::lock_guard lock(mutex);
    return std::exchange(presses, {});
  }
  std::vector<double> take_seeks() {
    std::lock_guard lock(mutex);
    return std::exchange(seeks, {});
  }
  std::vector<double> take_volumes() {
    std::lock_guard lock(mutex);
    return std::exchange(volumes, {});
  }
  // playerctl's figure (seconds of position, or the volume), NaN when it printed none.
  double figure(const std::string& args) const {
    const std::string out = bus.run("playerctl -p vornix " + args);
    char* end = nullptr;
    const double v = std::strtod(out.c_str(), &end);
    return end == out.c_str() ? NAN : v;
  }
  std::string get(std::string_view property) const {
    return bus.run("gdbus call --session --dest org.mpris.MediaPlayer2.vornix --object-path /org/mpris/MediaPlayer2 "
                   "--method org.freedesktop.DBus.Properties.Get org.mpris.MediaPlayer2.Player " +
                   std::string(property));
  }
};

// A client of its own on the bus that records one signal of the player's object. Subscribed before
// anything changes: a round trip to the bus after the subscription makes sure the bus has the match rule.
class SignalWatch {
public:
  SignalWatch(const std::string& address, const char* interface, const char* member) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    client_ = g_dbus_connection_new_for_address_sync(address.c_str(),
                                                     static_cast<GDBusConnectionFlags>(
                                                         G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                     nullptr, nullptr, nullptr);
    if (client_ == nullptr) return;
    sub_ = g_dbus_connection_signal_subscribe(
        client_, nullptr, interface, member, "/org/mpris/MediaPlayer2", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer out) {
          gchar* text = g_variant_print(params, FALSE);
          static_cast<std::vector<std::string>*>(out)->emplace_back(text);
          g_free(text);
        },
        &signals_, nullptr);
    GVariant* id = g_dbus_connection_call_sync(client_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                               "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (id != nullptr) g_variant_unref(id);
  }
  ~SignalWatch() {
    if (client_ != nullptr) {
      g_dbus_connection_signal_unsubscribe(client_, sub_);
      g_object_unref(client_);
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  [[nodiscard]] bool connected() const { return client_ != nullptr; }
  // Waits for the n-th signal (1-based) and gives all so far.
  const std::vector<std::string>& wait_for(std::size_t n) {
    while (signals_.size() < n) g_main_context_iteration(context_, TRUE);
    return signals_;
  }
  // The signals that came while the context is run for a moment.
  const std::vector<std::string>& drain() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
    return signals_;
  }

private:
  GMainContext* context_ = nullptr;
  GDBusConnection* client_ = nullptr;
  guint sub_ = 0;
  std::vector<std::string> signals_;
};

// The desktop's media widgets tie the player to its application by DesktopEntry: the name of the desktop
// entry the install lays out (data/linux), without ".desktop".
TEST_F(MprisFixture, DesktopEntryNamesTheInstalledEntry) {
  const char* source = std::getenv("VORNIX_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const fs::path entry = fs::path(source) / "data" / "linux" / "com.lumdo.vornix.desktop";
  ASSERT_TRUE(fs::is_regular_file(entry));
  EXPECT_EQ(bus.run("gdbus call --session --dest org.mpris.MediaPlayer2.vornix --object-path /org/mpris/MediaPlayer2 "
                    "--method org.freedesktop.DBus.Properties.Get org.mpris.MediaPlayer2 DesktopEntry"),
            "(<'" + entry.stem().string() + "'>,)");
}

TEST_F(MprisFixture, PlayerctlDrivesTheButtons) {
  EXPECT_EQ(player->bus_name(), kMprisBusName);
  ASSERT_TRUE(player->apply({.playing = false, .shuffle = false, .repeat = "off"}, media_buttons(false, false, "off"), true));
  struct Case {
    const char* command;
    std::vector<int> presses;
  };
  const Case cases[] = {
      {"play-pause", {kMediaPlayPause}},
      {"next", {kMediaNext}},
      {"previous", {kMediaPrevious}},
      {"pause", {}},          // paused already
      {"stop", {kMediaStop}}, // paused is not stopped: back to the start
      {"play", {kMediaPlayPause}},
      {"loop Playlist", {kMediaRepeat, kMediaRepeat}},
      {"loop None", {}},
      {"shuffle On", {kMediaShuffle}},
      {"shuffle Off", {}},
      {"position 10", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    (void)bus.run(std::string("playerctl -p vornix ") + c.command);
    EXPECT_EQ(take(), c.presses);
  }
  ASSERT_TRUE(player->apply({.playing = true, .shuffle = true, .repeat = "one"}, media_buttons(true, true, "one"), false));
  EXPECT_EQ(bus.run("playerctl -p vornix status"), "Playing");
  EXPECT_EQ(bus.run("playerctl -p vornix loop"), "Track");
  EXPECT_EQ(bus.run("playerctl -p vornix shuffle"), "On");
  (void)bus.run("playerctl -p vornix pause");
  EXPECT_EQ(take(), (std::vector<int>{kMediaPlayPause}));
  (void)bus.run("playerctl -p vornix stop"); // a stop is its own press, never the play-pause one
  EXPECT_EQ(take(), (std::vector<int>{kMediaStop}));
}

// PlaybackStatus is Stopped only while the page's last report says it stopped, and only while nothing plays.
TEST_F(MprisFixture, StoppedWhileThePageSaysSo) {
  ASSERT_TRUE(player->apply({.playing = true, .shuffle = false, .repeat = "off"}, media_buttons(true, false, "off"), true));
  const PlaybackStateUpdated faro{.track_id = "42", .title = "Faro", .artist = "Costa", .duration_secs = 200};
  PlaybackStateUpdated stopped = faro;
  stopped.stopped = true;
  PlaybackStateUpdated paused_at_5 = faro;
  paused_at_5.position_secs = 5;
  paused_at_5.stopped = false;
  SignalWatch watch(bus.address(), "org.freedesktop.DBus.Properties", "PropertiesChanged");
  ASSERT_TRUE(watch.connected());
  // The status the last PropertiesChanged that carried one told, waiting a bounded while for it.
  const auto last_status_signal = [&](std::string_view want) {
    std::string last;
    for (int i = 0; i < 300 && last.find(want) == std::string::npos; ++i) {
      for (const auto& s : watch.drain()) {
        if (s.find("PlaybackStatus") != std::string::npos) last = s;
      }
      if (last.find(want) == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return last;
  };
  player->set_now_playing(stopped);
  EXPECT_EQ(bus.run("playerctl -p vornix status"), "Playing"); // the buttons still say playing: playing wins
  ASSERT_TRUE(player->apply({.playing = false, .shuffle = false, .repeat = "off"}, media_buttons(false, false, "off"), false));
  EXPECT_EQ(bus.run("playerctl -p vornix status"), "Stopped");
  EXPECT_EQ(bus.run("playerctl -p vornix position"), "0.000000");
  EXPECT_NE(last_status_signal("'Stopped'").find("'Stopped'"), std::string::npos);
  player->set_now_playing(paused_at_5);
  EXPECT_EQ(bus.run("playerctl -p vornix status"), "Paused");
  EXPECT_NE(last_status_signal("'Paused'").find("'Paused'"), std::string::npos);
  player->set_now_playing(stopped);
  player->set_now_playing(faro); // a page that says nothing of stopping
  EXPECT_EQ(bus.run("playerctl -p vornix status"), "Paused");
}

TEST_F(MprisFixture, MetadataFollowsTheNowPlayingEvent) {
  player->set_now_playing(PlaybackStateUpdated{.track_id = "42",
                                               .title = "Canci\xC3\xB3n \xFF",
                                               .artist = "Artista",
                                               .album = "Disco",
                                               .cover_path = "/allowed/c.jpg",
                                               .position_secs = 3,
                                               .duration_secs = 215.5,
                                               .is_playing = true});
  EXPECT_EQ(
      bus.run(
          "playerctl -p vornix metadata --format '{{title}}|{{artist}}|{{album}}|{{mpris:length}}|{{mpris:artUrl}}|{{mpris:trackid}}'"),
      "Canción \xEF\xBF\xBD|Artista|Disco|215500000|file:///allowed/c.jpg|'/com/lumdo/vornix/track/t3432'");
  player->set_now_playing(PlaybackStateUpdated{.title = "T", .artist = "A", .cover_path = "/home/u/secret.jpg"});
  EXPECT_EQ(bus.run("playerctl -p vornix metadata --format '{{title}}|{{mpris:artUrl}}|{{mpris:trackid}}'"),
            "T||'/org/mpris/MediaPlayer2/TrackList/NoTrack'");
  EXPECT_NE(bus.run("gdbus call --session --dest org.mpris.MediaPlayer2.vornix --object-path /org/mpris/MediaPlayer2 "
                    "--method org.mpris.MediaPlayer2.Player.OpenUri vornix://track/1"),
            "()");
}

TEST_F(MprisFixture, NothingPlayingHasNoTitleOrArtist) {
  const std::string get = "gdbus call --session --dest org.mpris.MediaPlayer2.vornix --object-path /org/mpris/MediaPlayer2 "
                          "--method org.freedesktop.DBus.Properties.Get org.mpris.MediaPlayer2.Player Metadata";
  struct Case {
    std::string_view name;
    PlaybackStateUpdated state;
    bool title, artist;
  };
  const Case cases[] = {
      {"before any now-playing event", {}, false, false},
      {"a track", {.track_id = "7", .title = "Faro", .artist = "Costa"}, true, true},
      {"the player emptied", {.title = "", .artist = ""}, false, false},
      {"a title without an artist", {.track_id = "8", .title = "Solo"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name != "before any now-playing event") player->set_now_playing(c.state);
    const std::string metadata = bus.run(get);
    EXPECT_NE(metadata.find("mpris:trackid"), std::string::npos) << metadata;
    EXPECT_EQ(metadata.find("xesam:title") != std::string::npos, c.title) << metadata;
    EXPECT_EQ(metadata.find("xesam:artist") != std::string::npos, c.artist) << metadata;
  }
}

// PropertiesChanged goes out only when what is shown changed.
TEST_F(MprisFixture, SignalsOnlyOnChange) {
  ASSERT_TRUE(player->apply({.playing = false, .shuffle = false, .repeat = "off"}, media_buttons(false, false, "off"), true));
  SignalWatch watch(bus.address(), "org.freedesktop.DBus.Properties", "PropertiesChanged");
  ASSERT_TRUE(watch.connected());
  ASSERT_TRUE(player->apply({.playing = false, .shuffle = false, .repeat = ""}, media_buttons(false, false, ""), false));
  ASSERT_TRUE(player->apply({.playing = true, .shuffle = false, .repeat = "off"}, media_buttons(true, false, "off"), false));
  const auto& signals = watch.wait_for(1);
  EXPECT_NE(signals[0].find("PlaybackStatus"), std::string::npos) << signals[0];
  EXPECT_EQ(signals[0].find("LoopStatus"), std::string::npos) << signals[0];
}

// What a desktop widget reads and asks: the position moves with the player, seeks and the volume reach it.
TEST_F(MprisFixture, PositionSeeksAndVolumeAsPlayerctlSeesThem) {
  ASSERT_TRUE(player->apply({.playing = true, .shuffle = false, .repeat = "off"}, media_buttons(true, false, "off"), true));
  const PlaybackStateUpdated at3{.track_id = "42",
                                 .title = "Faro",
                                 .artist = "Costa",
                                 .position_secs = 3,
                                 .duration_secs = 200,
                                 .is_playing = true,
                                 .volume = 0.85};
  EXPECT_EQ(get("CanSeek"), "(<false>,)"); // nothing playing yet
  SignalWatch seeked(bus.address(), "org.mpris.MediaPlayer2.Player", "Seeked");
  ASSERT_TRUE(seeked.connected());
  player->set_now_playing(at3);
  EXPECT_EQ(get("CanSeek"), "(<true>,)");
  EXPECT_NEAR(figure("volume"), 0.85, 1e-6);
  const double first = figure("position");
  EXPECT_GE(first, 3.0);
  EXPECT_LT(first, 4.0);
  // The clock moves on between reports while it plays.
  double later = first;
  for (int i = 0; i < 500 && later < first + 0.2; ++i) later = figure("position");
  EXPECT_GE(later, first + 0.2);

  struct Case {
    std::string_view name;
    std::string command; // playerctl's, or a gdbus call
    std::vector<double> seeks;
    std::vector<int> presses;
  };
  const std::string set_position = "gdbus call --session --dest org.mpris.MediaPlayer2.vornix --object-path "
                                   "/org/mpris/MediaPlayer2 --method org.mpris.MediaPlayer2.Player.SetPosition ";
  const Case cases[] = {
      {"to 10 s", "playerctl -p vornix position 10", {10.0}, {}},
      {"past the end: nothing", "playerctl -p vornix position 500", {}, {}},
      {"another track's id: nothing", set_position + "/com/lumdo/vornix/track/t3433 5000000", {}, {}},
      {"before the start: nothing", set_position + "/com/lumdo/vornix/track/t3432 '@x -5'", {}, {}},
      {"this track's id", set_position + "/com/lumdo/vornix/track/t3432 20000000", {20.0}, {}},
      {"back 5 s", "playerctl -p vornix position 5-", {15.0}, {}},
      {"back further than the start: the start", "playerctl -p vornix position 60-", {0.0}, {}},
      {"on past the end: the next track", "playerctl -p vornix position 300+", {}, {kMediaNext}},
  };
  std::size_t jumps = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)bus.run(c.command);
    const auto got = take_seeks();
    ASSERT_EQ(got.size(), c.seeks.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.seeks[i], 0.5);
    EXPECT_EQ(take(), c.presses);
    if (!got.empty()) {
      ++jumps;
      EXPECT_NEAR(figure("position"), got.back(), 0.5);
      EXPECT_EQ(seeked.wait_for(jumps).size(), jumps);
    }
  }

  // A jump the player reports by itself (a seek in the window) is a Seeked too; the clock moving on is not.
  auto report = at3;
  report.position_secs = 40;
  player->set_now_playing(report);
  EXPECT_EQ(seeked.wait_for(jumps + 1).back(), "(40000000,)");
  report.position_secs = 40.3;
  player->set_now_playing(report);
  EXPECT_EQ(seeked.drain().size(), jumps + 1);

  // While the engine plays, its own position is the one shown.
  {
    std::lock_guard lock(mutex);
    engine_at = 12.0;
  }
  EXPECT_NEAR(figure("position"), 12.0, 1e-3);

  (void)bus.run("playerctl -p vornix volume 0.4");
  EXPECT_EQ(take_volumes(), (std::vector<double>{0.4}));
  EXPECT_NEAR(figure("volume"), 0.4, 1e-6);
  (void)bus.run("gdbus call --session --dest org.mpris.MediaPlayer2.vornix --object-path /org/mpris/MediaPlayer2 --method "
                "org.freedesktop.DBus.Properties.Set org.mpris.MediaPlayer2.Player Volume '<-0.5>'");
  EXPECT_EQ(take_volumes(), (std::vector<double>{0.0}));
  // The player's own report of its volume is what is read.
  report.volume = 0.7;
  player->set_now_playing(report);
  EXPECT_NEAR(figure("volume"), 0.7, 1e-6);
}

TEST(MprisMapping, PositionJumps) {
  struct Case {
    std::int64_t expected, reported;
    bool jump;
  };
  for (const auto& c : {Case{3'000'000, 3'400'000, false}, Case{3'000'000, 4'000'000, false}, Case{3'000'000, 4'000'001, true},
                        Case{40'000'000, 0, true}, Case{0, 0, false}}) {
    SCOPED_TRACE(std::to_string(c.expected) + "→" + std::to_string(c.reported));
    EXPECT_EQ(is_position_jump(c.expected, c.reported), c.jump);
  }
}

} // namespace
} // namespace vornix
