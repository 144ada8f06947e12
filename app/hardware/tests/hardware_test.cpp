/*
 * Checks the hardware profile, the load sample and the process list against small proc and sys
 * trees written into a temporary folder, with a manual clock in place of real waiting. Helper
 * functions format the kernel's files, and two fixtures fill a tree and hand it to the code under
 * test through a HostSource. The load tests rest on a hook that rewrites the counters while the
 * sample pauses, so the expected percentages follow from the two sets of numbers. The last test
 * reads the real machine and therefore checks loose bounds.
 */
#include "vornix/hardware/hardware.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

constexpr std::uint64_t kGiBytes = 1024ull * 1024 * 1024;

// A manual clock that runs a hook whenever the code under test pauses, so a fixture can change
// "during" the pause.
class HookClock final : public Clock {
public:
  std::chrono::system_clock::time_point now() const override { return inner.now(); }
  std::chrono::steady_clock::time_point steady() const override { return inner.steady(); }
  // The hook runs before the call returns, so whatever the code reads after its pause comes from
  // the changed tree.
  void sleep_for(std::chrono::nanoseconds d) const override {
    ++sleeps;
    if (on_sleep) on_sleep();
    inner.sleep_for(d);
  }
  ManualClock inner;
  std::function<void()> on_sleep;
  // Mutable because sleep_for is const; tests read it to tell a fresh sample from a cached answer.
  mutable int sleeps = 0;
};

// Both arguments are in KiB, the unit the kernel labels kB, so 16 GiB is passed as 16 * 1024 *
// 1024. MemFree stays at 1000 kB whatever the arguments, so a reader that took it for the
// available memory would miss the expected figures.
std::string meminfo(std::uint64_t total_kib, std::uint64_t available_kib) {
  return "MemTotal:       " + std::to_string(total_kib) +
         " kB\nMemFree:         1000 kB\nMemAvailable:   " + std::to_string(available_kib) + " kB\nBuffers:          100 kB\n";
}

std::string cpuinfo(int processors, std::string_view brand) {
  std::string out;
  // One block per processor, closed by a blank line; the number of blocks is what the core count
  // comes from.
  for (int i = 0; i < processors; ++i)
    out += "processor\t: " + std::to_string(i) + "\nvendor_id\t: GenuineIntel\nmodel name\t: " + std::string(brand) +
           "\ncache size\t: 4096 KB\n\n";
  return out;
}

// proc/stat with the aggregate line and n per-processor lines.
std::string proc_stat(std::uint64_t busy, std::uint64_t idle, std::uint64_t iowait, int n) {
  // The columns are user, nice, system, idle and iowait, then five more left at zero. All busy
  // time goes into user, so the line's total is busy + idle + iowait.
  std::string out =
      "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) + " " + std::to_string(iowait) + " 0 0 0 0 0\n";
  // These lines carry token counts, as their number is what matters: it gives the processors.
  for (int i = 0; i < n; ++i)
    out += "cpu" + std::to_string(i) + " 1 0 0 1 0 0 0 0 0 0\n";
  return out + "intr 12345\nctxt 999\n";
}

// Writes the two files a process is read from. The name goes into status, while stat holds a fixed
// odd one whose inner parenthesis means the fields have to be counted from the last ")". utime and
// stime land in fields 14 and 15 of stat.
void write_process(const fs::path &root, int pid, std::string_view name, std::optional<std::uint64_t> rss_kib,
                   std::uint64_t utime = 0, std::uint64_t stime = 0) {
  auto dir = root / "proc" / std::to_string(pid);
  std::string status = "Name:\t" + std::string(name) + "\nState:\tS (sleeping)\nPid:\t" + std::to_string(pid) + "\n";
  // Without a value the line is left out altogether, as the kernel does for its own threads.
  if (rss_kib) status += "VmRSS:\t  " + std::to_string(*rss_kib) + " kB\n";
  write_file(dir / "status", status);
  // A command name with a blank and a parenthesis, as the kernel allows.
  write_file(dir / "stat", std::to_string(pid) + " (we ird) proc) S 1 1 1 0 -1 4194304 100 0 0 0 " + std::to_string(utime) + " " +
                               std::to_string(stime) + " 0 0 20 0 1 0 100 1000 100\n");
}

