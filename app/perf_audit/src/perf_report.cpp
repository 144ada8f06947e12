/*
 * Reduces timings to percentiles, compares samples with their budgets and writes the finished
 * report as JSON. Samples and budgets are joined by scenario name through one table, which also
 * holds the unit conversion. The writer does not judge anything: it copies the verdict already
 * stored in the report.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "vornix/base/json.hpp"
#include "vornix/perf_audit/perf.hpp"

namespace vornix {

namespace {

// The budget that gates a scenario and the factor from milliseconds to its unit; none: no gate.
std::optional<std::pair<double, double>> budget_for(std::string_view scenario, const PerfBudgets& b) {
  struct Gate {
    std::string_view name;
    // A pointer to member lets the constant table name a budget while its value comes from the
    // object passed in.
    double PerfBudgets::*budget;
    double factor;
  };
  // A scenario is gated only if its exact name stands here. Only the playback delta has its budget
  // in microseconds, so a sample of 0.05 ms is compared as 50.
  static constexpr Gate kGates[] = {
      {"startup_plan", &PerfBudgets::startup_plan_ms_max, 1.0},
      {"startup_db_open", &PerfBudgets::startup_db_open_ms_max, 1.0},
      {"library_page_first", &PerfBudgets::library_page_ms_max, 1.0},
      {"library_page_scroll", &PerfBudgets::library_page_ms_max, 1.0},
      {"profile_switch_mount", &PerfBudgets::profile_switch_ms_max, 1.0},
      {"playback_delta_encode", &PerfBudgets::playback_delta_encode_us_max, 1000.0},
      {"binary_hotpath", &PerfBudgets::binary_hotpath_ms_max, 1.0},
      {"tta_first_decode", &PerfBudgets::tta_first_decode_ms_max, 1.0},
      {"seek_latency", &PerfBudgets::seek_latency_ms_max, 1.0},
      {"ytdlp_fragment_throughput", &PerfBudgets::ytdlp_fragment_ms_max, 1.0},
  };
  for (const auto& g : kGates)
    if (g.name == scenario) return std::pair{b.*g.budget, g.factor};
  return std::nullopt;
}

void optional_f64(json::Writer& w, const std::optional<double>& v) {
  if (v) w.f64(*v);
  else w.null();
}

} // namespace

// The input must be in ascending order and p between 0 and 1. It picks an existing value without
// interpolating: for 25 values and p 0.95, 24 × 0.95 = 22.8 rounds to index 23. An empty input
// gives 0.
double percentile(std::span<const double> sorted, double p) {
  if (sorted.empty()) return 0.0;
  const double at = std::round(static_cast<double>(sorted.size() - 1) * p);
  const auto index = std::min(static_cast<std::size_t>(at), sorted.size() - 1);
  return sorted[index];
}

// Samples without a budget are passed over, so an empty list, or one with no gated scenario,
// passes.
bool gates_passed(std::span<const PerfSample> samples, const PerfBudgets& budgets) {
  bool passed = true;
  for (const auto& s : samples) {
    const auto gate = budget_for(s.scenario, budgets);
    if (!gate) continue;
    // Without a p95 the mean per iteration is judged: 500 ms over 25 iterations counts as 20 ms.
    // Zero iterations are treated as one to avoid dividing by zero.
    const double value = s.p95_ms ? *s.p95_ms : s.elapsed_ms / static_cast<double>(std::max<std::uint32_t>(s.iterations, 1));
    // A value that is not a number fails the comparison.
    if (!(value * gate->second <= gate->first)) passed = false;
  }
  return passed;
}

Result<std::string> write_report_json(const PerfReport& report) {
  json::Writer w(true);
  w.begin_object();
  w.key("generated_at");
  w.string(report.generated_at);
  w.key("environment");
  w.begin_object();
  w.key("vornix_version");
  w.string(report.environment.vornix_version);
  w.key("os");
  w.string(report.environment.os);
  w.key("track_count");
  w.uinteger(report.environment.track_count);
  w.key("temp_root");
  w.string(report.environment.temp_root);
  w.end_object();
  w.key("samples");
  w.begin_array();
  for (const auto& s : report.samples) {
    w.begin_object();
    w.key("scenario");
    w.string(s.scenario);
    w.key("elapsed_ms");
    w.f64(s.elapsed_ms);
    w.key("iterations");
    w.uinteger(s.iterations);
    w.key("p50_ms");
    // A percentile that was not measured is written as null, so its key is present in each sample.
    optional_f64(w, s.p50_ms);
    w.key("p95_ms");
    optional_f64(w, s.p95_ms);
    w.key("notes");
    w.string(s.notes);
    w.end_object();
  }
  w.end_array();
  w.key("gates");
  w.begin_object();
  const auto& g = report.gates;
  // The names are written by hand, so a budget added to PerfBudgets appears in the report only
  // once it is listed here.
  const std::pair<std::string_view, double> budgets[] = {
      {"startup_plan_ms_max", g.startup_plan_ms_max},
      {"startup_db_open_ms_max", g.startup_db_open_ms_max},
      {"library_page_ms_max", g.library_page_ms_max},
      {"profile_switch_ms_max", g.profile_switch_ms_max},
      {"playback_delta_encode_us_max", g.playback_delta_encode_us_max},
      {"binary_hotpath_ms_max", g.binary_hotpath_ms_max},
      {"tta_first_decode_ms_max", g.tta_first_decode_ms_max},
      {"seek_latency_ms_max", g.seek_latency_ms_max},
      {"ytdlp_fragment_ms_max", g.ytdlp_fragment_ms_max},
  };
  for (const auto& [name, value] : budgets) {
    w.key(name);
    w.f64(value);
  }
  w.end_object();
  w.key("all_gates_passed");
  w.boolean(report.all_gates_passed);
  w.end_object();
  return w.take();
}

} // namespace vornix
