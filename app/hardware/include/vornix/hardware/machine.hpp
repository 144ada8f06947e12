#pragma once

// Single readings of the machine for callers that keep their own history (the governor's tick): the
// power source and charge, the processors' cumulative times, memory, and the disk kind under a path.
// Every reading is taken under a root folder ("/" on the machine, a fixture tree in tests) and
// tolerates what cannot be read.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vornix {

struct PowerStatus {
  bool on_battery = false;
  std::uint8_t battery_percent = 100; // capped at 100
};
// Nothing readable counts as mains at 100 %.
[[nodiscard]] PowerStatus read_power_status(const std::filesystem::path& root);

// Cumulative jiffies of all processors: the total and the idle share (idle + iowait).
struct CpuJiffies {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
};
[[nodiscard]] std::optional<CpuJiffies> read_cpu_jiffies(const std::filesystem::path& root);
// Busy share in percent between two readings; 0 when no time passed.
[[nodiscard]] float cpu_percent_between(const CpuJiffies& before, const CpuJiffies& after);

struct MemoryBytes {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};
[[nodiscard]] std::optional<MemoryBytes> read_memory(const std::filesystem::path& root);

// Whether the volume holding `path` (the mount point that is the longest leading part of it,
// compared component by component; the later one on a tie) lies on a rotating disk. False when no
// mounted volume matches.
[[nodiscard]] bool path_on_rotational_disk(const std::filesystem::path& root, const std::filesystem::path& path);

} // namespace vornix
