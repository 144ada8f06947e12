#pragma once

// "vornix-health.json" of a data directory: active time, running means of the front-end's memory and
// processor samples, and the number of library scans. Loaded, changed and saved whole with no lock,
// like the runtime-state file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/runtime/runtime_env.hpp"

namespace vornix {

inline constexpr std::string_view kHealthMetricsFile = "vornix-health.json";

struct VornixHealthMetrics {
  std::uint64_t active_secs = 0;
  std::uint64_t sample_count = 0;
  double avg_ram_mb = 0;
  double avg_cpu_pct = 0;
  std::uint32_t library_scans = 0;
  std::optional<std::string> last_sample_at;

  friend bool operator==(const VornixHealthMetrics &, const VornixHealthMetrics &) = default;
};

// The answer of get_vornix_health_cmd.
struct VornixHealthReport {
  double active_hours = 0;
  std::uint64_t songs_played = 0;
  double listen_hours = 0;
  std::uint32_t library_scans = 0;
  double avg_ram_mb = 0;
  double avg_cpu_pct = 0;
  std::uint64_t sample_count = 0;
  std::optional<std::string> last_sample_at;

  friend bool operator==(const VornixHealthReport &, const VornixHealthReport &) = default;
};

template <> struct json::Record<VornixHealthMetrics> {
  static constexpr std::string_view name = "VornixHealthMetrics";
  static constexpr auto fields = std::tuple{json::required("activeSecs", &VornixHealthMetrics::active_secs),
                                            json::required("sampleCount", &VornixHealthMetrics::sample_count),
                                            json::required("avgRamMb", &VornixHealthMetrics::avg_ram_mb),
                                            json::required("avgCpuPct", &VornixHealthMetrics::avg_cpu_pct),
                                            json::required("libraryScans", &VornixHealthMetrics::library_scans),
                                            json::member("lastSampleAt", &VornixHealthMetrics::last_sample_at)};
};

template <> struct json::Record<VornixHealthReport> {
  static constexpr std::string_view name = "VornixHealthReport";
  static constexpr auto fields = std::tuple{json::required("activeHours", &VornixHealthReport::active_hours),
                                            json::required("songsPlayed", &VornixHealthReport::songs_played),
                                            json::required("listenHours", &VornixHealthReport::listen_hours),
                                            json::required("libraryScans", &VornixHealthReport::library_scans),
                                            json::required("avgRamMb", &VornixHealthReport::avg_ram_mb),
                                            json::required("avgCpuPct", &VornixHealthReport::avg_cpu_pct),
                                            json::required("sampleCount", &VornixHealthReport::sample_count),
                                            json::member("lastSampleAt", &VornixHealthReport::last_sample_at)};
};

// Never fails; the loading rules of load_runtime_state with "vornix-health.json", its ".corrupt.bak"
// copy and the breadcrumb tag "health_metrics_load".
[[nodiscard]] VornixHealthMetrics load_health_metrics(const std::filesystem::path &data_dir, const RuntimeEnv &env = {});
[[nodiscard]] Status save_health_metrics(const std::filesystem::path &data_dir, const VornixHealthMetrics &metrics,
                                         const RuntimeEnv &env = {});
// Pretty-printed, two-space indent, no final newline.
[[nodiscard]] std::string serialize_health_metrics(const VornixHealthMetrics &metrics);

// Adds one finished library scan (staying at the largest count) and returns the new count.
[[nodiscard]] Result<std::uint32_t> increment_library_scan_count(const std::filesystem::path &data_dir,
                                                                 const RuntimeEnv &env = {});

// The performance figures of the telemetry state that a health sample feeds.
struct TelemetryPerfFigures {
  float last_perf_ram_mb = 0;
  float last_perf_cpu = 0;
  float avg_ram_mb = 0;
  std::uint32_t perf_samples = 0;
  std::uint64_t session_active_secs = 0;

  friend bool operator==(const TelemetryPerfFigures &, const TelemetryPerfFigures &) = default;
};

// A sample becomes the last figures and joins the memory mean (32-bit arithmetic, count saturating).
void fold_telemetry_perf_sample(TelemetryPerfFigures &figures, double ram_mb, double cpu_pct);
// At most two minutes of activity count per sample.
void add_telemetry_active_secs(TelemetryPerfFigures &figures, std::uint64_t delta);

// Telemetry as the health sample sees it; telemetry's own state implements it once it exists.
class HealthTelemetry {
public:
  virtual ~HealthTelemetry() = default;
  // Applies the change to the telemetry state's figures under its lock and saves "telemetry-state.json",
  // ignoring a failed save. Does nothing while telemetry is disabled or not started, or its lock is poisoned.
  virtual void update(const std::function<void(TelemetryPerfFigures &)> &change) = 0;
};

// What the health page takes from the library: listening sessions of 30 seconds or more on library
// tracks, tracks hidden behind the locked vault left out. The shell builds it from the vault filter and
// the library database; its error text is the command's error.
struct ListenFigures {
  std::uint64_t songs_played = 0;
  double listen_hours = 0; // not rounded
};
using ListenFiguresSource = std::function<Result<ListenFigures>()>;

// Front-end commands, on the application's data directory.
// Folds one sample into the means, adds the active seconds and, once that is saved, feeds telemetry
// (when given). Values are taken as they come, negative ones included.
[[nodiscard]] Status record_health_sample_cmd(const std::filesystem::path &data_dir, double ram_mb, double cpu_pct,
                                              std::uint64_t active_secs_delta, HealthTelemetry *telemetry = nullptr,
                                              const RuntimeEnv &env = {});
[[nodiscard]] Result<std::uint32_t> increment_library_scan_cmd(const std::filesystem::path &data_dir, const RuntimeEnv &env = {});
// Without a listen source (no library yet) the listening figures are zero.
[[nodiscard]] Result<VornixHealthReport> get_vornix_health_cmd(const std::filesystem::path &data_dir,
                                                               const ListenFiguresSource &listen_figures,
                                                               const RuntimeEnv &env = {});

// x rounded to `decimals` places, halves away from zero.
[[nodiscard]] double round_to_decimals(double x, int decimals);

} // namespace vornix
