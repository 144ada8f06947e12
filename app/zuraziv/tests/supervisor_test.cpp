// The idle supervisor's cycles over a real library and data folder; the engine, the party and the
// peripheral log are seams, the clock is a manual one.

#include <gtest/gtest.h>

#include <thread>

#include "vornix/base/time.hpp"
#include "vornix/db/database.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/testing/app_state.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/zuraziv/supervisor.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets its own folder, state and counters, but the playback stamp belongs to the process
// and carries over between tests. That is why the tests that run cycles set it through silent_for
// first.
class Zuraziv : public ::testing::Test {
public:
  void SetUp() override {
    state = testing::make_app_state(dir.path());
    seams.clock = &clock;
    // Reads the member when called, so a test can change engine between two cycles without
    // touching the seams.
    seams.engine_status = [this] { return engine; };
    seams.clear_preload = [this] { ++preload_cleared; };
    seams.send_stop = [this] { ++stops; };
    seams.peripheral = [this](std::string_view tag, std::string_view message) {
      lines.emplace_back(std::string(tag) + "|" + std::string(message));
    };
  }
  // Puts the stamp d before the manual clock's present, so the next cycle sees exactly that much
  // silence.
  void silent_for(std::chrono::milliseconds d) {
    last_playback_activity_ms().store(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>((clock.now() - d).time_since_epoch()).count()));
  }

  testing::TempDir dir;
  std::shared_ptr<AppState> state;
  ManualClock clock;
  ZurazivSeams seams;
  EngineReading engine;
  int preload_cleared = 0, stops = 0;
  std::vector<std::string> lines;
};

