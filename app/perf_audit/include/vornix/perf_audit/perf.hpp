#pragma once

// vornix-perf-audit: the application's hot paths timed on a synthetic two-profile data folder, the
// budgets they are gated against, the JSON report, the loop workloads and the flame mode.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix {

struct PerfBudgets {
  double startup_plan_ms_max = 80.0;
  double startup_db_open_ms_max = 250.0;
  double library_page_ms_max = 12.0;
  double profile_switch_ms_max = 120.0;
  double playback_delta_encode_us_max = 50.0;
  double binary_hotpath_ms_max = 2.0;
  double tta_first_decode_ms_max = 80.0;
  double seek_latency_ms_max = 60.0;
  double ytdlp_fragment_ms_max = 40.0;
};

struct PerfSample {
  std::string scenario;
  double elapsed_ms = 0.0;
  std::uint32_t iterations = 0;
  std::optional<double> p50_ms;
  std::optional<double> p95_ms;
  std::string notes;
};

struct PerfEnvironment {
  std::string vornix_version;
  std::string os;
  std::uint64_t track_count = 0;
  std::string temp_root;
};

struct PerfReport {
  std::string generated_at;
  PerfEnvironment environment;
  std::vector<PerfSample> samples;
  PerfBudgets gates;
  bool all_gates_passed = true;
};

// The value at index min(n − 1, round((n − 1) × p)) of the ascending timings; 0.0 for none.
[[nodiscard]] double percentile(std::span<const double> sorted, double p);
[[nodiscard]] bool gates_passed(std::span<const PerfSample> samples, const PerfBudgets& budgets);
[[nodiscard]] Result<std::string> write_report_json(const PerfReport& report);

// ---- fixture ----

struct PerfFixture {
  std::filesystem::path root;
  std::filesystem::path db_path;
  std::string profile_a_id;
  std::string profile_b_id;
  std::uint64_t track_count = 0;
};

[[nodiscard]] Result<PerfFixture> build_perf_fixture(const std::filesystem::path& root, std::uint64_t track_count);
// One loop of each flame workload; the first step that fails is the error.
[[nodiscard]] Status startup_cycle(const PerfFixture& fixture);
[[nodiscard]] Status profile_switch_cycle(const PerfFixture& fixture);
// Mount A, leave, mount B, leave, timed per round; a failing step is the error, never a sample.
[[nodiscard]] Result<PerfSample> measure_profile_switch(const PerfFixture& fixture, std::uint32_t iterations);
// The 16-bit stereo 44.1 kHz sawtooth file.
[[nodiscard]] std::string test_wav_bytes(float seconds);
[[nodiscard]] Result<std::filesystem::path> write_test_wav(const std::filesystem::path& path, float seconds);

// ---- scenarios ----

// Scroll offset of the library page scenarios, deep in the library: track_count − 400, not below 0.
[[nodiscard]] std::uint64_t scroll_offset(std::uint64_t track_count);
// Repetition counts: a × b saturating at the 32-bit maximum.
[[nodiscard]] std::uint32_t saturating_mul(std::uint32_t a, std::uint32_t b);

[[nodiscard]] Result<std::vector<PerfSample>> measure_startup_and_library(const PerfFixture& fixture, std::uint32_t iterations);
// A new ProfileManager on the fixture's root and plan_startup, timed.
[[nodiscard]] Result<PerfSample> measure_startup_plan(const PerfFixture& fixture, std::uint32_t iterations);
// One database open in the audit's shape (open, mmap pragma on both connections); close on release.
// The single scenarios below are what db_bench and profiles_bench print too.
[[nodiscard]] Result<PerfSample> measure_db_open(const PerfFixture& fixture, std::uint32_t iterations);
[[nodiscard]] Result<PerfSample> measure_library_page(const PerfFixture& fixture, std::string_view scenario, std::uint64_t offset,
                                                      std::uint32_t iterations, bool require_tracks);
[[nodiscard]] Result<PerfReport> run_perf_scenarios(const std::optional<std::filesystem::path>& temp_root,
                                                    std::uint64_t track_count, std::uint32_t iterations,
                                                    const PerfBudgets& budgets);
// "startup" and "profile-switch" loops, any other name the full audit printed on `out`. The value is
// the exit code the program ends with: 1 when the printed audit missed a budget, else 0.
[[nodiscard]] Result<int> run_scenario(std::string_view scenario, std::uint32_t iterations, std::uint64_t track_count,
                                       std::ostream& out);
[[nodiscard]] Status run_flame(std::string_view scenario, std::uint32_t iterations, std::uint64_t track_count, std::ostream& err);
// The fixed-name loop folder inside our private temporary folder.
[[nodiscard]] Result<std::filesystem::path> loop_folder(std::string_view name);

// ---- the program ----

struct PerfAuditOptions {
  std::string scenario = "all";
  std::uint32_t iterations = 25;
  std::uint64_t tracks = 10000;
  std::optional<std::string> flame;
  std::optional<std::string> json;
  bool version = false;                      // "--version" anywhere: the version line, nothing run
  std::optional<std::string> unknown_option; // the first option of no meaning here: refused, nothing run

  friend bool operator==(const PerfAuditOptions&, const PerfAuditOptions&) = default;
};

extern const std::string_view kPerfAuditUsage;

// None when "-h" or "--help" stands anywhere.
[[nodiscard]] std::optional<PerfAuditOptions> parse_perf_audit_args(std::span<const std::string> args);
// Writes the report (stdout or the file) and the verdict; returns the exit code.
[[nodiscard]] int write_perf_report(const PerfReport& report, const std::optional<std::string>& json, std::ostream& out,
                                    std::ostream& err);
// The whole program; returns the exit code.
[[nodiscard]] int perf_audit_main(std::span<const std::string> args, std::ostream& out, std::ostream& err);

} // namespace vornix
