#pragma once

// Reads of the kernel's process and device files under a root folder. Every reader tolerates a
// missing or malformed file and reports it as absent.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/hardware/hardware.hpp"

namespace vornix::host {

struct CpuInfo {
  std::uint32_t processors = 0;
  std::optional<std::string> first_brand;
};
[[nodiscard]] CpuInfo read_cpuinfo(const std::filesystem::path &root);

struct MemInfo {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};
[[nodiscard]] std::optional<MemInfo> read_meminfo(const std::filesystem::path &root);

// Jiffies of the aggregate "cpu" line of proc/stat and the number of per-processor lines.
struct CpuTimes {
  std::uint64_t total = 0;
  std::uint64_t idle = 0; // idle + iowait
  std::uint32_t processors = 0;
};
[[nodiscard]] std::optional<CpuTimes> read_cpu_times(const std::filesystem::path &root);

struct Volume {
  std::string device;      // as the mount table names it
  std::string mount_point; // unescaped
};
// Block-device volumes, each device once, in mount-table order.
[[nodiscard]] std::vector<Volume> read_volumes(const std::filesystem::path &root);
[[nodiscard]] bool is_rotational(const std::filesystem::path &root, std::string_view device);
[[nodiscard]] std::optional<VolumeSpace> statvfs_space(const std::filesystem::path &path);

// True when a mains supply reports itself offline and none online, or, with no mains supply that can
// tell, when a battery reports that it is discharging. A machine that cannot tell is on mains.
[[nodiscard]] bool on_battery(const std::filesystem::path &root);
// Some "Mains" entry reads online 0 and none reads 1; no Mains entry at all is mains power.
[[nodiscard]] bool ac_line_offline(const std::filesystem::path& root);

struct ProcessInfo {
  int pid = 0;
  std::string name;
  std::uint64_t resident_bytes = 0;
  std::uint64_t cpu_ticks = 0; // utime + stime
};
[[nodiscard]] std::optional<ProcessInfo> read_process(const std::filesystem::path &root, int pid);
// Every readable process, by ascending pid.
[[nodiscard]] std::vector<ProcessInfo> list_processes(const std::filesystem::path &root);

} // namespace vornix::host
