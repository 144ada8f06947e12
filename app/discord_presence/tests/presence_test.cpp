#include "vornix/discord_presence/presence.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <unistd.h>

#include "vornix/discord_presence/ipc.hpp"
#include "vornix/emit/emitters.hpp"
#include "vornix/emit/recording_sink.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/testing/fake_discord.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

using namespace std::chrono_literals;
using testing::FakeDiscord;

// Any id that is neither blank nor the placeholder will do; otherwise the worker would refuse to
// connect.
constexpr const char* kRealId = "1234567890123456789";

// The fractions are deliberate: 30.7 and 200.9 must come out as 30 and 200 whole seconds.
DiscordPresence track(std::string title, bool playing = true) {
  return DiscordPresence{
      .title = std::move(title), .artist = "A", .position_secs = 30.7, .duration_secs = 200.9, .is_playing = playing};
}

// Takes a string rather than a char so that a multi-byte character such as "é" can be repeated.
std::string repeat_char(std::string_view c, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += c;
  return out;
}

// ---- texts and the activity ----------------------------------------------------------------------

TEST(PresenceTexts, Truncation) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The cases sit on both sides of the limit. "é" takes two bytes, so 128 of them would be cut
  // wrongly if bytes were counted.
  const Case cases[] = {
      {repeat_char("a", 200), repeat_char("a", 127) + "\u2026"},
      {repeat_char("é", 128), repeat_char("é", 128)},
      {repeat_char("é", 129), repeat_char("é", 127) + "\u2026"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.size());
    EXPECT_EQ(truncate_presence_text(c.in), c.out);
  }
}

