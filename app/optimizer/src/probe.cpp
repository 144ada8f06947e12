// The boot-tier probe: processors, memory, the disk kind and two small timed tests, under a time
// budget, cached per minor version in tiv-cache.json.

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cmath>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/private_folders.hpp"
#include "vornix/base/text.hpp"
#include "vornix/hardware/machine.hpp"
#include "vornix/optimizer/governor.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

using Steady = std::chrono::steady_clock;

// What one probe leaves for the next start. Only version_key and boot_tier are used when it is
// read back; the disk kind is looked up afresh, and the figures are a record of the decision.
struct TivCache {
  std::string version_key;
  std::string boot_tier;
  std::uint32_t logical_cpus = 0;
  double float_ms = 0;
  double wal_ms = 0;
  double ram_gb = 0;
  bool rotational = false;
};

double ms_since(Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); }

double float_test_ms() {
  const auto start = Steady::now();
  // The volatile write makes the result observable, so the compiler may not drop the loop as dead
  // work.
  volatile float sink = 0;
  float acc = 1.0f;
  for (int i = 0; i < 80000; ++i) acc = std::fma(acc, 1.000001f, static_cast<float>(i) * 0.000001f);
  sink = acc;
  (void)sink;
  return ms_since(start);
}

// The empty suffix is the database itself, the others are SQLite's WAL side files. The error code
// keeps a failed removal from throwing; an absent file is no error.
void remove_probe_files(const fs::path& db) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(db.string() + suffix), ec);
}

// 200 when any step fails: a machine that cannot write counts as slow.
double write_test_ms(const fs::path& db_path) {
  // A table left by an interrupted run would make CREATE TABLE fail and the machine count as slow.
  remove_probe_files(db_path);
  const auto start = Steady::now();
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
  // Once a step has failed, ok stays false and the later calls do nothing.
  auto exec = [&](const char* sql) { ok = ok && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; };
  exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=8000;");
  exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v REAL);");
  exec("BEGIN DEFERRED");
  // Tells a failure inside the transaction, which needs the ROLLBACK, from one before it.
  const bool began = ok;
  sqlite3_stmt* st = nullptr;
  ok = ok && sqlite3_prepare_v2(db, "INSERT INTO t (v) VALUES (?1)", -1, &st, nullptr) == SQLITE_OK;
  for (int i = 0; ok && i < 16; ++i) {
    ok = sqlite3_bind_double(st, 1, i * 0.25) == SQLITE_OK && sqlite3_step(st) == SQLITE_DONE && sqlite3_reset(st) == SQLITE_OK;
  }
  // Finalized before the close, since sqlite3_close refuses a connection with live statements; a
  // null statement is accepted.
  sqlite3_finalize(st);
  if (ok) {
    exec("COMMIT");
  } else if (began) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  exec("SELECT SUM(v) FROM t");
  // SQLite can hand back a handle even when opening failed, so the close depends on db and not on
  // ok. Its cost is part of the measured time.
  if (db) sqlite3_close(db);
  const double ms = ms_since(start);
  remove_probe_files(db_path);
  return ok ? ms : 200.0;
}

} // namespace
} // namespace vornix

// Each member is required: a cache without rotational, for one, does not parse, and the probe
// measures again.
template <>
struct vornix::json::Record<vornix::TivCache> {
  using C = TivCache;
  static constexpr std::string_view name = "TivCache";
  static constexpr auto fields = std::tuple{json::required("version_key", &C::version_key),
                                            json::required("boot_tier", &C::boot_tier),
                                            json::required("logical_cpus", &C::logical_cpus),
                                            json::required("float_ms", &C::float_ms),
                                            json::required("wal_ms", &C::wal_ms),
                                            json::required("ram_gb", &C::ram_gb),
                                            json::required("rotational", &C::rotational)};
};

