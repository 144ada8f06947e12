/*
 * Checks how detected silence becomes a lead and a tail trim in seconds, from diagnostic text and
 * from times already measured. The lead is taken from the start of the first silence, the tail
 * from the time between the end of the last silence and the end of the track. Both are limited:
 * values slightly too large are cut, while larger ones and the tails of very short tracks give 0.
 */
#include "vornix/pipeline/silence_trims.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

TEST(SilenceTrims, FromDiagnostics) {
  auto text = [](std::string_view duration, std::string_view start, std::string_view end) {
    std::string s = "  Duration: " + std::string(duration) + ", start: 0.000000, bitrate: 128 kb/s\n";
    if (!start.empty()) s += "[silencedetect @ 0x1] silence_start: " + std::string(start) + "\n";
    // A first silence_end at 1.0 stands before the one under test, so the tail comes out right
    // only if the last report counts: 210.5 - 208.0 gives 2.5, whereas 1.0 would leave 209.5.
    if (!end.empty()) s += "[silencedetect @ 0x1] silence_end: 1.0 | silence_duration: 1\n";
    if (!end.empty()) s += "[silencedetect @ 0x1] silence_end: " + std::string(end) + " | silence_duration: 2\n";
    return s;
  };
  struct Case {
    std::string_view name;
    std::string diagnostics;
    double lead, tail;
  };
  const Case cases[] = {
      {"lead 1.2", text("00:03:30.50", "1.2", ""), 1.2, 0},
      {"lead capped", text("00:03:30.50", "2.8", ""), 2.5, 0},
      {"lead too late", text("00:03:30.50", "3.0", ""), 0, 0},
      {"no silence", text("00:03:30.50", "", ""), 0, 0},
      {"tail 2.5", text("00:03:30.50", "", "208.0"), 0, 2.5},
      {"tail too long", text("00:03:30.50", "", "205.0"), 0, 0},
      {"silence ends after the duration: 0, not negative", text("00:03:30.50", "", "212.0"), 0, 0},
      {"short track", text("00:00:01.00", "", "0.5"), 0, 0},
      {"lead not a number", text("00:03:30.50", "1.2.3", ""), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = silence_trims_from_diagnostics(c.diagnostics);
    EXPECT_DOUBLE_EQ(t.lead_secs, c.lead);
    EXPECT_DOUBLE_EQ(t.tail_secs, c.tail);
  }
}

TEST(SilenceTrims, LeadAndTailFromBareReports) {
  struct Case {
    const char* report;
    double lead;
    double tail;
  };
  // In the first report the lead comes from the start at 0, not from 178.5, and the tail is 180 -
  // 179.5 = 0.5. In the third the start at 3.1 is too late for a lead, yet the tail of 10 - 9 = 1
  // still counts.
  const Case cases[] = {
      {"Duration: 00:03:00.00, start\n[silencedetect] silence_start: 0\n[silencedetect] silence_end: 1.2\n"
       "[silencedetect] silence_start: 178.5\n[silencedetect] silence_end: 179.5",
       0, 0.5},
      {"Duration: 00:00:10.00\nsilence_start: 2.9\nsilence_end: 3.5", 2.5, 0},
      {"Duration: 00:00:10.00\nsilence_start: 3.1\nsilence_end: 9.0", 0, 1.0},
      // A silence that ends after the stated duration: the tail is stored as 0, never negative.
      {"Duration: 00:00:10.00\nsilence_start: 9.5\nsilence_end: 10.4", 0, 0},
      {"Duration: 00:00:00.90\nsilence_start: 0.1\nsilence_end: 0.5", 0.1, 0},
      {"no report", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    auto t = silence_trims_from_diagnostics(c.report);
    EXPECT_DOUBLE_EQ(t.lead_secs, c.lead);
    EXPECT_DOUBLE_EQ(t.tail_secs, c.tail);
  }
}

TEST(SilenceTrims, FromTheSpansOfOneDecode) {
  struct Case {
    std::string_view name;
    // nullopt means that no such time was measured, and the trim on that side is then 0.
    std::optional<double> first_start;
    std::optional<double> last_end;
    double duration;
    double lead;
    double tail;
  };
  // 240 - 236.5 leaves 3.5, which is cut to 3; a lead of 2.9 is cut to 2.5, but one of 3.0 is
  // dropped whole.
  const Case cases[] = {
      {"a silence from 1.0 s to 2.5 s of 4 s", 1.0, 2.5, 4.0, 1.0, 1.5},
      {"nothing measured: zeros over stale trims", std::nullopt, std::nullopt, 240, 0, 0},
      {"a late lead is none, a long lead is cut", 3.0, std::nullopt, 240, 0, 0},
      {"lead cut at 2.5 s", 2.9, std::nullopt, 240, 2.5, 0},
      {"tail cut at 3 s", std::nullopt, 236.5, 240, 0, 3.0},
      {"a tail past the duration is 0", std::nullopt, 240.2, 240, 0, 0},
      {"a one-second track has no tail", std::nullopt, 0.5, 1.0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = silence_trims_from_spans(c.first_start, c.last_end, c.duration);
    EXPECT_DOUBLE_EQ(t.lead_secs, c.lead);
    EXPECT_DOUBLE_EQ(t.tail_secs, c.tail);
  }
}

} // namespace
} // namespace vornix