TEST(PresenceTexts, ActivityFields) {
  constexpr std::int64_t T = 1'700'000'000;
  struct Case {
    const char* name;
    DiscordPresence p;
    bool assets;
    std::string json;
  };
  DiscordPresence slug = track("T");
  slug.profile_slug = "b";
  DiscordPresence empty_slug = track("T");
  // An empty profile must behave like a missing one and leave no bare "@" behind the artist.
  empty_slug.profile_slug = "";
  DiscordPresence paused = track("T", false);
  DiscordPresence short_track = track("T");
  // Exactly 1.0 is still too short, because the duration must be greater than 1.
  short_track.duration_secs = 1.0;
  DiscordPresence album = track("T");
  album.album = "Disco";
  DiscordPresence nan_pos = track("T");
  // NaN counts as position 0, so start equals T and end is T + 200.
  nan_pos.position_secs = std::nan("");
  // The comparison is on the exact JSON text, so the order of the members matters too.
  const Case cases[] = {
      {"slug", slug, false, R"({"details":"T","state":"A · @b","timestamps":{"start":1699999970,"end":1700000170}})"},
      {"empty slug", empty_slug, false, R"({"details":"T","state":"A","timestamps":{"start":1699999970,"end":1700000170}})"},
      {"paused", paused, false, R"({"details":"T","state":"A"})"},
      {"short", short_track, false, R"({"details":"T","state":"A"})"},
      {"no album", paused, true, R"({"details":"T","state":"A","assets":{"large_image":"vornix_logo","large_text":"Vornix"}})"},
      {"album", album, true,
       R"({"details":"T","state":"A","timestamps":{"start":1699999970,"end":1700000170},"assets":{"large_image":"vornix_logo","large_text":"Disco"}})"},
      {"nan position", nan_pos, false, R"({"details":"T","state":"A","timestamps":{"start":1700000000,"end":1700000200}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::to_text(activity_json(build_discord_activity(c.p, T, c.assets))), c.json);
  }
}

TEST(PresenceTexts, RecordsAndRefreshInterval) {
  // The empty album and cover are written as null, while the unset profile does not appear at all.
  EXPECT_EQ(
      json::to_text(track("T")),
      R"({"title":"T","artist":"A","album":null,"coverPath":null,"positionSecs":30.7,"durationSecs":200.9,"isPlaying":true})");
  // Records may also arrive as arrays in field order. The profile at the end is optional; six
  // values are refused because the playing flag is missing.
  EXPECT_TRUE(parse_discord_presence(R"(["T","A",null,null,1,2,true])"));
  EXPECT_TRUE(parse_discord_presence(R"(["T","A",null,null,1,2,true,"slug"])"));
  EXPECT_FALSE(parse_discord_presence(R"(["T","A",null,null,1,2])"));
  // A null id and a repeated key are both errors, not defaults.
  EXPECT_FALSE(parse_discord_config(R"({"enabled":true,"clientId":null})"));
  EXPECT_FALSE(parse_discord_config(R"({"enabled":true,"enabled":true,"clientId":"1"})"));
  EXPECT_TRUE(parse_discord_config(R"([true,"1"])"));
  EXPECT_EQ(presence_activity_key(track("T")), "T|A|true");

  struct Case {
    int tier;
    bool low_battery;
    std::int64_t secs;
  };
  // The last two cases differ only in tier: low battery leaves tier 0 at 12 and moves tier 1 from
  // 20 to 60.
  for (const auto& c : {Case{0, false, 12}, Case{1, false, 20}, Case{2, false, 60}, Case{0, true, 12}, Case{1, true, 60}}) {
    SCOPED_TRACE(c.tier);
    EXPECT_EQ(presence_refresh_interval(c.tier, c.low_battery), c.secs);
  }
}

// ---- the worker -------------------------------------------------------------------------------------

struct Script {
  // Counts attempts, including those that fail because discord_up is false.
  int connects = 0;
  bool discord_up = true;
  bool accept_activity = true;
  std::vector<std::string> calls; // "connect <id>", "set <details>|<assets>", "clear", "close"
  std::vector<std::string> logs;  // "tag: text"
};

// Records each call in the shared Script. It holds a reference, so the Script must outlive the
// connection.
class ScriptedConnection final : public DiscordConnection {
public:
  explicit ScriptedConnection(Script& s) : s_(s) {}
  Status set_activity(const DiscordActivity& a) override {
    s_.calls.push_back("set " + a.details + "|" + a.state + (a.large_image ? "|assets" : ""));
    if (!s_.accept_activity) return fail("refused");
    return {};
  }
  Status clear_activity() override {
    s_.calls.push_back("clear");
    return {};
  }
  void close() override { s_.calls.push_back("close"); }

private:
  Script& s_;
};

struct WorkerFixture : ::testing::Test {
  Script script;
  ManualClock clock;
  std::int64_t interval = 12;
  // Declared last on purpose: env() points into the members above, and the worker's destructor
  // still records its clear and close in script, so it must be destroyed first.
  DiscordWorker worker{env()};

  DiscordWorkerEnv env() {
    DiscordWorkerEnv e;
    e.clock = &clock;
    // The placeholder is the built-in id, so a blank config id never leads to a connection here.
    e.builtin_id = std::string(kDiscordPlaceholderClientId);
    // Read through this at each check, so a test may change the interval while the worker exists.
    e.refresh_interval = [this] { return interval; };
    e.log = [this](std::string_view tag, std::string_view text) {
      script.logs.push_back(std::string(tag) + ": " + std::string(text));
    };
    e.connect = [this](std::string_view id) -> Result<std::unique_ptr<DiscordConnection>> {
      ++script.connects;
      script.calls.push_back("connect " + std::string(id));
      if (!script.discord_up) return fail("no discord");
      return std::make_unique<ScriptedConnection>(script);
    };
    return e;
  }
  void enable(std::string id = kRealId) { worker.handle(DiscordConfigMessage{.client_id = std::move(id), .enabled = true}); }
  // Returns the calls so far and empties the list, so each check sees only what happened since the
  // last one.
  std::vector<std::string> take_calls() { return std::exchange(script.calls, {}); }
};

TEST_F(WorkerFixture, PushesNewActivitiesAndRefreshesUnchangedOnesAfterTheInterval) {
  enable();
  worker.handle(track("T"));
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"connect 1234567890123456789", "set T|A"}));
  worker.handle(track("T")); // same key inside the interval
  EXPECT_TRUE(take_calls().empty());
  // Reaching the interval exactly is enough for a refresh.
  clock.advance(12s);
  worker.handle(track("T"));
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"set T|A"}));
  worker.handle(track("U"));
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"set U|A"}));
  clock.advance(12s);
  worker.idle_turn(); // refresh of an unchanged presence
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"set U|A"}));
  // A title of spaces counts as no track: the activity is cleared, but the connection stays open.
  worker.handle(track("   "));
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"clear"}));
  EXPECT_EQ(worker.last_activity_key(), "");
  // Same title as before, yet sent without advancing the clock, because the clear forgot the last
  // key and send time.
  worker.handle(track("U")); // pushed at once after the clear
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"set U|A"}));
}

