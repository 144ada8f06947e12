#pragma once

// The thread "vornix-playback-delta": every 250 ms (1 s after 30 s without user activity) it reads
// the engine's status report and
// - emits the changed playback values (kind 1) and, every fourth round or while a device switch
//   runs, the engine vitals (kind 3) under "vornix-bin";
// - tells the media controls (MPRIS, tray) whether the engine plays;
// - colours the lighting peer after the output level, except on battery or in the eco tier;
// - every eighth round makes sure that the output device in use has an output profile.
// Started once by set-up after the audio thread; it ends when the shutdown flag is set or its stop
// token is asked to stop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"
#include "vornix/emit/emit.hpp"
#include "vornix/oxe_engine/delta_watch_frames.hpp"
#include "vornix/oxe_engine/delta_watch_lighting.hpp"
#include "vornix/oxe_engine/device_profiles_store.hpp"
#include "vornix/oxe_engine/status.hpp"

namespace vornix {

inline constexpr std::string_view kPlaybackDeltaThreadName = "vornix-playback-delta";
inline constexpr std::chrono::milliseconds kDeltaPauseActive{250};
inline constexpr std::chrono::milliseconds kDeltaPauseIdle{1000};
inline constexpr std::uint64_t kUserIdleAfterMs = 30'000;
inline constexpr int kEcoTier = 2;

// What the watch reaches outside the engine. Unset hooks mean: no application state (no profile
// watch), never shutting down, no user activity recorded, the default tier, no media controls.
struct DeltaWatchHooks {
  EventSink *app = nullptr; // where the frames go; none: nothing is emitted
  std::function<std::optional<std::filesystem::path>()> active_data_dir;
  std::function<bool()> shutting_down;
  // Wall-clock ms of the last user activity, 0 when none.
  std::function<std::uint64_t()> last_user_activity_ms;
  // The effective performance tier; 2 is eco/minimal.
  std::function<int()> effective_tier;
  // Called each round with whether the engine plays (the media controls follow it).
  std::function<void(bool playing)> playing_changed;
  // The engine's status report; oxe_status_snapshot by default.
  std::function<OxeStatusReport()> status;
  LightingOptions lighting;
  OutputProfileEnv profiles; // its system_root is also where the power status is read
  const Clock *clock = nullptr;
};

// Set while the engine plays, as the last round saw it (read by the media controls).
[[nodiscard]] std::atomic<bool> &engine_playing_flag();

class PlaybackDeltaWatch {
public:
  explicit PlaybackDeltaWatch(DeltaWatchHooks hooks);

  // The pause before the next round.
  [[nodiscard]] std::chrono::milliseconds pause() const;
  // One round, without the pause.
  void run_round();
  // Pauses and rounds until shutdown or a stop request; each wait ends early on a stop request.
  void run(std::stop_token stop);

  [[nodiscard]] std::uint8_t rounds() const { return round_; }
  [[nodiscard]] const LightingLink &lighting() const { return lighting_; }

private:
  void light(const OxeStatusReport &status);
  void watch_profiles();
  [[nodiscard]] bool shutting_down() const;

  DeltaWatchHooks hooks_;
  const Clock &clock_;
  LightingLink lighting_;
  PlaybackDeltaTracker tracker_;
  std::uint8_t round_ = 0;
};

// The body of the thread: counts itself among the named workers and runs the watch.
void playback_delta_thread_main(DeltaWatchHooks hooks, std::stop_token stop);
// Starts the thread; fails when the system refuses a thread.
[[nodiscard]] Result<std::jthread> spawn_playback_delta_thread(DeltaWatchHooks hooks);

} // namespace vornix
