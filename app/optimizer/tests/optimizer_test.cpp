/*
 * Tests the rules and their file, the choice of tier and profile, the governor's tick and loop,
 * thread priorities and the boot probe. Machines are small trees of proc and sys files in a
 * temporary folder, and threads are a table of nice values, so most results do not depend on the
 * computer that runs the tests. Signals, hooks, clock and rules are shared by the whole process,
 * which is why the fixture puts them back around each test. A governor test sets its hooks first,
 * then the signals, calls apply_optimizer_profile for one tick and reads the snapshot.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "vornix/governor/budget.hpp"
#include "vornix/optimizer/governor.hpp"
#include "vornix/optimizer/rules.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binary mode keeps the bytes as given. The stream is a temporary, so the file is flushed and
// closed when the statement ends and can be read at once.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A machine under a folder: memory, processor times, power and one mounted disk.
struct Machine {
  testing::TempDir root;
  // By default 8 GB available, mains power and a solid-state data disk. Giving a battery charge
  // also takes the mains offline.
  explicit Machine(double available_gb = 8, std::optional<int> battery = std::nullopt, bool rotational = false) {
    set_memory(available_gb);
    // The starting point for a later set_cpu: usage comes from the difference between two
    // readings, not from one.
    set_cpu(1000, 800);
    write(root / "sys/class/power_supply/AC/type", "Mains\n");
    write(root / "sys/class/power_supply/AC/online", battery ? "0\n" : "1\n");
    if (battery) {
      write(root / "sys/class/power_supply/BAT0/type", "Battery\n");
      write(root / "sys/class/power_supply/BAT0/capacity", std::to_string(*battery) + "\n");
      write(root / "sys/class/power_supply/BAT0/status", "Discharging\n");
    }
    // The system disk is sda and the data disk is sdb; only sdb's kind varies. The partition files
    // mark sda1 and sdb1 as partitions, while the rotational flag belongs to the disk above them.
    write(root / "proc/self/mounts", "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /data ext4 rw 0 0\n");
    write(root / "sys/block/sda/queue/rotational", "0\n");
    write(root / "sys/block/sda/sda1/partition", "1\n");
    write(root / "sys/block/sdb/queue/rotational", rotational ? "1\n" : "0\n");
    write(root / "sys/block/sdb/sdb1/partition", "1\n");
  }
  void set_memory(double available_gb) {
    // Gigabytes to the kB that meminfo uses: 8 becomes 8388608. The total stays at 32 GB.
    const auto kb = static_cast<std::uint64_t>(available_gb * 1024 * 1024);
    write(root / "proc/meminfo",
          "MemTotal:       33554432 kB\nMemFree:  1000 kB\nMemAvailable:   " + std::to_string(kb) + " kB\n");
  }
  // Running totals since boot, as in the real file: all busy time goes in the first column and
  // idle time in the fourth. idle must not exceed total, or the unsigned difference wraps.
  void set_cpu(std::uint64_t total, std::uint64_t idle) {
    write(root / "proc/stat",
          "cpu  " + std::to_string(total - idle) + " 0 0 " + std::to_string(idle) + " 0 0 0 0 0 0\ncpu0 1 0 0 1 0 0 0 0 0 0\n");
  }
};

class OptimizerTest : public ::testing::Test {
protected:
  // Also clears what a test outside this fixture may have left behind.
  void SetUp() override {
    reset_optimizer_signals();
    set_optimizer_clock(&clock);
    set_governor_hooks({});
    reset_process_priority();
  }
  // The hooks go first: by now the test's locals that their lambdas refer to are gone. The clock
  // is a member of the fixture, so the pointer to it must be dropped before the fixture is
  // destroyed.
  void TearDown() override {
    set_governor_hooks({});
    reset_optimizer_signals();
    set_optimizer_clock(nullptr);
    // A folder that does not exist has no rules file, so this load puts the default rules back in
    // force.
    load_optimizer_rules(dir.path() / "nothing-here");
  }
  ManualClock clock;
  testing::TempDir dir;
};

// With 8 GB and 20 % processor use neither LowRAM nor HighCPU fires, so a test sees only the
// conditions it sets itself.
OptimizerSample sample(std::string boot, std::string effective, double ram = 8, float cpu = 20) {
  OptimizerSample s;
  s.tiv_boot_tier = std::move(boot);
  s.tiv_effective_tier = std::move(effective);
  s.ram_available_gb = ram;
  s.cpu_percent = cpu;
  return s;
}

TEST_F(OptimizerTest, TheBuiltInTextIsTheDefaultRules) {
  // The text is also what gets written to disk, so a change in its length, even in a line end, has
  // to be made here on purpose.
  EXPECT_EQ(builtin_rules_text().size(), 2781u);
  EXPECT_TRUE(builtin_rules_text().ends_with("}\r\n"));
  const RulesFile rules = default_optimizer_rules();
  EXPECT_EQ(rules.profiles.size(), 7u);
  EXPECT_EQ(rules.triggers.size(), 7u);
  EXPECT_EQ(rules.resolution_order, (std::vector<std::string>{"LowRAM", "LowBattery", "StartupSaver", "FrameBudget", "HighCPU",
                                                              "Background", "HighPerformance"}));
  // These five leave the member out and get 0; LowBattery below sets its own 15.
  for (const char* name : {"LowRAM", "FrameBudget", "HighCPU", "Background", "HighPerformance"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(rules.profiles.at(name).max_visible_library_rows, 0u);
  }
  EXPECT_EQ(rules.profiles.at("LowBattery").max_visible_library_rows, 15u);
  EXPECT_FLOAT_EQ(rules.profiles.at("FrameBudget").animation_rate, 0.55f);
  EXPECT_EQ(rules.triggers.at("HighPerformance").is_default, true);
  EXPECT_EQ(rules.triggers.at("HighCPU").cpu_percent_gt, 80.0f);
}

// Each bad case has a single fault, and one is enough to refuse the whole text.
TEST_F(OptimizerTest, AnyFaultInTheFileRefusesItWhole) {
  // The members that stay valid in each case, so that a refusal can come only from the part a case
  // supplies.
  const std::string profile_tail =
      R"("library_overscan":1,"library_preload_rows":0,"animation_rate":1,"audio_priority_boost":true)";
  // Builds a file with one profile, P. The profile part is pasted in as raw text, which lets a
  // case leave a member out or repeat it.
  auto file = [&](std::string profile, std::string trigger = "{}") {
    return R"({"profiles":{"P":{"max_cache_items":1,"disable_blur":true,"disable_shadows":true,)" + profile + "," + profile_tail +
           R"(}},"resolution_order":["P"],"triggers":{"P":)" + trigger + "}}";
  };
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // 300 does not fit the 8-bit frame limit and 30.5 is no integer. A repeated key is refused even
  // with equal values, while a null trigger member counts as absent.
  const Case cases[] = {
      {"well formed", file(R"("fps_limit":30,"idle_precompute":true)"), true},
      {"fps 300", file(R"("fps_limit":300,"idle_precompute":true)"), false},
      {"fps 30.5", file(R"("fps_limit":30.5,"idle_precompute":true)"), false},
      {"no idle_precompute", file(R"("fps_limit":30)"), false},
      {"repeated key", file(R"("fps_limit":30,"fps_limit":30,"idle_precompute":true)"), false},
      {"trigger of the wrong kind", file(R"("fps_limit":30,"idle_precompute":true)", R"({"on_battery":1})"), false},
      {"null trigger members", file(R"("fps_limit":30,"idle_precompute":true)", R"({"on_battery":null,"default":null})"), true},
      {"trailing text", file(R"("fps_limit":30,"idle_precompute":true)") + " x", false},
      {"no triggers", R"({"profiles":{},"resolution_order":[]})", false},
      {"syntax", "{", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_rules(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok);
    if (parsed) {
      // The texts that parse leave this member out and give animation_rate as the integer 1, so
      // both the default and the number conversion are checked.
      EXPECT_EQ(parsed->profiles.at("P").max_visible_library_rows, 0u);
      EXPECT_FLOAT_EQ(parsed->profiles.at("P").animation_rate, 1.0f);
    }
  }
}

TEST_F(OptimizerTest, ABadFileGivesTheDefaultRulesAndStaysAsItIs) {
  // Valid JSON, but without the required triggers, so it is refused.
  const std::string bad = R"({"profiles":{},"resolution_order":[]})";
  write(dir / "optimizations.json", bad);
  // The same order as a start: write if missing, then load. The file exists, so the first call
  // must leave it alone, and the second must not replace it after refusing it.
  write_builtin_rules_if_missing(dir.path());
  load_optimizer_rules(dir.path());
  EXPECT_EQ(read(dir / "optimizations.json"), bad);
  EXPECT_EQ(rules_in_force(), default_optimizer_rules());
}

TEST_F(OptimizerTest, AFirstStartWritesTheBuiltInTextAndNoTemporaryIsLeft) {
  write_builtin_rules_if_missing(dir.path());
  EXPECT_EQ(read(dir / "optimizations.json"), builtin_rules_text());
  // The file is private from the moment it is created; no load has run yet that could have changed
  // its mode.
  EXPECT_EQ(fs::status(dir / "optimizations.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  // Only the rules file is left, so the temporary name was removed after the link.
  EXPECT_EQ(files, 1u);
  // A file the user wrote meanwhile is never replaced.
  write(dir / "optimizations.json", "mine");
  write_builtin_rules_if_missing(dir.path());
  EXPECT_EQ(read(dir / "optimizations.json"), "mine");
}

// A rules file an older version wrote open to others (0644) is the user's alone once it is read.
TEST_F(OptimizerTest, AnOpenRulesFileIsMadePrivateWhenRead) {
  write_builtin_rules_if_missing(dir.path());
  // Opened up by hand after the write, because the writer itself makes the file private.
  fs::permissions(dir / "optimizations.json", fs::perms(0644));
  load_optimizer_rules(dir.path());
  EXPECT_EQ(fs::status(dir / "optimizations.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read(dir / "optimizations.json"), builtin_rules_text());
  EXPECT_EQ(rules_in_force(), default_optimizer_rules());
}

TEST_F(OptimizerTest, ReloadingASingleDefaultProfileChoosesIt) {
  // Here the profile is an array, read in member order: 500 is the cache size, 50 the frame limit,
  // 8 the overscan and 16 the preload rows. The balanced tier keeps overscan between 6 and 10, so
  // the 8 arrives unchanged.
  write(
      dir / "optimizations.json",
      R"({"profiles":{"Solo":[500,false,false,50,8,16,0.8,false,true]},"resolution_order":["Solo"],"triggers":{"Solo":{"default":true}}})");
  load_optimizer_rules(dir.path());
  const OptimizerState s = resolve_with_rules_in_force(sample("balanced", "balanced"));
  EXPECT_EQ(s.active_profile, "Solo");
  EXPECT_EQ(s.profile.max_cache_items, 500u);
  EXPECT_EQ(s.profile.library_overscan, 8u);
  EXPECT_FALSE(s.profile.audio_priority_boost);
}

TEST_F(OptimizerTest, EffectiveTierFromBootAndLiveFigures) {
  struct Case {
    const char* name;
    // A tier number: 0 is ultra, 1 is balanced, 2 is eco.
    int boot;
    bool stress;
    float cpu;
    bool battery;
    int percent;
    double ram;
    const char* tier;
  };
  // In the first case stress takes ultra to balanced and 80 % processor use takes that to eco.
  // With 1 GB, ultra gives eco on battery at 15 % but balanced on mains, because the battery rule
  // answers before the general memory rule.
  const Case cases[] = {
      {"ultra, cpu 80 and stressed", 0, true, 80, false, 100, 16, "eco"},
      {"ultra, stressed", 0, true, 10, false, 100, 16, "balanced"},
      {"balanced on battery 40 % with 4 GB", 1, false, 10, true, 40, 4, "balanced"},
      {"balanced on battery 30 %", 1, false, 10, true, 30, 4, "eco"},
      {"balanced on battery with 2.9 GB", 1, false, 10, true, 90, 2.9, "eco"},
      {"ultra on battery 15 % with 8 GB", 0, false, 10, true, 15, 8, "balanced"},
      {"ultra on battery 15 % with 1 GB", 0, false, 10, true, 15, 1, "eco"},
      {"ultra on battery 50 % with 8 GB", 0, false, 10, true, 50, 8, "ultra"},
      {"eco with 1 GB on battery", 2, false, 10, true, 10, 1, "eco"},
      {"ultra on mains with 1 GB", 0, false, 10, false, 100, 1, "balanced"},
      {"balanced on mains with 1 GB", 1, false, 10, false, 100, 1, "eco"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(effective_tier_name(c.boot, c.stress, c.cpu, c.battery, static_cast<std::uint8_t>(c.percent), c.ram), c.tier);
  }
}

TEST_F(OptimizerTest, ResolutionTakesTheFirstTriggerThatFires) {
  const RulesFile rules = default_optimizer_rules();
  struct Case {
    const char* name;
    OptimizerSample s;
    const char* profile;
  };
  // Takes the sample by value, changes it and returns it, so each row starts from its own copy.
  auto with = [](OptimizerSample s, auto f) {
    f(s);
    return s;
  };
  // The first row would also fire StartupSaver, but LowRAM stands earlier in the order. The
  // battery rows test the gate: 50 % in balanced is closed and falls through to the default, 30 %
  // opens it through the eco tier, and 19 % opens it by charge alone. "ECO" shows that the tier
  // name is compared without regard to case.
  const Case cases[] = {
      {"low RAM before everything", with(sample("balanced", "balanced", 1.8), [](auto& s) { s.startup_saver_mode = true; }),
       "LowRAM"},
      {"battery 50 %: gate closed",
       with(sample("balanced", "balanced"), [](auto& s) { s.on_battery = true, s.battery_percent = 50; }), "HighPerformance"},
      {"battery 30 % in eco", with(sample("balanced", "eco"), [](auto& s) { s.on_battery = true, s.battery_percent = 30; }),
       "LowBattery"},
      {"battery 19 %", with(sample("balanced", "balanced"), [](auto& s) { s.on_battery = true, s.battery_percent = 19; }),
       "LowBattery"},
      {"battery 50 % with tier ECO",
       with(sample("balanced", "ECO"), [](auto& s) { s.on_battery = true, s.battery_percent = 50; }), "LowBattery"},
      {"start-up saver", with(sample("eco", "eco"), [](auto& s) { s.startup_saver_mode = true; }), "StartupSaver"},
      {"frame stress", with(sample("ultra", "balanced"), [](auto& s) { s.frame_stressed = true; }), "FrameBudget"},
      {"cpu 81", sample("ultra", "balanced", 8, 81), "HighCPU"},
      {"minimised", with(sample("ultra", "ultra"), [](auto& s) { s.vornix_minimized = true; }), "Background"},
      {"behind", with(sample("ultra", "ultra"), [](auto& s) { s.vornix_foreground = false; }), "Background"},
      {"nothing", sample("ultra", "ultra"), "HighPerformance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_optimizer_profile(rules, c.s).active_profile, c.profile);
  }
}

TEST_F(OptimizerTest, TriggersThatNeverFire) {
  // On battery at 10 %, which opens the gate, and behind another window. A case that does not fire
  // is therefore held back by its own trigger and not by the sample.
  OptimizerSample s = sample("balanced", "balanced");
  s.on_battery = true;
  s.battery_percent = 10;
  s.vornix_foreground = false;
  struct Case {
    const char* name;
    TriggerSpec t;
    bool fires;
  };
  // "default with on_battery" does not fire because a default is skipped in the first walk,
  // whatever else it holds. With a limit of 5 % the charge of 10 % fails, but the trigger can
  // still fire through vornix_foreground, as the sixth case shows.
  const Case cases[] = {
      {"empty", {}, false},
      {"battery_percent_lt alone", {.battery_percent_lt = 20}, false},
      {"vornix_foreground true", {.vornix_foreground = true}, false},
      {"default with on_battery", {.on_battery = true, .is_default = true}, false},
      {"on_battery", {.on_battery = true}, true},
      {"on_battery under 5 %, else behind", {.vornix_foreground = false, .on_battery = true, .battery_percent_lt = 5}, true},
      {"on_battery under 5 %", {.on_battery = true, .battery_percent_lt = 5}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No profiles are given: only the chosen name is checked, and the figures fall back to the
    // type's defaults.
    RulesFile rules;
    // "Missing" has no trigger and is passed over; "Z" always fires.
    rules.resolution_order = {"Missing", "X", "Z"};
    rules.triggers["X"] = c.t;
    // The sample's 8 GB is under 1000, so Z catches each case in which X stays silent.
    rules.triggers["Z"] = TriggerSpec{.ram_available_gb_lt = 1000};
    EXPECT_EQ(resolve_optimizer_profile(rules, s).active_profile, c.fires ? "X" : "Z");
  }
}

TEST_F(OptimizerTest, TheTierAdjustsTheChosenProfile) {
  const RulesFile rules = default_optimizer_rules();
  // The eco tier opens the battery gate at 30 %, then the same tier adjusts the LowBattery profile
  // it led to.
  OptimizerSample s = sample("balanced", "eco");
  s.on_battery = true;
  s.battery_percent = 30;
  OptimizerState st = resolve_optimizer_profile(rules, s);
  EXPECT_EQ(st.active_profile, "LowBattery");
  EXPECT_EQ(st.profile.fps_limit, 30);
  EXPECT_EQ(st.profile.max_cache_items, 1200u);
  EXPECT_EQ(st.profile.library_overscan, 1u);
  EXPECT_EQ(st.profile.library_preload_rows, 0u);
  // Comes from the tier as well as from the profile: eco switches it off.
  EXPECT_FALSE(st.profile.idle_precompute);
  EXPECT_EQ(st.oxe_buffer_ms, 32u);
  EXPECT_EQ(st.idle_batch_size, 1u);

  // 1.8 GB picks LowRAM, whose own figures are 1000 items and an overscan of 4. Ultra lifts them
  // to its floors of 8000 and 12 and turns blur back on.
  st = resolve_optimizer_profile(rules, sample("ultra", "ultra", 1.8));
  EXPECT_EQ(st.active_profile, "LowRAM");
  EXPECT_EQ(st.profile.max_cache_items, 8000u);
  EXPECT_EQ(st.profile.library_overscan, 12u);
  EXPECT_FALSE(st.profile.disable_blur);
  EXPECT_FLOAT_EQ(st.profile.animation_rate, 1.0f);

  // Nothing fires, so HighPerformance is taken, and balanced brings its 14 and 32 down to 10 and
  // 20.
  st = resolve_optimizer_profile(rules, sample("balanced", "balanced"));
  EXPECT_EQ(st.profile.library_overscan, 10u);
  EXPECT_EQ(st.profile.library_preload_rows, 20u);
  EXPECT_EQ(st.oxe_buffer_ms, 16u);

  // With no order and no profiles the name is still HighPerformance. The 10000 is the profile
  // type's own default, and balanced limits only overscan and preload rows.
  RulesFile empty;
  st = resolve_optimizer_profile(empty, sample("balanced", "balanced"));
  EXPECT_EQ(st.active_profile, "HighPerformance");
  EXPECT_EQ(st.profile.library_overscan, 10u);
  EXPECT_EQ(st.profile.max_cache_items, 10000u);
}

TEST_F(OptimizerTest, TheStateIsWrittenWithSnakeCaseKeysInOrder) {
  const OptimizerState st = resolve_optimizer_profile(default_optimizer_rules(), sample("ultra", "ultra"));
  const std::string text = json::to_text(st);
  // Compares the text itself, so a renamed or moved key fails, and so does a rate written as 1 and
  // not 1.0. Only the start and the end are fixed; the figures between them are not compared.
  EXPECT_TRUE(text.starts_with(
      R"({"active_profile":"HighPerformance","profile":{"max_cache_items":10000,"disable_blur":false,)"
      R"("disable_shadows":false,"fps_limit":60,"library_overscan":14,"library_preload_rows":32,)"
      R"("animation_rate":1.0,"audio_priority_boost":true,"idle_precompute":true,"max_visible_library_rows":0},)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"("on_battery":false,"idle_batch_size":10,"oxe_buffer_ms":10})")) << text;
}

TEST_F(OptimizerTest, ATickSamplesTheMachineAndEmitsOnlyChanges) {
  // A balanced boot under 35 % on battery is eco, and eco opens the gate for LowBattery at 30 %.
  Machine m(8, 30);
  int emitted = 0, released = 0;
  set_governor_hooks({.machine_root = m.root.path(),
                      .hardware_tier = [] { return std::string("balanced"); },
                      .emit_state = [&](const OptimizerState&) { ++emitted; },
                      .release_background_memory = [&] { ++released; }});
  // Set after the fixture's reset and before the tick, which starts from the boot tier to find the
  // effective one.
  set_boot_tier(kTierBalanced);
  apply_optimizer_profile();
  auto st = optimizer_state_snapshot();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->on_battery);
  EXPECT_EQ(st->tiv_effective_tier, "eco");
  EXPECT_EQ(st->active_profile, "LowBattery");
  EXPECT_NEAR(st->ram_available_gb, 8.0, 0.01);
  // The first tick has no earlier reading to compare with, so usage is 0 and not the 20 % that the
  // totals suggest.
  EXPECT_EQ(st->cpu_percent, 0);
  EXPECT_EQ(effective_tiv_tier(), kTierEco);
  // Published apart from the snapshot, and the two must agree: 32 ms is eco's buffer.
  EXPECT_EQ(oxe_buffer_ms(), 32u);
  EXPECT_EQ(emitted, 1);
  apply_optimizer_profile(); // same figures
  EXPECT_EQ(emitted, 1);
  // The totals grow from 1000 to 2000 and idle from 800 to 1000.
  m.set_cpu(2000, 1000); // 1000 jiffies, 200 idle: 80 % busy
  apply_optimizer_profile();
  EXPECT_EQ(emitted, 2);
  EXPECT_FLOAT_EQ(optimizer_state_snapshot()->cpu_percent, 80.0f);
  EXPECT_EQ(released, 0);
  // Only sets the signal; the memory is released by the tick that follows.
  set_window_foreground(false);
  apply_optimizer_profile();
  EXPECT_EQ(released, 1);
}

TEST_F(OptimizerTest, RecoveryLowersTheTierInTheNextState) {
  Machine m;
  set_governor_hooks({.machine_root = m.root.path()});
  // Recovery costs one step, so ultra becomes balanced; from a lower start the cause would be
  // harder to see.
  set_boot_tier(kTierUltra);
  start_main_thread_recovery();
  apply_optimizer_profile();
  EXPECT_TRUE(optimizer_state_snapshot()->main_thread_recovery);
  EXPECT_EQ(optimizer_state_snapshot()->tiv_effective_tier, "balanced");
  EXPECT_EQ(governor_period(), 20s);
}

TEST_F(OptimizerTest, ExclusiveOutputGoesSharedOnBatteryAndComesBackOnce) {
  // Two machines, one on battery and one on mains. Pointing the hooks from the first to the second
  // acts as plugging in the charger.
  Machine on_battery(8, 50), on_mains;
  int shared = 0, restored = 0;
  GovernorHooks h{.machine_root = on_battery.root.path(),
                  .exclusive_output_on = [] { return true; },
                  .use_shared_output = [&] { ++shared; },
                  .restore_output_profile = [&] { ++restored; }};
  set_governor_hooks(h);
  apply_optimizer_profile();
  EXPECT_EQ(shared, 1);
  h.machine_root = on_mains.root.path();
  set_governor_hooks(h);
  apply_optimizer_profile();
  // A second tick on mains must not restore again, hence one restore after two ticks.
  apply_optimizer_profile();
  EXPECT_EQ(restored, 1);
}

// Thread 3 keeps its own class, so its -10 must survive each change. The floor is the lowest nice
// value the process may set; at 0, no thread can go below that.
struct FakeThreads {
  std::map<int, int> nice{{1, 0}, {2, 5}, {3, -10}};
  int floor = 0;
  // The lambdas hold a pointer to this object, so it must outlive the ops and must not be moved.
  ThreadNiceOps ops() {
    return {.threads =
                [this] {
                  return std::vector<int>{1, 2, 3};
                },
            .nice = [this](int tid) -> std::optional<int> { return nice.at(tid); },
            .keeps_own_class = [](int tid) { return tid == 3; },
            .set_nice =
                [this](int tid, int n) {
                  nice[tid] = n;
                  return true;
                },
            .lowest_nice = [this] { return floor; }};
  }
};

// Below normal is 5 above each thread's own value and high is 5 below it: 0 and 5 become 5 and 10,
// or -5 and 0.
TEST_F(OptimizerTest, ThePriorityClassIsAnOffsetOverEachThreadsOwnClass) {
  FakeThreads t;
  const ThreadNiceOps ops = t.ops();
  set_process_priority_class(PriorityState::below_normal, ops);
  EXPECT_EQ(t.nice, (std::map<int, int>{{1, 5}, {2, 10}, {3, -10}}));
  // Returns to the values each thread began with, not to one value for all.
  set_process_priority_class(PriorityState::normal, ops);
  EXPECT_EQ(t.nice, (std::map<int, int>{{1, 0}, {2, 5}, {3, -10}}));
  // High needs a limit below 0: refused as a whole, nothing moves.
  set_process_priority_class(PriorityState::high, ops);
  EXPECT_EQ(t.nice, (std::map<int, int>{{1, 0}, {2, 5}, {3, -10}}));
  t.floor = -20;
  set_process_priority_class(PriorityState::high, ops);
  EXPECT_EQ(t.nice, (std::map<int, int>{{1, -5}, {2, 0}, {3, -10}}));
  // Straight from high to below normal. The new offset counts from the thread's own class, so
  // thread 1 goes from -5 to 5; added to the current value it would have ended at 0.
  set_process_priority_class(PriorityState::below_normal, ops);
  EXPECT_EQ(t.nice, (std::map<int, int>{{1, 5}, {2, 10}, {3, -10}}));
  // The offset in force outlasts this table, so it is taken back before the next test.
  set_process_priority_class(PriorityState::normal, ops);
}

TEST_F(OptimizerTest, PriorityFollowsForegroundAndPlayback) {
  Machine m;
  FakeThreads t;
  // Low enough for high to be granted; with the default floor of 0 it would be refused.
  t.floor = -20;
  const ThreadNiceOps ops = t.ops();
  // The hooks take the ops by pointer, so ops and t must live as long as the hooks are used.
  set_governor_hooks({.machine_root = m.root.path(), .nice_ops = &ops});
  // Playback raises the class only at the next tick, as does each change below.
  set_window_playback_active(true);
  apply_optimizer_profile();
  EXPECT_EQ(applied_priority_state(), PriorityState::high);
  EXPECT_EQ(t.nice.at(1), -5);
  set_window_playback_active(false);
  apply_optimizer_profile();
  EXPECT_EQ(applied_priority_state(), PriorityState::normal);
  EXPECT_EQ(t.nice.at(1), 0);
  on_focus_change(false, false);
  apply_optimizer_profile();
  EXPECT_EQ(applied_priority_state(), PriorityState::below_normal);
  EXPECT_EQ(t.nice.at(1), 5);
  // Needs no tick: it moves the threads back to their own values and forgets the state, which is
  // why it reads none and not normal.
  reset_process_priority();
  EXPECT_EQ(applied_priority_state(), PriorityState::none);
  EXPECT_EQ(t.nice.at(1), 0);
}

TEST_F(OptimizerTest, TheAudioHandOffBringsTheClassBackToNormal) {
  struct Case {
    PriorityState applied;
    int nice_before; // of thread 1, whose own class is 0
    int sets;        // thread changes the hand-off makes
  };
  // Two changes, since threads 1 and 2 move and thread 3 keeps its own class. From normal or none
  // each thread already has its own value, so nothing may be set.
  const Case cases[] = {{PriorityState::high, -5, 2},
                        {PriorityState::below_normal, 5, 2},
                        {PriorityState::normal, 0, 0},
                        {PriorityState::none, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.applied));
    FakeThreads t;
    t.floor = -20;
    ThreadNiceOps ops = t.ops();
    int sets = 0;
    // A copy of the original function. The counting wrapper replaces it in ops, and calling
    // through ops would make the wrapper call itself.
    const auto set = ops.set_nice;
    ops.set_nice = [&](int tid, int n) {
      ++sets;
      return set(tid, n);
    };
    set_governor_hooks({.nice_ops = &ops});
    // None has no offset of its own, so the threads are set as for normal; the line below then
    // records the state the case asks for.
    set_process_priority_class(c.applied == PriorityState::none ? PriorityState::normal : c.applied, ops);
    (void)exchange_priority_state(c.applied);
    ASSERT_EQ(t.nice.at(1), c.nice_before);
    // Drops the changes made while preparing the case, so that only the hand-off is counted.
    sets = 0;
    ensure_normal_process_priority();
    EXPECT_EQ(applied_priority_state(), PriorityState::normal);
    EXPECT_EQ(t.nice, (std::map<int, int>{{1, 0}, {2, 5}, {3, -10}}));
    EXPECT_EQ(sets, c.sets);
  }
}

TEST_F(OptimizerTest, FocusLossReleasesCachesAndFocusOnlyStampsActivity) {
  int released = 0, caches = 0;
  // Two separate counters, because window caches and background memory are released through
  // different hooks.
  set_governor_hooks({.release_background_memory = [&] { ++released; }, .release_window_caches = [&] { ++caches; }});
  on_focus_change(true, false);
  // The time comes from the fixture's manual clock, so the stamp can be compared exactly.
  EXPECT_EQ(last_user_activity_ms(), 1'700'000'000'000u);
  EXPECT_EQ(released + caches, 0);
  // The second argument alone is enough to release, though the first is still true.
  on_focus_change(true, true);
  EXPECT_EQ(caches, 1);
  on_focus_change(false, false);
  EXPECT_FALSE(window_foreground());
  EXPECT_EQ(caches, 2);
  // Both releases ran on the last two calls, and neither ran on the first.
  EXPECT_EQ(released, 2);
}

TEST_F(OptimizerTest, TheLoopSleepsByTierAndEndsAtShutdownWithNormalPriority) {
  Machine m;
  FakeThreads t;
  const ThreadNiceOps ops = t.ops();
  set_governor_hooks({.machine_root = m.root.path(), .nice_ops = &ops});
  set_boot_tier(kTierEco);
  set_window_foreground(false);
  // The sleep function is passed in and only records the pause, so the test takes no real time.
  std::vector<std::chrono::seconds> pauses;
  bool shutdown = false;
  governor_loop([&] { return shutdown; }, {},
                [&](std::chrono::seconds p, std::stop_token) {
                  pauses.push_back(p);
                  // Recovery begins during the first pause and shows in the second, which is 40 s
                  // and not 20 s. Shutdown set in the second pause ends the loop before a third.
                  if (pauses.size() == 1) start_main_thread_recovery();
                  if (pauses.size() == 2) shutdown = true;
                  return true;
                });
  EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{20s, 40s}));
  // The window was behind, which lowers the priority, so the way out of the loop must undo that.
  EXPECT_EQ(applied_priority_state(), PriorityState::none);
  EXPECT_EQ(t.nice.at(1), 0);
}

TEST_F(OptimizerTest, AnEcoStartRunsThePageScriptOnceAndPublishesAState) {
  Machine m;
  std::vector<std::string> scripts;
  set_governor_hooks({.machine_root = m.root.path(), .eval_main_script = [&](std::string_view s) { scripts.emplace_back(s); }});
  // Four processors are under the limit of 5 and make the boot tier eco; 32 GB rules out memory as
  // the cause.
  start_optimizer(dir.path(),
                  {.machine_root = m.root.path(), .app_version = "0.1.86", .logical_cpus = 4, .ram_bytes = 32ull << 30});
  EXPECT_EQ(scripts, std::vector<std::string>{std::string(kEcoStartupScript)});
  EXPECT_EQ(kEcoStartupScript.size(), 238u);
  // The data folder was empty, so the start also wrote the rules file.
  EXPECT_EQ(read(dir / "optimizations.json"), builtin_rules_text());
  ASSERT_TRUE(optimizer_state_snapshot());
  // The machine has 8 GB and mains power, so neither LowRAM nor LowBattery comes before it in the
  // order.
  EXPECT_EQ(optimizer_state_snapshot()->active_profile, "StartupSaver");
  EXPECT_EQ(optimizer_state_snapshot()->tiv_boot_tier, "eco");
  EXPECT_TRUE(startup_saver_mode());
}

TEST_F(OptimizerTest, TheThreadEndsAtItsStopRequestWithoutWaitingOutThePause) {
  Machine m;
  FakeThreads t;
  const ThreadNiceOps ops = t.ops();
  set_governor_hooks({.machine_root = m.root.path(), .nice_ops = &ops});
  set_boot_tier(kTierEco); // a 20 s pause
  // Unlike the loop test this one uses the real pause, so a stop that did not wake it would hold
  // the join for up to 20 s.
  auto thread = spawn_governor_thread({});
  ASSERT_TRUE(thread);
  while (!optimizer_state_snapshot()) std::this_thread::yield();
  // Asked for only after the first state is out, so a full tick has run and the thread is at its
  // pause or close to it. The join must come before the locals that the hooks point to are
  // destroyed.
  thread->request_stop();
  thread->join();
  EXPECT_EQ(applied_priority_state(), PriorityState::none);
}

TEST_F(OptimizerTest, BootProbeDecidesAndCachesTheTier) {
  Machine m(8, std::nullopt, false);
  constexpr std::uint64_t GiB = 1073741824;
  // The timings are supplied, so neither timed test runs and the result does not depend on this
  // computer.
  struct Case {
    const char* name;
    std::uint32_t cpus;
    std::uint64_t ram;
    double float_ms, wal_ms;
    int tier;
  };
  // The limits themselves are tested: 6 GB, 90 ms and 35 ms all count as slow. 13 * GiB / 2 is 6.5
  // GB in whole numbers, above 6 but short of the 16 that ultra needs.
  const Case cases[] = {
      {"4 processors", 4, 32 * GiB, 5, 10, kTierEco},
      {"6 GB exactly", 16, 6 * GiB, 5, 10, kTierEco},
      {"6.5 GB, 8 processors", 8, 13 * GiB / 2, 5, 10, kTierBalanced},
      {"32 GB, 16 processors, fast", 16, 32 * GiB, 5, 10, kTierUltra},
      {"slow write", 16, 32 * GiB, 5, 90, kTierEco},
      {"slow float", 16, 32 * GiB, 35, 10, kTierEco},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case; in a shared one the second case would be answered from the first
    // one's cache.
    testing::TempDir data;
    const BootProbeEnv env{.machine_root = m.root.path(),
                           .app_version = "0.1.86",
                           .logical_cpus = c.cpus,
                           .ram_bytes = c.ram,
                           .float_ms = c.float_ms,
                           .wal_ms = c.wal_ms};
    const BootProbe p = probe_boot_tier(data.path(), env);
    EXPECT_EQ(p.tier, c.tier);
    EXPECT_EQ(p.startup_saver, c.tier == kTierEco);
    const std::string cache = read(data / "tiv-cache.json");
    EXPECT_NE(cache.find(R"("version_key": "0.1")"), std::string::npos) << cache;
    // Too few processors decide the tier before any test, so the supplied 5 ms is not even taken
    // and the cache holds 0.
    if (c.cpus < 5) {
      EXPECT_NE(cache.find(R"("float_ms": 0.0)"), std::string::npos) << cache;
    }
    EXPECT_FALSE(fs::exists(data / "tiv-probe.sqlite"));
  }
}

TEST_F(OptimizerTest, TheRealWriteTestRunsAndCleansUp) {
  Machine m;
  // No timings here, so both tests really run. 16 processors and 32 GB are needed, as a low
  // machine would skip them.
  const BootProbeEnv env{.machine_root = m.root.path(), .app_version = "0.1.86", .logical_cpus = 16, .ram_bytes = 32ull << 30};
  (void)probe_boot_tier(dir.path(), env);
  const std::string cache = read(dir / "tiv-cache.json");
  // 0 would mean that the write test was skipped and 200 that one of its steps failed.
  EXPECT_EQ(cache.find(R"("wal_ms": 0.0)"), std::string::npos) << cache;
  EXPECT_EQ(cache.find(R"("wal_ms": 200.0)"), std::string::npos) << cache;
  for (const char* f : {"tiv-probe.sqlite", "tiv-probe.sqlite-wal", "tiv-probe.sqlite-shm"})
    EXPECT_FALSE(fs::exists(dir / f)) << f;
}

TEST_F(OptimizerTest, TheCacheIsReusedWithinAMinorVersion) {
  Machine ssd(8, std::nullopt, false), hdd(8, std::nullopt, true);
  const fs::path data = dir / "data";
  fs::create_directories(data);
  // The figures describe a fast machine, so a tier other than the cached one cannot come from
  // them. Leaving out rotational gives a record that does not parse.
  auto cache = [](std::string version, std::string tier, bool with_rotational = true) {
    return R"({"version_key":")" + version + R"(","boot_tier":")" + tier +
           R"(","logical_cpus":16,"float_ms":1.0,"wal_ms":1.0,"ram_gb":32.0)" +
           (with_rotational ? R"(,"rotational":false})" : "}");
  };
  struct Case {
    const char* name;
    const Machine* machine;
    std::string text;
    int tier;
    bool rewritten;
  };
  // On the rotating disk the answer changes to eco but the cache stays as written. A key of 0.0
  // does not match 0.1, so that cache is measured again and replaced, like the incomplete one.
  const Case cases[] = {
      {"ULTRA in capitals", &ssd, cache("0.1", "ULTRA"), kTierUltra, false},
      {"moved to a rotating disk", &hdd, cache("0.1", "ultra"), kTierEco, false},
      {"older version", &ssd, cache("0.0", "ultra"), kTierEco, true},
      {"without rotational", &ssd, cache("0.1", "ultra", false), kTierEco, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, because an earlier case may have replaced it.
    write(data / "tiv-cache.json", c.text);
    // 4 processors: a fresh measurement is eco, so a rewritten cache shows.
    const BootProbeEnv env{.machine_root = c.machine->root.path(),
                           .app_version = "0.1.99",
                           .logical_cpus = 4,
                           .ram_bytes = 32ull << 30};
    // Mounts the real data folder on sdb, so that the rotational flag of the machine in use
    // applies to it.
    std::string mounts = "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 " + data.string() + " ext4 rw 0 0\n";
    write(c.machine->root / "proc/self/mounts", mounts);
    EXPECT_EQ(probe_boot_tier(data, env).tier, c.tier);
    // Any rewrite changes the text, if only by its layout, so comparing the texts is enough.
    EXPECT_EQ(read(data / "tiv-cache.json") != c.text, c.rewritten);
  }
}

TEST_F(OptimizerTest, VersionKeys) {
  struct Case {
    const char* version;
    const char* key;
  };
  // A missing minor part becomes 0, and a version that already has two parts comes back unchanged.
  for (const Case& c : {Case{"0.1.86", "0.1"}, Case{"2", "2.0"}, Case{"", "0.0"}, Case{"1.2", "1.2"}}) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(tiv_version_key(c.version), c.key);
  }
}

} // namespace
} // namespace vornix
