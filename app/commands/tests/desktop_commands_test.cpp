// The media buttons' and the Discord presence's commands through the dispatcher.

#include <signal.h>

#include <cstdio>
#include <cstring>

#include "command_fixture.hpp"
#include "vornix/discord_presence/presence.hpp"
#include "vornix/emit/recording_sink.hpp"
#include "vornix/media_controls/mpris.hpp"

namespace vornix {
namespace {

// The application reaches the commands through set_command_application, since run is given only a
// name and its arguments. One sink attached to that application collects what the commands emit
// over the whole test.
class DesktopCommands : public testing::CommandFixture {
protected:
  void SetUp() override {
    CommandFixture::SetUp();
    app->events().add_sink(sink);
    set_command_application(app);
  }
  void TearDown() override {
    // Uninstalls the process-wide application before the base teardown, so the next test starts
    // without this one's.
    set_command_application(nullptr);
    CommandFixture::TearDown();
  }
  // Joins name and payload with one blank, so a single string comparison checks both: a clear
  // event reads as "vornix-discord-presence-clear null".
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : sink->events()) out.push_back(e.name + " " + e.payload);
    return out;
  }

  std::shared_ptr<Application> app = std::make_shared<Application>();
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
};

TEST_F(DesktopCommands, PresenceCommandsEmitInOrder) {
  struct Case {
    const char* name;
    const char* args;
    bool ok;
    std::vector<std::string> events;
  };
  // The rows share one state and run in order. The last accepted client id is "42", so the
  // rejected row with clientId 7 after it must leave that value alone for the final check to hold.
  const Case cases[] = {
      {"update_discord_presence_cmd",
       R"({"enabled":false})",
       true,
       {R"(vornix-discord-presence-config {"enabled":false,"clientId":"0000000000000000000"})",
        "vornix-discord-presence-clear null"}},
      {"update_discord_presence_cmd",
       R"({"enabled":true,"clientId":null})",
       true,
       {R"(vornix-discord-presence-config {"enabled":true,"clientId":"0000000000000000000"})"}},
      {"update_discord_presence_cmd",
       R"({"enabled":true,"clientId":"42"})",
       true,
       {R"(vornix-discord-presence-config {"enabled":true,"clientId":"42"})"}},
      {"update_discord_presence_cmd", R"({"enabled":"yes"})", false, {}},
      {"update_discord_presence_cmd", R"({"clientId":"42"})", false, {}},
      {"update_discord_presence_cmd", R"({"enabled":true,"clientId":7})", false, {}},
      {"clear_discord_presence_cmd", "{}", true, {"vornix-discord-presence-clear null"}},
      {"publish_discord_presence_cmd",
       R"({"presence":{"title":"T","artist":"A","positionSecs":1,"durationSecs":9,"isPlaying":false,"profileSlug":"b"}})",
       true,
       {R"(vornix-playback-state-updated {"trackId":null,"title":"T","artist":"A","album":null,"coverPath":null,"positionSecs":1.0,"durationSecs":9.0,"isPlaying":false})",
        R"(vornix-discord-presence-update {"title":"T","artist":"A","album":null,"coverPath":null,"positionSecs":1.0,"durationSecs":9.0,"isPlaying":false,"profileSlug":"b"})"}},
      {"publish_discord_presence_cmd", R"({"presence":{"title":"T"}})", false, {}},
      {"publish_discord_presence_cmd", "{}", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    // The sink is not emptied between rows, so this count marks where the row's own events begin.
    // The first row emits two, and the second is compared from index 2.
    const auto before = sink->events().size();
    const auto r = run(c.name, c.args);
    ASSERT_TRUE(r.handled);
    EXPECT_EQ(r.ok, c.ok) << r.json;
    if (r.ok) {
      EXPECT_EQ(r.json, "null");
    }
    auto all = names();
    // A rejected row expects an empty tail, so a command that emitted anything before refusing its
    // arguments fails here.
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.events);
  }
  EXPECT_EQ(**discord_presence_settings(state.get()).client_id.lock(), "42");
}

TEST_F(DesktopCommands, ThumbbarCommands) {
  // With no hooks there is no window to be found, so the first init has to fail with the window's
  // message.
  set_desktop_window_hooks({});
  const auto early = run("init_thumbbar_cmd");
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.error(), "Ventana principal no encontrada");

  // The player goes on a bus of the test's own.
  FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
  ASSERT_NE(out, nullptr);
  char line[512] = {};
  ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
  // fgets keeps the line's newline, which would otherwise become part of the address.
  std::string address(line, std::strlen(line) - 1);
  ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
  // The forked daemon outlives pclose, so its printed process id is kept to end it later.
  const int daemon = std::atoi(line);
  ::pclose(out);
  testing::ScopedEnv env;
  // Set before the init that succeeds, so the player finds this bus and not the user's.
  env.set("DBUS_SESSION_BUS_ADDRESS", address);

  set_desktop_window_hooks({.has_window = [] { return true; }, .raise = {}});
  const auto init = run("init_thumbbar_cmd");
  EXPECT_TRUE(init.ok) << init.json;
  EXPECT_TRUE(run("init_thumbbar_cmd").ok);
  ASSERT_NE(desktop_media_player(), nullptr);

  ASSERT_TRUE(run("update_thumbbar_cmd", R"({"isPlaying":true,"shuffle":true,"repeat":"all"})").ok);
  const auto refused = run("update_thumbbar_cmd", R"({"isPlaying":false})");
  EXPECT_FALSE(refused.ok);
  // The refused call carried a valid isPlaying but lacked shuffle and repeat. Nothing of it is
  // applied: the view is still the one stored before.
  EXPECT_EQ(process_media_controls().stored(), (MediaControlsView{true, true, "all"}));
  ASSERT_TRUE(run("update_thumbbar_cmd", R"({"isPlaying":false,"shuffle":false,"repeat":null})").ok);
  // A null repeat keeps the last mode, "all", while both booleans change.
  EXPECT_EQ(process_media_controls().stored(), (MediaControlsView{false, false, "all"}));
  EXPECT_EQ(process_media_controls().rendered(), (MediaControlsView{false, false, "all"}));

  stop_desktop_media_player();
  set_desktop_window_hooks({});
  // atoi gives 0 for text that is no number, and kill with 0 would signal the test's own process
  // group.
  if (daemon > 0) ::kill(daemon, SIGTERM);
}

} // namespace
} // namespace vornix
