#pragma once

// The machine as the application sees it: a hardware profile with the performance tier derived from
// it, a load sample of this process and the machine, and the heaviest processes by memory.
//
// Everything is read from a root folder ("/" in the application, a fixture tree in tests): the
// processors and load from proc/cpuinfo and proc/stat, memory from proc/meminfo, volumes from
// proc/self/mounts with statvfs, the disk kind from sys/block/<disk>/queue/rotational, the power
// source from sys/class/power_supply and processes from proc/<pid>/stat and status.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vornix/base/clock.hpp"
#include "vornix/base/json.hpp"

namespace vornix {

struct SystemProfile {
  std::uint32_t cpu_cores = 1;
  std::string cpu_brand = "Unknown CPU";
  double ram_total_gb = 0;
  double disk_total_gb = 0;
  double disk_free_gb = 0;
  std::string performance_tier = "minimal";
  bool rotational_disk = false;
  bool on_battery = false;
};

struct SystemResources {
  double vornix_ram_mb = 0;
  float vornix_cpu_percent = 0;
  double system_ram_used_gb = 0;
  double system_ram_total_gb = 0;
  float cpu_usage_percent = 0;

  friend bool operator==(const SystemResources &, const SystemResources &) = default;
};

// One element of the top-process list.
struct TopProcessEntry {
  std::string exe_name;
  double memory_mb = 0;
  float cpu_percent = 0;

  friend bool operator==(const TopProcessEntry &, const TopProcessEntry &) = default;
};

template <> struct json::Record<SystemProfile> {
  static constexpr std::string_view name = "SystemProfile";
  static constexpr auto fields = std::tuple{json::required("cpu_cores", &SystemProfile::cpu_cores),
                                            json::required("cpu_brand", &SystemProfile::cpu_brand),
                                            json::required("ram_total_gb", &SystemProfile::ram_total_gb),
                                            json::required("disk_total_gb", &SystemProfile::disk_total_gb),
                                            json::required("disk_free_gb", &SystemProfile::disk_free_gb),
                                            json::required("performance_tier", &SystemProfile::performance_tier),
                                            json::required("rotational_disk", &SystemProfile::rotational_disk),
                                            json::required("on_battery", &SystemProfile::on_battery)};
};

template <> struct json::Record<SystemResources> {
  static constexpr std::string_view name = "SystemResources";
  static constexpr auto fields = std::tuple{json::required("vornix_ram_mb", &SystemResources::vornix_ram_mb),
                                            json::required("vornix_cpu_percent", &SystemResources::vornix_cpu_percent),
                                            json::required("system_ram_used_gb", &SystemResources::system_ram_used_gb),
                                            json::required("system_ram_total_gb", &SystemResources::system_ram_total_gb),
                                            json::required("cpu_usage_percent", &SystemResources::cpu_usage_percent)};
};

template <> struct json::Record<TopProcessEntry> {
  static constexpr std::string_view name = "TopProcessEntry";
  static constexpr auto fields =
      std::tuple{json::required("exe_name", &TopProcessEntry::exe_name), json::required("memory_mb", &TopProcessEntry::memory_mb),
                 json::required("cpu_percent", &TopProcessEntry::cpu_percent)};
};

struct VolumeSpace {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

// Where and how the machine is read.
struct HostSource {
  std::filesystem::path root = "/";
  // The application's own process; this process when empty.
  std::optional<int> pid;
  // Waits between the two reads of a load sample and ages the caches; the real clock when null.
  const Clock *clock = nullptr;
  // Space of the volume mounted at a mount point (a path inside the machine, not under root);
  // statvfs of root/mount point when empty, nothing when the volume cannot be queried.
  std::function<std::optional<VolumeSpace>(const std::filesystem::path &)> volume_space;
};

// "performance", "balanced" or "minimal" for a machine of this many logical processors, this
// processor brand and this much memory in GiB.
[[nodiscard]] std::string performance_tier_for(std::uint32_t cpu_cores, std::string_view cpu_brand, double ram_gb);

// Never fails: what cannot be read counts as absent (1 core, "Unknown CPU", zero sizes, mains power).
[[nodiscard]] SystemProfile probe_hardware_profile(const HostSource &host = {});

// Whether the machine runs on battery by its AC line: a "Mains" supply under root/sys/class/power_supply
// reads offline and none reads online. Without a Mains entry, or unreadable, it is mains power.
[[nodiscard]] bool ac_line_offline(const std::filesystem::path& root = "/");

// The profile as pretty-printed JSON (two-space indent), for the diagnostic export.
[[nodiscard]] std::string serialize_hardware_profile(const SystemProfile &profile);

inline constexpr std::chrono::seconds kHardwareCacheTtl{20};
inline constexpr std::chrono::milliseconds kLoadSampleWindow{280};
inline constexpr std::uint64_t kTopProcessesDefaultLimit = 6;
inline constexpr std::uint64_t kTopProcessesMaxLimit = 20;
inline constexpr std::size_t kTopProcessesCached = 12;

// The load sample and the top-process list, each cached for kHardwareCacheTtl behind its own lock.
// Any thread. A caller that finds a measurement in progress waits for it and shares its result.
class HardwareMonitor {
public:
  explicit HardwareMonitor(HostSource host = {});
  ~HardwareMonitor();
  HardwareMonitor(const HardwareMonitor &) = delete;
  HardwareMonitor &operator=(const HardwareMonitor &) = delete;

  // A fresh measurement spans kLoadSampleWindow. Never fails: a process that cannot be read gives
  // 0 memory and 0 processor use.
  [[nodiscard]] SystemResources sample_system_resources();

  // Heaviest first by resident memory. Limit: kTopProcessesDefaultLimit when absent, at least 1, at
  // most kTopProcessesMaxLimit; a cached list of fewer entries gives what it holds. The processor
  // share is 0: one listing cannot measure it.
  [[nodiscard]] std::vector<TopProcessEntry> top_processes(std::optional<std::uint64_t> limit);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide monitor that the commands and other subsystems share.
[[nodiscard]] HardwareMonitor &process_hardware_monitor();

// Through the process-wide monitor.
[[nodiscard]] SystemResources sample_system_resources();

// The process's memory in MiB, the first figure of sample_system_resources, read at once: no sample window and no
// wait behind someone else's measurement, for figures asked for many times a second (the engine status). 0 when
// the process cannot be read.
[[nodiscard]] double process_memory_mb(const HostSource& host = {});

// Front-end commands.
[[nodiscard]] SystemProfile get_hardware_profile_cmd();
[[nodiscard]] SystemResources get_system_resources_cmd();
[[nodiscard]] std::vector<TopProcessEntry> get_top_processes_cmd(std::optional<std::uint64_t> limit);

} // namespace vornix
