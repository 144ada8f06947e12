/*
 * Turns raw readings from the host functions into a hardware profile, a load sample and a list of
 * the heaviest processes. The profile is probed anew on each call, while the load sample and the
 * process list go through a monitor that caches them. The monitor holds a cache's lock while it
 * measures, so callers arriving meanwhile wait and then find a fresh value. Free functions and
 * commands forward to one process-wide monitor. Counts in bytes and ticks become MiB, GiB and
 * percent here and not in the host layer.
 */
#include "vornix/hardware/hardware.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "host_linux.hpp"
#include "vornix/base/guarded.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr double kMiB = 1024.0 * 1024.0;

// Fewer than 3 processors count as low end whatever the brand. The brand is folded to lower case
// for ASCII letters only, independent of the locale, and searched for the marks anywhere in the
// text.
bool is_low_end(std::uint32_t cpu_cores, std::string_view cpu_brand) {
  std::string lower(cpu_brand);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  static constexpr std::array<std::string_view, 5> kLowEndBrands{"celeron", "pentium", "athlon", "a4-", "a6-"};
  return cpu_cores < 3 ||
         std::any_of(kLowEndBrands.begin(), kLowEndBrands.end(), [&](auto b) { return lower.find(b) != std::string::npos; });
}

const Clock &clock_of(const HostSource &host) { return host.clock ? *host.clock : system_clock(); }

int pid_of(const HostSource &host) { return host.pid ? *host.pid : static_cast<int>(::getpid()); }

std::optional<VolumeSpace> volume_space(const HostSource &host, const std::string &mount_point) {
  if (host.volume_space) return host.volume_space(mount_point);
  // The leading slash has to go: joining root with an absolute path would discard root and query
  // the real machine instead of the fixture tree.
  return host::statvfs_space(host.root / fs::path(mount_point).relative_path());
}

template <class T> struct Cached {
  T value;
  std::chrono::steady_clock::time_point at;
};

// An entry exactly kHardwareCacheTtl old is already stale. The steady clock keeps changes of the
// wall time from stretching or cutting the age.
bool fresh(const auto &cached, const Clock &clock) {
  return cached.has_value() && clock.steady() - cached->at < kHardwareCacheTtl;
}

// Blocks for kLoadSampleWindow, because processor use is the difference between two cumulative
// readings. Memory needs one reading and is taken after the wait.
SystemResources measure(const HostSource &host) {
  const Clock &clock = clock_of(host);
  const int pid = pid_of(host);
  auto cpu0 = host::read_cpu_times(host.root);
  auto proc0 = host::read_process(host.root, pid);
  clock.sleep_for(kLoadSampleWindow);
  auto cpu1 = host::read_cpu_times(host.root);
  auto proc1 = host::read_process(host.root, pid);
  auto mem = host::read_meminfo(host.root);

  SystemResources r;
  std::uint64_t elapsed = 0;
  // Requiring the total to have grown avoids both a division by zero and a wrapped unsigned
  // difference; otherwise the percentages stay 0.
  if (cpu0 && cpu1 && cpu1->total > cpu0->total) {
    elapsed = cpu1->total - cpu0->total;
    // The idle counters can step back between readings, so a drop counts as no idle time, and the
    // cap keeps the busy part from wrapping. With 112 ticks elapsed and 84 idle, the use is 25 %.
    std::uint64_t idle = cpu1->idle >= cpu0->idle ? cpu1->idle - cpu0->idle : 0;
    idle = std::min(idle, elapsed);
    r.cpu_usage_percent = static_cast<float>(static_cast<double>(elapsed - idle) / static_cast<double>(elapsed) * 100.0);
  }
  if (proc1) {
    r.vornix_ram_mb = static_cast<double>(proc1->resident_bytes) / kMiB;
    if (proc0 && elapsed > 0 && proc1->cpu_ticks >= proc0->cpu_ticks) {
      // Share of one processor, as per-process figures are usually shown.
      double per_cpu = static_cast<double>(elapsed) / std::max<std::uint32_t>(cpu1->processors, 1);
      // On 4 processors 112 elapsed ticks are 28 per processor, so a process that used 14 shows 50
      // %. A process busy on several processors can exceed 100.
      r.vornix_cpu_percent = static_cast<float>(static_cast<double>(proc1->cpu_ticks - proc0->cpu_ticks) / per_cpu * 100.0);
    }
  }
  if (mem) {
    r.system_ram_total_gb = static_cast<double>(mem->total_bytes) / kGiB;
    // Cannot wrap: read_meminfo caps the available bytes at the total.
    r.system_ram_used_gb = static_cast<double>(mem->total_bytes - mem->available_bytes) / kGiB;
  }
  return r;
}

std::vector<TopProcessEntry> list_top(const HostSource &host, std::size_t keep) {
  auto processes = host::list_processes(host.root);
  std::erase_if(processes, [](const host::ProcessInfo &p) { return p.name.empty(); });
  // The list arrives in ascending pid order and the sort is stable, so processes of equal size
  // keep that order from one listing to the next.
  std::stable_sort(processes.begin(), processes.end(),
                   [](const host::ProcessInfo &a, const host::ProcessInfo &b) { return a.resident_bytes > b.resident_bytes; });
  if (processes.size() > keep) processes.resize(keep);
  std::vector<TopProcessEntry> out;
  out.reserve(processes.size());
  for (auto &p : processes)
    out.push_back({.exe_name = std::move(p.name), .memory_mb = static_cast<double>(p.resident_bytes) / kMiB, .cpu_percent = 0});
  return out;
}