TEST_F(Zuraziv, CyclesFollowTheSilenceAndTheEngine) {
  struct Case {
    const char* name;
    std::chrono::milliseconds silence;
    EngineReading engine;
    bool old_cover;
    bool maintained;
    std::vector<std::string> actions;
  };
  // The two middle rows stand on either side of the limit: 599,999 ms does nothing, 600,000 ms
  // runs. The last row has the engine active but fading, which must not count as playback, so the
  // cycle runs and also sends a Stop.
  const Case cases[] = {
      {"playing: only the clock moves", 30min, {.active = true}, false, false, {}},
      {"9 min 59 s of silence", 599'999ms, {}, false, false, {}},
      {"exactly 10 min", 600'000ms, {}, false, true, {"wal_checkpoint"}},
      {"a fading engine after 12 min",
       12min,
       {.active = true, .crossfading = true},
       true,
       true,
       {"wal_checkpoint", "cache_flush", "oxe_stop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    stops = 0;
    engine = c.engine;
    fs::create_directories(dir / "covers");
    // A picture that belongs to nothing in the library gives the flush something to remove;
    // without one the flush counts 0 and "cache_flush" stays out of the actions.
    if (c.old_cover) testing::write_file(dir / "covers/nobody.jpg", "img");
    silent_for(c.silence);
    const auto cycle = run_zuraziv_cycle(*state, seams);
    EXPECT_EQ(cycle.maintained, c.maintained);
    EXPECT_EQ(cycle.actions, c.actions);
    EXPECT_EQ(stops, c.engine.active && c.maintained ? 1 : 0);
    if (c.maintained) {
      ASSERT_EQ(lines.size(), 1u);
      // Whole minutes, as in the cycle's own line: 720,000 ms / 60,000 gives 12.
      std::string expected = "zuraziv|idle gc tras " + std::to_string(c.silence.count() / 60'000) + " min silencio: ";
      for (std::size_t i = 0; i < c.actions.size(); ++i) expected += (i ? ", " : "") + c.actions[i];
      EXPECT_EQ(lines[0], expected);
      // The silence clock starts again.
      EXPECT_EQ(last_playback_activity_ms().load(), static_cast<std::uint64_t>(unix_millis(clock.now())));
    } else {
      EXPECT_TRUE(lines.empty());
    }
    if (c.engine.active && !c.engine.crossfading) {
      EXPECT_EQ(last_playback_activity_ms().load(), static_cast<std::uint64_t>(unix_millis(clock.now())));
    }
  }
}

TEST_F(Zuraziv, BusyLibraryPostponesTheCycleWithoutALine) {
  silent_for(20min);
  const auto before = last_playback_activity_ms().load();
  {
    // This thread keeps the library while a second one runs the cycle, so the cycle's try_lock
    // meets a lock held elsewhere.
    auto held = lock_db(state->db);
    ASSERT_TRUE(held);
    std::thread other([&] { EXPECT_FALSE(run_zuraziv_cycle(*state, seams).maintained); });
    other.join();
  }
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(last_playback_activity_ms().load(), before);
  // Runs at once without another silent_for, because the postponed cycle left the stamp where it
  // was.
  EXPECT_TRUE(run_zuraziv_cycle(*state, seams).maintained);
}

TEST_F(Zuraziv, IdlePartyIsStoppedOnlyThroughItsHook) {
  silent_for(11min);
  seams.stop_idle_party = [](const std::shared_ptr<PartyServer>&) { return true; };
  EXPECT_EQ(run_zuraziv_cycle(*state, seams).actions, std::vector<std::string>{"wal_checkpoint"}); // no server in the slot
  // A server object stands in the slot only as a handle; the hook decides.
  auto fake = std::shared_ptr<PartyServer>(reinterpret_cast<PartyServer*>(new int(0)),
                                           [](PartyServer* p) { delete reinterpret_cast<int*>(p); });
  // The handle points at an int, so nothing may call through it; its deleter casts back to int
  // before freeing.
  ASSERT_TRUE(state->party_server.with([&](auto& s) { s = fake; }));
  // The cycle before this one reset the stamp, so the silence has to be set up again before each
  // further run.
  silent_for(11min);
  EXPECT_EQ(run_zuraziv_cycle(*state, seams).actions, (std::vector<std::string>{"wal_checkpoint", "party_stop"}));
  seams.stop_idle_party = [](const std::shared_ptr<PartyServer>&) { return false; }; // a phone is still there
  silent_for(11min);
  EXPECT_EQ(run_zuraziv_cycle(*state, seams).actions, std::vector<std::string>{"wal_checkpoint"});
  ASSERT_TRUE(state->party_server.with([&](auto& s) { s.reset(); }));
}

TEST_F(Zuraziv, CacheFlushFailureIsLoggedAndKeepsTheClock) {
  silent_for(15min);
  const auto before = last_playback_activity_ms().load();
  fs::create_directories(dir / "covers");
  // With the table renamed the flush fails, while the lock and the checkpoint before it still go
  // through.
  ASSERT_TRUE(lock_db(state->db).value()->writer.execute_batch("ALTER TABLE tracks RENAME TO gone"));
  const auto cycle = run_zuraziv_cycle(*state, seams);
  EXPECT_FALSE(cycle.maintained);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("zuraziv|"));
  EXPECT_EQ(last_playback_activity_ms().load(), before);
  // The preload is dropped after the flush, so 0 shows that the cycle returned at the error.
  EXPECT_EQ(preload_cleared, 0);
}

TEST_F(Zuraziv, SupervisorRecoversFromAFailingCycleAndEndsAtShutdown) {
  auto app = std::make_shared<Application>();
  app->manage(state);
  std::atomic<bool> stopping{false};
  seams.shutting_down = &stopping;
  int cycles = 0;
  // The first cycle throws before the stamp is reset, so the second tick still finds the silence
  // long enough. The second sets the flag, finishes its work, and the loop then ends. The
  // supervisor runs on the test's own thread, so a plain int is enough for cycles; the flag is
  // atomic because the ticker thread reads it too.
  seams.before_cycle = [&] {
    if (++cycles == 1) throw std::runtime_error("metadata");
    stopping.store(true);
  };
  silent_for(30min);
  // Set by hand because the supervisor is called directly and not through the registered step; the
  // check after the call needs it to have been true.
  zuraziv_started().store(true);
  zuraziv_supervisor(app, seams);
  EXPECT_FALSE(zuraziv_started().load());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "zuraziv|" + std::string(kZurazivCycleRecovered));
  EXPECT_EQ(cycles, 2); // the tick after the failure ran normally
}

// One thread plays both ends, which works because receive is called only when a tick is waiting or
// the channel is closed, so it never blocks.
TEST(ZurazivChannel, HoldsOneTickAndClosesForBothEnds) {
  TickChannel c;
  EXPECT_EQ(c.try_send(), TickChannel::Send::Sent);
  EXPECT_EQ(c.try_send(), TickChannel::Send::Full);
  EXPECT_TRUE(c.receive());
  c.close();
  EXPECT_EQ(c.try_send(), TickChannel::Send::Closed);
  EXPECT_FALSE(c.receive());
}

} // namespace
} // namespace vornix
