/*
 * Pins the exact texts that the time functions write and read, mostly around one fixed instant,
 * and checks that the manual clock moves both of its readings when asked to sleep.
 */
#include "vornix/base/clock.hpp"
#include "vornix/base/time.hpp"

#include <gtest/gtest.h>

namespace vornix {
using namespace std::chrono;

TEST(Time, Rfc3339WritesOffsetAndOnlyNeededFraction) {
  struct Case {
    std::string_view name;
    SysTime t;
    std::string_view text;
  };
  SysTime base{seconds{1'700'000'000}};
  // The fraction has three, six or nine digits, the fewest of these that lose nothing: 120 ms
  // gives .120 and 5 us gives .000005.
  const Case cases[] = {
      {"whole second", base, "2023-11-14T22:13:20+00:00"},
      {"millis", base + milliseconds{120}, "2023-11-14T22:13:20.120+00:00"},
      {"micros", base + microseconds{5}, "2023-11-14T22:13:20.000005+00:00"},
      {"nanos", base + nanoseconds{7}, "2023-11-14T22:13:20.000000007+00:00"},
      {"epoch", SysTime{}, "1970-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rfc3339(c.t), c.text);
    auto back = parse_rfc3339(c.text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.t);
  }
}

TEST(Time, ParsesOtherOffsetsAndRejectsJunk) {
  auto z = parse_rfc3339("2023-11-14T22:13:20Z");
  // Two hours ahead of UTC, so 00:13:20 on the 15th is 22:13:20 on the 14th, the same instant as
  // z.
  auto plus = parse_rfc3339("2023-11-15T00:13:20+02:00");
  ASSERT_TRUE(z && plus);
  EXPECT_EQ(*z, *plus);
  for (std::string_view bad : {"", "2023-11-14", "2023-13-14T22:13:20Z", "2023-11-14T22:13:20", "2023-11-14T22:13:20+0200x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_rfc3339(bad).has_value());
  }
}

TEST(Time, SqliteFormRoundTripsAndDropsFraction) {
  SysTime t = SysTime{seconds{1'700'000'000}} + milliseconds{999};
  // The 999 ms are cut off, not rounded up: the second stays 20.
  EXPECT_EQ(sqlite_time(t), "2023-11-14 22:13:20");
  EXPECT_EQ(*parse_sqlite_time("2023-11-14 22:13:20"), SysTime{seconds{1'700'000'000}});
  EXPECT_EQ(file_stamp(t), "20231114_221320");
  // The first 19 characters end with the seconds, so the SQL drops the fraction and the offset
  // without applying the offset.
  EXPECT_EQ(sql_normalized_time("created_at"), "datetime(replace(substr(created_at, 1, 19), 'T', ' '))");
}

TEST(Clock, ManualClockAdvancesInsteadOfSleeping) {
  ManualClock clock;
  auto start = clock.now();
  auto steady = clock.steady();
  clock.sleep_for(seconds{5});
  EXPECT_EQ(clock.now() - start, seconds{5});
  EXPECT_EQ(clock.steady() - steady, seconds{5});
}

} // namespace vornix