// Memory, core count and brand decide together, so the cases sit close to the points where the
// answer changes. A low-end brand gets balanced at 16 GiB but performance at 16.5, and two cores
// at 6 GiB fare like a low-end brand at that size.
TEST(PerformanceTier, FollowsProcessorsMemoryAndBrand) {
  struct Case {
    std::string_view name;
    std::uint32_t cores;
    std::string_view brand;
    double ram_gb;
    std::string_view tier;
  };
  const Case cases[] = {
      {"8 cores 32 GiB", 8, "AMD Ryzen 7 5800X", 32, "performance"},
      {"4 cores 16 GiB above 12", 4, "Intel(R) Core(TM) i5", 16, "performance"},
      {"celeron 16 GiB", 4, "Intel(R) Celeron(R) N4020", 16, "balanced"},
      {"pentium 6 GiB", 4, "Intel(R) Pentium(R) Silver", 6, "minimal"},
      {"2 cores 8 GiB", 2, "Intel(R) Core(TM) i3", 8, "balanced"},
      {"exactly 4.5 GiB", 8, "Intel(R) Core(TM) i7", 4.5, "minimal"},
      {"6 cores 23.9 GiB by the last rule", 6, "Intel(R) Core(TM) i5", 23.9, "performance"},
      {"6 cores 24 GiB by the first rule", 6, "AMD Athlon", 24, "performance"},
      {"brand matched without case", 4, "AMD A6-9220 RADEON", 6, "minimal"},
      {"low end above 16 GiB", 4, "AMD Athlon Silver", 16.5, "performance"},
      {"2 cores 6 GiB counts as low end", 2, "Intel(R) Core(TM) i3", 6, "minimal"},
      {"12 GiB is balanced", 4, "Intel(R) Core(TM) i5", 12, "balanced"},
  };
  for (const auto &c : cases) {
    // Names the case in a failure message; the EXPECT below lets the remaining cases run on.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(performance_tier_for(c.cores, c.brand, c.ram_gb), c.tier);
  }
}

