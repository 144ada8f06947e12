/*
 * Takes fresh readings, runs them down a fixed chain of tests and returns one budget class with
 * its permissions and the readings behind it. The chain picks only a class and a reason;
 * budget_of_class alone turns the class into permissions. A stored override is returned before
 * anything is read.
 */
#include "vornix/governor/budget.hpp"

#include <mutex>
#include <utility>

namespace vornix {
namespace {

struct BudgetOverride {
  std::mutex mutex;
  std::optional<TivBudget> budget;
};

BudgetOverride& budget_override() {
  static BudgetOverride o;
  return o;
}

// The bounds differ in strictness: exactly 1.3 GB free, 55 % on battery, 42 % during playback or
// an 80 ms seek still passes, while exactly 72 % CPU already stops the work.
constexpr double kMinFreeRamGb = 1.3;
constexpr float kStressCpuPercent = 72;
constexpr float kBatteryCpuPercent = 55;
constexpr float kMarginCpuPercent = 42;
constexpr std::uint64_t kMarginIdleSecs = 6;
constexpr float kSlowSeekMs = 80;

} // namespace

std::string_view budget_class_text(BudgetClass c) {
  switch (c) {
  case BudgetClass::kill_switch: return "kill_switch";
  case BudgetClass::playback_protected: return "playback_protected";
  case BudgetClass::light_background: return "light_background";
  case BudgetClass::full_background: return "full_background";
  }
  return "full_background";
}

TivBudget budget_of_class(BudgetClass c, bool playback_active, std::string reason) {
  TivBudget b;
  b.budget_class = c;
  b.playback_active = playback_active;
  b.allows_p4_light = c == BudgetClass::full_background || c == BudgetClass::light_background;
  b.allows_p5_heavy = c == BudgetClass::full_background;
  b.allows_lyrics_network = b.allows_p5_heavy;
  b.reason = std::move(reason);
  return b;
}

TivBudget background_budget() {
  {
    std::lock_guard lock(budget_override().mutex);
    if (budget_override().budget) return *budget_override().budget;
  }
  const bool playing = is_audio_playing();
  const std::uint64_t idle = user_idle_secs();
  std::string profile = "Balanced";
  // These stand in until a state is published. They pass every threshold, so playback, idle time
  // and the engine then decide alone.
  double ram = 8.0;
  float cpu = 0;
  bool stressed = false, battery = false;
  if (auto s = optimizer_state_snapshot()) {
    profile = s->active_profile;
    ram = s->ram_available_gb;
    cpu = s->cpu_percent;
    stressed = s->frame_stressed;
    battery = s->on_battery;
  }
  const EngineActivity engine = engine_activity();
  const bool audio_stress = engine.crossfading || stressed || engine.device_switching ||
                            engine.last_seek_latency_ms > kSlowSeekMs;

  TivBudget b;
  // Order matters: at 60 % CPU on battery this branch stops all work, though 60 % is below the
  // general limit of 72 %.
  if (profile == "LowBattery" || (battery && cpu > kBatteryCpuPercent)) {
    b = budget_of_class(BudgetClass::kill_switch, playing, "low_battery_or_power");
  } else if (ram < kMinFreeRamGb || cpu >= kStressCpuPercent || audio_stress) {
    b = budget_of_class(BudgetClass::kill_switch, playing, "underrun_cpu_ram_or_seek");
  } else if (playing) {
    // At 42 % CPU, 6 s idle gives light work and 5 s gives none. With no activity recorded idle is
    // 0, so there is no margin.
    const bool margin = idle >= kMarginIdleSecs && ram >= kMinFreeRamGb && cpu <= kMarginCpuPercent;
    b = margin ? budget_of_class(BudgetClass::light_background, playing, "playback_with_margin")
               : budget_of_class(BudgetClass::playback_protected, playing, "playback_no_margin");
  } else {
    const auto again = optimizer_state_snapshot();
    b = !again || again->profile.idle_precompute
            ? budget_of_class(BudgetClass::full_background, playing, "idle_full")
            : budget_of_class(BudgetClass::playback_protected, playing, "idle_precompute_off");
  }
  // Filled in last, because each branch above replaces the whole of b and budget_of_class leaves
  // these fields at their defaults.
  b.cpu_percent = cpu;
  b.ram_available_gb = ram;
  b.user_idle_secs = idle;
  b.frame_stressed = stressed;
  b.on_battery = battery;
  return b;
}

void set_budget_override(std::optional<TivBudget> budget) {
  std::lock_guard lock(budget_override().mutex);
  budget_override().budget = std::move(budget);
}

} // namespace vornix
