/*
 * Runs the background loop that watches engine status and passes it on. Each turn pauses, takes
 * one status snapshot, and from it drives the lights, the playing flag, the vitals and the delta
 * events; every eighth round it also looks after output device profiles. The pause depends on
 * recent user activity. The hooks supply status, clock, app and shutdown test, and the places that
 * use a hook check first whether it is set. The loop ends on a stop request or when the shutdown
 * hook says so.
 */
#include "vornix/oxe_engine/delta_watch_thread.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "vornix/base/thread.hpp"
#include "vornix/oxe/output.hpp"
#include "vornix/workers/workers.hpp"

namespace vornix {

std::atomic<bool> &engine_playing_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

PlaybackDeltaWatch::PlaybackDeltaWatch(DeltaWatchHooks hooks)
    : hooks_(std::move(hooks)), clock_(hooks_.clock != nullptr ? *hooks_.clock : system_clock()),
      lighting_([&] {
        LightingOptions o = hooks_.lighting;
        // A clock set for the lighting itself wins; otherwise the link measures its retry time
        // with the same clock as the watch.
        if (o.clock == nullptr) o.clock = hooks_.clock;
        return o;
      }()) {}

bool PlaybackDeltaWatch::shutting_down() const { return hooks_.shutting_down && hooks_.shutting_down(); }

std::chrono::milliseconds PlaybackDeltaWatch::pause() const {
  const std::uint64_t last = hooks_.last_user_activity_ms ? hooks_.last_user_activity_ms() : 0;
  // 0 means no activity time is known, which counts as an active user.
  if (last == 0) return kDeltaPauseActive;
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count();
  const std::uint64_t now = now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms);
  // An activity time ahead of the clock counts as no idle time; plain unsigned subtraction of 5200
  // from 5000 would give a huge value and select the idle pause.
  const std::uint64_t idle = now > last ? now - last : 0;
  return idle >= kUserIdleAfterMs ? kDeltaPauseIdle : kDeltaPauseActive;
}

void PlaybackDeltaWatch::light(const OxeStatusReport &status) {
  const auto power = read_ac_line_status(hooks_.profiles.system_root);
  // Nothing is sent on battery, so the lights are left as they were. A power state that cannot be
  // read does not count as battery.
  if (power && *power == AcLineStatus::Offline) return;
  if (hooks_.effective_tier && hooks_.effective_tier() == kEcoTier) return;
  lighting_.send_colour(lighting_colour(status.active, status.output_peak));
}

void PlaybackDeltaWatch::watch_profiles() {
  if (!hooks_.active_data_dir) return;
  // Without a data directory or any listed device there is nothing to match, and the check simply
  // comes round again later.
  const auto data_dir = hooks_.active_data_dir();
  if (!data_dir) return;
  auto devices = list_output_devices();
  if (!devices || devices->empty()) return;
  const auto preferred = preferred_output_device();
  const std::string_view chosen = preferred ? trim_device_id(*preferred) : std::string_view{};
  // The picker names a device by its name, older choices by its position.
  if (!chosen.empty() &&
      std::any_of(devices->begin(), devices->end(), [&](const auto& d) { return d.id == chosen || d.name == chosen; })) {
    auto profiles = read_output_profiles(*data_dir);
    if (!profiles) return; // a damaged file is left for a command to keep aside
    if (!profiles->contains(std::string(chosen))) apply_output_device_profile(*data_dir, *preferred, hooks_.profiles);
    return;
  }
  // A chosen device that is not connected stays chosen: the default sounds meanwhile, and applying the
  // default's profile would make it the choice.
  if (!chosen.empty()) return;
  // No choice: the system's default device gets its profile once, and the choice stays "the default",
  // not the position the default has in today's list.
  auto def = std::find_if(devices->begin(), devices->end(), [](const auto &d) { return d.is_default; });
  if (def == devices->end()) return;
  auto profiles = read_output_profiles(*data_dir);
  if (!profiles || profiles->contains(def->id)) return;
  apply_output_device_profile(*data_dir, def->id, hooks_.profiles);
  // Writes back the choice read at the start, which on this path is none or blank.
  set_preferred_output_device(preferred);
}

void PlaybackDeltaWatch::run_round() {
  // Taken once and used by the steps below, so the lights, flag and events of a round agree with
  // each other.
  const OxeStatusReport status = hooks_.status ? hooks_.status() : oxe_status_snapshot();

  light(status);

  ++round_;
  if (round_ % 8 == 0) watch_profiles();

  // Stored before the hook runs, so a hook that reads the flag sees the new value. The hook is
  // called every round, even when nothing changed.
  engine_playing_flag().store(status.active);
  if (hooks_.playing_changed) hooks_.playing_changed(status.active);

  // Vitals go out every fourth round, but every round while a device switch is under way.
  if (hooks_.app != nullptr && (status.device_switching || round_ % 4 == 0)) {
    const auto vitals = engine_vitals_payload(status);
    emit_bin_event(*hooks_.app, static_cast<std::uint8_t>(BinKind::PlaybackStatus), vitals);
  }

  // The tracker is advanced even without an app, so its baseline and the sequence keep following
  // the engine.
  if (auto delta = tracker_.next(playback_delta_values(status), delta_sequence()); delta && hooks_.app != nullptr)
    emit_bin_event(*hooks_.app, static_cast<std::uint8_t>(BinKind::PlaybackDelta), *delta);
}

void PlaybackDeltaWatch::run(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any wake;
  while (!stop.stop_requested() && !shutting_down()) {
    const auto wait = pause();
    if (hooks_.clock != nullptr) {
      // A supplied clock does the waiting itself; a stop request is then noticed only after its
      // sleep returns.
      hooks_.clock->sleep_for(wait);
    } else {
      std::unique_lock lock(m);
      // The predicate is never true, so a spurious wake-up goes back to waiting and only the
      // time-out or a stop request ends the pause.
      wake.wait_for(lock, stop, wait, [] { return false; });
    }
    // Tested again because either can arrive during the pause, and no round should start after it.
    if (stop.stop_requested() || shutting_down()) return;
    run_round();
  }
}

void playback_delta_thread_main(DeltaWatchHooks hooks, std::stop_token stop) {
  PlaybackDeltaWatch watch(std::move(hooks));
  watch.run(std::move(stop));
}

Result<std::jthread> spawn_playback_delta_thread(DeltaWatchHooks hooks) {
  // The lambda is mutable so the hooks can be moved out of it, which fits a body that runs once.
  // Destroying the returned jthread requests a stop and joins, so the caller must keep it for as
  // long as the watch should run.
  return spawn_worker_thread(std::string(kPlaybackDeltaThreadName), [hooks = std::move(hooks)](std::stop_token stop) mutable {
    playback_delta_thread_main(std::move(hooks), std::move(stop));
  });
}

} // namespace vornix