// Runs the whole probe over one tree and checks that the parts meet: 16 GiB with a Celeron must
// come out as balanced, and one spinning disk among two is enough to set rotational_disk.
TEST(HardwareProfile, ReadsFixtureTree) {
  testing::TempDir root;
  write_file(root / "proc/cpuinfo", cpuinfo(4, "Intel(R) Celeron(R) N4020 CPU @ 1.10GHz"));
  write_file(root / "proc/meminfo", meminfo(16ull * 1024 * 1024, 8ull * 1024 * 1024));
  // The doubled backslash puts the four characters \040 into the file, the mount table's escape
  // for a blank. sda1 appears twice, and its second mount point must not be counted again.
  write_file(root / "proc/self/mounts", "/dev/nvme0n1p2 / ext4 rw,relatime 0 0\n"
                                        "proc /proc proc rw 0 0\n"
                                        "tmpfs /run tmpfs rw 0 0\n"
                                        "/dev/sda1 /mnt/My\\040Disk ext4 rw 0 0\n"
                                        "/dev/sda1 /srv/bind ext4 rw 0 0\n"
                                        "/dev/loop0 /snap/core/1 squashfs ro 0 0\n");
  write_file(root / "sys/block/nvme0n1/queue/rotational", "0\n");
  // The rotational flag belongs to the whole disk. The partition's folder beneath it is what ties
  // nvme0n1p2 to nvme0n1, and likewise sda1 to sda below.
  fs::create_directories(root / "sys/block/nvme0n1/nvme0n1p2");
  write_file(root / "sys/block/sda/queue/rotational", "1\n");
  fs::create_directories(root / "sys/block/sda/sda1");
  write_file(root / "sys/class/power_supply/AC/type", "Mains\n");
  write_file(root / "sys/class/power_supply/AC/online", "1\n");

  std::vector<std::string> asked;
  // Total and free bytes by mount point. They add up to 100 + 400 = 500 GiB in all and 40 + 10 =
  // 50 GiB free.
  const std::map<std::string, VolumeSpace> spaces{{"/", {100 * kGiBytes, 40 * kGiBytes}},
                                                  {"/mnt/My Disk", {400 * kGiBytes, 10 * kGiBytes}}};
  // Stands in for the real file system query and notes the mount points asked about, in order. The
  // keys hold the unescaped path, so a mount point still holding \040 would find no space and
  // lower the sums.
  HostSource host{.root = root.path(), .volume_space = [&](const fs::path &mount) -> std::optional<VolumeSpace> {
                    asked.push_back(mount.string());
                    auto it = spaces.find(mount.string());
                    if (it == spaces.end()) return std::nullopt;
                    return it->second;
                  }};
  auto p = probe_hardware_profile(host);
  EXPECT_EQ(p.cpu_cores, 4u);
  EXPECT_EQ(p.cpu_brand, "Intel(R) Celeron(R) N4020 CPU @ 1.10GHz");
  EXPECT_DOUBLE_EQ(p.ram_total_gb, 16.0);
  EXPECT_DOUBLE_EQ(p.disk_total_gb, 500.0);
  EXPECT_DOUBLE_EQ(p.disk_free_gb, 50.0);
  EXPECT_EQ(p.performance_tier, "balanced");
  EXPECT_TRUE(p.rotational_disk); // sda1 lies on a rotational disk
  EXPECT_FALSE(p.on_battery);
  // Each block device once; pseudo and image file systems are no volumes.
  EXPECT_THAT(asked, ::testing::ElementsAre("/", "/mnt/My Disk"));
}

// The root exists but is empty. Cores still come out as 1 rather than 0, and no memory leads to
// the lowest tier.
TEST(HardwareProfile, NothingReadableGivesDefaults) {
  testing::TempDir root;
  auto p = probe_hardware_profile({.root = root.path()});
  EXPECT_EQ(p.cpu_cores, 1u);
  EXPECT_EQ(p.cpu_brand, "Unknown CPU");
  EXPECT_EQ(p.ram_total_gb, 0.0);
  EXPECT_EQ(p.disk_total_gb, 0.0);
  EXPECT_EQ(p.performance_tier, "minimal");
  EXPECT_FALSE(p.rotational_disk);
  EXPECT_FALSE(p.on_battery);
}

