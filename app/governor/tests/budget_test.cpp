/*
 * Tests the rules that turn machine load, playback and user activity into a background work
 * budget, along with the tier lookup, recovery window and activity stamp that go with them. The
 * inputs are signals shared by the whole process, so the fixture resets them around each test and
 * puts a hand-driven clock in place. A typical test publishes an optimizer state, sets playback or
 * engine activity, stamps user activity, moves the clock and then reads the budget. Time passes
 * only through clock.advance, which lets limits be checked to the second without waiting.
 */
#include "vornix/governor/budget.hpp"

#include <gtest/gtest.h>

#include "vornix/governor/optimizer_state.hpp"

namespace vornix {
namespace {

using namespace std::chrono_literals;

class BudgetTest : public ::testing::Test {
protected:
  void SetUp() override {
    reset_optimizer_signals();
    set_optimizer_clock(&clock);
  }
  // The clock is a member of the fixture and dies with it, so the global clock pointer has to be
  // cleared here. The activity source and the budget override are cleared too, or they would leak
  // into the next test.
  void TearDown() override {
    reset_optimizer_signals();
    set_optimizer_clock(nullptr);
    set_engine_activity_source({});
    set_budget_override(std::nullopt);
  }
  // Builds a state with the fields the budget rules are tested on. Precomputing while idle is on
  // unless a case turns it off, and the tier is fixed at "ultra".
  static OptimizerState state(std::string profile, double ram, float cpu, bool battery = false, bool idle_precompute = true) {
    OptimizerState s;
    s.active_profile = std::move(profile);
    s.ram_available_gb = ram;
    s.cpu_percent = cpu;
    s.on_battery = battery;
    s.profile.idle_precompute = idle_precompute;
    s.tiv_effective_tier = "ultra";
    return s;
  }
  ManualClock clock;
};

TEST_F(BudgetTest, EachClassCarriesItsPermissions) {
  struct Case {
    BudgetClass c;
    bool light, heavy;
  };
  // Network access for lyrics is expected to follow the heavy permission, not the light one:
  // light_background allows light work but no lyrics requests.
  for (const Case& c : {Case{BudgetClass::full_background, true, true}, Case{BudgetClass::light_background, true, false},
                        Case{BudgetClass::playback_protected, false, false}, Case{BudgetClass::kill_switch, false, false}}) {
    SCOPED_TRACE(budget_class_text(c.c));
    const TivBudget b = budget_of_class(c.c, false, "r");
    EXPECT_EQ(b.allows_p4_light, c.light);
    EXPECT_EQ(b.allows_p5_heavy, c.heavy);
    EXPECT_EQ(b.allows_lyrics_network, c.heavy);
  }
}

TEST_F(BudgetTest, NothingKnownYetIsTheFullIdleBudget) {
  const TivBudget b = background_budget();
  EXPECT_EQ(b.reason, "idle_full");
  EXPECT_EQ(b.user_idle_secs, 0u);
  EXPECT_EQ(b.ram_available_gb, 8.0);
  EXPECT_EQ(json::to_text(b),
            R"({"budget":"full_background","playbackActive":false,"cpuPercent":0.0,"ramAvailableGb":8.0,"userIdleSecs":0,)"
            R"("frameStressed":false,"onBattery":false,"allowsP4Light":true,"allowsP5Heavy":true,"allowsLyricsNetwork":true,)"
            R"("reason":"idle_full"})");
}

TEST_F(BudgetTest, TheFirstRuleThatHoldsGivesTheReason) {
  struct Case {
    const char* name;
    OptimizerState state;
    bool playing;
    std::chrono::seconds idle;
    EngineActivity engine;
    const char* reason;
    BudgetClass cls;
  };
  // Several rows come in pairs on either side of a limit: on battery, 55 % processor use still
  // gives the full budget and 56 % stops everything; a seek of 80 ms passes and 81 ms does not.
  // The crossfade row shows precedence: its low load and 60 s of idleness would otherwise earn
  // playback_with_margin, but the crossfade is judged first. In the last row nothing plays, yet
  // disabled idle precomputing gives the playback_protected class.
  const Case cases[] = {
      {"low battery profile on mains",
       state("LowBattery", 16, 5),
       false,
       60s,
       {},
       "low_battery_or_power",
       BudgetClass::kill_switch},
      {"battery at 55 % cpu", state("HighPerformance", 16, 55, true), false, 60s, {}, "idle_full", BudgetClass::full_background},
      {"battery at 56 % cpu",
       state("HighPerformance", 16, 56, true),
       false,
       60s,
       {},
       "low_battery_or_power",
       BudgetClass::kill_switch},
      {"cpu 72", state("HighCPU", 16, 72), false, 60s, {}, "underrun_cpu_ram_or_seek", BudgetClass::kill_switch},
      {"cpu 71.9", state("HighCPU", 16, 71.9f), false, 60s, {}, "idle_full", BudgetClass::full_background},
      {"ram 1.2", state("LowRAM", 1.2, 5), false, 60s, {}, "underrun_cpu_ram_or_seek", BudgetClass::kill_switch},
      {"crossfade",
       state("HighPerformance", 16, 5),
       true,
       60s,
       {.active = true, .crossfading = true},
       "underrun_cpu_ram_or_seek",
       BudgetClass::kill_switch},
      {"seek 81 ms",
       state("HighPerformance", 16, 5),
       false,
       60s,
       {.last_seek_latency_ms = 81},
       "underrun_cpu_ram_or_seek",
       BudgetClass::kill_switch},
      {"seek 80 ms",
       state("HighPerformance", 16, 5),
       false,
       60s,
       {.last_seek_latency_ms = 80},
       "idle_full",
       BudgetClass::full_background},
      {"playing, active 5 s ago",
       state("HighPerformance", 16, 5),
       true,
       5s,
       {},
       "playback_no_margin",
       BudgetClass::playback_protected},
      {"playing, idle 6 s at cpu 42",
       state("HighPerformance", 16, 42),
       true,
       6s,
       {},
       "playback_with_margin",
       BudgetClass::light_background},
      {"playing, idle 6 s at cpu 43",
       state("HighPerformance", 16, 43),
       true,
       6s,
       {},
       "playback_no_margin",
       BudgetClass::playback_protected},
      {"engine plays",
       state("HighPerformance", 16, 5),
       false,
       60s,
       {.active = true},
       "playback_with_margin",
       BudgetClass::light_background},
      {"eco idle",
       state("StartupSaver", 16, 5, false, false),
       false,
       60s,
       {},
       "idle_precompute_off",
       BudgetClass::playback_protected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows share the process-wide signals, so each starts from a reset; otherwise the state or
    // playback flag of one row could decide the next.
    reset_optimizer_signals();
    publish_optimizer_state(c.state);
    set_window_playback_active(c.playing);
    set_engine_activity_source([e = c.engine] { return e; });
    // The stamp has to come before the clock moves. Idle time is counted from the stamp, so a row
    // with 6 s reads user_idle_secs as 6; stamping afterwards would give 0.
    stamp_user_activity();
    clock.advance(c.idle);
    const TivBudget b = background_budget();
    EXPECT_EQ(b.reason, c.reason);
    EXPECT_EQ(b.budget_class, c.cls);
    EXPECT_EQ(b.user_idle_secs, static_cast<std::uint64_t>(c.idle.count()));
    // Either source is enough: the "engine plays" row has the window flag off and still counts as
    // playback.
    EXPECT_EQ(b.playback_active, c.playing || c.engine.active);
  }
}

TEST_F(BudgetTest, AnInjectedBudgetIsGivenAsItIs) {
  {
    // The override holds for this scope. Once it is destroyed, the budget is computed from the
    // signals again, which are empty here and so give full_background.
    ScopedBudgetOverride o(budget_of_class(BudgetClass::light_background, false, "test"));
    EXPECT_EQ(background_budget().budget_class, BudgetClass::light_background);
    EXPECT_EQ(background_budget().reason, "test");
  }
  EXPECT_EQ(background_budget().budget_class, BudgetClass::full_background);
}

TEST_F(BudgetTest, TierNamesReadInAnyCaseAndSpacing) {
  struct Case {
    const char* text;
    int tier;
  };
  // Case and surrounding blanks or tabs are ignored. Empty and unknown names such as "turbo" fall
  // to the middle index 1.
  for (const Case& c : {Case{"ultra", 0}, Case{" PERFORMANCE ", 0}, Case{"Ultra\t", 0}, Case{"eco", 2}, Case{"MINIMAL", 2},
                        Case{" Eco", 2}, Case{"balanced", 1}, Case{"", 1}, Case{"turbo", 1}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tier_interval_index(c.text), c.tier);
  }
}

TEST_F(BudgetTest, EffectiveTierFollowsTheBootTierUntilAStateIsPublished) {
  set_boot_tier(kTierEco);
  EXPECT_EQ(effective_tiv_tier(), kTierEco);
  // The three periods match tier indexes 0, 1 and 2, so the eco boot tier picks the third, 20 s.
  EXPECT_EQ(tier_period(5s, 10s, 20s), 20s);
  OptimizerState s = state("HighPerformance", 16, 5);
  s.tiv_effective_tier = "balanced";
  EXPECT_TRUE(publish_optimizer_state(s));
  // Publishing an identical state again reports false, so the result tells callers whether
  // anything changed.
  EXPECT_FALSE(publish_optimizer_state(s));
  EXPECT_EQ(effective_tiv_tier(), kTierBalanced);
  // The published state changes the effective tier, while current_optimizer_tier keeps giving the
  // boot tier.
  EXPECT_EQ(current_optimizer_tier(), kTierEco);
}

TEST_F(BudgetTest, RecoveryWindowLastsThirtySecondsFromTheLastCall) {
  EXPECT_FALSE(main_thread_recovery_active());
  start_main_thread_recovery();
  EXPECT_TRUE(frame_stressed());
  EXPECT_EQ(tier_period(5s, 10s, 20s), 10s);
  clock.advance(20s);
  // A second call restarts the window instead of being ignored. Started at 0 s and again at 20 s,
  // it is still active at 49 s and over at 50 s, so the end itself is outside.
  start_main_thread_recovery();
  clock.advance(29s);
  EXPECT_TRUE(main_thread_recovery_active());
  clock.advance(1s);
  EXPECT_FALSE(main_thread_recovery_active());
  // Frame stress outlasts the recovery window. The tier period does not: it is 10 s during
  // recovery and back to 5 s afterwards.
  EXPECT_TRUE(frame_stressed());
  EXPECT_EQ(tier_period(5s, 10s, 20s), 5s);
}

TEST_F(BudgetTest, AnActivityStampClearsTheIdleMaintenanceMark) {
  set_idle_maintenance_done(true);
  stamp_user_activity();
  EXPECT_FALSE(idle_maintenance_done());
  // The stamp is wall time in milliseconds; the manual clock has not been advanced, so this is its
  // starting value.
  EXPECT_EQ(last_user_activity_ms(), 1'700'000'000'000u);
}

} // namespace
} // namespace vornix
