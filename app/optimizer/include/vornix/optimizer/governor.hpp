#pragma once

// The governor: samples the machine and the window, resolves the rules into the optimizer state,
// sets the process priority, publishes the audio buffer length and the state; its start-up sequence
// (rules file, boot-tier probe, first tick, the "vornix-tiv-governor" thread); and the window's focus
// handling.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "vornix/base/error.hpp"
#include "vornix/governor/optimizer_state.hpp"
#include "vornix/optimizer/rules.hpp"

namespace vornix {

inline constexpr std::string_view kGovernorThreadName = "vornix-tiv-governor";
inline constexpr std::string_view kEcoStartupScript =
    "try{var r=document.documentElement;r.classList.add('vornix-survival','vornix-tiv-eco','vornix-optimize-glass-off',"
    "'vornix-opt-no-animations','vornix-opt-wallpaper-blur-off','vornix-opt-no-cover-shadow');r.dataset.tivBoot='eco';}"
    "catch(e){}";

// The process class the governor sets: none yet, normal, high (audio boost), below normal (behind).
enum class PriorityState : std::uint8_t { none = 0, normal = 1, high = 2, below_normal = 3 };

// The process class as a nice offset added to each thread's own class (the audio thread and idle
// threads keep theirs): high −5 only when the limits allow it, below normal +5 only when the limits
// let the threads come back. The seam reads and sets threads; the real one works on this process.
struct ThreadNiceOps {
  std::function<std::vector<int>()> threads;       // thread ids of the process
  std::function<std::optional<int>(int tid)> nice; // none: the thread is gone
  std::function<bool(int tid)> keeps_own_class;    // the audio thread, idle-scheduled threads
  std::function<bool(int tid, int nice)> set_nice; // false: refused
  std::function<int()> lowest_nice;                // how low the process may go (RLIMIT_NICE)
};
[[nodiscard]] const ThreadNiceOps& real_thread_nice_ops();
// Applies the class as an offset over what the previous call applied; a refusal changes nothing.
void set_process_priority_class(PriorityState state, const ThreadNiceOps& ops = real_thread_nice_ops());
// The class last set through the governor (the marker), and its exchange.
[[nodiscard]] PriorityState applied_priority_state();
PriorityState exchange_priority_state(PriorityState wanted);
// Normal class and marker none: the window closed, the governor ended.
void reset_process_priority();
// Normal class and marker normal unless the marker says normal already: the audio handed over to
// another profile.
void ensure_normal_process_priority();

// The audio buffer length the engine sizes its output by, written at every tick.
[[nodiscard]] std::uint32_t oxe_buffer_ms();

// What the governor needs of the rest of the application; unset hooks do nothing (tests).
struct GovernorHooks {
  std::filesystem::path machine_root = "/"; // proc and sys readings
  // The hardware profile's performance tier ("performance", "balanced", "minimal").
  std::function<std::string()> hardware_tier;
  // Whether the main window is minimised; the last focus change says so when unset.
  std::function<bool()> window_minimized;
  // The program in front, lower-case executable name, when one can be described.
  std::function<std::optional<std::string>()> foreground_exe;
  std::function<void(std::string_view script)> eval_main_script;
  std::function<void(const OptimizerState&)> emit_state;
  // The state shows the window behind: release the profile cache entry and the audio preload cache.
  std::function<void()> release_background_memory;
  // The window lost focus or was minimised: also the library and cover caches.
  std::function<void()> release_window_caches;
  // Exclusive output: whether it is on, switch to shared on battery, restore the device's profile.
  std::function<bool()> exclusive_output_on;
  std::function<void()> use_shared_output;
  std::function<void()> restore_output_profile;
  const ThreadNiceOps* nice_ops = nullptr;
};
void set_governor_hooks(GovernorHooks hooks);

// One reading of the machine and the window. The CPU figure is the processors' busy share since the
// previous sample (no wait inside); the first sample reads 0.
[[nodiscard]] OptimizerSample sample_optimizer_inputs();

// One tick: sample, resolve, priority, buffer length, exclusive output on battery, publish (and emit
// when the state changed). Never fails.
void apply_optimizer_profile();

// A tick's priority step (below normal behind, high for boosted playback in front, else normal; the
// system is asked only on a change) and its buffer length; the rules reload applies the same.
void apply_priority_and_buffer(const OptimizerState& state);
// Whether the start-up sequence has run (commands then run a tick at once).
[[nodiscard]] bool optimizer_started();

// The window's focus or minimised state changed (the shell's window events).
void on_focus_change(bool foreground, bool minimized);

// The boot-tier probe's pair: start-up saver mode and boot tier.
struct BootProbe {
  bool startup_saver = false;
  int tier = kTierBalanced;
};
// What the probe measures; the real machine when unset (tests inject fixed figures).
struct BootProbeEnv {
  std::filesystem::path machine_root = "/";
  std::string app_version;
  std::optional<std::uint32_t> logical_cpus;
  std::optional<std::uint64_t> ram_bytes;
  std::optional<double> float_ms; // the floating-point test's result instead of running it
  std::optional<double> wal_ms;   // the write test's
};
inline constexpr std::string_view kTivCacheFileName = "tiv-cache.json";
inline constexpr std::string_view kTivProbeFileName = "tiv-probe.sqlite";
[[nodiscard]] std::string tiv_version_key(std::string_view version);
// Never fails: the cache when it is of this version, else a measurement written to the cache.
[[nodiscard]] BootProbe probe_boot_tier(const std::filesystem::path& data_dir, const BootProbeEnv& env);
// The boot tier of a data folder as the start-up sequence would set it (the perf audit's step).
int init_boot_tier(const std::filesystem::path& data_dir, const BootProbeEnv& env);

// The start-up sequence: the rules file written when missing and loaded, the boot-tier probe, the
// eco script in the page when the boot tier is eco, and the first tick.
void start_optimizer(const std::filesystem::path& data_dir, const BootProbeEnv& probe);
// The "vornix-tiv-governor" thread: ticks until the shutdown flag or its stop request, each of which
// also ends a pause; then the normal class and marker none.
[[nodiscard]] Result<std::jthread> spawn_governor_thread(std::function<bool()> shutting_down);

// The loop's pause: the tier's period, doubled while the recovery window is open.
[[nodiscard]] std::chrono::seconds governor_period();
// The loop body, for tests: runs ticks until `shutting_down` or a stop, pausing through `pause`
// (false: woken by a stop); then the normal end.
void governor_loop(const std::function<bool()>& shutting_down, std::stop_token stop,
                   const std::function<bool(std::chrono::seconds, std::stop_token)>& pause);

} // namespace vornix
