/*
 * Checks that a bounded in-memory event log keeps its newest entries and exports them as JSON with
 * an exact layout. Most tests drive the recorder with a ManualClock, so timestamps are fixed text
 * that can be compared byte for byte. The rest use its default clock and look only at which
 * entries survive, first in sequence and then with several threads recording while another
 * exports. Entries go in through record and come out through entries or through an export, which
 * is either compared as text or parsed again.
 */
#include "vornix/core/flight_recorder.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "vornix/base/json.hpp"

namespace vornix {
namespace {

TEST(FlightRecorder, EmptyExportIsTheExactDocument) {
  ManualClock clock;
  auto recorder = create_flight_recorder(kFlightRecorderCapacity, clock);
  EXPECT_EQ(export_flight_recorder_cmd(*recorder, "0.1.86"), "{\n"
                                                             "  \"version\": \"0.1.86\",\n"
                                                             "  \"exported_at\": \"2023-11-14T22:13:20+00:00\",\n"
                                                             "  \"entries\": []\n"
                                                             "}");
}

TEST(FlightRecorder, EntriesKeepTheirKeysAndOrder) {
  ManualClock clock;
  FlightRecorder recorder(10, clock);
  recorder.record("deep_link", "vornix://track/1");
  // Moving the clock by 1500 microseconds gives the later entries and the export the suffix
  // .001500, while the first entry, on a whole second, prints no fraction at all. Both forms are
  // part of the expected text.
  clock.advance(std::chrono::microseconds(1500));
  recorder.record("audio", "device lost", "hw:0 gone");
  // An empty detail is not the same as no detail: this entry must export "detail": "", whereas the
  // first entry, recorded with two arguments, must have no detail key.
  recorder.record("audio", "empty detail", "");

  EXPECT_EQ(export_flight_recorder(recorder, "9"), "{\n"
                                                   "  \"version\": \"9\",\n"
                                                   "  \"exported_at\": \"2023-11-14T22:13:20.001500+00:00\",\n"
                                                   "  \"entries\": [\n"
                                                   "    {\n"
                                                   "      \"at\": \"2023-11-14T22:13:20+00:00\",\n"
                                                   "      \"category\": \"deep_link\",\n"
                                                   "      \"message\": \"vornix://track/1\"\n"
                                                   "    },\n"
                                                   "    {\n"
                                                   "      \"at\": \"2023-11-14T22:13:20.001500+00:00\",\n"
                                                   "      \"category\": \"audio\",\n"
                                                   "      \"message\": \"device lost\",\n"
                                                   "      \"detail\": \"hw:0 gone\"\n"
                                                   "    },\n"
                                                   "    {\n"
                                                   "      \"at\": \"2023-11-14T22:13:20.001500+00:00\",\n"
                                                   "      \"category\": \"audio\",\n"
                                                   "      \"message\": \"empty detail\",\n"
                                                   "      \"detail\": \"\"\n"
                                                   "    }\n"
                                                   "  ]\n"
                                                   "}");
}

TEST(FlightRecorder, TwoExportsDifferOnlyInTheirTime) {
  ManualClock clock;
  FlightRecorder recorder(4, clock);
  recorder.record("a", "b", "c");
  auto first = json::parse(export_flight_recorder(recorder, "1"));
  clock.advance(std::chrono::seconds(3));
  auto second = json::parse(export_flight_recorder(recorder, "1"));
  // Stops the test before the dereferences below if either export failed to parse.
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->find("exported_at")->text, second->find("exported_at")->text);
  // With the one key that may differ removed, whole-document equality shows that exporting neither
  // changes nor consumes the stored entries.
  first->erase("exported_at");
  second->erase("exported_at");
  EXPECT_EQ(*first, *second);
}

TEST(FlightRecorder, FullRecorderDropsTheOldest) {
  struct Case {
    std::string_view name;
    std::size_t capacity;
    int added;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"under capacity", 3, 2, {"0", "1"}}, {"exactly full", 3, 3, {"0", "1", "2"}},   {"over capacity", 3, 5, {"2", "3", "4"}},
      {"capacity one", 1, 4, {"3"}},        {"capacity zero keeps nothing", 0, 2, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name));
    FlightRecorder recorder(c.capacity);
    // Messages are the insertion numbers, so the survivors show which end was dropped: capacity 3
    // with 5 added leaves 2, 3, 4.
    for (int i = 0; i < c.added; ++i)
      recorder.record("t", std::to_string(i));
    std::vector<std::string> kept;
    for (const auto &e : recorder.entries())
      kept.push_back(e.message);
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(FlightRecorder, ConcurrentWritersNeverExceedTheCapacity) {
  FlightRecorder recorder(50);
  {
    // The inner scope joins the threads: each jthread joins in its destructor, so all 2000 records
    // are in before the size is read below, and the recorder outlives the threads that hold a
    // reference to it.
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([&recorder, t] {
        for (int i = 0; i < 500; ++i)
          recorder.record("w", std::to_string(t));
      });
    std::jthread exporter([&recorder] {
      // Each export taken while the writers run must still parse, so a half-written entry must not
      // show up in it.
      for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(json::parse(export_flight_recorder(recorder, "v")).has_value());
    });
  }
  EXPECT_EQ(recorder.entries().size(), 50u);
}

} // namespace
} // namespace vornix