TEST_F(WorkerFixture, DisablingClearsAndClosesAndUpdatesAreThenDropped) {
  enable();
  worker.handle(track("T"));
  take_calls();
  worker.handle(DiscordConfigMessage{.client_id = kRealId, .enabled = false});
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"clear", "close"}));
  EXPECT_FALSE(worker.connected());
  // Dropped and not stored either, which is why enabling again below only connects.
  worker.handle(track("T"));
  worker.idle_turn();
  EXPECT_TRUE(take_calls().empty());
  enable(); // shows nothing until the next Update
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"connect 1234567890123456789"}));
  // The clear reaches Discord even though nothing has been shown since the reconnect.
  worker.handle(DiscordClearMessage{});
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"clear"}));
}

TEST_F(WorkerFixture, BackoffDoublesToTwoMinutesAndOnlyThreeFailuresAreLogged) {
  script.discord_up = false;
  enable();
  // A config message with no connection tries at once and ignores the delay. Two failures put the
  // delay at 10 s, the first gap expected below.
  enable(); // the back-end's two Config messages: two attempts at once
  EXPECT_EQ(script.connects, 2);
  // Idle turns every 2 s: the next attempts come 10, 20, 40, 80, 120, 120 s after the previous one.
  std::vector<std::int64_t> gaps;
  std::int64_t since = 0;
  // The six gaps add up to 390 s, or 195 turns; the bound of 400 only stops a worker that never
  // retries.
  for (int turn = 0; turn < 400 && gaps.size() < 6; ++turn) {
    clock.advance(2s);
    since += 2;
    const int before = script.connects;
    worker.idle_turn();
    if (script.connects != before) {
      gaps.push_back(since);
      since = 0;
    }
  }
  EXPECT_EQ(gaps, (std::vector<std::int64_t>{10, 20, 40, 80, 120, 120}));
  // Two lines come from the calls to enable and the third from the first idle attempt; after that
  // the worker is quiet.
  EXPECT_EQ(std::count_if(script.logs.begin(), script.logs.end(),
                          [](const std::string& l) { return l.starts_with("discord-rpc:connect: "); }),
            3);
  script.discord_up = true;
  // The loop stopped right after an attempt, so a full capped delay has to pass before the next.
  clock.advance(120s);
  worker.idle_turn();
  EXPECT_TRUE(worker.connected());
  EXPECT_EQ(worker.backoff().failures, 0u);
  EXPECT_FALSE(worker.backoff().quiet);
}

TEST_F(WorkerFixture, ABrokenConnectionTriesAssetsThenReconnectsLater) {
  enable();
  worker.handle(track("T"));
  take_calls();
  // Both forms of the activity are refused, so the worker drops the connection; the clear and
  // close are still attempted.
  script.accept_activity = false;
  worker.handle(track("U"));
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"set U|A", "set U|A|assets", "clear", "close"}));
  EXPECT_EQ(script.logs.back(), "discord-rpc:set_activity: Discord rechazó la actividad — reconectando");
  EXPECT_FALSE(worker.connected());
  script.accept_activity = true;
  // One failure leaves the delay at its starting value, and 6 s is enough to get past it.
  worker.idle_turn(); // inside the 5 s delay
  EXPECT_TRUE(take_calls().empty());
  clock.advance(6s);
  worker.idle_turn();
  // "U" was stored before its push failed, so the idle turn shows it without a new update.
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"connect 1234567890123456789", "set U|A"}));
}

