/*
 * Keeps running totals and means of memory, processor and activity samples in one JSON file, and
 * turns them into a rounded report. Both writing paths take the file's turn, then load, change and
 * save the whole record; the report loads it without a turn. A sample reaches the telemetry
 * figures only once its save has succeeded, so a failed save leaves both records as they were.
 */
#include "vornix/runtime/health_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "state_file.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHealthMetricsLoadTag = "health_metrics_load";
// Limits what one call may add to the telemetry's active time; the health file takes the same
// delta uncapped.
constexpr std::uint64_t kTelemetryActiveCapSecs = 120;

// Compares with the room left before adding, so the sum cannot wrap: 4294967295 plus 1 in 32 bits
// stays 4294967295. Meant for unsigned types, since a negative b would overflow the subtraction
// itself.
template <class T> T saturating_add(T a, T b) {
  return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : static_cast<T>(a + b);
}

} // namespace

VornixHealthMetrics load_health_metrics(const fs::path &data_dir, const RuntimeEnv &env) {
  return state_file::load<VornixHealthMetrics>(data_dir, kHealthMetricsFile, kHealthMetricsLoadTag, env);
}

Status save_health_metrics(const fs::path &data_dir, const VornixHealthMetrics &metrics, const RuntimeEnv &env) {
  return state_file::save(data_dir, kHealthMetricsFile, metrics, env);
}

std::string serialize_health_metrics(const VornixHealthMetrics &metrics) { return json::to_text(metrics, json::Style::Pretty); }

Result<std::uint32_t> increment_library_scan_count(const fs::path &data_dir, const RuntimeEnv &env) {
  // Held until the function returns, over both load and save; otherwise two threads could both
  // read 4 and both write 5.
  const auto turn = take_file_turn(data_dir / kHealthMetricsFile);
  auto metrics = load_health_metrics(data_dir, env);
  metrics.library_scans = saturating_add<std::uint32_t>(metrics.library_scans, 1);
  TRY(save_health_metrics(data_dir, metrics, env));
  return metrics.library_scans;
}

void fold_telemetry_perf_sample(TelemetryPerfFigures &f, double ram_mb, double cpu_pct) {
  const float ram = static_cast<float>(ram_mb);
  f.last_perf_ram_mb = ram;
  f.last_perf_cpu = static_cast<float>(cpu_pct);
  // The count before this sample is the weight of the old mean: after one sample of 100, a sample
  // of 300 gives (1 * 100 + 300) / 2 = 200.
  const std::uint32_t m = f.perf_samples;
  if (m == 0) {
    f.avg_ram_mb = ram;
  } else {
    const float mf = static_cast<float>(m);
    f.avg_ram_mb = (mf * f.avg_ram_mb + ram) / (mf + 1.0f);
  }
  f.perf_samples = saturating_add<std::uint32_t>(m, 1);
}

void add_telemetry_active_secs(TelemetryPerfFigures &f, std::uint64_t delta) {
  f.session_active_secs = saturating_add<std::uint64_t>(f.session_active_secs, std::min(delta, kTelemetryActiveCapSecs));
}

Status record_health_sample_cmd(const fs::path &data_dir, double ram_mb, double cpu_pct, std::uint64_t active_secs_delta,
                                HealthTelemetry *telemetry, const RuntimeEnv &env) {
  auto turn = take_file_turn(data_dir / kHealthMetricsFile);
  auto m = load_health_metrics(data_dir, env);
  const std::uint64_t n = m.sample_count;
  if (n == 0) {
    m.avg_ram_mb = ram_mb;
    m.avg_cpu_pct = cpu_pct;
  } else {
    // The mean over every sample ever taken; no window, no decay.
    const double nd = static_cast<double>(n);
    m.avg_ram_mb = (nd * m.avg_ram_mb + ram_mb) / (nd + 1.0);
    m.avg_cpu_pct = (nd * m.avg_cpu_pct + cpu_pct) / (nd + 1.0);
  }
  m.sample_count = saturating_add<std::uint64_t>(n, 1);
  m.active_secs = saturating_add<std::uint64_t>(m.active_secs, active_secs_delta);
  m.last_sample_at = state_file::now_text(env);
  // A failed save returns here, before telemetry hears of the sample.
  TRY(save_health_metrics(data_dir, m, env));
  // Other users of the file need not wait for the telemetry updates below.
  turn.unlock();

  if (telemetry != nullptr) {
    telemetry->update([&](TelemetryPerfFigures &f) { fold_telemetry_perf_sample(f, ram_mb, cpu_pct); });
    if (active_secs_delta != 0)
      telemetry->update([&](TelemetryPerfFigures &f) { add_telemetry_active_secs(f, active_secs_delta); });
  }
  return {};
}

Result<std::uint32_t> increment_library_scan_cmd(const fs::path &data_dir, const RuntimeEnv &env) {
  return increment_library_scan_count(data_dir, env);
}

Result<VornixHealthReport> get_vornix_health_cmd(const fs::path &data_dir, const ListenFiguresSource &listen_figures,
                                                 const RuntimeEnv &env) {
  ListenFigures listening;
  if (listen_figures) {
    // A failing source ends the report with its own error; an empty source leaves the listening
    // figures at their defaults.
    listening = TRY(listen_figures());
  }
  const auto m = load_health_metrics(data_dir, env);
  // Active hours stay unrounded, unlike the listening hours and the means.
  return VornixHealthReport{.active_hours = static_cast<double>(m.active_secs) / 3600.0,
                            .songs_played = listening.songs_played,
                            .listen_hours = round_to_decimals(listening.listen_hours, 2),
                            .library_scans = m.library_scans,
                            .avg_ram_mb = round_to_decimals(m.avg_ram_mb, 1),
                            .avg_cpu_pct = round_to_decimals(m.avg_cpu_pct, 1),
                            .sample_count = m.sample_count,
                            .last_sample_at = m.last_sample_at};
}

double round_to_decimals(double x, int decimals) {
  // Halves go away from zero: 1.25 to one decimal becomes 12.5, then 13, then 1.3, and -1.25
  // becomes -1.3.
  const double scale = std::pow(10.0, decimals);
  return std::round(x * scale) / scale;
}

} // namespace vornix
