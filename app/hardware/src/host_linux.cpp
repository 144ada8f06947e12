/*
 * Reads the Linux proc, sys and dev trees under a given root and parses them into plain
 * structures. Each reader loads a whole text file, walks it line by line and splits it with the
 * small helpers at the top, whose results are views into that text. Missing files and malformed
 * values become empty optionals, zeros or defaults, not errors. No state is kept between calls, so
 * rates and caching are up to the callers.
 */
#include "host_linux.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <set>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/read_file.hpp"

namespace vornix::host {
namespace fs = std::filesystem;

namespace {

// The path of an absolute machine path inside root.
fs::path under(const fs::path &root, std::string_view machine_path) {
  // Joining with an absolute path would replace root, so the leading slashes are removed first.
  while (!machine_path.empty() && machine_path.front() == '/')
    machine_path.remove_prefix(1);
  return root / fs::path(machine_path);
}

std::optional<std::string> read_text(const fs::path& p) { return read_whole_file(p); }

std::string_view trim(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && is_space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_space(s.back()))
    s.remove_suffix(1);
  return s;
}

// A last line without a newline is still passed on, and a closing newline adds no empty line.
// Empty lines in the middle are passed as empty views.
template <class F> void for_each_line(std::string_view text, F &&f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// The parts are views into s and live no longer than its text. Runs of blanks give no empty parts,
// so positions in the result match the field numbers of the line.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
      ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t')
      ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The whole text has to be a number in range: "12x", "-1", an empty text and an overflow all give
// nothing.
std::optional<std::uint64_t> to_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "key<sep>value" lines as in cpuinfo, meminfo and status: the trimmed key and the trimmed value.
std::optional<std::pair<std::string_view, std::string_view>> key_value(std::string_view line) {
  // Splits at the first colon, so later colons stay in the value.
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{trim(line.substr(0, colon)), trim(line.substr(colon + 1))};
}

// "1234 kB" → bytes.
std::optional<std::uint64_t> kib_field(std::string_view value) {
  auto parts = split_ws(value);
  if (parts.empty()) return std::nullopt;
  auto n = to_u64(parts[0]);
  if (!n) return std::nullopt;
  return *n * 1024;
}

// Mount tables escape blanks, tabs, newlines and backslashes as three octal digits.
std::string unescape_mount_field(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The backslash counts as an escape only with three more characters after it, all octal
    // digits. "\040" becomes 4 * 8 = 32, a blank; anything else is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      auto oct = s.substr(i + 1, 3);
      if (oct.size() == 3 && std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Without a /dev/ device a mount is virtual or remote, such as proc, tmpfs or a network share, and
// is left out of the disk totals. The named types are read-only image and disc formats.
bool is_pseudo_volume(std::string_view device, std::string_view fstype) {
  if (!device.starts_with("/dev/")) return true;
  if (device.starts_with("/dev/loop")) return true; // read-only images (snaps and the like)
  return fstype == "squashfs" || fstype == "iso9660" || fstype == "udf";
}

// Text other than 0 or 1 gives nothing, so callers can tell an unknown flag from a cleared one.
std::optional<bool> read_flag(const fs::path &p) {
  auto t = read_text(p);
  if (!t) return std::nullopt;
  auto v = trim(*t);
  if (v == "1") return true;
  if (v == "0") return false;
  return std::nullopt;
}

} // namespace

CpuInfo read_cpuinfo(const fs::path &root) {
  CpuInfo info;
  auto text = read_text(under(root, "/proc/cpuinfo"));
  if (!text) return info;
  std::optional<std::string> current_brand;
  bool in_processor = false;
  for_each_line(*text, [&](std::string_view line) {
    auto kv = key_value(line);
    if (!kv) return;
    if (kv->first == "processor") {
      ++info.processors;
      // A "model name" counts only after a "processor" line, and the first one that is not empty
      // is kept for the whole machine.
      in_processor = true;
    } else if (in_processor && kv->first == "model name" && !info.first_brand && !kv->second.empty()) {
      info.first_brand = std::string(kv->second);
    }
  });
  return info;
}

std::optional<MemInfo> read_meminfo(const fs::path &root) {
  auto text = read_text(under(root, "/proc/meminfo"));
  if (!text) return std::nullopt;
  std::optional<std::uint64_t> total, available, free_bytes;
  for_each_line(*text, [&](std::string_view line) {
    auto kv = key_value(line);
    if (!kv) return;
    if (kv->first == "MemTotal")
      total = kib_field(kv->second);
    else if (kv->first == "MemAvailable")
      available = kib_field(kv->second);
    else if (kv->first == "MemFree")
      free_bytes = kib_field(kv->second);
  });
  if (!total) return std::nullopt;
  // Kernels before 3.14 have no MemAvailable; free memory is the closest figure they give.
  std::uint64_t avail = available ? *available : free_bytes.value_or(0);
  // The cap lets callers subtract available from total without wrapping.
  return MemInfo{.total_bytes = *total, .available_bytes = std::min(avail, *total)};
}

std::optional<CpuTimes> read_cpu_times(const fs::path &root) {
  auto text = read_text(under(root, "/proc/stat"));
  if (!text) return std::nullopt;
  std::optional<CpuTimes> times;
  std::uint32_t processors = 0;
  for_each_line(*text, [&](std::string_view line) {
    if (!line.starts_with("cpu")) return;
    auto parts = split_ws(line);
    if (parts.empty()) return;
    // The bare "cpu" line holds the sums over all processors; "cpu0", "cpu1" and so on are only
    // counted.
    if (parts[0] != "cpu") {
      ++processors;
      return;
    }
    // user nice system idle iowait irq softirq steal; guest time is already inside user and nice.
    CpuTimes t;
    // Stopping at the eighth number leaves out guest time, which would be counted twice. For "cpu
    // 100 0 50 800 50 0 0 0" the total is 1000 and the idle part 800 + 50 = 850.
    for (std::size_t i = 1; i < parts.size() && i <= 8; ++i) {
      auto v = to_u64(parts[i]).value_or(0);
      t.total += v;
      if (i == 4 || i == 5) t.idle += v;
    }
    times = t;
  });
  // The count goes in after the walk because the per-processor lines follow the summary line in
  // the file.
  if (times) times->processors = processors;
  return times;
}

std::vector<Volume> read_volumes(const fs::path &root) {
  auto text = read_text(under(root, "/proc/self/mounts"));
  if (!text) text = read_text(under(root, "/proc/mounts"));
  std::vector<Volume> out;
  if (!text) return out;
  std::set<std::string> seen;
  for_each_line(*text, [&](std::string_view line) {
    auto parts = split_ws(line);
    if (parts.size() < 3) return;
    auto device = unescape_mount_field(parts[0]);
    if (is_pseudo_volume(device, parts[2])) return;
    // The first mount point of a device is kept, so its space is not added up more than once.
    if (!seen.insert(device).second) return; // bind mounts and subvolumes of one device
    out.push_back({.device = std::move(device), .mount_point = unescape_mount_field(parts[1])});
  });
  return out;
}

// Works out the kernel's name for the device, then looks for it as a whole disk and after that as
// a partition. What cannot be found or read counts as not rotating.
bool is_rotational(const fs::path &root, std::string_view device) {
  std::error_code ec;
  fs::path dev = under(root, device);
  std::string name = dev.filename().string();
  // /dev/mapper/x and /dev/disk/by-*/x are relative links to the kernel's own name.
  if (fs::is_symlink(dev, ec)) {
    auto target = fs::read_symlink(dev, ec);
    // The link is resolved as text and not followed, so it also works where the target does not
    // exist under root. /dev/mapper/data pointing to ../dm-0 gives dm-0. An absolute target leaves
    // the name as it was.
    if (!ec && target.is_relative()) name = (dev.parent_path() / target).lexically_normal().filename().string();
  }
  if (name.empty()) return false;
  fs::path block = under(root, "/sys/block");
  if (auto flag = read_flag(block / name / "queue" / "rotational")) return *flag;
  // A partition is a sub-folder of its disk.
  for (fs::directory_iterator it(block, ec), end; !ec && it != end; it.increment(ec)) {
    // For sda1 no sys/block/sda1 exists, but sys/block/sda/sda1 does, and the flag is then read
    // from sda.
    if (fs::exists(it->path() / name, ec)) return read_flag(it->path() / "queue" / "rotational").value_or(false);
  }
  return false;
}

std::optional<VolumeSpace> statvfs_space(const fs::path &path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // Both block counts are in units of f_frsize, not f_bsize. f_bavail leaves out blocks reserved
  // for privileged users, so this is what an ordinary process can still fill. The counts are
  // widened before multiplying.
  return VolumeSpace{.total_bytes = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize,
                     .available_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize};
}

// Directory order is unspecified, so the signs are gathered first and weighed after the loop. One
// mains supply online outweighs everything else; without it, an offline mains supply or a
// discharging battery is enough.
bool on_battery(const fs::path &root) {
  std::error_code ec;
  bool mains_offline = false, mains_online = false, discharging = false;
  for (fs::directory_iterator it(under(root, "/sys/class/power_supply"), ec), end; !ec && it != end; it.increment(ec)) {
    auto type = read_text(it->path() / "type");
    if (!type) continue;
    auto t = trim(*type);
    if (t == "Mains") {
      if (auto online = read_flag(it->path() / "online")) (*online ? mains_online : mains_offline) = true;
    } else if (t == "Battery") {
      auto status = read_text(it->path() / "status");
      if (status && trim(*status) == "Discharging") discharging = true;
    }
  }
  if (mains_online) return false;
  return mains_offline || discharging;
}

// Gives the first battery with a readable charge and skips the others; the charges of several
// batteries are not combined.
std::optional<std::uint8_t> battery_percent(const fs::path& root) {
  std::error_code ec;
  for (fs::directory_iterator it(under(root, "/sys/class/power_supply"), ec), end; !ec && it != end; it.increment(ec)) {
    auto type = read_text(it->path() / "type");
    if (!type || trim(*type) != "Battery") continue;
    auto text = read_text(it->path() / "capacity");
    if (!text) continue;
    unsigned value = 0;
    auto t = trim(*text);
    auto [end_ptr, err] = std::from_chars(t.data(), t.data() + t.size(), value);
    // The cap comes before the narrowing: 300 would otherwise turn into 44 in 8 bits.
    if (err == std::errc{} && end_ptr == t.data() + t.size()) return static_cast<std::uint8_t>(std::min(value, 100u));
  }
  return std::nullopt;
}

// Unlike on_battery, this ignores the batteries: a discharging battery with no Mains entry gives
// false here and true there. One supply online settles the answer, so the loop can stop early.
bool ac_line_offline(const fs::path& root) {
  std::error_code ec;
  bool offline = false;
  for (fs::directory_iterator it(under(root, "/sys/class/power_supply"), ec), end; !ec && it != end; it.increment(ec)) {
    auto type = read_text(it->path() / "type");
    if (!type || trim(*type) != "Mains") continue;
    auto online = read_flag(it->path() / "online");
    if (online && *online) return false;
    if (online) offline = true;
  }
  return offline;
}

// Without a readable status file the process counts as absent. A missing cmdline or stat only
// costs the longer name or the processor time, which then stays 0.
std::optional<ProcessInfo> read_process(const fs::path &root, int pid) {
  fs::path dir = under(root, "/proc") / std::to_string(pid);
  auto status = read_text(dir / "status");
  if (!status) return std::nullopt;
  ProcessInfo info{.pid = pid};
  for_each_line(*status, [&](std::string_view line) {
    auto kv = key_value(line);
    if (!kv) return;
    if (kv->first == "Name")
      info.name = std::string(kv->second);
    else if (kv->first == "VmRSS")
      info.resident_bytes = kib_field(kv->second).value_or(0);
  });
  // The kernel keeps 15 bytes of the name; the program's path gives the rest when it agrees.
  if (info.name.size() == 15) {
    if (auto cmdline = read_text(dir / "cmdline")) {
      // The arguments are separated by NUL bytes, so building from the C string keeps just the
      // first one.
      std::string argv0(cmdline->c_str());
      auto base = fs::path(argv0).filename().string();
      // The prefix test guards against processes whose first argument is unrelated to their name,
      // such as a script run by an interpreter.
      if (base.size() > info.name.size() && base.starts_with(info.name)) info.name = base;
    }
  }
  if (auto stat = read_text(dir / "stat")) {
    // The name in parentheses may itself hold blanks and parentheses, so fields are counted from
    // the last one. Splitting the whole line would shift them for a name like "a b".
    auto close = stat->rfind(')');
    if (close != std::string::npos) {
      auto fields = split_ws(std::string_view(*stat).substr(close + 1));
      // fields[0] is the state (field 3); utime and stime are fields 14 and 15.
      if (fields.size() > 12) info.cpu_ticks = to_u64(fields[11]).value_or(0) + to_u64(fields[12]).value_or(0);
    }
  }
  // Done last, because the length and prefix tests above have to see the kernel's raw bytes, and a
  // cut at 15 bytes can split a character.
  info.name = vornix::utf8_lossy(info.name);
  return info;
}

std::vector<ProcessInfo> list_processes(const fs::path &root) {
  std::vector<int> pids;
  std::error_code ec;
  for (fs::directory_iterator it(under(root, "/proc"), ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    int pid = 0;
    auto [p, perr] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Entries such as "self" or "meminfo" are not entirely digits and drop out here.
    if (perr == std::errc{} && p == name.data() + name.size() && pid > 0) pids.push_back(pid);
  }
  // Ascending pids give the result a fixed order, which list_top relies on for processes of equal
  // size.
  std::sort(pids.begin(), pids.end());
  std::vector<ProcessInfo> out;
  out.reserve(pids.size());
  for (int pid : pids) {
    // A process that ended between the listing and the read is simply not there.
    if (auto info = read_process(root, pid)) out.push_back(std::move(*info));
  }
  return out;
}

} // namespace vornix::host
