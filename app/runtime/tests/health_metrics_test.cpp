#include "vornix/runtime/health_metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "vornix/base/faulty_file_ops.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_file;
using ::testing::StartsWith;
using testing::write_file;

// Telemetry that is enabled and started: applies each change to its figures and counts the saves.
class RecordingTelemetry final : public HealthTelemetry {
public:
  void update(const std::function<void(TelemetryPerfFigures &)> &change) override {
    // Applies the change at once, so the figures can be compared as soon as the command returns.
    change(figures);
    ++saves;
  }
  TelemetryPerfFigures figures;
  int saves = 0;
};

// The breadcrumb sink captures this fixture's address, so the fixture must stay where it was built
// and not be copied or moved.
struct HealthFixture {
  testing::TempDir dir;
  ManualClock clock;
  // One entry per breadcrumb, as tag, a bar and the message.
  std::vector<std::string> crumbs;
  RecordingTelemetry telemetry;
  RuntimeEnv env{
      .clock = &clock,
      .breadcrumb = [this](std::string_view tag,
                           std::string_view message) { crumbs.push_back(std::string(tag) + "|" + std::string(message)); },
      .update_pending = {},
      .files = {.ops = nullptr, .clock = &clock}};

  fs::path file() const { return dir / "vornix-health.json"; }
  VornixHealthMetrics load() { return load_health_metrics(dir.path(), env); }
  Status sample(double ram, double cpu, std::uint64_t delta) {
    return record_health_sample_cmd(dir.path(), ram, cpu, delta, &telemetry, env);
  }
};

// Compares the whole text, which pins member order, indentation, the decimal in 12.0 and the
// missing final newline; a changed layout fails here even if the values are right.
TEST(HealthMetrics, FirstSampleWithoutFile) {
  HealthFixture f;
  ASSERT_TRUE(f.sample(512.5, 12.0, 30));
  EXPECT_EQ(read_file(f.file()), "{\n"
                                 "  \"activeSecs\": 30,\n"
                                 "  \"sampleCount\": 1,\n"
                                 "  \"avgRamMb\": 512.5,\n"
                                 "  \"avgCpuPct\": 12.0,\n"
                                 "  \"libraryScans\": 0,\n"
                                 "  \"lastSampleAt\": \"2023-11-14T22:13:20+00:00\"\n"
                                 "}");
  // A missing file is the normal first start and leaves no breadcrumb.
  EXPECT_TRUE(f.crumbs.empty());
}

TEST(HealthMetrics, MeansOverEverySample) {
  HealthFixture f;
  // The processor figure is a tenth of the memory figure, so the means should come out as 200 and
  // 20.
  for (double ram : {100.0, 200.0, 300.0})
    ASSERT_TRUE(f.sample(ram, ram / 10, 0));
  auto m = f.load();
  EXPECT_EQ(m.sample_count, 3u);
  EXPECT_DOUBLE_EQ(m.avg_ram_mb, 200.0);
  EXPECT_DOUBLE_EQ(m.avg_cpu_pct, 20.0);
  // A negative sample is not filtered: (3 * 200 - 400) / 4 gives 50, and the processor mean
  // becomes (3 * 20 + 0) / 4 = 15.
  ASSERT_TRUE(f.sample(-400.0, 0, 0)); // taken as it comes
  EXPECT_DOUBLE_EQ(f.load().avg_ram_mb, 50.0);

  // The empty listening source stands for no listening data, hence the zero songs and hours below.
  auto report = get_vornix_health_cmd(f.dir.path(), {}, f.env);
  ASSERT_TRUE(report);
  EXPECT_EQ(json::to_text(*report), R"({"activeHours":0.0,"songsPlayed":0,"listenHours":0.0,"libraryScans":0,)"
                                    R"("avgRamMb":50.0,"avgCpuPct":15.0,"sampleCount":4,)"
                                    R"("lastSampleAt":"2023-11-14T22:13:20+00:00"})");
}

TEST(HealthMetrics, ActiveSecondsAndTelemetry) {
  HealthFixture f;
  ASSERT_TRUE(f.sample(100, 5, 0));
  EXPECT_EQ(f.load().active_secs, 0u);
  // A sample without active time is still a sample and stamps its time.
  EXPECT_TRUE(f.load().last_sample_at.has_value());
  EXPECT_EQ(f.telemetry.saves, 1); // no second save for no active time
  EXPECT_EQ(f.telemetry.figures.session_active_secs, 0u);

  f.clock.advance(std::chrono::seconds(60));
  // An hour in one delta is far over the telemetry cap, which makes the two records differ.
  ASSERT_TRUE(f.sample(300, 15, 3600));
  EXPECT_EQ(f.load().active_secs, 3600u);
  EXPECT_EQ(f.load().last_sample_at, "2023-11-14T22:14:20+00:00");
  // One update from the first sample and two from this one, since its active time is not zero.
  EXPECT_EQ(f.telemetry.saves, 3);
  // The telemetry keeps 120 of the 3600 seconds, while the memory mean is (100 + 300) / 2 = 200.
  EXPECT_EQ(f.telemetry.figures,
            (TelemetryPerfFigures{
                .last_perf_ram_mb = 300, .last_perf_cpu = 15, .avg_ram_mb = 200, .perf_samples = 2, .session_active_secs = 120}));

  ASSERT_TRUE(record_health_sample_cmd(f.dir.path(), 1, 1, 10, nullptr, f.env)); // telemetry off
  EXPECT_EQ(f.telemetry.saves, 3);
  // The file goes on counting without telemetry: 3600 + 10.
  EXPECT_EQ(f.load().active_secs, 3610u);
}

