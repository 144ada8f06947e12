/*
 * Runs the control loop of the optimizer: a tick samples the machine and window, resolves the
 * sample through the rules in force, then applies thread niceness, buffer length and the battery
 * output switch before publishing the state. The functions share one Governor object, whose
 * atomics are read without a lock, while the hooks, the CPU reading and the nice offset each have
 * a mutex. Hooks are copied out under their lock and called after it is released. start_optimizer
 * loads the rules and boot tier before its first tick; the governor thread repeats the tick and
 * returns to normal priority when it ends.
 */
#include "vornix/optimizer/governor.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "vornix/base/text.hpp"
#include "vornix/hardware/machine.hpp"
#include "vornix/workers/workers.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

struct Governor {
  std::mutex hooks_mutex;
  GovernorHooks hooks;
  std::mutex cpu_mutex;
  std::optional<CpuJiffies> last_jiffies;
  // The PriorityState last asked for, as a number. It can differ from what the threads have,
  // because the limits may refuse a class; applied_offset records what was really applied.
  std::atomic<std::uint8_t> priority{0};
  std::atomic<std::uint32_t> buffer_ms{10};
  // Remembers that battery power made the governor leave exclusive output, so the profile is
  // restored once, and only after such a switch.
  std::atomic<bool> battery_mark{false};
  std::atomic<bool> minimized{false};
  std::atomic<bool> started{false};
  std::mutex nice_mutex;
  // The offset now contained in the threads' nice values, guarded by nice_mutex. The next change
  // is computed relative to it.
  int applied_offset = 0;
};

Governor& governor() {
  static Governor g;
  return g;
}

GovernorHooks hooks() {
  std::lock_guard lock(governor().hooks_mutex);
  return governor().hooks;
}

int offset_of(PriorityState s) {
  switch (s) {
  case PriorityState::high: return -5;
  case PriorityState::below_normal: return 5;
  default: return 0;
  }
}

std::string thread_comm(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  // If the thread has exited, the file cannot be read and the name stays empty, which matches no
  // thread name.
  std::getline(in, name);
  return name;
}

} // namespace

