/*
 * Checks the performance audit, the smoke runner and the dual QA run from their smallest rules up
 * to whole runs on disk. Pure rules such as percentiles, gates, option parsing and byte encodings
 * are driven by tables of cases, with SCOPED_TRACE naming the row that failed. Tests that touch
 * the disk redirect TMPDIR into a fresh folder, so they can plant obstacles there and list what a
 * run leaves behind. Expected timings are not fixed; the tests compare iteration counts, names,
 * notes and file sizes instead. Exact texts and bytes are compared where the output format itself
 * is the contract.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "../src/perf_inputs.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/emit/download_progress.hpp"
#include "vornix/emit/emit.hpp"
#include "vornix/oxe_engine/delta_watch_frames.hpp"
#include "vornix/perf_audit/dual_qa.hpp"
#include "vornix/perf_audit/perf.hpp"
#include "vornix/perf_audit/qa_folders.hpp"
#include "vornix/perf_audit/smoke.hpp"
#include "vornix/profiles/registry.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/update/version.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

using Bytes = std::vector<std::uint8_t>;

// Points the QA programs' temporary folder into a test folder.
class QaTemp : public ::testing::Test {
protected:
  QaTemp() { env_.set("TMPDIR", tmp_.path().string()); }
  // The directory order is unspecified, so callers should rely on the number of names or on a test
  // applied to each one, not on positions when several entries exist.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_.path())) names.push_back(e.path().filename().string());
    return names;
  }
  // Members are destroyed in reverse order, so env_ goes before the folder that TMPDIR points to.
  // Keep this order when adding members.
  TempDir tmp_;
  ScopedEnv env_;
};

// ---- budgets, percentiles, gates, report ----

TEST(PerfReport, PercentileRule) {
  struct Case {
    std::vector<double> sorted;
    double p;
    double expected;
  };
  std::vector<double> twenty_five;
  for (int i = 1; i <= 25; ++i) twenty_five.push_back(i);
  // The result is an element of the sorted list, not an interpolated value: 1, 2, 3, 4 at 0.5
  // gives 3, not 2.5. For 1 to 25 at 0.95 it is the 24th element. An empty list gives 0.0, which
  // is what scenarios with zero repetitions report.
  const Case cases[] = {{{}, 0.5, 0.0},           {{7.0}, 0.5, 7.0},         {{7.0}, 0.95, 7.0},
                        {{1, 2, 3, 4}, 0.5, 3.0}, {{1, 2, 3, 4}, 0.95, 4.0}, {{1, 2}, 0.5, 2.0},
                        {{1, 2}, 0.95, 2.0},      {twenty_five, 0.5, 13.0},  {twenty_five, 0.95, 24.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sorted.size() << " timings at " << c.p);
    // Exact equality on doubles is sound here because the expected number is one of the inputs or
    // zero.
    EXPECT_EQ(percentile(c.sorted, c.p), c.expected);
  }
}

TEST(PerfReport, GateRule) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<PerfSample> samples;
    bool passed;
  };
  // Leaves the elapsed time and iteration count at their defaults, so the verdict of such a row
  // rests on the p95 value.
  auto p95 = [](std::string scenario, double v) { return PerfSample{.scenario = std::move(scenario), .p95_ms = v}; };
  // A budget is inclusive: 120.0 passes and 120.000001 fails. The delta budget is in microseconds
  // while samples are in milliseconds, so 0.05 ms meets 50 us exactly. Without a p95 the mean is
  // judged, 10 ms over 5 iterations being 2 ms. A NaN has to fail, which a plain "greater than
  // budget" test would miss because that comparison is false for NaN. Names outside the gate
  // table, including near misses in case or spacing, do not affect the verdict.
  const Case cases[] = {
      {"empty list", {}, true},
      {"switch at budget", {p95("profile_switch_mount", 120.0)}, true},
      {"switch over budget", {p95("profile_switch_mount", 120.000001)}, false},
      {"one failing among passing", {p95("startup_plan", 1.0), p95("seek_latency", 61.0), p95("tta_first_decode", 1.0)}, false},
      {"delta at 50 us", {p95("playback_delta_encode", 0.05)}, true},
      {"delta over 50 us", {p95("playback_delta_encode", 0.0501)}, false},
      {"no p95: elapsed over iterations", {{.scenario = "binary_hotpath", .elapsed_ms = 10.0, .iterations = 5}}, true},
      {"no p95, zero iterations", {{.scenario = "binary_hotpath", .elapsed_ms = 10.0, .iterations = 0}}, false},
      {"letter case is another name", {p95("Startup_Plan", 1e9)}, true},
      {"extra characters", {p95("startup_plan ", 1e9)}, true},
      {"ungated names", {p95("startup_benchmark", 1e9), p95("get_profile_cached", 1e9)}, true},
      {"not a number fails", {p95("library_page_scroll", nan)}, false},
      {"shared page budget", {p95("library_page_first", 12.0), p95("library_page_scroll", 12.5)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gates_passed(c.samples, PerfBudgets{}), c.passed);
  }
}

TEST(PerfReport, JsonLayoutAndValues) {
  // The values are picked for the number format: very large and very small doubles, infinity, NaN
  // and a missing p50, plus a path holding a quote and a backslash. One gate is overridden and the
  // others show their defaults.
  PerfReport report{
      .generated_at = "2026-01-02T03:04:05.5+00:00",
      .environment = {.vornix_version = "0.1.86", .os = "linux", .track_count = 7, .temp_root = "/t/\"q\"\\x"},
      .samples = {{.scenario = "a", .elapsed_ms = 1e16, .iterations = 3, .p50_ms = std::nullopt, .p95_ms = 0.5, .notes = ""},
                  {.scenario = "b",
                   .elapsed_ms = std::numeric_limits<double>::infinity(),
                   .iterations = 0,
                   .p50_ms = 1e-7,
                   .p95_ms = std::numeric_limits<double>::quiet_NaN(),
                   .notes = "n"}},
      .gates = {.binary_hotpath_ms_max = 2},
      .all_gates_passed = false};
  // The comparison covers the whole text, so key order, indentation and the absence of a final
  // newline are part of the format. Infinity, NaN and a missing value become null, since JSON has
  // no form for them. Whole doubles such as 2.0 keep their ".0", while integer counts have none.
  const std::string expected = R"({
  "generated_at": "2026-01-02T03:04:05.5+00:00",
  "environment": {
    "vornix_version": "0.1.86",
    "os": "linux",
    "track_count": 7,
    "temp_root": "/t/\"q\"\\x"
  },
  "samples": [
    {
      "scenario": "a",
      "elapsed_ms": 1e16,
      "iterations": 3,
      "p50_ms": null,
      "p95_ms": 0.5,
      "notes": ""
    },
    {
      "scenario": "b",
      "elapsed_ms": null,
      "iterations": 0,
      "p50_ms": 1e-7,
      "p95_ms": null,
      "notes": "n"
    }
  ],
  "gates": {
    "startup_plan_ms_max": 80.0,
    "startup_db_open_ms_max": 250.0,
    "library_page_ms_max": 12.0,
    "profile_switch_ms_max": 120.0,
    "playback_delta_encode_us_max": 50.0,
    "binary_hotpath_ms_max": 2.0,
    "tta_first_decode_ms_max": 80.0,
    "seek_latency_ms_max": 60.0,
    "ytdlp_fragment_ms_max": 40.0
  },
  "all_gates_passed": false
})";
  EXPECT_EQ(write_report_json(report).value(), expected);
  // An empty list has to stay on one line as [], not open and close over two lines.
  report.samples.clear();
  EXPECT_NE(write_report_json(report).value().find("\"samples\": [],\n"), std::string::npos);
}

// ---- driver ----

TEST(PerfDriver, OptionTable) {
  struct Case {
    std::vector<std::string> args;
    std::optional<PerfAuditOptions> expected;
  };
  // Builds an expected result from the default options, so a row states just the fields that its
  // arguments change.
  auto with = [](auto f) {
    PerfAuditOptions o;
    f(o);
    return std::optional(o);
  };
  // An empty optional means that help was asked for, even when --help stands where --json expects
  // its value. A number that is malformed, negative or too large gives the default and discards an
  // earlier good value, as "10" followed by "x" shows. A bare --flame takes the scenario read so
  // far, so its place matters: after "--scenario startup" it means startup, but before it, it
  // swallows "--scenario" as its own value and leaves "startup" as an unknown word.
  const Case cases[] = {
      {{}, PerfAuditOptions{}},
      {{"--iterations", "10", "--help"}, std::nullopt},
      {{"--json", "--help"}, std::nullopt},
      {{"-h"}, std::nullopt},
      {{"--iterations", "0"}, with([](auto& o) { o.iterations = 0; })},
      {{"--iterations", "+7"}, with([](auto& o) { o.iterations = 7; })},
      {{"--iterations", "-1"}, PerfAuditOptions{}},
      {{"--iterations", "7x"}, PerfAuditOptions{}},
      {{"--iterations", "4294967296"}, PerfAuditOptions{}},
      {{"--iterations", ""}, PerfAuditOptions{}},
      {{"--iterations", "10", "--iterations", "x"}, PerfAuditOptions{}},
      {{"--iterations", "4294967295"}, with([](auto& o) { o.iterations = 4294967295u; })},
      {{"--tracks", "0"}, with([](auto& o) { o.tracks = 0; })},
      {{"--tracks", "18446744073709551615"}, with([](auto& o) { o.tracks = 18446744073709551615ull; })},
      {{"--tracks", "18446744073709551616"}, PerfAuditOptions{}},
      {{"--flame"}, with([](auto& o) { o.flame = "all"; })},
      {{"--scenario", "startup", "--flame"}, with([](auto& o) { o.scenario = "startup", o.flame = "startup"; })},
      {{"--flame", "--scenario", "startup"}, with([](auto& o) { o.flame = "--scenario", o.unknown_option = "startup"; })},
      {{"--json"}, PerfAuditOptions{}},
      {{"--json", "r.json", "--json"}, PerfAuditOptions{}},
      {{"--scenario"}, PerfAuditOptions{}},
      {{"--scenario", ""}, with([](auto& o) { o.scenario = ""; })},
      // Options and words of no meaning here are refused by the program (the first one is named).
      {{"--JSON", "r.json", "--verbose"}, with([](auto& o) { o.unknown_option = "--JSON"; })},
      {{"--scenario=startup"}, with([](auto& o) { o.unknown_option = "--scenario=startup"; })},
      {{"startup", "--json", "--verbose"}, with([](auto& o) { o.unknown_option = "startup", o.json = "--verbose"; })},
      {{"--tracks", "5", "--version"}, with([](auto& o) { o.tracks = 5, o.version = true; })},
      {{"--scenario", "all", "--scenario", "profile-switch"}, with([](auto& o) { o.scenario = "profile-switch"; })},
      {{"--scenario", "startup", "--json", "r.json"}, with([](auto& o) { o.scenario = "startup", o.json = "r.json"; })},
  };
  for (const auto& c : cases) {
    // The parser receives the program name as the first element, as in argv, so the options of a
    // row are added after it.
    std::vector<std::string> args{"vornix-perf-audit"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string joined;
    // The brackets make an empty argument visible in the trace; without them the row with an empty
    // number would look like a bare --iterations.
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    EXPECT_EQ(parse_perf_audit_args(args), c.expected);
  }
}

TEST(PerfDriver, UsageTextLinesAndColumns) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(kPerfAuditUsage)};
  // getline yields no extra line after the last newline. A text ending in "startup\n\n" therefore
  // gives the startup line and one empty line, for twelve entries and not thirteen.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Eleven lines, then one empty line.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[11], "");
  EXPECT_TRUE(std::string(kPerfAuditUsage).ends_with("startup\n\n"));
  EXPECT_EQ(lines[0], "vornix-perf-audit " + std::string(update::CURRENT_VERSION));
  // find counts bytes from the start of the line, so this pins the column where the default is
  // printed. Rewording an option to the left of it shifts the number.
  EXPECT_EQ(lines[4].find("(default: 25)"), 40u);
  EXPECT_EQ(lines[6].find("bucle largo"), 42u);
  EXPECT_EQ(lines[9], "Flamegraph (Linux):");
  EXPECT_EQ(lines[10], "perf record -g -- vornix-perf-audit --flame startup");
  std::ostringstream out, err;
  // Help wins over a scenario named before it. Output equal to the usage text shows that no report
  // was printed as well.
  EXPECT_EQ(perf_audit_main(std::vector<std::string>{"p", "--scenario", "startup", "--help"}, out, err), 0);
  EXPECT_EQ(out.str(), kPerfAuditUsage);
  EXPECT_EQ(err.str(), "");
}

// Covers the three exit codes: 0 when the gates passed, 1 when some did not, and 2 when the report
// could not be written. The report goes to stdout or to the file, not both, and messages go to the
// error stream.
TEST(PerfDriver, ReportOutputAndVerdict) {
  TempDir dir;
  struct Case {
    std::string name;
    bool passed;
    std::optional<std::string> json;
    int code;
    bool on_stdout;
    std::string err;
  };
  const std::string file = (dir / "r.json").string();
  const std::string missing = (dir / "no" / "r.json").string();
  const Case cases[] = {
      {"stdout, passed", true, std::nullopt, 0, true, ""},
      {"stdout, failed", false, std::nullopt, 1, true, "vornix-perf-audit: algunos umbrales no se cumplieron\n"},
      {"file, passed", true, file, 0, false, "Informe escrito en " + file + "\n"},
      {"file, failed", false, file, 1, false,
       "Informe escrito en " + file + "\nvornix-perf-audit: algunos umbrales no se cumplieron\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file first makes sure that the text read back below was written by this row and
    // not by the one before.
    fs::remove(file);
    const PerfReport report{.generated_at = "x", .all_gates_passed = c.passed};
    std::ostringstream out, err;
    EXPECT_EQ(write_perf_report(report, c.json, out, err), c.code);
    const std::string text = write_report_json(report).value();
    // Stdout gets one newline after the JSON, whereas the file holds the JSON text exactly.
    EXPECT_EQ(out.str(), c.on_stdout ? text + "\n" : "");
    EXPECT_EQ(err.str(), c.err);
    if (c.json) {
      EXPECT_EQ(read_file(file), text);
    }
  }
  // A folder that does not exist is not made; nothing is printed anywhere but the error.
  for (const std::string& bad : {missing, std::string()}) {
    SCOPED_TRACE(bad);
    std::ostringstream out, err;
    // The report has also failed its gates, so getting 2 and not 1 shows that a write error takes
    // precedence over the verdict.
    EXPECT_EQ(write_perf_report(PerfReport{.all_gates_passed = false}, bad, out, err), 2);
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(err.str().starts_with("write json: ")) << err.str();
    EXPECT_EQ(err.str().find("Informe escrito"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(dir / "no"));
}

// ---- fixture inputs, encoders, counts ----

TEST(PerfFixtureFiles, TestWavBytes) {
  const std::string one = test_wav_bytes(1.0f);
  // One second is 44100 frames of two 16-bit channels, 44100 * 4 = 176400 bytes, after a 44-byte
  // header.
  ASSERT_EQ(one.size(), 44u + 176400u);
  // Reads a little-endian number byte by byte. The casts to unsigned char matter: where char is
  // signed, a byte of 0x80 or more would otherwise spread its sign over the higher bits.
  auto u32 = [](const std::string& s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8 |
                                      static_cast<unsigned char>(s[at + 2]) << 16 | static_cast<unsigned char>(s[at + 3]) << 24);
  };
  // Reads four bytes and keeps the low two, so it must not be used for the right channel of the
  // last frame, where the read would run past the end.
  auto sample = [&](std::size_t frame, int channel) { return u32(one, 44 + frame * 4 + channel * 2) & 0xFFFF; };
  EXPECT_EQ(one.substr(0, 4), "RIFF");
  // The RIFF size leaves out the first eight bytes of the file: 44 + 176400 - 8 = 176400 + 36.
  EXPECT_EQ(u32(one, 4), 176400u + 36u);
  EXPECT_EQ(one.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(one, 24), 44100u);
  EXPECT_EQ(u32(one, 28), 176400u);
  EXPECT_EQ(u32(one, 40), 176400u);
  // The samples form a ramp that climbs by 80 per frame and restarts after 64 frames: frame 63
  // holds 63 * 80 = 5040, frame 64 holds 0 and frame 65 holds 80. Both channels carry the same
  // value.
  EXPECT_EQ(sample(63, 0), 5040u);
  EXPECT_EQ(sample(63, 1), 5040u);
  EXPECT_EQ(sample(64, 0), 0u);
  EXPECT_EQ(sample(65, 1), 80u);
  // A negative or NaN duration must give a valid header with no frames. Converting such a value
  // straight to an unsigned count would be undefined behaviour.
  for (float bad : {-2.0f, std::numeric_limits<float>::quiet_NaN()}) {
    const std::string empty = test_wav_bytes(bad);
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(u32(empty, 40), 0u);
    EXPECT_EQ(u32(empty, 4), 36u);
  }
  const std::string smoke = smoke_core_wav();
  // The data is 8820 bytes at 44100 bytes per second, or 0.2 seconds. The byte rate is twice the
  // sample rate, which fits one 16-bit channel.
  ASSERT_EQ(smoke.size(), 8864u);
  EXPECT_EQ(u32(smoke, 4), 8856u);
  EXPECT_EQ(u32(smoke, 24), 22050u);
  EXPECT_EQ(u32(smoke, 28), 44100u);
  EXPECT_EQ(u32(smoke, 40), 8820u);
  // Finding no non-zero byte after the header means that the whole recording is silence.
  EXPECT_EQ(smoke.find_first_not_of('\0', 44), std::string::npos);
}

TEST(PerfScenarioInputs, EncoderByteVectors) {
  auto a0 = delta_status();
  // The position is fixed at zero so that the two states differ in this one field and the second
  // payload can show a change of position alone.
  a0.position_secs = 0.0;
  auto a1 = a0;
  a1.position_secs = 0.25;
  const auto v0 = playback_delta_values(a0);
  const auto v1 = playback_delta_values(a1);
  // The first payload is masked against empty values and the second against the state before it.
  // In the second, just the position changed, so mask 0x01 is followed by a single four-byte
  // float, 0.25 in little-endian order. The first mask, 0xEE, has that bit clear, so a position of
  // 0.0 is not sent.
  EXPECT_EQ(playback_delta_payload(0, playback_delta_mask({}, v0), v0),
            (Bytes{0x01, 0, 0, 0,    0,    0xEE, 0, 0, 0x70, 0x43, 0x01, 0x9A, 0x99, 0x59,
                   0x3F, 0, 0, 0x40, 0x40, 0,    0, 0, 0x41, 0,    0,    0xE0, 0x41}));
  EXPECT_EQ(playback_delta_payload(1, playback_delta_mask(v0, v1), v1), (Bytes{0x01, 1, 0, 0, 0, 0x01, 0, 0, 0x80, 0x3E}));
  const auto vitals = encode_engine_telemetry(hotpath_status());
  EXPECT_EQ(Bytes(vitals.begin(), vitals.end()),
            (Bytes{0x01, 0x00, 0x06, 0x98, 0x03, 0x18, 0x00, 0xB4, 0x00, 0x1E, 0x00, 0x00, 0x00, 0x41}));
  // 42.0 becomes 420 thousandths, stored low byte first as 0xA4 0x01. The byte 0x0B is the length
  // of the job name, 11, and the name follows without a terminator. That makes 16 bytes, to which
  // the frame adds two.
  const auto progress = ingest_progress_record(3, ingest_progress_thousandths(42.0), "job-hotpath");
  Bytes expected{0x01, 0x03, 0xA4, 0x01, 0x0B};
  for (char c : std::string_view("job-hotpath")) expected.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(progress, expected);
  EXPECT_EQ(bin_frame(static_cast<std::uint8_t>(BinKind::IngestProgress), progress).size(), 18u);
}

TEST(PerfScenarioInputs, CountsAndOffsets) {
  struct Mul {
    std::uint32_t i, factor, expected;
  };
  // The pairs sit on both sides of the 32-bit limit: 21474836 * 200 = 4294967200 still fits, while
  // 21474837 * 200 = 4294967400 does not and is held at 4294967295. Wrapping round would turn a
  // huge request into a tiny loop.
  for (const auto& c : {Mul{25, 200, 5000}, Mul{0, 200, 0}, Mul{21474836, 200, 4294967200u}, Mul{21474837, 200, 4294967295u},
                        Mul{10737418, 400, 4294967200u}, Mul{10737419, 400, 4294967295u}}) {
    SCOPED_TRACE(c.i);
    EXPECT_EQ(saturating_mul(c.i, c.factor), c.expected);
  }
  struct Offset {
    std::uint64_t tracks, expected;
  };
  // The offset lies 400 rows before the end, so 450 tracks give 50. With 400 tracks or fewer it
  // stays at 0, where an unsigned subtraction would wrap to an enormous offset.
  for (const auto& c : {Offset{100000, 99600}, Offset{10000, 9600}, Offset{1000, 600}, Offset{300, 0}, Offset{450, 50},
                        Offset{0, 0}, Offset{400, 0}}) {
    SCOPED_TRACE(c.tracks);
    EXPECT_EQ(scroll_offset(c.tracks), c.expected);
  }
}

// ---- fixture and scenarios on disk ----

using PerfRun = QaTemp;

TEST_F(PerfRun, FixtureReplacesOldContent) {
  const fs::path root = tmp_.path() / "fixture";
  // A leftover file is planted first, so its absence afterwards shows that the fixture empties its
  // root and does not merge into it.
  write_file(root / "old.txt", "x");
  const auto fixture = build_perf_fixture(root, 30).value();
  EXPECT_FALSE(fs::exists(root / "old.txt"));
  EXPECT_TRUE(fs::exists(root / "core" / "global.json"));
  const auto registry = load_profiles_registry(root).value();
  ASSERT_EQ(registry.profiles.size(), 2u);
  EXPECT_EQ(registry.profiles[0].display_name, "Perf A");
  EXPECT_EQ(registry.profiles[0].accent_color, "#7c3aed");
  EXPECT_EQ(registry.profiles[1].display_name, "Perf B");
  EXPECT_EQ(registry.profiles[1].accent_color, "#ec4899");
  EXPECT_TRUE(registry.dual_enabled);
  EXPECT_EQ(fixture.profile_a_id, registry.profiles[0].id);
  EXPECT_EQ(fixture.db_path, root / "profiles" / fixture.profile_a_id / "vornix.db");
  EXPECT_EQ(fixture.track_count, 30u);
  auto db = open_database(fixture.db_path).value();
  EXPECT_EQ(count_tracks(db).value(), 30u);
  // Track ids count from zero, so perf-syn-29 is the last of thirty and proves that the import
  // reached the end.
  EXPECT_TRUE(get_track_by_id(db, "perf-syn-29").value().has_value());
}

TEST_F(PerfRun, StartupAndLibraryIterations) {
  const auto fixture = build_perf_fixture(tmp_.path() / "f", 20).value();
  struct Case {
    std::uint32_t i;
    std::vector<std::uint32_t> iterations;
  };
  // Each list follows the order of the names below. The database open is the exception to the
  // requested count, being held between 1 and 10: a request for 0 gives 1, 3 gives 3 and 12 gives
  // 10.
  const Case cases[] = {{0, {0, 0, 1, 0, 0, 0}}, {3, {3, 3, 3, 3, 3, 3}}, {12, {12, 12, 10, 12, 12, 12}}};
  const std::vector<std::string> names{"startup_plan",       "startup_benchmark",   "startup_db_open",
                                       "library_page_first", "library_page_scroll", "get_profile_cached"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.i);
    const auto samples = measure_startup_and_library(fixture, c.i).value();
    ASSERT_EQ(samples.size(), 6u);
    for (std::size_t k = 0; k < samples.size(); ++k) {
      EXPECT_EQ(samples[k].scenario, names[k]);
      EXPECT_EQ(samples[k].iterations, c.iterations[k]);
      // The scroll says how deep it paged and how many rows the import beside it wrote.
      if (names[k] == "library_page_scroll") EXPECT_TRUE(samples[k].notes.starts_with("desplazamiento ")) << samples[k].notes;
      else EXPECT_EQ(samples[k].notes, "");
      // The fatal assertion has to come before the dereferences below, since reading an empty
      // optional is undefined behaviour.
      ASSERT_TRUE(samples[k].p50_ms && samples[k].p95_ms);
      if (c.iterations[k] == 0) {
        // With no timings the percentile of an empty list is reported, a zero and not a missing
        // value.
        EXPECT_EQ(*samples[k].p95_ms, 0.0);
      }
      EXPECT_LE(*samples[k].p50_ms, *samples[k].p95_ms);
    }
  }
}

TEST_F(PerfRun, EmptyLibraryAndUnopenableDatabase) {
  auto fixture = build_perf_fixture(tmp_.path() / "f", 0).value();
  // The page scenario insists on rows, so an empty library is an error as soon as one page is
  // read. With zero repetitions no page is read, and the next call succeeds on the same fixture.
  EXPECT_EQ(measure_startup_and_library(fixture, 1).error().to_string(), "assertion failed: !page.tracks.is_empty()");
  EXPECT_TRUE(measure_startup_and_library(fixture, 0).has_value());
  // A folder where the database should be: the open fails, even with no repetition asked for.
  fixture.db_path = tmp_.path() / "f";
  const auto e = measure_startup_and_library(fixture, 0).error().to_string();
  EXPECT_TRUE(e.starts_with("db open: ")) << e;
}

TEST_F(PerfRun, FullAuditOnAGivenRoot) {
  const fs::path root = tmp_.path() / "audit";
  // A stray file in the fragment folder would make the count below thirteen if the run added to
  // the folder without clearing it.
  write_file(root / "ytdlp-frags" / "stray.bin", "z");
  // Zero repetitions keep the run short, but some scenarios do not follow that number: the
  // database open still runs once, the two decode scenarios four times each and the fragment
  // scenario six times.
  const auto report = run_perf_scenarios(root, 10, 0, PerfBudgets{}).value();
  const std::vector<std::pair<std::string, std::uint32_t>> expected{
      {"startup_plan", 0},        {"startup_benchmark", 0},  {"startup_db_open", 1},      {"library_page_first", 0},
      {"library_page_scroll", 0}, {"get_profile_cached", 0}, {"profile_switch_mount", 0}, {"playback_delta_encode", 0},
      {"binary_hotpath", 0},      {"tta_first_decode", 4},   {"seek_latency", 4},         {"ytdlp_fragment_throughput", 6}};
  ASSERT_EQ(report.samples.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    SCOPED_TRACE(expected[k].first);
    EXPECT_EQ(report.samples[k].scenario, expected[k].first);
    EXPECT_EQ(report.samples[k].iterations, expected[k].second);
  }
  EXPECT_EQ(report.environment.temp_root, root.string());
  EXPECT_EQ(report.environment.os, "linux");
  EXPECT_EQ(report.environment.vornix_version, "0.1.86");
  EXPECT_EQ(report.environment.track_count, 10u);
  EXPECT_TRUE(report.generated_at.ends_with("+00:00"));
  // The verdict depends on the speed of the machine, so it is compared with a fresh evaluation of
  // the same samples and not with a fixed value.
  EXPECT_EQ(report.all_gates_passed, gates_passed(report.samples, PerfBudgets{}));
  // The fragment folder is rebuilt: exactly the twelve fragments.
  std::size_t fragments = 0;
  for (const auto& e : fs::directory_iterator(root / "ytdlp-frags")) {
    EXPECT_EQ(fs::file_size(e.path()), 65536u);
    ++fragments;
  }
  EXPECT_EQ(fragments, 12u);
  // The sizes follow from four bytes per frame at 44100 frames per second: 66150 frames are 1.5
  // seconds and 88200 frames are 2 seconds.
  EXPECT_EQ(fs::file_size(root / "audit-tta.wav"), 44u + 66150u * 4u);
  EXPECT_EQ(fs::file_size(root / "audit-seek.wav"), 44u + 88200u * 4u);
  const auto& notes = report.samples.back().notes;
  EXPECT_TRUE(notes.ends_with(" MB/s p50 sobre 12 fragmentos")) << notes;
  // The caller gave a root, so no temporary folder with this prefix may turn up next to it.
  for (const auto& name : entries()) EXPECT_FALSE(name.starts_with("vornix-perf-audit-")) << name;
}

TEST_F(PerfRun, LoopsAndFlame) {
  std::ostringstream out;
  // Single scenarios return an exit code inside the result, so value() checks that no step failed
  // and the comparison checks the code. They print nothing to the stream.
  EXPECT_EQ(run_scenario("startup", 0, 5, out).value(), 0);
  EXPECT_EQ(run_scenario("profile-switch", 1, 50000, out).value(), 0);
  EXPECT_EQ(out.str(), "");
  const fs::path mine = qa::private_folder().value();
  EXPECT_EQ(mine.parent_path(), tmp_.path());
  auto db = open_database(build_perf_fixture(mine / "vornix-perf-flame-switch", 0).value().db_path).value();
  (void)db;

  struct Case {
    std::string scenario;
    std::uint32_t iterations;
    std::string err;
    bool ok;
  };
  // The loop count is raised to at least 30: a request for 5 runs 30 loops and a request for 100
  // stays at 100. Progress is printed at loops 0, 10 and 20. The heading is written before the
  // name is checked, so an unknown scenario still leaves that line. Names are matched with their
  // letter case, and "all" is not a flame scenario.
  const Case cases[] = {
      {"startup", 5,
       "[vornix-perf-audit] flame scenario=startup loops=30\n[vornix-perf-audit] startup 0/30\n[vornix-perf-audit] "
       "startup 10/30\n[vornix-perf-audit] startup 20/30\n",
       true},
      {"Startup", 5, "[vornix-perf-audit] flame scenario=Startup loops=30\n", false},
      {"all", 100, "[vornix-perf-audit] flame scenario=all loops=100\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    std::ostringstream err;
    auto st = run_flame(c.scenario, c.iterations, 5, err);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().to_string(), "escenario flame desconocido: " + c.scenario);
    }
    EXPECT_EQ(err.str(), c.err);
  }
}

TEST_F(PerfRun, ProfileSwitchSampleWithoutRepetitions) {
  const auto fixture = build_perf_fixture(tmp_.path() / "f", 3).value();
  const auto sample = measure_profile_switch(fixture, 0).value();
  EXPECT_EQ(sample.scenario, "profile_switch_mount");
  EXPECT_EQ(sample.iterations, 0u);
  EXPECT_EQ(sample.p50_ms, 0.0);
  EXPECT_EQ(sample.p95_ms, 0.0);
  EXPECT_EQ(measure_profile_switch(fixture, 2).value().iterations, 2u);
}

// A step that fails is the scenario's error: a mount that did nothing is never timed as a quick one.
TEST_F(PerfRun, AFailedStepIsAnErrorNotASample) {
  const auto fixture = build_perf_fixture(tmp_.path() / "f", 3).value();
  // Each broken fixture is a copy with one field changed, so the failure can be traced to that
  // field and the intact original remains usable for the closing checks.
  auto unknown = fixture;
  unknown.profile_b_id = "perfil-inexistente";
  auto no_database = fixture;
  no_database.db_path = tmp_.path() / "f";
  struct Case {
    std::string name;
    std::function<Status()> run;
    std::string error_start;
  };
  const Case cases[] = {
      {"switch sample, unknown profile",
       [&]() -> Status {
         // Drops the sample and passes on just the error, so that this row has the same Status
         // type as the loop functions.
         TRY(measure_profile_switch(unknown, 2));
         return {};
       },
       "mount perfil-inexistente: "},
      {"switch loop, unknown profile", [&] { return profile_switch_cycle(unknown); }, "mount perfil-inexistente: "},
      {"start-up loop, no database", [&] { return startup_cycle(no_database); }, "db open: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto st = c.run();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().to_string().starts_with(c.error_start)) << st.error().to_string();
  }
  // The untouched fixture still has to work, which rules out that the errors above came from the
  // fixture itself.
  EXPECT_TRUE(profile_switch_cycle(fixture).has_value());
  EXPECT_TRUE(startup_cycle(fixture).has_value());
}

// ---- working folders ----

using QaFolders = QaTemp;

TEST_F(QaFolders, PrivateFolderIsOursAlone) {
  const fs::path mine = tmp_.path() / fmt::format("vornix-{}", ::getuid());
  struct Case {
    std::string name;
    std::function<void()> plant;
    bool accepted;
  };
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // The permissions row calls chmod after mkdir because the umask would strip bits from the mode
  // given to mkdir. The last row depends on who runs the test: root can give the folder to another
  // user, so it must be refused, but for an ordinary user chown fails, the folder stays their own
  // and it is accepted.
  const Case cases[] = {
      {"made fresh", [] {}, true},
      {"a link planted", [&] { fs::create_directory_symlink(elsewhere, mine); }, false},
      {"a file planted", [&] { write_file(mine, "x"); }, false},
      {"open to others", [&] { ::mkdir(mine.c_str(), 0777), ::chmod(mine.c_str(), 0777); }, false},
      {"another owner", [&] { ::mkdir(mine.c_str(), 0700), (void)::chown(mine.c_str(), ::getuid() + 4242, ::getgid()); },
       ::getuid() != 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears what the previous row planted. For a planted link this removes the link and not its
    // target, and the error code keeps a failed removal from throwing.
    fs::remove_all(mine, ec);
    c.plant();
    auto made = qa::private_folder();
    EXPECT_EQ(made.has_value(), c.accepted) << (made ? "" : made.error().to_string());
    if (made) {
      struct stat st {};
      // lstat does not follow links, so a symbolic link to a suitable folder would fail the
      // directory check that follows.
      ASSERT_EQ(::lstat(made->c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
  }
  // Nothing may have been written through the planted link into the folder it points to.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(QaFolders, ExclusiveCreationAndRemovalWithoutFollowingLinks) {
  const fs::path p = qa::random_folder_path("vornix-x-");
  EXPECT_EQ(p.parent_path(), tmp_.path());
  EXPECT_EQ(p.filename().string().size(), std::string("vornix-x-").size() + 36);
  ASSERT_TRUE(qa::create_folder_exclusively(p).has_value());
  // Creating the same path again must fail. Accepting an existing folder would let a run use
  // content that someone else put there.
  EXPECT_FALSE(qa::create_folder_exclusively(p).has_value());
  const fs::path outside = tmp_.path() / "outside";
  write_file(outside / "keep.txt", "k");
  // The link leads out of the tree, so a removal that followed it would delete keep.txt in the
  // other folder.
  fs::create_directory_symlink(outside, p / "link");
  qa::remove_tree(p);
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(read_file(outside / "keep.txt"), "k");
  // Once the variable is gone, the root falls back to the system folder.
  env_.unset("TMPDIR");
  EXPECT_EQ(qa::temp_root(), fs::path("/tmp"));
}

// ---- smoke ----

TEST(SmokeRunner, LinesAndExitCodes) {
  std::vector<std::string> ran;
  // Makes a check that records its name before giving its result, so ran counts failing checks
  // too. The inner lambda copies name and ok because it runs after this function has returned; ran
  // is shared by reference and must outlive the checks.
  auto check = [&](std::string_view name, bool ok) {
    return SmokeCheck{name, [&ran, name, ok]() -> SmokeOutcome {
                        ran.emplace_back(name);
                        if (ok) return {};
                        return std::unexpected(std::string("boom ") + std::string(name));
                      }};
  };
  const HotSwapReport good{.device = "out-1", .cycles = 5, .rollback = true, .phase = OutputSwitchPhase::Failed};
  struct Case {
    std::string name;
    std::vector<bool> ok;
    std::expected<HotSwapReport, std::string> hot_swap;
    int code;
    std::string out;
    std::string err;
    std::size_t ran;
  };
  const std::string five = "vornix-smoke ytdlp-health OK\nvornix-smoke oxe-format-gate OK\nvornix-smoke cold-start-scan OK\n"
                           "vornix-smoke aux-db-integrity OK\nvornix-smoke link-classifier OK\n";
  // A failure ends the run, so the third row has run three checks, printed two passing lines and
  // never reached the hot swap. When the hot swap fails, the count is still six, because ran
  // records listed checks alone. In the last two rows the closing OK line is missing although
  // earlier passes were already printed.
  const Case cases[] = {
      {"all pass",
       {true, true, true, true, true, true},
       good,
       0,
       five + "vornix-smoke hot-swap OK: cycles=5 rollback=true phase=Failed device=Some(\"out-1\")\nvornix-smoke OK (0.1.86)\n",
       "",
       6},
      {"third fails",
       {true, true, false, true, true, true},
       good,
       1,
       "vornix-smoke ytdlp-health OK\nvornix-smoke oxe-format-gate OK\n",
       "vornix-smoke FAILED (cold-start-scan): boom cold-start-scan\n",
       3},
      {"core fails", {true, true, true, true, true, false}, good, 1, five, "vornix-smoke FAILED (core): boom core\n", 6},
      {"hot swap fails",
       {true, true, true, true, true, true},
       std::unexpected("No output devices for hot-swap smoke"),
       1,
       five,
       "vornix-smoke FAILED (hot-swap): No output devices for hot-swap smoke\n",
       6},
  };
  const std::string_view names[] = {"ytdlp-health",     "oxe-format-gate", "cold-start-scan",
                                    "aux-db-integrity", "link-classifier", "core"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ran.clear();
    std::vector<SmokeCheck> checks;
    // The flags of a row are matched to the names by position, so both lists need six entries in
    // the same order.
    for (std::size_t i = 0; i < 6; ++i) checks.push_back(check(names[i], c.ok[i]));
    std::ostringstream out, err;
    EXPECT_EQ(run_smoke(
                  checks, [&] { return c.hot_swap; }, out, err),
              c.code);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(ran.size(), c.ran);
  }
  std::vector<std::string_view> order;
  // Just the names are read here; none of the real checks is run.
  for (const auto& c : default_smoke_checks()) order.push_back(c.name);
  EXPECT_EQ(order, std::vector<std::string_view>(std::begin(names), std::end(names)));
}

TEST(SmokeRunner, DebugForms) {
  struct Case {
    std::optional<std::string> text;
    std::string expected;
  };
  const Case cases[] = {{std::nullopt, "None"},
                        {"out-1", "Some(\"out-1\")"},
                        {"a\"b\\c", "Some(\"a\\\"b\\\\c\")"},
                        {"x\ny\t", "Some(\"x\\ny\\t\")"},
                        {std::string("\x01", 1), "Some(\"\\u{1}\")"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(debug_optional(c.text), c.expected);
  }
  EXPECT_EQ(hot_swap_line({.device = std::nullopt, .cycles = 5, .rollback = false, .phase = OutputSwitchPhase::Idle}),
            "vornix-smoke hot-swap OK: cycles=5 rollback=false phase=Idle device=None");
}

// Replaces the audio ports with stand-alone functions, so the early failures can be tested on a
// machine without a sound device.
TEST(SmokeHotSwap, FailuresBeforeAnyOutput) {
  struct Case {
    std::string name;
    Result<std::vector<OutputDeviceInfo>> devices;
    std::optional<std::string> open_error;
    std::string expected;
  };
  const std::vector<OutputDeviceInfo> one{{.id = "out-0", .name = "Null"}};
  const Case cases[] = {
      {"listing fails", fail("host caído"), std::nullopt, "host caído"},
      {"no device", std::vector<OutputDeviceInfo>{}, std::nullopt, "No output devices for hot-swap smoke"},
      {"open fails", one, "Sin dispositivo de salida predeterminado", "Sin dispositivo de salida predeterminado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int switches = 0;
    HotSwapPorts ports;
    ports.list = [&] { return c.devices; };
    // In the first two rows the open must not happen at all. If it did, the text "unexpected open"
    // would replace the expected error and the row would fail.
    ports.open_default = [&]() -> Result<OxeOutput> { return fail(c.open_error.value_or("unexpected open")); };
    ports.switch_to = [&](std::optional<OxeOutput>, std::optional<std::string>) {
      ++switches;
      return OutputSwitchResult{};
    };
    auto r = check_hot_swap(ports);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
    // No switch may be attempted until a device has been listed and opened.
    EXPECT_EQ(switches, 0);
  }
}

using SmokeChecks = QaTemp;

TEST_F(SmokeChecks, ChecksPassAndLeaveOnlyTheHealthFolder) {
  struct Case {
    std::string name;
    std::function<SmokeOutcome()> check;
  };
  const Case cases[] = {{"format gate", check_oxe_format_gate}, {"links", check_link_classifier},
                        {"health", check_ytdlp_health},         {"cold start", check_cold_start_scan},
                        {"aux dbs", check_aux_db_integrity},    {"core", check_core}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = c.check();
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error());
  }
  // Only the downloader-health folder stays, with its final state.
  const auto left = entries();
  // The fatal assertion protects the access to left[0] below. One entry also means that the other
  // checks have removed their own folders.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("vornix-ytdlp-health-smoke-"));
  EXPECT_TRUE(fs::exists(tmp_.path() / left[0] / "ytdlp-health.json"));
}

TEST_F(SmokeChecks, UnwritableTemporaryFolderGivesTheIoError) {
  // A plain file where the temporary folder should be.
  write_file(tmp_.path() / "file", "x");
  // A path below a plain file cannot be created, whatever the user's rights, so this fails for
  // root too, unlike a folder made read-only.
  env_.set("TMPDIR", (tmp_.path() / "file").string());
  for (const auto& check : {check_cold_start_scan, check_aux_db_integrity, check_core, check_ytdlp_health}) {
    auto outcome = check();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_NE(outcome.error().find("Not a directory"), std::string::npos) << outcome.error();
  }
  EXPECT_EQ(read_file(tmp_.path() / "file"), "x");
}

TEST_F(SmokeChecks, CoreCheckFindsTheTrackItImported) {
  const fs::path folder = tmp_.path() / "core";
  // The folder must not exist beforehand, so the test passes a path that it has not created.
  ASSERT_TRUE(run_core_check(folder).has_value());
  auto db = open_database(folder / "vornix.db").value();
  EXPECT_EQ(count_tracks(db).value(), 1u);
  EXPECT_TRUE(get_track_by_file_path(db, (folder / "music" / "smoke-track.wav").string()).value().has_value());
  EXPECT_TRUE(fs::exists(folder / "vornix-brain.db"));
  EXPECT_TRUE(fs::exists(folder / "vornix-insights.db"));
  // A second run in the same folder is refused: the folder is made by the check itself.
  EXPECT_FALSE(run_core_check(folder).has_value());
}

// ---- dual QA ----

using DualQa = QaTemp;

TEST_F(DualQa, AllCasesPassAndTheRootGoes) {
  const fs::path root = tmp_.path() / "dual";
  // Leftover content must not disturb the set-up: the run has to start from a clean root even when
  // the registry there cannot be parsed.
  write_file(root / "profiles.json", "garbage from an earlier run");
  const auto cases = run_dual_qa(root);
  const std::vector<std::string> names{"setup",
                                       "cold_start_restores_last_profile",
                                       "data_bridge",
                                       "dirty_transition_vacuum_switch",
                                       "maintenance_after_dirty_journal",
                                       "journal_recovery_complete",
                                       "final_db_integrity",
                                       "bridge_metadata_survives_stress",
                                       "journal_clean_after_recovery",
                                       "activate_return_roundtrip",
                                       "validate_pre_seal_no_journal",
                                       "legacy_migration_db_conflict"};
  // The size is checked fatally before the loop indexes cases by the positions of the expected
  // names.
  ASSERT_EQ(cases.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(cases[i].name, names[i]);
    EXPECT_TRUE(cases[i].passed) << cases[i].detail;
  }
  EXPECT_EQ(cases[0].detail, "2 perfiles + pista con escucha");
  EXPECT_EQ(cases[3].detail, "journal=true ghost_target=true integrity=true bridge_ok=true last_phase=Some(\"vault_wiped\")");
  EXPECT_EQ(cases[7].detail, "Vornix QA — Stress QA Track");
  EXPECT_EQ(cases[9].detail, "A→gate→B OK (Perfil B)");
  EXPECT_TRUE(cases[11].detail.starts_with("conflicts=[\"vornix.db\"] resolutions=[\"vornix.db: legacy app_root (4096 B) > "
                                           "workspace (4 B)"))
      << cases[11].detail;
  EXPECT_TRUE(format_dual_qa_report(cases).starts_with("vornix-dual-qa: 12/12 casos OK\n  [PASS] setup — 2 perfiles"));
  EXPECT_FALSE(fs::exists(root));
  // The legacy root of the last case is gone too.
  for (const auto& name : entries()) EXPECT_FALSE(name.starts_with("vornix-qa-migrate-")) << name;
}

TEST_F(DualQa, FailedSetUpIsOneFailedCase) {
  write_file(tmp_.path() / "file", "x");
  // The root would lie below a plain file, so preparing it fails. The later cases depend on that
  // preparation, and the run ends with the set-up case alone.
  const auto cases = run_dual_qa(tmp_.path() / "file" / "root");
  ASSERT_EQ(cases.size(), 1u);
  EXPECT_EQ(cases[0].name, "setup");
  EXPECT_FALSE(cases[0].passed);
  EXPECT_TRUE(cases[0].detail.starts_with("no se pudo preparar instalación Dual: ")) << cases[0].detail;
  const auto report = format_dual_qa_report(cases);
  EXPECT_TRUE(report.starts_with("vornix-dual-qa: 0/1 casos OK\n  [FAIL] setup — no se pudo preparar")) << report;
  // Looks for a second newline after the first one. Finding none means a heading and one case
  // line, with no newline at the end.
  EXPECT_EQ(report.find('\n', report.find('\n') + 1), std::string::npos);
  // Details are printed as they are: an empty one leaves the dash with a space after it, and line
  // breaks inside a detail are kept.
  EXPECT_EQ(format_dual_qa_report({{"a", true, ""}, {"b", false, "l1\nl2"}}),
            "vornix-dual-qa: 1/2 casos OK\n  [PASS] a — \n  [FAIL] b — l1\nl2");
}

TEST(DualQaSoundness, JudgesTheFileAsFound) {
  TempDir dir;
  {
    // The inner block closes the database before the file is judged, so the verdict concerns a
    // finished file and not one that is still open.
    auto db = open_database(dir / "ok.db").value();
    (void)db;
  }
  write_file(dir / "garbage.db", "not-sqlite");
  struct Case {
    std::string file;
    bool sound;
  };
  for (const auto& c : {Case{"ok.db", true}, Case{"garbage.db", false}, Case{"missing.db", false}}) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(database_is_sound(dir / c.file), c.sound);
  }
  // The damaged file is judged, not replaced by a fresh database that would then look sound.
  EXPECT_EQ(read_file(dir / "garbage.db"), "not-sqlite");
  EXPECT_FALSE(database_is_sound(dir / "garbage.db"));
}

} // namespace
} // namespace vornix
