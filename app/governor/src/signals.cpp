/*
 * Keeps the process-wide signals in one static object and derives tiers, loop periods and idle
 * time from them on each call. Simple flags are atomics; larger values have a mutex each, and no
 * function here takes one of these mutexes while holding another.
 */
#include <atomic>
#include <mutex>
#include <utility>

#include "vornix/base/text.hpp"
#include "vornix/governor/optimizer_state.hpp"

namespace vornix {
namespace {

struct Signals {
  std::atomic<bool> playback_active{false};
  std::atomic<bool> frame_stressed{false};
  std::atomic<bool> startup_saver{false};
  std::atomic<bool> window_foreground{true};
  std::atomic<std::uint64_t> last_activity_ms{0};
  std::atomic<bool> idle_maintenance_done{false};
  std::atomic<const Clock*> clock{nullptr};

  std::mutex boot_mutex;
  int boot_tier = kTierUltra;
  std::mutex recovery_mutex;
  std::optional<std::chrono::steady_clock::time_point> recovery_deadline;
  std::mutex state_mutex;
  std::optional<OptimizerState> state;
  std::mutex engine_mutex;
  std::function<EngineActivity()> engine;
};

Signals& signals() {
  static Signals s;
  return s;
}

const Clock& clock() {
  // The pointer is not owned, so an installed clock must outlive every call that may still be
  // using it.
  const Clock* c = signals().clock.load();
  return c ? *c : system_clock();
}

} // namespace

int tier_interval_index(std::string_view name) {
  const std::string t = ascii_lower(trim_white_space(name));
  if (t == "ultra" || t == "performance") return kTierUltra;
  if (t == "eco" || t == "minimal") return kTierEco;
  return kTierBalanced;
}

std::string_view tier_name(int tier) {
  switch (tier) {
  case kTierUltra: return "ultra";
  case kTierEco: return "eco";
  default: return "balanced";
  }
}

int current_optimizer_tier() {
  std::lock_guard lock(signals().boot_mutex);
  return signals().boot_tier;
}

void set_boot_tier(int tier) {
  std::lock_guard lock(signals().boot_mutex);
  // Stored unchecked: before the first published state effective_tiv_tier passes on a 7 as it is,
  // and tier_period and tier_name treat it as balanced.
  signals().boot_tier = tier;
}

std::optional<OptimizerState> optimizer_state_snapshot() {
  std::lock_guard lock(signals().state_mutex);
  return signals().state;
}

bool publish_optimizer_state(const OptimizerState& state) {
  std::lock_guard lock(signals().state_mutex);
  // Equality covers every field, so a small change in cpu_percent alone counts as a new state.
  // Comparing and storing under one lock keeps two publishers from both storing the same state.
  if (signals().state && *signals().state == state) return false;
  signals().state = state;
  return true;
}

int effective_tiv_tier() {
  // Once a state is published the boot tier no longer counts; an empty or unknown tier text reads
  // as balanced.
  if (auto s = optimizer_state_snapshot()) return tier_interval_index(s->tiv_effective_tier);
  return current_optimizer_tier();
}

std::chrono::seconds tier_period(std::chrono::seconds ultra, std::chrono::seconds balanced, std::chrono::seconds eco) {
  const int tier = effective_tiv_tier();
  const auto base = tier == kTierUltra ? ultra : tier == kTierEco ? eco : balanced;
  // With periods of 2, 5 and 10 s, the eco tier sleeps 10 s, or 20 s while the window is open.
  return main_thread_recovery_active() ? base * 2 : base;
}

bool main_thread_recovery_active() {
  std::lock_guard lock(signals().recovery_mutex);
  // The window is already closed at the deadline itself. A past deadline stays stored and simply
  // compares as over.
  return signals().recovery_deadline && clock().steady() < *signals().recovery_deadline;
}

void start_main_thread_recovery() {
  // This flag outlasts the window: expiry does not clear it, only set_frame_stressed or a reset
  // does. A second call 20 s after the first makes the window end 50 s after the first.
  signals().frame_stressed.store(true);
  std::lock_guard lock(signals().recovery_mutex);
  signals().recovery_deadline = clock().steady() + kRecoveryWindow;
}

bool is_audio_playing() { return signals().playback_active.load() || engine_activity().active; }
void set_window_playback_active(bool active) { signals().playback_active.store(active); }
bool window_playback_active() { return signals().playback_active.load(); }

bool frame_stressed() { return signals().frame_stressed.load(); }
void set_frame_stressed(bool stressed) { signals().frame_stressed.store(stressed); }
bool startup_saver_mode() { return signals().startup_saver.load(); }
void set_startup_saver_mode(bool on) { signals().startup_saver.store(on); }
bool window_foreground() { return signals().window_foreground.load(); }
void set_window_foreground(bool foreground) { signals().window_foreground.store(foreground); }

std::uint64_t last_user_activity_ms() { return signals().last_activity_ms.load(); }

void stamp_user_activity() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock().now().time_since_epoch()).count();
  // A clock at or before the epoch stores 0, which readers take as no activity. The stamp goes in
  // before the flag is cleared, so a loop that sees the cleared flag also sees the new stamp and
  // not the old, long idle time.
  signals().last_activity_ms.store(ms > 0 ? static_cast<std::uint64_t>(ms) : 0);
  signals().idle_maintenance_done.store(false);
}

std::uint64_t user_idle_secs() {
  const std::uint64_t last = last_user_activity_ms();
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(clock().now().time_since_epoch()).count();
  // The wall clock can be set back; without this test the unsigned subtraction would wrap to a
  // huge idle time. A stamp of 10000 read at 15900 gives 5, read at 9000 gives 0.
  if (last == 0 || now <= 0 || static_cast<std::uint64_t>(now) < last) return 0;
  return (static_cast<std::uint64_t>(now) - last) / 1000;
}

bool idle_maintenance_done() { return signals().idle_maintenance_done.load(); }
void set_idle_maintenance_done(bool done) { signals().idle_maintenance_done.store(done); }

void set_engine_activity_source(std::function<EngineActivity()> source) {
  std::lock_guard lock(signals().engine_mutex);
  signals().engine = std::move(source);
}

EngineActivity engine_activity() {
  std::function<EngineActivity()> source;
  {
    std::lock_guard lock(signals().engine_mutex);
    // Copied under the lock but called outside it, so a slow source blocks nobody and may itself
    // call set_engine_activity_source without deadlock. A call under way can outlast the source's
    // removal, so whatever it captures must live that long.
    source = signals().engine;
  }
  return source ? source() : EngineActivity{};
}

void set_optimizer_clock(const Clock* c) { signals().clock.store(c); }

void reset_optimizer_signals() {
  // Signals are reset one after another, so a concurrent reader can see a mix. The installed clock
  // and engine source stay in place.
  Signals& s = signals();
  s.playback_active = false;
  s.frame_stressed = false;
  s.startup_saver = false;
  s.window_foreground = true;
  s.last_activity_ms = 0;
  s.idle_maintenance_done = false;
  set_boot_tier(kTierUltra);
  {
    std::lock_guard lock(s.recovery_mutex);
    s.recovery_deadline.reset();
  }
  {
    std::lock_guard lock(s.state_mutex);
    s.state.reset();
  }
}

} // namespace vornix
