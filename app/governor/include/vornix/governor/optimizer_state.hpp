#pragma once

// The optimizer's process-wide signals and its published state: the boot tier, the effective tier
// every background loop sleeps by, the main-thread recovery window, the user-activity stamp and the
// playback flag. Any thread; each boolean is one atomic value, the boot tier, the recovery deadline
// and the state each sit behind their own short lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "vornix/base/clock.hpp"
#include "vornix/base/json.hpp"

namespace vornix {

// TIV is the name of the application's adaptive performance model, and `tiv_` marks its names in
// code, files ("tiv-cache.json") and page classes ("vornix-tiv-eco"). It has three tiers: a boot tier
// measured once per start (the boot-tier probe) and an effective tier each governor tick derives from
// it and the machine's live signals.
inline constexpr int kTierUltra = 0;
inline constexpr int kTierBalanced = 1;
inline constexpr int kTierEco = 2;
inline constexpr std::chrono::seconds kRecoveryWindow{30};

// One optimisation profile of the rules file; the fields in their declaration (and JSON) order.
struct OptimizationProfile {
  std::uint32_t max_cache_items = 10000;
  bool disable_blur = false;
  bool disable_shadows = false;
  std::uint8_t fps_limit = 60;
  std::uint32_t library_overscan = 12;
  std::uint32_t library_preload_rows = 24;
  float animation_rate = 1.0f;
  bool audio_priority_boost = true;
  bool idle_precompute = true;
  std::uint32_t max_visible_library_rows = 0;

  friend bool operator==(const OptimizationProfile&, const OptimizationProfile&) = default;
};

// What one governor tick publishes.
struct OptimizerState {
  std::string active_profile;
  OptimizationProfile profile;
  double ram_available_gb = 0;
  float cpu_percent = 0;
  bool vornix_foreground = true;
  bool vornix_minimized = false;
  std::string hardware_tier;
  bool frame_stressed = false;
  bool startup_saver_mode = false;
  bool main_thread_recovery = false;
  std::string tiv_boot_tier;
  std::string tiv_effective_tier;
  bool on_battery = false;
  std::uint32_t idle_batch_size = 10;
  std::uint32_t oxe_buffer_ms = 10;

  friend bool operator==(const OptimizerState&, const OptimizerState&) = default;
};

// 0 for "ultra"/"performance", 2 for "eco"/"minimal" (trimmed, any ASCII case), 1 otherwise.
[[nodiscard]] int tier_interval_index(std::string_view name);
// "ultra", "balanced" or "eco"; an index out of range reads as balanced.
[[nodiscard]] std::string_view tier_name(int tier);

// The boot tier the start-up probe stored; 0 before it ran.
[[nodiscard]] int current_optimizer_tier();
void set_boot_tier(int tier);

[[nodiscard]] std::optional<OptimizerState> optimizer_state_snapshot();
// Stores the state unless it equals the stored one; true when it was stored.
bool publish_optimizer_state(const OptimizerState& state);
// The published state's effective tier, or the boot tier before the first tick.
[[nodiscard]] int effective_tiv_tier();
// A loop's sleep: its base period for the effective tier, doubled while the recovery window is open.
[[nodiscard]] std::chrono::seconds tier_period(std::chrono::seconds ultra, std::chrono::seconds balanced,
                                               std::chrono::seconds eco);

[[nodiscard]] bool main_thread_recovery_active();
// Frame stress on; the recovery window opens, or moves to end 30 s from now.
void start_main_thread_recovery();

// The front-end's playback flag, else the engine's own playing state.
[[nodiscard]] bool is_audio_playing();
void set_window_playback_active(bool active);
[[nodiscard]] bool window_playback_active();

[[nodiscard]] bool frame_stressed();
void set_frame_stressed(bool stressed);
[[nodiscard]] bool startup_saver_mode();
void set_startup_saver_mode(bool on);
[[nodiscard]] bool window_foreground();
void set_window_foreground(bool foreground);

// Unix milliseconds of the last user activity; 0 for none.
[[nodiscard]] std::uint64_t last_user_activity_ms();
void stamp_user_activity();
// Whole seconds since the last activity; 0 when none was recorded.
[[nodiscard]] std::uint64_t user_idle_secs();
// Set by the idle maintenance once per idle period; every activity stamp clears it.
[[nodiscard]] bool idle_maintenance_done();
void set_idle_maintenance_done(bool done);

// What the audio engine reports, as the budget and the playing test read it.
struct EngineActivity {
  bool active = false;
  bool crossfading = false;
  bool device_switching = false;
  float last_seek_latency_ms = 0;
};
// Set-up installs the engine's status reader; an empty function removes it (nothing plays).
void set_engine_activity_source(std::function<EngineActivity()> source);
[[nodiscard]] EngineActivity engine_activity();

// Tests: the clock the recovery window and the activity stamp read (the real one when null), and a
// reset of every signal to its initial value.
void set_optimizer_clock(const Clock* clock);
void reset_optimizer_signals();

} // namespace vornix

template <>
struct vornix::json::Record<vornix::OptimizationProfile> {
  using P = OptimizationProfile;
  static constexpr std::string_view name = "OptimizationProfile";
  static constexpr auto fields = std::tuple{json::required("max_cache_items", &P::max_cache_items),
                                            json::required("disable_blur", &P::disable_blur),
                                            json::required("disable_shadows", &P::disable_shadows),
                                            json::required("fps_limit", &P::fps_limit),
                                            json::required("library_overscan", &P::library_overscan),
                                            json::required("library_preload_rows", &P::library_preload_rows),
                                            json::required("animation_rate", &P::animation_rate),
                                            json::required("audio_priority_boost", &P::audio_priority_boost),
                                            json::required("idle_precompute", &P::idle_precompute),
                                            json::member("max_visible_library_rows", &P::max_visible_library_rows)};
};

template <>
struct vornix::json::Record<vornix::OptimizerState> {
  using S = OptimizerState;
  static constexpr std::string_view name = "OptimizerState";
  static constexpr auto fields = std::tuple{json::required("active_profile", &S::active_profile),
                                            json::required("profile", &S::profile),
                                            json::required("ram_available_gb", &S::ram_available_gb),
                                            json::required("cpu_percent", &S::cpu_percent),
                                            json::required("vornix_foreground", &S::vornix_foreground),
                                            json::required("vornix_minimized", &S::vornix_minimized),
                                            json::required("hardware_tier", &S::hardware_tier),
                                            json::required("frame_stressed", &S::frame_stressed),
                                            json::required("startup_saver_mode", &S::startup_saver_mode),
                                            json::required("main_thread_recovery", &S::main_thread_recovery),
                                            json::required("tiv_boot_tier", &S::tiv_boot_tier),
                                            json::required("tiv_effective_tier", &S::tiv_effective_tier),
                                            json::required("on_battery", &S::on_battery),
                                            json::required("idle_batch_size", &S::idle_batch_size),
                                            json::required("oxe_buffer_ms", &S::oxe_buffer_ms)};
};