TEST_F(WorkerFixture, PlaceholderIdNeverConnects) {
  // The blank id resolves to the built-in placeholder, so both calls lead to the same refusal.
  enable(" ");
  enable(std::string(kDiscordPlaceholderClientId));
  // The worker is enabled and keeps the track although it cannot connect, which is why "set T|A"
  // follows as soon as a usable id arrives.
  worker.handle(track("T"));
  clock.advance(300s);
  worker.idle_turn();
  EXPECT_EQ(script.connects, 0);
  EXPECT_EQ(worker.client_id(), kDiscordPlaceholderClientId);
  // The waiting line is written once per process run, by whichever worker met it first.
  EXPECT_LE(std::count_if(script.logs.begin(), script.logs.end(),
                          [](const std::string& l) { return l.starts_with("discord-rpc:client_id"); }),
            1);
  // Another id starts from a clean connection.
  enable();
  EXPECT_TRUE(worker.connected());
  // Changing the id says goodbye on the old connection before opening the new one, then shows the
  // same track there.
  enable("9999999999999999999");
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"connect 1234567890123456789", "set T|A", "clear", "close",
                                                    "connect 9999999999999999999", "set T|A"}));
}

// ---- the queue ----------------------------------------------------------------------------------------

TEST(PresenceQueue, HoldsEightAndEndsWhenEverySenderIsGone) {
  auto [sender, receiver] = make_discord_channel();
  // Nobody is receiving yet, so the queue fills at eight and tracks 8 and 9 are lost, not the
  // oldest ones.
  for (int i = 0; i < 10; ++i) sender.send(track(std::to_string(i)));
  bool closed = false;
  std::vector<std::string> got;
  while (auto m = receiver.receive(0ms, closed)) got.push_back(std::get<DiscordPresence>(*m).title);
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
  EXPECT_FALSE(closed);
  { auto copy = sender; }
  EXPECT_FALSE(closed);
  // Overwriting the last sender releases the token, and with the queue already drained the next
  // receive reports closed.
  sender = DiscordSender{};
  EXPECT_FALSE(receiver.receive(0ms, closed));
  EXPECT_TRUE(closed);
}

// ---- the events ----------------------------------------------------------------------------------------

struct EventsFixture : ::testing::Test {
  std::shared_ptr<Application> app = std::make_shared<Application>();
  // Larger than the default, so that no message of a case is dropped for lack of room.
  DiscordChannelPair channel = make_discord_channel(64);
  DiscordPresenceState settings;

  EventsFixture() {
    // The same sender is both the event listener's and the one in the slot, so a back-end change
    // that uses both paths arrives twice.
    listen_discord_presence_events(*app, channel.sender);
    set_discord_sender(channel.sender);
  }
  // The slot outlives the fixture; emptying it keeps this sender from leaking into later tests.
  ~EventsFixture() override { set_discord_sender({}); }

  // Turns each queued message into a short line. The zero wait ends the loop at the first empty
  // queue, so messages must be queued before the call.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    bool closed = false;
    while (auto m = channel.receiver.receive(0ms, closed)) {
      if (auto* c = std::get_if<DiscordConfigMessage>(&*m))
        out.push_back("config " + c->client_id + (c->enabled ? " on" : " off"));
      else if (auto* p = std::get_if<DiscordPresence>(&*m))
        out.push_back("update " + p->title + (p->profile_slug ? " @" + *p->profile_slug : ""));
      else out.push_back("clear");
    }
    return out;
  }
};

TEST_F(EventsFixture, BackEndChangesReachTheWorkerTwice) {
  emit_discord_presence_config(settings, app->events(), true, "  ");
  // The setting keeps the text as typed; only the messages carry the placeholder in place of a
  // blank id.
  EXPECT_EQ(**settings.client_id.lock(), "  ");
  EXPECT_EQ(drain(), (std::vector<std::string>{"config 0000000000000000000 on", "config 0000000000000000000 on"}));
  // Turning it off also sends a clear on each path, after both config messages.
  emit_discord_presence_config(settings, app->events(), false, std::nullopt);
  EXPECT_EQ(drain(),
            (std::vector<std::string>{"config 0000000000000000000 off", "config 0000000000000000000 off", "clear", "clear"}));
  auto p = track("T");
  p.profile_slug = "b";
  emit_discord_presence_update(app->events(), p);
  EXPECT_EQ(drain(), (std::vector<std::string>{"update T @b", "update T @b"}));
}