TEST(HealthMetrics, FiguresSaturate) {
  HealthFixture f;
  // The stored seconds are 5 below the 64-bit maximum and the scan count is at the 32-bit one, so
  // the next additions would wrap without the check.
  write_file(f.file(), R"({"activeSecs": 18446744073709551610, "sampleCount": 2, "avgRamMb": 1, "avgCpuPct": 1,)"
                       R"( "libraryScans": 4294967295})");
  ASSERT_TRUE(f.sample(1, 1, 100));
  EXPECT_EQ(f.load().active_secs, std::numeric_limits<std::uint64_t>::max());
  auto scans = increment_library_scan_cmd(f.dir.path(), f.env);
  ASSERT_TRUE(scans);
  // At the limit the command still succeeds and returns the unchanged maximum.
  EXPECT_EQ(*scans, std::numeric_limits<std::uint32_t>::max());

  TelemetryPerfFigures t{.perf_samples = std::numeric_limits<std::uint32_t>::max(),
                         .session_active_secs = std::numeric_limits<std::uint64_t>::max() - 5};
  fold_telemetry_perf_sample(t, 10, 1);
  // 60 is below the cap of 120, so it is the saturating sum that stops this value at the maximum,
  // not the cap.
  add_telemetry_active_secs(t, 60);
  EXPECT_EQ(t.perf_samples, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(t.session_active_secs, std::numeric_limits<std::uint64_t>::max());
}

TEST(HealthMetrics, TelemetryMeanIn32Bits) {
  TelemetryPerfFigures t;
  fold_telemetry_perf_sample(t, 0.1, 2.5);
  fold_telemetry_perf_sample(t, 0.2, 7.25);
  EXPECT_EQ(t.last_perf_cpu, 7.25f);
  // The comparison is exact, so the expected value is built with the same 32-bit steps in the same
  // order; a mean taken in double could differ in its last bits.
  EXPECT_EQ(t.avg_ram_mb, (1.0f * 0.1f + 0.2f) / 2.0f);
  EXPECT_EQ(t.perf_samples, 2u);
}

TEST(HealthMetrics, LibraryScanCount) {
  HealthFixture f;
  auto first = increment_library_scan_cmd(f.dir.path(), f.env);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1u);
  // Counting a scan touches nothing else: no sample is counted and no sample time appears.
  EXPECT_EQ(f.load(), (VornixHealthMetrics{.library_scans = 1}));
  // The second count starts from the saved file, not from anything kept in memory.
  EXPECT_EQ(*increment_library_scan_count(f.dir.path(), f.env), 2u);
}

TEST(HealthMetrics, InvalidFilesRestartFromZero) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view error_part;
  };
  // Each text is complete JSON ending in its brace, so cutting after the last brace cannot rescue
  // it and the defaults must be used. The last count is one more than 32 bits can hold.
  const Case cases[] = {
      {"no libraryScans", R"({"activeSecs":5,"sampleCount":1,"avgRamMb":1.0,"avgCpuPct":1.0})", "missing field `libraryScans`"},
      {"negative count", R"({"activeSecs":-5,"sampleCount":1,"avgRamMb":1.0,"avgCpuPct":1.0,"libraryScans":1})", "integer `-5`"},
      {"fractional count", R"({"activeSecs":5.5,"sampleCount":1,"avgRamMb":1.0,"avgCpuPct":1.0,"libraryScans":1})", "5.5"},
      {"count past 32 bits", R"({"activeSecs":5,"sampleCount":1,"avgRamMb":1.0,"avgCpuPct":1.0,"libraryScans":4294967296})",
       "u32"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    HealthFixture f;
    write_file(f.file(), c.text);
    // Loads exactly once; the bad file stays in place, so another load would add a second
    // breadcrumb.
    EXPECT_EQ(f.load(), VornixHealthMetrics{});
    ASSERT_EQ(f.crumbs.size(), 1u);
    EXPECT_THAT(f.crumbs[0], StartsWith("health_metrics_load|" + f.file().string() + " inválido, usando estado por defecto: "));
    EXPECT_THAT(f.crumbs[0], HasSubstr(c.error_part));
    auto copies = damaged_file_copies(f.file());
    ASSERT_EQ(copies.size(), 1u);
    // The copy must hold the original bytes, as the next save replaces the file itself.
    EXPECT_EQ(read_file(copies.back()), c.text);
  }
}

