/*
 * Paces background brain work: how long to wait between cycles, and whether the machine is quiet
 * enough for one. Readings come from an installed source if there is one, otherwise from the
 * system.
 */
#include "vornix/brain/idle.hpp"

#include <condition_variable>
#include <mutex>

#include "vornix/governor/budget.hpp"
#include "vornix/hardware/hardware.hpp"

namespace vornix {
namespace {

struct SnapshotSource {
  std::mutex mutex;
  std::function<std::optional<MachineSnapshot>()> source;
};

SnapshotSource& snapshot_source() {
  static SnapshotSource s;
  return s;
}

// A budget with both figures at zero counts as having no reading, and the system is sampled
// directly instead.
std::optional<MachineSnapshot> default_snapshot() {
  const TivBudget budget = background_budget();
  if (budget.cpu_percent > 0 || budget.ram_available_gb > 0)
    return MachineSnapshot{.cpu_percent = budget.cpu_percent, .ram_available_gb = budget.ram_available_gb};
  const SystemResources r = sample_system_resources();
  if (r.system_ram_total_gb <= 0) return std::nullopt;
  return MachineSnapshot{.cpu_percent = r.cpu_usage_percent, .ram_available_gb = r.system_ram_total_gb - r.system_ram_used_gb};
}

} // namespace

std::optional<MachineSnapshot> machine_snapshot() {
  std::function<std::optional<MachineSnapshot>()> source;
  {
    std::lock_guard lock(snapshot_source().mutex);
    // Copied under the lock and called after its release, so a slow source does not block its
    // replacement.
    source = snapshot_source().source;
  }
  return source ? source() : default_snapshot();
}

void set_machine_snapshot_source(std::function<std::optional<MachineSnapshot>()> source) {
  std::lock_guard lock(snapshot_source().mutex);
  snapshot_source().source = std::move(source);
}

// Tier 1 waits 180 seconds, or 360 during recovery.
std::chrono::seconds idle_period(int tier, bool recovery) {
  const std::chrono::seconds base = tier <= 0   ? std::chrono::seconds(90)
                                    : tier == 1 ? std::chrono::seconds(180)
                                                : std::chrono::seconds(360);
  return recovery ? base * 2 : base;
}

// The predicate stays false, so a spurious wake does not shorten the sleep. False means a stop was
// requested.
bool idle_sleep(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  (void)cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

bool brain_budget_allows(const MachineSnapshot& s) {
  if (s.cpu_percent > 55.0 || s.ram_available_gb < 1.2) return false;
  // At 40% CPU a visible foreground window blocks the work and a minimized one does not.
  if (s.cpu_percent >= 35.0 && s.foreground && !s.minimized) return false;
  return true;
}

} // namespace vornix
