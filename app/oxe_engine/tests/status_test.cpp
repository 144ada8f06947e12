// The status record, its seek-latency recorder and the report for the front-end.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "vornix/oxe_engine/channel_command.hpp"
#include "vornix/oxe_engine/status.hpp"

namespace vornix {
namespace {

using namespace std::chrono_literals;

// Covers a cell before and after it is poisoned. A working one starts at unity gain and shows both
// setters' changes in the next snapshot.
TEST(OxeStatusCell, FreshRecordDefaultSnapshotAndPoisoning) {
  OxeStatusCell cell;
  EXPECT_EQ(cell.snapshot(), OxeStatus::initial());
  EXPECT_EQ(cell.snapshot().gain_linear, 1.0f);
  cell.set_preset(3);
  cell.set_last_error("x");
  EXPECT_EQ(cell.snapshot().preset, 3);
  EXPECT_EQ(cell.snapshot().last_error, "x");

  // The callback throws after it has already set active, so the status is half changed. The
  // exception still reaches the caller, and the cell counts as poisoned from here on.
  EXPECT_THROW(cell.update([](OxeStatus& s) {
    s.active = true;
    throw std::runtime_error("inside");
  }),
               std::runtime_error);
  // Readers fall back to the idle status, writers skip.
  EXPECT_EQ(cell.snapshot(), OxeStatus{});
  // The false result is how a writer learns that its change was skipped.
  EXPECT_FALSE(cell.update([](OxeStatus& s) { s.active = true; }));
  // 5,000,000 ns is 5 ms, so the 0.0 shows that the sample was not recorded.
  EXPECT_EQ(cell.record_seek_latency_ns(5'000'000), 0.0f);
}

// The manual clock stands still here, so the stamps and the moment of recording share one instant
// and the differences are exact.
TEST(OxeStatusCell, SeekLatencyIsMeasuredOnTheWallClockAndAveragedInWholeMilliseconds) {
  ManualClock clock;
  OxeStatusCell cell(clock);
  EXPECT_FALSE(cell.mean_seek_latency_ms());
  // Turns an age into the absolute stamp the recorder expects, in nanoseconds since the epoch. A
  // negative age gives a stamp in the future.
  const auto ns = [&](std::chrono::nanoseconds back) {
    return static_cast<std::uint64_t>((clock.now() - back).time_since_epoch().count());
  };
  // A seek requested 15.7 ms before it is recorded.
  EXPECT_FLOAT_EQ(cell.record_seek_latency(ns(15'700us)), 15.0f);
  // The last latency keeps its fraction, while the mean above took only the whole 15 ms.
  EXPECT_NEAR(cell.snapshot().last_seek_latency_ms, 15.7f, 1e-4);
  EXPECT_FLOAT_EQ(cell.snapshot().avg_output_latency_ms, 15.0f);
  // A request stamped in the future counts as 0.
  EXPECT_FLOAT_EQ(cell.record_seek_latency(ns(-3ms)), 7.5f);
  // The clamped sample still counts in the mean: (15 + 0) / 2 = 7.5.
  EXPECT_EQ(cell.snapshot().last_seek_latency_ms, 0.0f);
  EXPECT_FLOAT_EQ(*cell.mean_seek_latency_ms(), 7.5f);
}

// An inactive engine or zero gain gives no level. Otherwise the level moves with the position
// inside the second, 0.62 at 3.0 s and 0.80 at 10.25 s, and a crossfade raises it up to the
// ceiling of 1.0.
TEST(OxeStatusReport, MeterLevelFollowsTheStatus) {
  struct Case {
    const char* name;
    bool active;
    double position;
    float gain;
    bool crossfading;
    float peak;
  };
  const Case cases[] = {{"inactive", false, 10.25, 1.0f, false, 0.0f},
                        {"quarter second", true, 10.25, 1.0f, false, 0.80f},
                        {"whole second", true, 3.0, 1.0f, false, 0.62f},
                        {"crossfade clamps", true, 10.25, 1.0f, true, 1.0f},
                        {"silent gain", true, 0.5, 0.0f, false, 0.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OxeStatus s;
    s.active = c.active;
    s.position_secs = c.position;
    s.gain_linear = c.gain;
    s.crossfading = c.crossfading;
    EXPECT_NEAR(oxe_output_peak(s), c.peak, 1e-5);
  }
}

TEST(OxeStatusReport, ReportCarriesTheSnapshotAndTheOutsideFigures) {
  OxeStatus s = OxeStatus::initial();
  s.active = true;
  s.current_path = "/música/a.flac";
  s.preset = kPresetConcertHall;
  s.position_secs = 1.5;
  s.duration_secs = 200.0;
  s.crossfading = true;
  s.output_device_id = "out-1";
  // The worker count is 2^32 + 5, which does not fit 32 bits; the report keeps the low half, 5.
  // The caches give 3 / (3 + 1) = 0.75.
  OxeReportInputs in{.spatial_enabled = true,
                     .spatial_bit_perfect = false,
                     .spatial_profile = 2,
                     .exclusive = true,
                     .backend_label = "alsa_exclusive",
                     .named_workers = (1ull << 32) + 5,
                     .caches = {.hits = 3, .misses = 1, .entries = 42},
                     .ram_mb = 123.5};
  const OxeStatusReport r = build_oxe_status_report(s, in);
  EXPECT_EQ(r.preset, "concert_hall");
  EXPECT_TRUE(r.spatial_active);
  EXPECT_EQ(r.spatial_profile, "in_ear");
  EXPECT_EQ(r.named_workers, 5u);
  EXPECT_FLOAT_EQ(r.cache_hit_rate, 0.75f);
  EXPECT_EQ(r.estimated_latency_ms, 12.0f);

  // Bit-perfect output switches the spatial flag off although spatial_enabled stays true, and the
  // unknown profile 9 falls back to a default name. The first report is a separate value, so it
  // can still be compared below.
  in.spatial_bit_perfect = true;
  in.spatial_profile = 9;
  // The sum stops at the largest 64-bit value, which equals the hits, so the rate is 1.0.
  in.caches = {.hits = ~0ull, .misses = ~0ull, .entries = 0};
  const OxeStatusReport r2 = build_oxe_status_report(s, in);
  EXPECT_FALSE(r2.spatial_active);
  EXPECT_EQ(r2.spatial_profile, "over_ear_open");
  EXPECT_FLOAT_EQ(r2.cache_hit_rate, 1.0f) << "the sum saturates";

  // The whole text is compared, which fixes the key order, the ".0" on whole floating-point
  // numbers, null for absent values and the path's UTF-8 left unescaped.
  EXPECT_EQ(oxe_status_report_json(r),
            "{\"engine\":\"vornix-audio-engine\",\"version\":\"0.1.86\",\"active\":true,\"current_path\":\"/música/a.flac\","
            "\"preset\":\"concert_hall\",\"estimated_latency_ms\":12.0,\"last_error\":null,\"position_secs\":1.5,"
            "\"duration_secs\":200.0,\"gain_linear\":1.0,\"last_seek_latency_ms\":0.0,\"avg_output_latency_ms\":0.0,"
            "\"last_tta_ms\":0.0,\"crossfading\":true,\"output_device_id\":\"out-1\",\"device_switching\":false,"
            "\"spatial_active\":true,\"spatial_profile\":\"in_ear\",\"exclusive_active\":true,"
            "\"exclusive_backend\":\"alsa_exclusive\",\"named_workers\":5,\"cache_hit_rate\":0.75,\"cache_entries\":42,"
            "\"vornix_ram_mb\":123.5,\"output_peak\":0.9,\"play_requested_at_ms\":null,\"first_audio_at_ms\":null,"
            "\"track_serial\":0,\"current_tag\":null,\"next_tag\":null}");

  // The instants of the last play, in ms since the epoch with their fraction, then which track plays and
  // which is handed ahead, at the end.
  s.play_requested_at_ms = 1'700'000'000'000.5;
  // The fractions .5 and .25 are exact in a double even at this size, so the text can be compared
  // digit for digit.
  s.first_audio_at_ms = 1'700'000'000'012.25;
  s.track_serial = 7;
  s.current_tag = "t1";
  s.next_tag = "t2";
  const std::string timed = oxe_status_report_json(build_oxe_status_report(s, in));
  EXPECT_TRUE(timed.ends_with(",\"play_requested_at_ms\":1700000000000.5,\"first_audio_at_ms\":1700000000012.25,"
                              "\"track_serial\":7,\"current_tag\":\"t1\",\"next_tag\":\"t2\"}"))
      << timed;
}

// Depends on no engine running in the test process.
TEST(OxeStatusReport, BeforeTheEngineStartsTheCommandReportsAnIdleEngine) {
  const OxeStatusReport r = oxe_status_snapshot();
  EXPECT_FALSE(r.active);
  EXPECT_FALSE(r.current_path);
  EXPECT_EQ(r.gain_linear, 0.0f);
  EXPECT_EQ(r.preset, "transparent");
  EXPECT_EQ(r.cache_hit_rate, 1.0f);
  EXPECT_EQ(r.output_peak, 0.0f);
  const std::string json = get_oxe_status_cmd();
  EXPECT_NE(json.find("\"current_path\":null"), std::string::npos);
  EXPECT_NE(json.find("\"gain_linear\":0.0"), std::string::npos);

  // The source is asked when a snapshot is built: 1 / (1 + 3) = 0.25.
  set_oxe_cache_figures_source([] { return OxeCacheFigures{.hits = 1, .misses = 3, .entries = 7}; });
  const OxeStatusReport with_caches = oxe_status_snapshot();
  EXPECT_FLOAT_EQ(with_caches.cache_hit_rate, 0.25f);
  EXPECT_EQ(with_caches.cache_entries, 7u);
  // The source outlives this test unless it is removed, and later snapshots in the process would
  // go on reporting its figures.
  set_oxe_cache_figures_source({});
}

TEST(OxePresetCodes, NamesAndCodesRoundTripAndUnknownsAreTransparent) {
  struct Case {
    const char* name;
    std::uint8_t code;
  };
  for (const Case c : {Case{"transparent", 0}, Case{"vinyl_warmth", 1}, Case{"concert_hall", 2}, Case{"studio_dry", 3}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(oxe_preset_code(c.name), c.code);
    EXPECT_EQ(oxe_preset_name(c.code), c.name);
  }
  // An unknown name gets 0, the same code as "transparent", so a caller cannot tell the two apart.
  EXPECT_EQ(oxe_preset_code("loud"), 0);
  // Matching is case-sensitive: "studio_dry" would give 3.
  EXPECT_EQ(oxe_preset_code("Studio_Dry"), 0);
  EXPECT_EQ(oxe_preset_name(200), "transparent");
}

} // namespace
} // namespace vornix