std::vector<TopProcessEntry> first(const std::vector<TopProcessEntry> &list, std::size_t n) {
  return {list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(n, list.size()))};
}

} // namespace

// The order of the tests matters. The first lets 6 processors with 24 GiB win even with a low-end
// brand. After that a low-end machine needs more memory for the same tier: at 6 GiB it is
// "minimal" where another is "balanced", and at 16 GiB "balanced" where another is "performance".
std::string performance_tier_for(std::uint32_t cpu_cores, std::string_view cpu_brand, double ram_gb) {
  const bool low_end = is_low_end(cpu_cores, cpu_brand);
  if (cpu_cores >= 6 && ram_gb >= 24.0) return "performance";
  if (ram_gb <= 4.5 || (low_end && ram_gb <= 6.0)) return "minimal";
  if (ram_gb <= 12.0 || (low_end && ram_gb <= 16.0)) return "balanced";
  return "performance";
}

SystemProfile probe_hardware_profile(const HostSource &host) {
  SystemProfile p;
  auto cpu = host::read_cpuinfo(host.root);
  std::uint32_t cores = cpu.processors;
  // Some cpuinfo layouts have no "processor" lines; the per-processor lines of proc/stat then give
  // the count.
  if (cores == 0) {
    if (auto times = host::read_cpu_times(host.root)) cores = times->processors;
  }
  p.cpu_cores = std::max<std::uint32_t>(cores, 1);
  if (cpu.first_brand) p.cpu_brand = *cpu.first_brand;

  if (auto mem = host::read_meminfo(host.root)) p.ram_total_gb = static_cast<double>(mem->total_bytes) / kGiB;

  std::uint64_t total = 0, available = 0;
  for (const auto &v : host::read_volumes(host.root)) {
    // A volume whose space cannot be queried adds nothing to the sums but still takes part in the
    // search for a rotating disk. One such disk is enough to set the flag.
    if (auto space = volume_space(host, v.mount_point)) {
      total += space->total_bytes;
      available += space->available_bytes;
    }
    if (!p.rotational_disk && host::is_rotational(host.root, v.device)) p.rotational_disk = true;
  }
  p.disk_total_gb = static_cast<double>(total) / kGiB;
  p.disk_free_gb = static_cast<double>(available) / kGiB;

  p.performance_tier = performance_tier_for(p.cpu_cores, p.cpu_brand, p.ram_total_gb);
  p.on_battery = host::on_battery(host.root);
  return p;
}

bool ac_line_offline(const std::filesystem::path& root) { return host::ac_line_offline(root); }

std::string serialize_hardware_profile(const SystemProfile &profile) { return json::to_text(profile, json::Style::Pretty); }

// Two separate locks, so asking for the process list does not wait out a load sample's window.
struct HardwareMonitor::Impl {
  HostSource host;
  Guarded<std::optional<Cached<SystemResources>>> sample;
  Guarded<std::optional<Cached<std::vector<TopProcessEntry>>>> top;
};

HardwareMonitor::HardwareMonitor(HostSource host) : impl_(std::make_unique<Impl>()) { impl_->host = std::move(host); }
HardwareMonitor::~HardwareMonitor() = default;

SystemResources HardwareMonitor::sample_system_resources() {
  const Clock &clock = clock_of(impl_->host);
  auto cache = impl_->sample.lock();
  if (!cache) return measure(impl_->host); // a poisoned cache is bypassed, never fatal
  if (fresh(**cache, clock)) return (**cache)->value;
  // Measured under the lock and stamped afterwards, so the wait inside measure does not use up the
  // entry's lifetime.
  auto r = measure(impl_->host);
  **cache = Cached<SystemResources>{r, clock.steady()};
  return r;
}

std::vector<TopProcessEntry> HardwareMonitor::top_processes(std::optional<std::uint64_t> limit) {
  const std::size_t n =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(limit.value_or(kTopProcessesDefaultLimit), 1, kTopProcessesMaxLimit));
  // Caches at least 12 entries even for a small request, so later, larger ones can be served.
  // After a first call for 3, a call for 20 within the lifetime gets at most 12.
  const std::size_t keep = std::max(n, kTopProcessesCached);
  const Clock &clock = clock_of(impl_->host);
  auto cache = impl_->top.lock();
  if (!cache) return list_top(impl_->host, n);
  if (fresh(**cache, clock)) return first((**cache)->value, n);
  auto list = list_top(impl_->host, keep);
  auto out = first(list, n);
  **cache = Cached<std::vector<TopProcessEntry>>{std::move(list), clock.steady()};
  return out;
}

HardwareMonitor &process_hardware_monitor() {
  static HardwareMonitor monitor;
  return monitor;
}

SystemResources sample_system_resources() { return process_hardware_monitor().sample_system_resources(); }

// Goes around the monitor and its locks with a single read of the process.
double process_memory_mb(const HostSource& host) {
  const auto process = host::read_process(host.root, pid_of(host));
  return process ? static_cast<double>(process->resident_bytes) / kMiB : 0.0;
}

SystemProfile get_hardware_profile_cmd() { return probe_hardware_profile(); }

SystemResources get_system_resources_cmd() { return sample_system_resources(); }

std::vector<TopProcessEntry> get_top_processes_cmd(std::optional<std::uint64_t> limit) {
  return process_hardware_monitor().top_processes(limit);
}

} // namespace vornix
