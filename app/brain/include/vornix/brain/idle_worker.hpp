#pragma once

// The brain idle worker "vornix-brain-idle": every 90 s to 12 min, when the machine has room, it
// (A) turns the listening patterns of this weekday and hour into prefetch priorities, (B) reads the
// first 2 MiB of the most urgent prefetch files, (C) folds new listen sessions into affinities and
// patterns under the cross-database journal, (D) keeps the suggested and hygiene crates, (E) measures
// one track's crossfade levels and (F) emits "vornix-brain-updated".
//
// The active profile's folder is read at every cycle and the brain reopened after a switch. The
// library lock is held only to read: sessions are read under it and folded without it, and the
// crates pass takes it per step.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "vornix/base/time.hpp"
#include "vornix/brain/brain_db.hpp"
#include "vornix/brain/crossfade.hpp"
#include "vornix/brain/idle.hpp"

namespace vornix {

struct AppState;
class Application;
class EventSink;
struct SidecarLookup;

inline constexpr std::string_view kBrainIdleThreadName = "vornix-brain-idle";
inline constexpr std::int64_t kSessionBatch = 48;

[[nodiscard]] std::int32_t cycle_limit_for_tier(int tier); // 10, 3, 1
// Weight cut toward zero into 32 bits (saturating, NaN 0), then below 2 raised to 1.
[[nodiscard]] std::int32_t pattern_priority(double weight);

struct SessionOutcome {
  double delta = 0;
  double completion_weight = 0;
  double skip_penalty = 0;
};
// completed (flag, or listened/duration above 0.8): +1.4, 1, 0; early skip (under 30 s): -2.2, 0, 1;
// partial: +0.15, 0, 0.
[[nodiscard]] SessionOutcome session_outcome(bool completed, double listened_secs, double track_secs);

struct IdleCycleReport {
  std::uint32_t prefetch_rows = 0;
  std::uint32_t files_warmed = 0;
  std::uint32_t sessions_folded = 0;
  bool crates_full_pass = false;
  bool crates_ran = false;
  bool crossfade_written = false;
  bool notified = false;
};

class BrainIdleWorker {
public:
  // One working cycle (the budget already allowed it) on the state's active folder.
  IdleCycleReport work_cycle(AppState& state, EventSink& events, int tier, std::stop_token stop = {});

  // The loop: sleeps by tier and recovery, checks the budget, works; ends on the stop request or
  // the shutting-down flag. A brain that cannot be opened is tried again at the next cycle.
  void run(std::weak_ptr<Application> app, std::stop_token stop);

  // The loop's sleep (tests count the cycles); false ends the loop.
  std::function<bool(std::chrono::milliseconds, std::stop_token)> sleep = idle_sleep;

  [[nodiscard]] const std::filesystem::path& folder() const { return dir_; }

private:
  BrainDb* brain_for(const std::filesystem::path& dir);
  std::uint32_t prefetch_from_patterns(BrainDb& brain, const std::filesystem::path& dir, std::int32_t limit);
  std::uint32_t fold_sessions(BrainDb& brain, AppState& state, const std::filesystem::path& dir);

  std::filesystem::path dir_;
  std::optional<BrainDb> brain_;
  CrossfadeRest crossfade_rest_;
};

// The process-wide "started once" flag of the worker.
[[nodiscard]] std::atomic<bool>& brain_idle_started();

} // namespace vornix