TEST(HardwareProfile, PowerSource) {
  // An empty online or status means that the file is not written, which is how a supply that
  // cannot tell is shown.
  struct Supply {
    std::string_view name, type, online, status;
  };
  struct Case {
    std::string_view name;
    std::vector<Supply> supplies;
    bool on_battery;
  };
  // A mains supply that reads 1 outweighs another that reads 0. The battery's status settles the
  // matter where no mains supply gives a reading, and with neither the machine counts as on mains.
  const std::vector<Case> cases = {
      {"mains online", {{"AC", "Mains", "1", ""}, {"BAT0", "Battery", "", "Charging"}}, false},
      {"mains offline", {{"AC", "Mains", "0", ""}, {"BAT0", "Battery", "", "Discharging"}}, true},
      {"one of two adapters online", {{"ADP0", "Mains", "0", ""}, {"ADP1", "Mains", "1", ""}}, false},
      {"mains status unreadable", {{"AC", "Mains", "", ""}}, false},
      {"mains unreadable, battery discharging", {{"AC", "Mains", "", ""}, {"BAT0", "Battery", "", "Discharging"}}, true},
      {"no supply at all", {}, false},
      {"battery only, discharging", {{"BAT0", "Battery", "", "Discharging"}}, true},
      {"battery only, full", {{"BAT0", "Battery", "", "Full"}}, false},
      {"usb supply is not mains", {{"ucsi", "USB", "1", ""}}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case, so that supplies of an earlier one do not linger.
    testing::TempDir root;
    // Made even for the case without supplies, which thus tests an empty folder; the missing
    // folder is covered by the test of defaults above.
    fs::create_directories(root / "sys/class/power_supply");
    for (const auto &s : c.supplies) {
      auto dir = root / "sys/class/power_supply" / s.name;
      write_file(dir / "type", std::string(s.type) + "\n");
      if (!s.online.empty()) write_file(dir / "online", std::string(s.online) + "\n");
      if (!s.status.empty()) write_file(dir / "status", std::string(s.status) + "\n");
    }
    EXPECT_EQ(probe_hardware_profile({.root = root.path()}).on_battery, c.on_battery);
  }
}

// The mounted name vg-root has no entry under sys/block. The flag is found by following the link
// under the root's dev folder to dm-0.
TEST(HardwareProfile, RotationalThroughDeviceMapperLink) {
  testing::TempDir root;
  write_file(root / "proc/self/mounts", "/dev/mapper/vg-root / ext4 rw 0 0\n");
  write_file(root / "dev/dm-0", "");
  fs::create_directories(root / "dev/mapper");
  // The relative target keeps the link inside the temporary root; an absolute one would lead to
  // the real /dev.
  fs::create_symlink("../dm-0", root / "dev/mapper/vg-root");
  write_file(root / "sys/block/dm-0/queue/rotational", "1\n");
  auto p = probe_hardware_profile({.root = root.path(), .volume_space = [](const fs::path &) {
                                     return std::optional<VolumeSpace>(VolumeSpace{kGiBytes, kGiBytes / 2});
                                   }});
  EXPECT_TRUE(p.rotational_disk);
  EXPECT_DOUBLE_EQ(p.disk_free_gb, 0.5);
}

// Pins the text form: keys in a fixed order, whole numbers of floating type written with ".0", and
// the same content both compact and indented by two blanks.
TEST(HardwareProfile, JsonKeysInOrder) {
  SystemProfile p{.cpu_cores = 8,
                  .cpu_brand = "AMD Ryzen",
                  .ram_total_gb = 32,
                  .disk_total_gb = 1.5,
                  .disk_free_gb = 0.25,
                  .performance_tier = "performance",
                  .rotational_disk = false,
                  .on_battery = true};
  EXPECT_EQ(json::to_text(p),
            R"({"cpu_cores":8,"cpu_brand":"AMD Ryzen","ram_total_gb":32.0,"disk_total_gb":1.5,)"
            R"("disk_free_gb":0.25,"performance_tier":"performance","rotational_disk":false,"on_battery":true})");
  EXPECT_EQ(serialize_hardware_profile(p), "{\n  \"cpu_cores\": 8,\n  \"cpu_brand\": \"AMD Ryzen\",\n  \"ram_total_gb\": 32.0,\n"
                                           "  \"disk_total_gb\": 1.5,\n  \"disk_free_gb\": 0.25,\n"
                                           "  \"performance_tier\": \"performance\",\n  \"rotational_disk\": false,\n"
                                           "  \"on_battery\": true\n}");

  // Infinity has no JSON form and becomes null. The float 0.1f must print as 0.1, not with the
  // extra digits it shows once widened to double.
  SystemResources r{.vornix_ram_mb = 200,
                    .vornix_cpu_percent = 0.1f,
                    .system_ram_used_gb = std::numeric_limits<double>::infinity(),
                    .system_ram_total_gb = 16,
                    .cpu_usage_percent = 12.5f};
  EXPECT_EQ(json::to_text(r), R"({"vornix_ram_mb":200.0,"vornix_cpu_percent":0.1,"system_ram_used_gb":null,)"
                              R"("system_ram_total_gb":16.0,"cpu_usage_percent":12.5})");
}

// A machine with 8 GiB, 2 of them available, and one process whose counters move during the pause.
// The hook holds this object's address and host() hands out the clock's, so the fixture must stay
// in place and outlive the monitor.
struct LoadFixture {
  testing::TempDir root;
  HookClock clock;
  static constexpr int kPid = 4242;

  LoadFixture() {
    write_file(root / "proc/meminfo", meminfo(8ull * 1024 * 1024, 2ull * 1024 * 1024));
    // The starting total is 4000 jiffies, 3000 of them idle.
    write_file(root / "proc/stat", proc_stat(1000, 3000, 0, 4));
    // 204800 KiB is 200 MiB, and the process starts with 100 + 50 = 150 ticks.
    write_process(root.path(), kPid, "vornix", 204800, 100, 50);
    // The hook writes fixed numbers rather than adding to the old ones, so a second pause sees no
    // jiffies pass. Set after the first files are written, it replaces them when the sample
    // sleeps.
    clock.on_sleep = [this] {
      // 400 jiffies pass on 4 processors: 300 busy, 80 idle, 20 waiting on I/O; the process
      // spends 50 of them (half of one processor).
      write_file(root / "proc/stat", proc_stat(1300, 3080, 20, 4));
      // 130 + 70 = 200 ticks, 50 more than at the start, and 300 MiB of resident memory.
      write_process(root.path(), kPid, "vornix", 307200, 130, 70);
    };
  }
  HostSource host() { return {.root = root.path(), .pid = kPid, .clock = &clock}; }
};

TEST(SystemResourcesSample, MeasuresOverOneWindow) {
  LoadFixture f;
  HardwareMonitor monitor(f.host());
  auto r = monitor.sample_system_resources();
  EXPECT_EQ(f.clock.sleeps, 1);
  // The total goes from 4000 to 4400 and idle with iowait from 3000 to 3100, so 300 of 400 jiffies
  // were busy.
  EXPECT_FLOAT_EQ(r.cpu_usage_percent, 75.0f);
  // The process is measured against one processor: 400 jiffies over 4 processors are 100 each, and
  // it used 50.
  EXPECT_FLOAT_EQ(r.vornix_cpu_percent, 50.0f);
  // 300 rather than 200 shows that memory is read after the pause.
  EXPECT_DOUBLE_EQ(r.vornix_ram_mb, 300.0);
  EXPECT_DOUBLE_EQ(r.system_ram_total_gb, 8.0);
  EXPECT_DOUBLE_EQ(r.system_ram_used_gb, 6.0);
}

TEST(SystemResourcesSample, CachedForTwentySeconds) {
  LoadFixture f;
  HardwareMonitor monitor(f.host());
  auto first = monitor.sample_system_resources();
  // Raises the available memory from 2 to 4 GiB, so a cached answer (6 used) can be told from a
  // new one (4 used).
  write_file(f.root / "proc/meminfo", meminfo(8ull * 1024 * 1024, 4ull * 1024 * 1024));
  f.clock.inner.advance(std::chrono::seconds(19));
  EXPECT_EQ(monitor.sample_system_resources(), first);
  EXPECT_EQ(f.clock.sleeps, 1); // answered from the cache, no new window

  // Brings the advance since the first answer to 20 seconds, at which the cached sample no longer
  // counts.
  f.clock.inner.advance(std::chrono::seconds(1));
  auto later = monitor.sample_system_resources();
  EXPECT_EQ(f.clock.sleeps, 2);
  EXPECT_DOUBLE_EQ(later.system_ram_used_gb, 4.0);
}

TEST(SystemResourcesSample, MissingProcessGivesZeroes) {
  LoadFixture f;
  HostSource host = f.host();
  // No folder exists for this pid. The process figures fall to zero while the machine's own load
  // is still measured.
  host.pid = 99999;
  HardwareMonitor monitor(host);
  auto r = monitor.sample_system_resources();
  EXPECT_EQ(r.vornix_ram_mb, 0.0);
  EXPECT_EQ(r.vornix_cpu_percent, 0.0f);
  EXPECT_FLOAT_EQ(r.cpu_usage_percent, 75.0f);
}

// With neither memory nor processor counters to read, the sample equals a default-constructed one
// instead of failing.
TEST(SystemResourcesSample, UnreadableMachineGivesZeroes) {
  testing::TempDir root;
  ManualClock clock;
  HardwareMonitor monitor({.root = root.path(), .pid = 1, .clock = &clock});
  EXPECT_EQ(monitor.sample_system_resources(), SystemResources{});
}

TEST(ProcessMemory, ReadAtOnceWithoutTheSampleWindow) {
  LoadFixture f;
  // 200 is the value from before the hook; a pause on the way would have turned it into 300.
  EXPECT_DOUBLE_EQ(process_memory_mb(f.host()), 200.0);
  EXPECT_EQ(f.clock.sleeps, 0);
  HostSource gone = f.host();
  gone.pid = 99999;
  EXPECT_EQ(process_memory_mb(gone), 0.0);
}

// Twenty of these processes can be listed: p1 to p15, the two ties, the two with special names,
// and the kernel thread. The nameless one would head the list at 900 MiB if it were kept. The size
// checks below depend on this count.
struct TopFixture {
  testing::TempDir root;
  ManualClock clock;

  TopFixture() {
    // 15 named processes with distinct memory, pid i holding i MiB...
    for (int pid = 1; pid <= 15; ++pid)
      write_process(root.path(), pid, "p" + std::to_string(pid), pid * 1024);
    // ...two of equal memory, which keep their listing order...
    write_process(root.path(), 30, "tie-first", 20 * 1024);
    write_process(root.path(), 31, "tie-second", 20 * 1024);
    // ...one without a name, one kernel thread without resident memory, and one whose name is not UTF-8.
    write_process(root.path(), 40, "", 900 * 1024);
    // No VmRSS line is written, so it has no memory to rank by and cannot push a named process
    // down.
    write_process(root.path(), 41, "kworker/0:1", std::nullopt);
    // Two stray bytes, each of which must come out as one U+FFFD replacement character so that the
    // name can go into JSON.
    write_process(root.path(), 42, "bad\xff\xfe", 100 * 1024);
    // The kernel keeps 15 bytes of a name; the command line holds the whole one.
    write_process(root.path(), 43, "vornix-perf-aud", 50 * 1024);
    // The length is given because the arguments are separated by zero bytes, and a plain C string
    // would end at the first.
    write_file(root / "proc/43/cmdline", std::string("/opt/vornix/vornix-perf-audit\0--json\0", 38));
    // proc/self is not a number and must not be taken for a process.
    write_file(root / "proc/self/status", "Name:\tnot-a-pid\n");
    // A process whose files fail to read, as those of one that ended after its folder was listed do (ESRCH):
    // left out, never thrown out of the listing.
    for (const char* file : {"stat", "status", "cmdline"}) fs::create_directories(root / "proc/44" / file);
  }
  // The monitor points at this fixture's clock and must not outlive it.
  HardwareMonitor monitor() { return HardwareMonitor({.root = root.path(), .clock = &clock}); }
};

std::vector<std::string> names(const std::vector<TopProcessEntry> &list) {
  std::vector<std::string> out;
  for (const auto &e : list)
    out.push_back(e.exe_name);
  return out;
}

TEST(TopProcesses, HeaviestFirstWithStableTies) {
  TopFixture f;
  auto m = f.monitor();
  // Eight entries reach past the tie at 20 MiB into p15 to p12. Equal memory leaves pid 30 ahead
  // of pid 31.
  auto list = m.top_processes(8);
  EXPECT_THAT(names(list), ::testing::ElementsAre("bad\xEF\xBF\xBD\xEF\xBF\xBD", "vornix-perf-audit", "tie-first", "tie-second",
                                                  "p15", "p14", "p13", "p12"));
  EXPECT_DOUBLE_EQ(list[0].memory_mb, 100.0);
  // Listing takes no measuring window, so the processor share stays at zero.
  EXPECT_EQ(list[0].cpu_percent, 0.0f);
  EXPECT_EQ(json::to_text(list[4]), R"({"exe_name":"p15","memory_mb":15.0,"cpu_percent":0.0})");
}

TEST(TopProcesses, LimitsAndCache) {
  struct Step {
    std::optional<std::uint64_t> limit;
    std::size_t expected;
  };
  struct Case {
    std::string_view name;
    std::vector<Step> steps;
  };
  // The first call decides how many entries are cached: a request for 3 keeps 12, so 25 asked
  // afterwards gets 12, while 15 leaves enough for a later 3.
  const std::vector<Case> cases = {
      {"absent gives 6", {{std::nullopt, 6}}},
      {"0 counts as 1", {{0, 1}}},
      {"above 20 counts as 20", {{25, 20}}},
      {"3 after 15 from the cached list", {{15, 15}, {3, 3}}},
      {"25 after 3 gives the cached 12", {{3, 3}, {25, 12}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh monitor for each case starts with an empty cache. The clock stands still within a
    // case, so the later steps fall inside the cache's life.
    TopFixture f;
    auto m = f.monitor();
    std::vector<TopProcessEntry> first;
    for (const auto &s : c.steps) {
      auto list = m.top_processes(s.limit);
      EXPECT_EQ(list.size(), s.expected);
      // Kept from the first step on, as the list that later answers are compared with.
      if (first.empty()) first = list;
      // Later answers are prefixes of the first list taken.
      for (std::size_t i = 0; i < std::min(list.size(), first.size()); ++i)
        EXPECT_EQ(list[i], first[i]);
    }
  }
}

TEST(TopProcesses, CacheExpiresAfterTwentySeconds) {
  TopFixture f;
  auto m = f.monitor();
  ASSERT_EQ(m.top_processes(1).at(0).exe_name, "bad\xEF\xBF\xBD\xEF\xBF\xBD");
  // At 500 MiB the newcomer would lead any fresh listing, so the first name tells whether the
  // cache answered.
  write_process(f.root.path(), 50, "newcomer", 500 * 1024);
  f.clock.advance(std::chrono::milliseconds(19'999));
  EXPECT_EQ(m.top_processes(1).at(0).exe_name, "bad\xEF\xBF\xBD\xEF\xBF\xBD");
  // The last millisecond of the 20 seconds: at 19,999 the old list still holds, at 20,000 it is
  // taken anew.
  f.clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(m.top_processes(1).at(0).exe_name, "newcomer");
}

// Uses the default root, so it needs a machine whose proc files can be read. The bounds are wide
// because the true figures differ from one machine to the next.
TEST(HardwareOnThisMachine, ProbeAndSampleRead) {
  auto p = probe_hardware_profile();
  EXPECT_GE(p.cpu_cores, 1u);
  EXPECT_GT(p.ram_total_gb, 0.0);
  EXPECT_THAT(p.performance_tier, ::testing::AnyOf("performance", "balanced", "minimal"));

  ManualClock clock; // the window is not waited for; the figures still come from this process
  HardwareMonitor monitor({.clock = &clock});
  auto r = monitor.sample_system_resources();
  EXPECT_GT(r.vornix_ram_mb, 0.0);
  EXPECT_GT(r.system_ram_total_gb, 0.0);
  // At least this test's own process is running, so an empty list would mean that reading failed.
  EXPECT_FALSE(monitor.top_processes(std::nullopt).empty());
}

} // namespace
} // namespace vornix
