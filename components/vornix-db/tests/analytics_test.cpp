// Listening analytics over real listen sessions: windows, floors, tags, night hours and paging.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "history_fixture.hpp"
#include "vornix/db/analytics_queries.hpp"

namespace vornix::stores_test {
namespace {

// Points the process's local zone at `tz` for a scope.
class LocalZone {
public:
  // The old value is copied into old_ before setenv runs, because the pointer from getenv may not
  // survive a change to the environment. tzset then makes the C library reread TZ, so local-time
  // conversions follow the new zone.
  explicit LocalZone(const char *tz) {
    if (const char *old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Restores the saved zone, or removes TZ when there was none, and rereads it. TZ belongs to the
  // whole process, so without this the zone would leak into whatever runs next.
  ~LocalZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  LocalZone(const LocalZone &) = delete;
  LocalZone &operator=(const LocalZone &) = delete;

private:
  // Empty when TZ was not set at all, which is different from TZ set to an empty text; the
  // destructor picks between unsetenv and setenv by it.
  std::optional<std::string> old_;
};

// The UTC date `days` ago followed by `rest` (for example "T23:30:00+00:00").
std::string days_ago(int days, std::string_view rest) {
  // Only the date part of this instant is kept, so the caller chooses the clock time. With days =
  // 2, even 23:45 on that date lies more than 24 hours back, which the one-day window below
  // depends on.
  auto t = std::chrono::system_clock::now() - std::chrono::hours(24 * days);
  return sqlite_time(t).substr(0, 10) + std::string(rest);
}

class Analytics : public StoreTest {
protected:
  // Writes the text into the column as it is, with no JSON check, so a test can also store text
  // that is not JSON. A failed assertion leaves only this helper, and the calling test goes on.
  void tag(std::string_view id, std::string_view json) {
    auto r = db().writer.execute("UPDATE tracks SET semantic_tags = ?1 WHERE id = ?2", json, id);
    ASSERT_TRUE(r) << r.error().to_string();
  }
};

// Expected counts by hand: over 7 days and above 120 BPM only the 30-second "fast" session is
// left. A 30-day window adds the one from ten days ago, and a limit of 100 lets "edge" in instead.
// Each value_or(99) turns a failed query into a number that no expectation accepts.
TEST_F(Analytics, WindowedCountsApplyTheFloorTheWindowAndPresentTracks) {
  add_track({.id = "fast", .bpm = 120.5});
  // Exactly 120, so it must stay out when the limit is 120: the tempo comparison is strict.
  add_track({.id = "edge", .bpm = 120});
  add_track({.id = "untimed"});
  add_track({.id = "lost", .bpm = 150, .file_missing = 1});
  for (auto id : {"fast", "edge", "untimed", "lost"})
    tag(id, R"(["focus","gym"])");
  const auto recent = utc_offset_text(-3600);
  add_session("fast", recent, 30);
  // Just under the 30-second floor, while the session above sits exactly on it and counts.
  add_session("fast", recent, 29.9);
  add_session("fast", utc_offset_text(-10 * 86400), 300); // outside a 7-day window
  // Text that cannot be read as a date falls outside every window and does not fail the query.
  add_session("fast", "not a date", 300);
  add_session("edge", recent, 200);
  add_session("untimed", recent, 200);
  add_session("lost", recent, 200);
  add_session("deleted-track", recent, 200);

  EXPECT_EQ(count_sessions_in_window(db().reader, 7, 120).value_or(99), 1u);
  EXPECT_EQ(count_sessions_in_window(db().reader, 30, 120).value_or(99), 2u);
  EXPECT_EQ(count_sessions_in_window(db().reader, 7, 100).value_or(99), 2u);
  // Tempo plays no part here, so "untimed" joins "fast" and "edge". The "lost" track carries the
  // tag too, but its file is missing.
  EXPECT_EQ(count_tagged_sessions_in_window(db().reader, "focus", 7).value_or(99), 3u);
  // Only the bare listen table: missing and deleted tracks count too.
  EXPECT_EQ(count_recent_listen_sessions(db().reader, 7).value_or(99), 5u);
  EXPECT_EQ(count_recent_listen_sessions(db().reader, 30).value_or(99), 6u);
}

// The stored tag "f_cus" shows that an underscore is literal: as a wildcard it would also match
// "focus" and give 2 instead of 1.
TEST_F(Analytics, TagCountIgnoresBlanksAndAsciiCaseButNotWildcards) {
  add_track({.id = "focused"});
  add_track({.id = "other"});
  tag("focused", R"(["focus"])");
  tag("other", R"(["f_cus","gym"])");
  add_track({.id = "quoted"});
  // The raw string holds JSON escapes, so the tags themselves are say "hi" and back\slash. A
  // search with the plain text must still find them, while "hi" alone is only part of a tag and
  // gives 0.
  tag("quoted", R"(["say \"hi\"","back\\slash"])");
  add_session("focused", utc_offset_text(-60), 100);
  add_session("other", utc_offset_text(-60), 100);
  add_session("quoted", utc_offset_text(-60), 100);
  struct Case {
    std::string_view tag;
    std::uint32_t expected;
  };
  const Case cases[] = {{"  focus\t", 1}, {"FOCUS", 1}, {"f_cus", 1},      {"%", 0},           {"foc%", 0},
                        {"gym", 1},       {"", 0},      {"say \"hi\"", 1}, {"back\\slash", 1}, {"hi", 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.tag);
    auto n = count_tagged_sessions_in_window(db().reader, c.tag, 7);
    // Stops the test on an error, since reading *n from a failed result is not allowed.
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(*n, c.expected);
  }
}

// A text with an offset is an instant and moves to the local zone: 01:00 at +02:00 is 23:00 UTC on
// the day before. POSIX zone signs run backwards, so "XXX-1" is one hour ahead of UTC and 21:30
// becomes hour 22.
TEST(AnalyticsHours, StartHourIsLocalForInstantsAndAsWrittenOtherwise) {
  struct Case {
    const char *zone;
    std::string_view started_at;
    // No value when the text has no readable hour. A readable one is not limited to 23, as the
    // "99:00" case shows.
    std::optional<std::uint32_t> hour;
  };
  const Case cases[] = {
      {"UTC0", "2024-06-01T23:30:00+00:00", 23},   {"UTC0", "2024-06-01T01:00:00+02:00", 23},
      {"UTC0", "2024-06-01t04:00:00.250Z", 4},     {"XXX-1", "2024-06-01T21:30:00+00:00", 22},
      {"XXX-1", "2024-06-01T05:10:00", 5}, // no offset: taken as written
      {"UTC0", "2024-06-01 +7:10:00", 7},          {"UTC0", "2024-06-01 99:00", 99},
      {"UTC0", "only letters here", std::nullopt}, {"UTC0", "2024-06-01", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::string(c.started_at));
    // Built inside the loop, so each case gets its own zone and the earlier one is back before the
    // next case starts.
    LocalZone zone(c.zone);
    EXPECT_EQ(session_start_hour(c.started_at), c.hour);
  }
  // Night covers 22 and later as well as 0 to 3. Out-of-range hours such as 24 and 99 land on the
  // night side.
  for (std::uint32_t h : {22u, 23u, 0u, 3u, 24u, 99u})
    EXPECT_TRUE(is_night_hour(h)) << h;
  for (std::uint32_t h : {4u, 12u, 21u})
    EXPECT_FALSE(is_night_hour(h)) << h;
}

// Under UTC the 23:30, 03:59 and 23:10 sessions count. The others fail on one point each: 21:30 is
// too early, 04:00 too late, 23:45 lasts only 20 seconds, and the last one has no chill tag.
TEST_F(Analytics, NightChillCountsLateLocalStartsOfChillTracks) {
  add_track({.id = "chill"});
  add_track({.id = "loud"});
  tag("chill", R"(["chill","lofi"])");
  tag("loud", R"(["gym"])");
  add_session("chill", days_ago(2, "T23:30:00+00:00"), 100);
  add_session("chill", days_ago(2, "T03:59:00+00:00"), 100);
  add_session("chill", days_ago(2, "T21:30:00+00:00"), 100);
  add_session("chill", days_ago(2, "T04:00:00+00:00"), 100);
  add_session("chill", days_ago(2, "T23:10:00"), 100); // read as written
  add_session("chill", days_ago(2, "T23:45:00+00:00"), 20);
  add_session("loud", days_ago(2, "T23:30:00+00:00"), 100);
  {
    LocalZone zone("UTC0");
    EXPECT_EQ(count_night_chill_sessions(db().reader, 7).value_or(99), 3u);
  }
  {
    // One hour ahead: 21:30 becomes 22:30, 03:59 becomes 04:59; the offset-less text does not move.
    LocalZone zone("XXX-1");
    // The total is 3 again but from another set: 21:30 has moved in and 03:59 has moved out.
    EXPECT_EQ(count_night_chill_sessions(db().reader, 7).value_or(99), 3u);
    EXPECT_EQ(count_night_chill_sessions(db().reader, 1).value_or(99), 0u);
  }
}

// All sessions share one start time, so only the id can order them. Of 100 sessions, the 20 with a
// multiple of 5 have no duration and drop out, leaving 80. Tracks with a missing file stay in, but
// the session whose track has no row does not, or there would be 81.
TEST_F(Analytics, PagingGoesByIdAndSkipsEmptySessions) {
  add_track({.id = "t", .artist = "Luna", .genre = "Pop"});
  add_track({.id = "gone", .file_missing = 1});
  tag("t", "chill lofi"); // not JSON: no tags, no error
  for (int i = 1; i <= 100; ++i)
    add_session(i % 7 == 0 ? "gone" : "t", "2024-01-01T10:00:00+00:00", i % 5 == 0 ? 0 : 40, i % 2);
  add_session("deleted-track", "2024-01-01T10:00:00+00:00", 40);

  std::vector<std::int64_t> seen;
  std::int64_t cursor = 0;
  // 80 rows at 48 a page need two pages and one empty page to stop on. The bound of five keeps a
  // cursor that fails to advance from looping forever.
  for (int page = 0; page < 5; ++page) {
    auto rows = list_listen_sessions_after(db().reader, cursor, 48);
    ASSERT_TRUE(rows) << rows.error().to_string();
    if (rows->empty()) break;
    for (const auto &r : *rows)
      seen.push_back(r.id);
    // The next page starts strictly after this id, so no row is repeated or lost between pages.
    cursor = rows->back().id;
  }
  ASSERT_EQ(seen.size(), 80u);
  EXPECT_EQ(seen.front(), 1);
  EXPECT_EQ(seen[47], 59); // 48 ids below 60 that are not multiples of 5
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));