TEST_F(EventsFixture, PageEventsAndNowPlaying) {
  struct Case {
    std::string_view event;
    std::string payload;
    std::vector<std::string> messages;
  };
  // Page events take only the listener's path, so a valid one gives a single message. A blank id
  // is passed on as it is, since the worker resolves it. A payload that does not parse sends
  // nothing, except for the clear event, whose payload is ignored. Paused or untitled playback
  // becomes a clear.
  const Case cases[] = {
      {kDiscordConfigEvent, R"({"enabled":true,"clientId":null})", {}},
      {kDiscordConfigEvent, R"({"enabled":true,"clientId":" "})", {"config   on"}},
      {kDiscordClearEvent, "not json at all", {"clear"}},
      {kDiscordUpdateEvent, R"({"title":"T"})", {}},
      {kPlaybackStateUpdatedEvent,
       R"({"title":"T","artist":"A","positionSecs":1,"durationSecs":9,"isPlaying":false})",
       {"clear"}},
      {kPlaybackStateUpdatedEvent,
       R"({"title":"  ","artist":"A","positionSecs":1,"durationSecs":9,"isPlaying":true})",
       {"clear"}},
      {kPlaybackStateUpdatedEvent,
       R"({"title":"T","artist":"A","positionSecs":1,"durationSecs":9,"isPlaying":true})",
       {"update T"}},
      {kPlaybackStateUpdatedEvent, R"({"title":"T","artist":"A","positionSecs":"1","durationSecs":9,"isPlaying":true})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    app->events().deliver_from_frontend(c.event, c.payload);
    EXPECT_EQ(drain(), c.messages);
  }
}

TEST(PresenceSlot, NothingIsSentBeforeTheWorkerStarts) {
  auto app = std::make_shared<Application>();
  std::vector<std::string> seen;
  // Listens on the application directly, so the event is seen even though no worker or channel
  // exists.
  app->listeners().listen(std::string(kDiscordClearEvent), [&](std::string_view p) { seen.emplace_back(p); });
  clear_discord_presence(app->events()); // the slot is empty: only the event goes out
  EXPECT_EQ(seen, (std::vector<std::string>{"null"}));
}

// ---- the connection, against a stand-in with the real framing ------------------------------------------

struct IpcFixture : ::testing::Test {
  testing::TempDir dir;
  testing::ScopedEnv env;
  IpcFixture() {
    // Both variables point into the temporary folder, whose sockets are searched before those in
    // /tmp.
    env.set("XDG_RUNTIME_DIR", (dir / "run").string());
    env.set("TMPDIR", (dir / "tmp").string());
    std::filesystem::create_directories(dir / "run");
    std::filesystem::create_directories(dir / "tmp");
  }
};

TEST_F(IpcFixture, HandshakeActivityClearAndGoodbye) {
  // Number 3 makes the search pass over three missing paths first.
  FakeDiscord fake(dir / "run" / "discord-ipc-3");
  auto c = open_discord_ipc(kRealId);
  ASSERT_TRUE(c) << c.error().to_string();
  // With now at 100, position 30 gives start 70, and 200 seconds later is end 270.
  ASSERT_TRUE((*c)->set_activity(build_discord_activity(track("T"), 100, false)));
  ASSERT_TRUE((*c)->clear_activity());
  (*c)->close();
  fake.wait_for_activities(2);
  EXPECT_EQ(fake.activities(),
            (std::vector<std::string>{R"({"details":"T","state":"A","timestamps":{"start":70,"end":270}})", "null"}));
  const auto frames = fake.received();
  // Handshake, activity and clear were each answered, so they must be there. The goodbye is sent
  // without waiting for an answer, so it is not counted on.
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0].opcode, 0u);
  EXPECT_EQ(frames[0].body, R"({"v":1,"client_id":"1234567890123456789"})");
  auto set = json::parse(frames[1].body);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->find("args")->find("pid")->integer, ::getpid());
}