namespace vornix {

// Keeps the first two parts and fills a missing one with 0: "0.1.86" gives "0.1", "2" gives "2.0"
// and an empty version gives "0.0".
std::string tiv_version_key(std::string_view version) {
  std::string_view major = version, minor;
  if (auto dot = version.find('.'); dot != std::string_view::npos) {
    major = version.substr(0, dot);
    minor = version.substr(dot + 1);
    if (auto second = minor.find('.'); second != std::string_view::npos) minor = minor.substr(0, second);
  }
  return std::string(major.empty() ? "0" : major) + "." + std::string(minor.empty() ? "0" : minor);
}

BootProbe probe_boot_tier(const fs::path& data_dir, const BootProbeEnv& env) {
  const auto start = Steady::now();
  std::error_code ec;
  make_private_directories(data_dir, ec);
  // sysconf gives -1 on failure, which the max turns into 0; the 2 set below then leads to the eco
  // tier.
  std::uint32_t cpus = env.logical_cpus.value_or(static_cast<std::uint32_t>(std::max(0L, ::sysconf(_SC_NPROCESSORS_ONLN))));
  if (cpus == 0) cpus = 2;
  std::uint64_t ram_bytes = 0;
  if (env.ram_bytes) {
    ram_bytes = *env.ram_bytes;
  } else if (auto mem = read_memory(env.machine_root)) {
    ram_bytes = mem->total;
  }
  const double ram_gb = static_cast<double>(ram_bytes) / 1073741824.0;
  const bool rotational = path_on_rotational_disk(env.machine_root, data_dir);
  const std::string key = tiv_version_key(env.app_version);

  const fs::path cache_path = data_dir / kTivCacheFileName;
  if (auto text = read_to_string_with_retry(cache_path, FileEnv{.attempts = 1})) {
    if (auto cache = json::from_text<TivCache>(*text); cache && cache->version_key == key) {
      // A cached "ultra" still gives eco when the data folder now sits on a rotating disk; the
      // cache file is left as it is.
      const int tier = rotational ? kTierEco : tier_interval_index(cache->boot_tier);
      return {.startup_saver = tier == kTierEco, .tier = tier};
    }
  }

  const bool low = cpus < 5 || rotational;
  double float_ms = 0, wal_ms = 0;
  const auto elapsed_ms = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count(); };
  // A low machine, or one with 6 GB or less, is eco whatever the timings say, so the tests are not
  // run for it.
  if (ram_gb > 6 && !low && elapsed_ms() < 220) {
    float_ms = env.float_ms ? *env.float_ms : float_test_ms();
    if (elapsed_ms() <= 259) wal_ms = env.wal_ms ? *env.wal_ms : write_test_ms(data_dir / kTivProbeFileName);
  }
  int tier = kTierBalanced;
  // The slow limits come first and include their bounds, so 90 ms of writing is eco on any
  // machine. 8 processors with 6.5 GB pass them but miss the 16 GB for ultra and stay balanced.
  if (wal_ms >= 90 || float_ms >= 35 || ram_gb <= 6 || low) {
    tier = kTierEco;
  } else if (cpus >= 8 && ram_gb >= 16 && float_ms < 12 && wal_ms < 30) {
    tier = kTierUltra;
  }
  make_private_directories(data_dir, ec);
  const TivCache cache{.version_key = key,
                       .boot_tier = std::string(tier_name(tier)),
                       .logical_cpus = cpus,
                       .float_ms = float_ms,
                       .wal_ms = wal_ms,
                       .ram_gb = ram_gb,
                       .rotational = rotational};
  (void)write_json_atomic(cache_path, json::to_text(cache, json::Style::Pretty), FileEnv{.attempts = 1});
  return {.startup_saver = tier == kTierEco, .tier = tier};
}

int init_boot_tier(const fs::path& data_dir, const BootProbeEnv& env) {
  const BootProbe probe = probe_boot_tier(data_dir, env);
  set_startup_saver_mode(probe.startup_saver);
  set_boot_tier(probe.tier);
  return probe.tier;
}

} // namespace vornix
