#pragma once

// The sentinel's boot check and its background repair pass. The boot check (thread
// "vornix-sentinel-boot") restores the health record, repairs the listening databases, starts the
// watcher and the idle thread "vornix-sentinel-idle", and runs the post-update validation when one is
// pending. The idle thread repeats one pass over the library while the machine is quiet enough:
// compaction, integrity, missing files, relinking by fingerprint, Chromaprint and duplicates, vanished
// tracks, integrity stamps, seek indexes, semantic tags, caches, listening databases, and the report.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"
#include "vornix/sentinel/integrity.hpp"
#include "vornix/sentinel/sentinel.hpp"
#include "vornix/sentinel/upkeep.hpp"

namespace vornix {

class Application;
struct AppState;
struct Track;

// What the optimizer says about the machine now.
struct PassOptimizerSample {
  float cpu_percent = 0;
  bool vornix_foreground = false;
  bool vornix_minimized = false;
  bool frame_stressed = false;
};
// Whether a pass may run: CPU at most 35 % (not a number counts as above), no frame stress, and the
// window in the background, minimised or the CPU under 20 %. No sample: it may.
[[nodiscard]] bool pass_may_run(const std::optional<PassOptimizerSample>& sample);

// The process-wide readings the pass takes from the desktop side (the optimizer installs them; unset:
// no sample, no user activity known, tier of the governor, no recovery window, power from /sys).
struct SentinelPassSources {
  std::function<std::optional<PassOptimizerSample>()> optimizer;
  std::function<std::uint64_t()> last_user_activity_ms;
  std::function<int()> tier;
  std::function<bool()> recovery_active;
  std::function<bool()> on_battery;
};
void set_sentinel_pass_sources(SentinelPassSources sources);

// Seams of one pass (tests); each empty member takes the process's own.
struct SentinelPassSeams {
  const Clock* clock = nullptr;
  SentinelPassSources sources;
  std::filesystem::path power_root = "/"; // where sys/class/power_supply is read
  DecodeProbe probe;
  // fpcalc's "cp:" text of a file, and the internal "ac:" text.
  std::function<std::optional<std::string>(const std::filesystem::path&)> chromaprint_text;
  std::function<std::optional<std::string>(const std::filesystem::path&)> internal_text;
  SeekIndexSkips* seek_skips = nullptr;
  const std::atomic<bool>* shutting_down = nullptr; // the application's flag when null
};

// Process-wide marks of the pass: compaction done once; passes with nothing to fingerprint.
[[nodiscard]] std::atomic<bool>& sentinel_vacuum_done();
[[nodiscard]] std::atomic<std::uint32_t>& sentinel_duplicate_scan_counter();

inline constexpr std::uint32_t kRelinkExaminedLimit = 120;
inline constexpr std::uint32_t kRelinksPerPass = 2;
inline constexpr double kRelinkSimilarity = 0.95;

// One complete pass; the stored report, or the error text of the step that aborted it (then nothing
// of the pass is announced, its database changes stay). Takes the library lock step by step.
[[nodiscard]] Result<SentinelHealthSnapshot> run_sentinel_pass(Application& app, AppState& state,
                                                               const SentinelPassSeams& seams = {});

// 30, 60 or 120 s for tiers 0, 1, 2; doubled in the recovery window.
[[nodiscard]] std::chrono::seconds sentinel_pass_interval(int tier, bool recovery);

// The idle thread's body: waits the tier's interval (ending at shutdown), then runs a pass when
// pass_may_run; until the application shuts down. Clears sentinel_idle_started when it returns.
void sentinel_idle_loop(const std::shared_ptr<Application>& app, const SentinelPassSeams& seams = {});
[[nodiscard]] std::atomic<bool>& sentinel_idle_started();

// How the boot check reaches the outside; empty members take the real ones.
struct SentinelBootSeams {
  std::function<void(const std::shared_ptr<Application>&)> start_watcher;
  std::function<void(const std::shared_ptr<Application>&)> start_idle;
};
void set_sentinel_boot_seams(SentinelBootSeams seams);

// The body of "vornix-sentinel-boot".
void run_sentinel_boot(const std::shared_ptr<Application>& app);
// Set-up's "tag_rewrites" step: from here on the active data folder's registry lists the tag writes in flight, and
// every write a kill cut short is finished or undone, before anything else uses the library.
void recover_tag_rewrites_at_start(const std::shared_ptr<Application>& app);
// Installs run_sentinel_boot as the sentinel's boot and recover_tag_rewrites_at_start as set-up's step (once per
// process).
void install_sentinel_upkeep();

} // namespace vornix