TEST(HealthMetrics, SalvagedFileIsRewritten) {
  HealthFixture f;
  // The tail follows a complete object, so the cut leaves a valid record. In a raw string the
  // backslash sequence is plain characters, not a zero byte.
  write_file(f.file(),
             R"({"activeSecs":7,"sampleCount":1,"avgRamMb":1.5,"avgCpuPct":2,"libraryScans":3,"lastSampleAt":null} \u0000tail)");
  auto m = f.load();
  EXPECT_EQ(m,
            (VornixHealthMetrics{.active_secs = 7, .sample_count = 1, .avg_ram_mb = 1.5, .avg_cpu_pct = 2, .library_scans = 3}));
  ASSERT_EQ(f.crumbs.size(), 1u);
  EXPECT_THAT(f.crumbs[0], StartsWith("health_metrics_load|" + f.file().string() + " reparado tras error de parseo: "));
  // The load itself repaired the file, without a save by the test.
  EXPECT_EQ(read_file(f.file()), serialize_health_metrics(m));
}

TEST(HealthMetrics, FailedSaveLeavesTelemetryAlone) {
  HealthFixture f;
  // Succeeds with real files first, so there is earlier content and telemetry that the failing
  // sample could spoil.
  ASSERT_TRUE(f.sample(100, 1, 10));
  const std::string before = read_file(f.file());
  FaultyFileOps faulty;
  faulty.fail(FileOp::CreateNew, EACCES, -1); // a sharing failure that never clears
  f.env.files.ops = &faulty;
  auto done = f.sample(200, 2, 10);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is(std::errc::permission_denied));
  // The failure was retried up to the limit before the error came back.
  EXPECT_EQ(faulty.calls(FileOp::CreateNew), kFileRetryAttempts);
  EXPECT_EQ(read_file(f.file()), before);
  // Both updates come from the first sample: one for its figures, one for its 10 active seconds.
  EXPECT_EQ(f.telemetry.saves, 2);
  EXPECT_EQ(f.telemetry.figures.perf_samples, 1u);
  // The faulty operations are still in place, so the scan count fails too and returns no number.
  EXPECT_FALSE(increment_library_scan_cmd(f.dir.path(), f.env));
}

// Counting scans is a load-change-save; without a turn on the file two threads lose each other's counts.
TEST(HealthMetrics, ConcurrentScanCountsAreAllKept) {
  HealthFixture f;
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      // The threads share one fixture and one path, so only the turn taken inside the command
      // keeps their changes apart.
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(increment_library_scan_cmd(f.dir.path(), f.env));
    });
  // All threads must end before the file is read, and before the fixture they refer to goes away.
  for (auto& t : threads) t.join();
  // 4 threads with 10 counts each must give 40; a single lost update would show as a smaller
  // number.
  EXPECT_EQ(f.load().library_scans, static_cast<std::uint32_t>(kThreads * kEach));
}

TEST(HealthReport, ActiveHoursListeningAndRounding) {
  HealthFixture f;
  // Writes a fresh file for each call, so no report depends on the one before.
  auto report_for = [&](std::uint64_t active, ListenFiguresSource source) {
    write_file(f.file(), "{\"activeSecs\":" + std::to_string(active) +
                             R"(,"sampleCount":2,"avgRamMb":123.45,"avgCpuPct":-1.25,"libraryScans":3})");
    return get_vornix_health_cmd(f.dir.path(), source, f.env);
  };
  // 5400 / 3600 gives 1.5 hours, and 0.375 to two decimals goes through 37.5 and 38 to 0.38.
  auto r = report_for(5400, [] { return Result<ListenFigures>(ListenFigures{.songs_played = 12, .listen_hours = 0.375}); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->active_hours, 1.5);
  EXPECT_EQ(r->songs_played, 12u);
  EXPECT_DOUBLE_EQ(r->listen_hours, 0.38);
  EXPECT_DOUBLE_EQ(r->avg_ram_mb, 123.5);
  EXPECT_DOUBLE_EQ(r->avg_cpu_pct, -1.3); // halves away from zero
  EXPECT_EQ(r->library_scans, 3u);
  EXPECT_FALSE(r->last_sample_at);

  r = report_for(1234, {});
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->active_hours, 1234.0 / 3600.0); // not rounded
  EXPECT_EQ(r->songs_played, 0u);

  // The source's error comes through with its context unchanged, and no partial report is
  // returned.
  r = report_for(1, [] { return Result<ListenFigures>(fail(Error("database is locked").context("io"))); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "io: database is locked");
}

TEST(HealthReport, Rounding) {
  struct Case {
    double x;
    int decimals;
    double expected;
  };
  // 1.25 and 0.125 are exact in binary, so they are true halves; 2.04 goes through 20.4 and 20 to
  // 2.0.
  const Case cases[] = {{1.25, 1, 1.3}, {-1.25, 1, -1.3}, {200.0, 1, 200.0}, {0.125, 2, 0.13}, {2.04, 1, 2.0}, {0.0, 2, 0.0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_DOUBLE_EQ(round_to_decimals(c.x, c.decimals), c.expected);
  }
}

} // namespace
} // namespace vornix