  auto first = list_listen_sessions_after(db().reader, 0, 1);
  ASSERT_TRUE(first && first->size() == 1);
  EXPECT_EQ(first->front(), (SessionAnalyticsRow{.id = 1,
                                                 .track_id = "t",
                                                 .duration_secs = 40,
                                                 .completed = true,
                                                 .track_duration_secs = 200,
                                                 .artist = "Luna",
                                                 .genre = "Pop",
                                                 .semantic_tags = {},
                                                 .started_at = "2024-01-01T10:00:00+00:00"}));

  // One unreadable row fails the whole page.
  exec("UPDATE listen_sessions SET completed = 5000000000 WHERE id = 3");
  // The stored value does not fit in 32 bits. Reading from 0 meets row 3 and fails, while a cursor
  // of 3 starts behind it and succeeds.
  EXPECT_FALSE(list_listen_sessions_after(db().reader, 0, 48));
  EXPECT_TRUE(list_listen_sessions_after(db().reader, 3, 48));
}

TEST_F(Analytics, TrackSampleReadsTagsLeniently) {
  add_track({.id = "tagged", .artist = "A", .genre = "Rock"});
  add_track({.id = "never", .artist = "B"});
  tag("tagged", R"(["gym","focus"])");
  // An unknown id is not an error: the outer result succeeds and the optional inside it is empty.
  // That is why the checks below test both levels.
  EXPECT_FALSE(*get_track_artist_genre_tags(db().reader, "nobody"));
  auto a = get_track_artist_genre_tags(db().reader, "tagged");
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(**a, (TrackArtistGenreTags{"A", "Rock", {"gym", "focus"}}));
  // Neither genre nor tags were written for this track: the genre comes back as no value, the tags
  // as an empty list.
  auto b = get_track_artist_genre_tags(db().reader, "never");
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(**b, (TrackArtistGenreTags{"B", std::nullopt, {}}));
}

} // namespace
} // namespace vornix::stores_test