TEST_F(IpcFixture, FailuresOfTheOtherSide) {
  struct Case {
    FakeDiscord::Mode mode;
    bool opens;
    bool activity_ok;
  };
  // The first three modes must fail while opening; the last two complete the handshake and fail
  // only when an activity is sent.
  const Case cases[] = {
      {FakeDiscord::Mode::RefuseHandshake, false, false}, {FakeDiscord::Mode::WrongReady, false, false},
      {FakeDiscord::Mode::Oversized, false, false},       {FakeDiscord::Mode::ErrorActivity, true, false},
      {FakeDiscord::Mode::DropOnActivity, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    // Listening under TMPDIR also checks that the search goes on past the runtime folder's
    // candidates.
    FakeDiscord fake(dir / "tmp" / "discord-ipc-0", c.mode);
    auto conn = open_discord_ipc(kRealId);
    ASSERT_EQ(conn.has_value(), c.opens);
    if (conn) {
      EXPECT_EQ((*conn)->set_activity(build_discord_activity(track("T"), 1, false)).has_value(), c.activity_ok);
    }
  }
}

TEST_F(IpcFixture, SilenceEndsAtTheDeadline) {
  FakeDiscord fake(dir / "run" / "discord-ipc-0", FakeDiscord::Mode::Silent);
  auto c = open_discord_ipc(kRealId);
  ASSERT_FALSE(c);
  // The text comes from the expired wait, which tells a silent peer from a closed connection.
  // Reaching it takes about two real seconds.
  EXPECT_NE(c.error().to_string().find("a tiempo"), std::string::npos);
}

TEST_F(IpcFixture, NoSocketAndCandidateOrder) {
  EXPECT_FALSE(open_discord_ipc(kRealId));
  const auto paths = discord_ipc_candidates([](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "XDG_RUNTIME_DIR") return "/run/user/7";
    return std::nullopt;
  });
  // Ten names in each of four folders: the runtime folder, its two subfolders and /tmp. The unset
  // TMPDIR adds none.
  ASSERT_EQ(paths.size(), 40u);
  EXPECT_EQ(paths[0], "/run/user/7/discord-ipc-0");
  EXPECT_EQ(paths[10], "/run/user/7/app/com.discordapp.Discord/discord-ipc-0");
  EXPECT_EQ(paths[20], "/run/user/7/snap.discord/discord-ipc-0");
  EXPECT_EQ(paths[39], "/tmp/discord-ipc-9");
}

// The worker thread end to end: settings on, a track, off.
TEST_F(IpcFixture, WorkerThreadShowsAndClears) {
  FakeDiscord fake(dir / "run" / "discord-ipc-0");
  auto [sender, receiver] = make_discord_channel();
  DiscordWorkerEnv e;
  // A usable built-in id, so the blank ids in the config messages below resolve to it and the
  // worker connects.
  e.builtin_id = kRealId;
  std::jthread thread([r = std::make_shared<DiscordReceiver>(std::move(receiver)), e](std::stop_token stop) mutable {
    discord_worker_main(std::move(*r), std::move(e), stop);
  });
  sender.send(DiscordConfigMessage{.client_id = "", .enabled = true});
  sender.send(track("Canción"));
  fake.wait_for_activities(1);
  sender.send(DiscordConfigMessage{.client_id = "", .enabled = false});
  fake.wait_for_activities(2);
  EXPECT_NE(fake.activities()[0].find("Canción"), std::string::npos);
  // Disabling sends a null activity before closing, and that arrives as the second one.
  EXPECT_EQ(fake.activities()[1], "null");
  // Dropping the only sender closes the queue and ends the worker's loop. join requests no stop by
  // itself, so without this line it would wait forever.
  sender = DiscordSender{};
  thread.join();
}

} // namespace
} // namespace vornix
