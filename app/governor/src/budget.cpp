#include "vornix/governor/budget.hpp"

#include <atomic>
#include <mutex>
#include <utility>

namespace vornix {
namespace {

struct GovernorState {
  std::mutex mutex;
  std::function<bool()> engine_playing;
  std::optional<TivBudget> override_budget;
};

GovernorState& governor() {
  static GovernorState state;
  return state;
}

std::atomic<bool>& window_playback_active() {
  static std::atomic<bool> flag{false};
  return flag;
}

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

bool is_audio_playing() {
  if (window_playback_active().load()) return true;
  std::function<bool()> source;
  {
    std::lock_guard lock(governor().mutex);
    source = governor().engine_playing;
  }
  return source && source();
}

TivBudget background_budget() {
  {
    std::lock_guard lock(governor().mutex);
    if (governor().override_budget) return *governor().override_budget;
  }
  if (is_audio_playing()) return budget_of_class(BudgetClass::playback_protected, true, "audio playing");
  return budget_of_class(BudgetClass::full_background, false, "idle");
}

int effective_tiv_tier() { return 0; }

bool main_thread_recovery_active() { return false; }

void set_window_playback_active(bool active) { window_playback_active().store(active); }

void set_engine_playing_source(std::function<bool()> source) {
  std::lock_guard lock(governor().mutex);
  governor().engine_playing = std::move(source);
}

void set_budget_override(std::optional<TivBudget> budget) {
  std::lock_guard lock(governor().mutex);
  governor().override_budget = std::move(budget);
}

} // namespace vornix
