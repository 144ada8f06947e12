/*
 * Turns the host readers' raw figures into the library's own values and works out load and disk
 * kind from them. A failed jiffy or memory read passes on as nothing, while an unknown battery
 * charge becomes 100. Load needs two jiffy readings, the earlier one first.
 */
#include "vornix/hardware/machine.hpp"

#include "host_linux.hpp"

namespace vornix {
namespace fs = std::filesystem;

PowerStatus read_power_status(const fs::path& root) {
  PowerStatus p;
  p.on_battery = host::on_battery(root);
  p.battery_percent = host::battery_percent(root).value_or(100);
  return p;
}

std::optional<CpuJiffies> read_cpu_jiffies(const fs::path& root) {
  auto t = host::read_cpu_times(root);
  if (!t) return std::nullopt;
  return CpuJiffies{.total = t->total, .idle = t->idle};
}

// Total 4000 to 4400 with idle 3000 to 3100 gives 300 busy of 400, so 75.
float cpu_percent_between(const CpuJiffies& before, const CpuJiffies& after) {
  // Also keeps the unsigned subtraction from wrapping and the divisor above zero.
  if (after.total <= before.total) return 0;
  const std::uint64_t total = after.total - before.total;
  const std::uint64_t idle = after.idle >= before.idle ? after.idle - before.idle : 0;
  const std::uint64_t busy = idle >= total ? 0 : total - idle;
  return static_cast<float>(100.0 * static_cast<double>(busy) / static_cast<double>(total));
}

std::optional<MemoryBytes> read_memory(const fs::path& root) {
  auto m = host::read_meminfo(root);
  if (!m) return std::nullopt;
  return MemoryBytes{.total = m->total_bytes, .available = m->available_bytes};
}

bool path_on_rotational_disk(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  fs::path target = fs::canonical(path, ec);
  if (ec) target = path;
  std::size_t best = 0;
  std::optional<std::string> device;
  for (const auto& v : host::read_volumes(root)) {
    const fs::path mount(v.mount_point);
    auto m = mount.begin();
    auto t = target.begin();
    std::size_t n = 0;
    for (; m != mount.end() && t != target.end() && *m == *t; ++m, ++t) ++n;
    // The whole mount path must match, by components: /mnt/a does not hold /mnt/ab.
    if (m != mount.end()) continue;
    // At equal depth the later mount wins.
    if (n >= best) {
      best = n;
      device = v.device;
    }
  }
  return device && host::is_rotational(root, *device);
}

} // namespace vornix