const ThreadNiceOps& real_thread_nice_ops() {
  static const ThreadNiceOps ops{
      .threads =
          [] {
            std::vector<int> tids;
            std::error_code ec;
            // Uses the error_code forms so that a failed read ends the listing instead of
            // throwing.
            for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
              int tid = 0;
              const std::string name = it->path().filename().string();
              if (std::from_chars(name.data(), name.data() + name.size(), tid).ec == std::errc{}) tids.push_back(tid);
            }
            return tids;
          },
      .nice = [](int tid) -> std::optional<int> {
        // A nice value of -1 is legitimate, so errno must be cleared first to tell it from a
        // failure.
        errno = 0;
        const int n = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
        if (n == -1 && errno != 0) return std::nullopt;
        return n;
      },
      .keeps_own_class = [](int tid) { return sched_getscheduler(tid) == SCHED_IDLE || thread_comm(tid) == "oxe-audio"; },
      .set_nice = [](int tid, int nice) { return ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0; },
      .lowest_nice =
          [] {
            if (::geteuid() == 0) return -20;
            rlimit lim{};
            if (::getrlimit(RLIMIT_NICE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
              return lim.rlim_cur == RLIM_INFINITY ? -20 : 20;
            // RLIMIT_NICE counts upwards from nice 20: a limit of 25 allows down to -5, while a
            // limit of 0 gives 20, below which every real nice value lies.
            return 20 - static_cast<int>(lim.rlim_cur);
          },
  };
  return ops;
}

// Works in two passes: the first plans all moves and returns at the first thread the limits
// forbid, the second carries them out. Threads are thus not left half moved by a limit found
// midway.
void set_process_priority_class(PriorityState state, const ThreadNiceOps& ops) {
  std::lock_guard lock(governor().nice_mutex);
  // Going from high (-5) to below normal (+5) gives a delta of 10. A thread whose own nice is 3
  // stands at -2 and moves to 8, which is its own 3 plus 5.
  const int delta = offset_of(state) - governor().applied_offset;
  if (delta == 0) return;
  struct Move {
    int tid, to;
  };
  std::vector<Move> moves;
  const int floor = ops.lowest_nice();
  for (int tid : ops.threads()) {
    if (ops.keeps_own_class(tid)) continue;
    auto now = ops.nice(tid);
    // The thread ended after the listing was taken; it needs no move.
    if (!now) continue;
    const int to = std::clamp(*now + delta, -20, 19);
    // Lowering needs the limit now; raising needs it for the way back.
    if (delta < 0 && to < floor) return;
    // With a floor of 0, a thread at 0 may go to 5 and come back. With a floor of 20 it could not
    // return, so the whole change is dropped.
    if (delta > 0 && *now < floor) return;
    moves.push_back({tid, to});
  }
  for (const Move& m : moves) (void)ops.set_nice(m.tid, m.to);
  governor().applied_offset = offset_of(state);
}

PriorityState applied_priority_state() { return static_cast<PriorityState>(governor().priority.load()); }

PriorityState exchange_priority_state(PriorityState wanted) {
  // Reads and writes the marker in one atomic step, so of several threads asking for the same new
  // class only one sees a change.
  return static_cast<PriorityState>(governor().priority.exchange(static_cast<std::uint8_t>(wanted)));
}

void reset_process_priority() {
  const GovernorHooks h = hooks();
  set_process_priority_class(PriorityState::normal, h.nice_ops ? *h.nice_ops : real_thread_nice_ops());
  // With the marker at none, the next tick counts as a change whatever class it wants.
  governor().priority.store(0);
}

void ensure_normal_process_priority() {
  if (exchange_priority_state(PriorityState::normal) == PriorityState::normal) return;
  const GovernorHooks h = hooks();
  set_process_priority_class(PriorityState::normal, h.nice_ops ? *h.nice_ops : real_thread_nice_ops());
}

std::uint32_t oxe_buffer_ms() { return governor().buffer_ms.load(); }

void set_governor_hooks(GovernorHooks h) {
  std::lock_guard lock(governor().hooks_mutex);
  governor().hooks = std::move(h);
}

// A failed memory or CPU reading leaves the sample's default in place, 8 GB free or 0 % busy, so
// resolution still has usable input.
OptimizerSample sample_optimizer_inputs() {
  const GovernorHooks h = hooks();
  OptimizerSample s;
  if (auto mem = read_memory(h.machine_root)) s.ram_available_gb = static_cast<double>(mem->available) / 1073741824.0;
  if (auto now = read_cpu_jiffies(h.machine_root)) {
    // Comparing with the previous reading and replacing it must happen together, or two concurrent
    // samples could measure from the same starting point.
    std::lock_guard lock(governor().cpu_mutex);
    if (governor().last_jiffies) s.cpu_percent = cpu_percent_between(*governor().last_jiffies, *now);
    governor().last_jiffies = now;
  }
  const PowerStatus power = read_power_status(h.machine_root);
  s.on_battery = power.on_battery;
  s.battery_percent = power.battery_percent;
  s.vornix_minimized = h.window_minimized ? h.window_minimized() : governor().minimized.load();
  const int boot = current_optimizer_tier();
  s.vornix_foreground = window_foreground();
  if (h.foreground_exe) {
    // This can only turn the foreground flag on. A program in front with another name leaves the
    // window's own flag as it was.
    if (auto exe = h.foreground_exe(); exe && ascii_lower(*exe).find("vornix") != std::string::npos) s.vornix_foreground = true;
  }
  s.frame_stressed = frame_stressed();
  s.startup_saver_mode = startup_saver_mode();
  s.main_thread_recovery = main_thread_recovery_active();
  // Must follow the CPU, power, memory and stress readings above, since it is computed from them.
  s.tiv_effective_tier = effective_tier_name(boot, s.main_thread_recovery || s.frame_stressed, s.cpu_percent, s.on_battery,
                                             s.battery_percent, s.ram_available_gb);
  s.tiv_boot_tier = std::string(tier_name(boot));
  s.hardware_tier = h.hardware_tier ? h.hardware_tier() : "balanced";
  return s;
}

void apply_priority_and_buffer(const OptimizerState& state) {
  const GovernorHooks h = hooks();
  PriorityState wanted = PriorityState::below_normal;
  if (state.vornix_foreground && !state.vornix_minimized) {
    wanted = state.profile.audio_priority_boost && window_playback_active() ? PriorityState::high : PriorityState::normal;
  }
  // The marker changes before the threads do, so a class that the limits refuse is not asked for
  // again at every tick.
  if (exchange_priority_state(wanted) != wanted)
    set_process_priority_class(wanted, h.nice_ops ? *h.nice_ops : real_thread_nice_ops());
  governor().buffer_ms.store(state.oxe_buffer_ms);
}

bool optimizer_started() { return governor().started.load(); }

void apply_optimizer_profile() {
  const GovernorHooks h = hooks();
  const OptimizerSample sample = sample_optimizer_inputs();
  const OptimizerState state = resolve_with_rules_in_force(sample);

  apply_priority_and_buffer(state);

  // On battery the mark is set only if exclusive output was on. Back on mains, the exchange clears
  // it as it reads it, so later ticks do not restore the profile again.
  if (sample.on_battery) {
    if (h.exclusive_output_on && h.exclusive_output_on()) {
      governor().battery_mark.store(true);
      if (h.use_shared_output) h.use_shared_output();
    }
  } else if (governor().battery_mark.exchange(false) && h.restore_output_profile) {
    h.restore_output_profile();
  }

  // An unchanged state ends the tick here, so memory is released when the window goes behind and
  // not on every tick spent there.
  if (!publish_optimizer_state(state)) return;
  if ((state.vornix_minimized || !state.vornix_foreground) && h.release_background_memory) h.release_background_memory();
  if (h.emit_state) h.emit_state(state);
}

void on_focus_change(bool foreground, bool minimized) {
  set_window_foreground(foreground);
  governor().minimized.store(minimized);
  if (foreground) {
    stamp_user_activity();
    // A minimised window counts as out of sight even when reported in front, so it goes on to
    // release the caches.
    if (!minimized) return;
  }
  const GovernorHooks h = hooks();
  if (h.release_background_memory) h.release_background_memory();
  if (h.release_window_caches) h.release_window_caches();
}

std::chrono::seconds governor_period() {
  using namespace std::chrono_literals;
  return tier_period(5s, 10s, 20s);
}

// The conditions are tested before each tick, so a loop started during shutdown runs none. Every
// normal exit still passes through the priority reset at the end.
void governor_loop(const std::function<bool()>& shutting_down, std::stop_token stop,
                   const std::function<bool(std::chrono::seconds, std::stop_token)>& pause) {
  while (!shutting_down() && !stop.stop_requested()) {
    apply_optimizer_profile();
    if (!pause(governor_period(), stop)) break;
  }
  reset_process_priority();
}

void start_optimizer(const fs::path& data_dir, const BootProbeEnv& probe) {
  // Comes before the load so that a new data folder already has its file when the rules are read.
  write_builtin_rules_if_missing(data_dir);
  load_optimizer_rules(data_dir);
  (void)init_boot_tier(data_dir, probe);
  const GovernorHooks h = hooks();
  if (current_optimizer_tier() == kTierEco && h.eval_main_script) h.eval_main_script(kEcoStartupScript);
  // Set after the rules and boot tier are in place, so whoever sees it true can run a tick with
  // both.
  governor().started.store(true);
  apply_optimizer_profile();
}

Result<std::jthread> spawn_governor_thread(std::function<bool()> shutting_down) {
  // Calling an empty std::function would throw, so a missing flag becomes one that never asks for
  // shutdown.
  if (!shutting_down) shutting_down = [] { return false; };
  return spawn_worker_thread(std::string(kGovernorThreadName), [shutting_down](std::stop_token stop) {
    governor_loop(shutting_down, stop, [shutting_down](std::chrono::seconds period, std::stop_token st) {
      // Waits in short steps so that the shutdown flag ends the wait as well as the stop request.
      const auto until = std::chrono::steady_clock::now() + period;
      // The mutex and condition variable are local and nobody notifies them; they exist because
      // this wait can be woken by a stop token.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      while (std::chrono::steady_clock::now() < until) {
        // The predicate is always false, so only the 500 ms step or a stop ends the wait. A stop
        // wakes it at once; the shutdown flag is noticed at the next step, even within a 20-second
        // period.
        if (cv.wait_for(lock, st, std::chrono::milliseconds(500), [] { return false; }); st.stop_requested()) return false;
        if (shutting_down()) return false;
      }
      return true;
    });
  });
}

} // namespace vornix
