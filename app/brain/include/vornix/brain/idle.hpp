#pragma once

// What the idle workers read of the machine, and their sleeps. Until the desktop governor publishes
// its optimizer state, the snapshot is the budget's figures when a test sets them, else the host's
// own CPU load and free memory; the window's focus is not known and counts as "not in the
// foreground, not minimised". Sleeps end early on a stop request.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

namespace vornix {

struct MachineSnapshot {
  double cpu_percent = 0;
  double ram_available_gb = 0;
  bool foreground = false;
  bool minimized = false;
  bool idle_precompute = true; // the optimizer profile allows idle precomputation
};

// None while no state can be read (the workers then skip their cycle).
[[nodiscard]] std::optional<MachineSnapshot> machine_snapshot();
// Tests: a fixed source; an empty function restores the default.
void set_machine_snapshot_source(std::function<std::optional<MachineSnapshot>()> source);

// The base period of the idle workers: 90, 180, 360 s by tier (0..2), doubled in recovery.
[[nodiscard]] std::chrono::seconds idle_period(int tier, bool recovery);

// False when the stop request ended the wait.
bool idle_sleep(std::chrono::milliseconds d, std::stop_token stop);

// The brain idle worker's budget: CPU above 55 %, under 1.2 GB free, or 35 % and more while the
// window is in front and not minimised, skip the cycle.
[[nodiscard]] bool brain_budget_allows(const MachineSnapshot& s);

} // namespace vornix
