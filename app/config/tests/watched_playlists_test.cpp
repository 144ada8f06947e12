/*
 * Checks watched playlists and their polling scheduler at three levels: the JSON form of the
 * records, the rule that decides when a run is due, and the commands and poll bookkeeping that
 * update `vornix_config.json`. The record and schedule tests touch no files and take the time as a
 * value. The store tests work in a temporary folder, change the config through the public
 * functions and load it again to see what was kept. The last ones show that concurrent updates do
 * not undo one another and that a failed update leaves the file as it was.
 */
#include "vornix/config/config.hpp"
#include "vornix/config/watched_playlists.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "read_cases.hpp"
#include "vornix/base/clock.hpp"
#include "vornix/base/time.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

using namespace std::chrono_literals;

using testing::check_reads;

TEST(WatchedPlaylistRecord, ReadingRules) {
  // The keys are camelCase: `known_urls` and `last_queued` hold values of the wrong type here and
  // still read, which shows they are skipped. In the array form the three required members come
  // first, so three values are enough, two are too few and eight exceed the seven members.
  check_reads<WatchedPlaylist>({
      {"minimal", R"({"id":"w","label":"L","url":"u"})", ""},
      {"no label", R"({"id":"w","url":"u"})", "missing field `label`"},
      {"first missing in order", R"({"knownUrls":[]})", "missing field `id`"},
      {"knownUrls null", R"({"id":"w","label":"L","url":"u","knownUrls":null})", "invalid type: null, expected a sequence"},
      {"lastQueued negative", R"({"id":"w","label":"L","url":"u","lastQueued":-1})", "invalid value: integer `-1`, expected u32"},
      {"lastQueued fraction", R"({"id":"w","label":"L","url":"u","lastQueued":2.5})", "invalid type: floating point"},
      {"lastQueued over u32", R"({"id":"w","label":"L","url":"u","lastQueued":4294967296})", "invalid value"},
      {"lastQueued null", R"({"id":"w","label":"L","url":"u","lastQueued":null})", "invalid type: null"},
      {"snake_case keys are unknown", R"({"id":"w","label":"L","url":"u","known_urls":5,"last_queued":"x"})", ""},
      {"duplicate", R"({"id":"w","label":"L","url":"u","url":"u"})", "duplicate field `url`"},
      {"array of three", R"(["w","L","u"])", ""},
      {"array of two", R"(["w","L"])", "invalid length 2, expected struct WatchedPlaylist with 7 elements"},
      {"array of eight", R"(["w","L","u",[],null,0,null,1])", "invalid length 8"},
      {"not a playlist", "1", "invalid type: integer `1`, expected struct WatchedPlaylist"},
  });
}

TEST(WatchedPlaylistRecord, MinimalWritesFiveMembersAndEmptyOptionalsAreLeftOut) {
  // Null is accepted for the two optional members and then not written, while `knownUrls` and
  // `lastQueued` are written even at their defaults.
  auto p = json::from_text<WatchedPlaylist>(R"({"id":"w","label":"L","url":"u","lastError":null,"lastPolledAt":null})");
  ASSERT_TRUE(p);
  EXPECT_EQ(json::to_text(*p), R"({"id":"w","label":"L","url":"u","knownUrls":[],"lastQueued":0})");

  // A failed poll with an empty message keeps an empty error, which is written.
  p->last_error = "";
  p->last_polled_at = "2024-01-02T03:04:05+00:00";
  EXPECT_EQ(json::to_text(*p), R"({"id":"w","label":"L","url":"u","knownUrls":[],)"
                               R"("lastPolledAt":"2024-01-02T03:04:05+00:00","lastQueued":0,"lastError":""})");
}

TEST(PlaylistWatchSchedulerRecord, ReadingRules) {
  // Reading checks only the type and the unsigned range of the interval: 0 and 100000 read
  // although both lie outside the bounds applied by `clamp_watch_interval`.
  check_reads<PlaylistWatchSchedulerConfig>({
      {"empty", "{}", ""},
      {"interval 0", R"({"intervalMin":0})", ""},
      {"interval 100000", R"({"intervalMin":100000})", ""},
      {"interval negative", R"({"intervalMin":-1})", "invalid value"},
      {"interval fraction", R"({"intervalMin":2.5})", "invalid type: floating point"},
      {"interval null", R"({"intervalMin":null})", "invalid type: null"},
      {"enabled null", R"({"enabled":null})", "invalid type: null, expected a boolean"},
      {"not a scheduler", "null", "invalid type: null, expected struct PlaylistWatchSchedulerConfig"},
      {"array of four", "[true, 15, null, 1]", "invalid length 4"},
  });
  // An interval out of bounds and a stamp that is no date survive reading and writing unchanged,
  // so loading and saving does not alter what is stored.
  auto stored = json::from_text<PlaylistWatchSchedulerConfig>(R"({"intervalMin":100000,"lastRunAt":"no es fecha"})");
  ASSERT_TRUE(stored);
  EXPECT_EQ(json::to_text(*stored), R"({"enabled":true,"intervalMin":100000,"lastRunAt":"no es fecha"})");
  auto arr = json::from_text<PlaylistWatchSchedulerConfig>("[false]");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, (PlaylistWatchSchedulerConfig{.enabled = false, .interval_min = 15, .last_run_at = std::nullopt}));
  EXPECT_EQ(json::to_text(PlaylistWatchSchedulerConfig{}), R"({"enabled":true,"intervalMin":15})");
}

TEST(PlaylistWatchSchedule, IntervalIsClamped) {
  // The bounds are inclusive: 5 minutes and 1440 minutes, one day, stay as they are, while 4 rises
  // to 5 and 1441 drops to 1440.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 5}, {4, 5}, {5, 5}, {30, 30}, {1440, 1440}, {1441, 1440}, {100000, 1440}};
  for (auto [given, used] : cases) EXPECT_EQ(clamp_watch_interval(given), used) << given;
}

TEST(PlaylistWatchSchedule, RunDue) {
  const SysTime last = *parse_rfc3339("2024-05-01T10:00:00+00:00");
  struct Case {
    std::string_view name;
    PlaylistWatchSchedulerConfig scheduler;
    SysTime now;
    bool due;
  };
  auto sched = [](std::uint32_t interval, std::optional<std::string> at, bool enabled = true) {
    return PlaylistWatchSchedulerConfig{.enabled = enabled, .interval_min = interval, .last_run_at = std::move(at)};
  };
  const std::string stamp = "2024-05-01T10:00:00+00:00";
  // A disabled scheduler is not due even if it never ran, and an unreadable stamp counts as never
  // run. The limit itself is due: 15:00 passes, 14:59 does not. The interval is clamped here too,
  // so a stored 2 waits 5 minutes. Stamps compare as instants: 12:00+02:00 is 10:00 UTC. A stamp
  // in the future is taken at its word: 11:00 plus 15 minutes is 11:15, 75 minutes after `last`.
  const Case cases[] = {
      {"disabled", sched(15, std::nullopt, false), last, false},
      {"never run", sched(15, std::nullopt), last, true},
      {"unreadable stamp", sched(15, "ayer"), last, true},
      {"14:59 after", sched(15, stamp), last + 14min + 59s, false},
      {"15:00 after", sched(15, stamp), last + 15min, true},
      {"stored 2 counts as 5, 4:59 after", sched(2, stamp), last + 4min + 59s, false},
      {"stored 2 counts as 5, 5:00 after", sched(2, stamp), last + 5min, true},
      {"stored 100000 counts as a day", sched(100000, stamp), last + 24h, true},
      {"other offset", sched(15, "2024-05-01T12:00:00+02:00"), last + 15min, true},
      {"letter Z", sched(15, "2024-05-01T10:00:00Z"), last + 14min, false},
      {"an hour ahead, 74:59 later", sched(15, "2024-05-01T11:00:00+00:00"), last + 74min + 59s, false},
      {"an hour ahead, 75:00 later", sched(15, "2024-05-01T11:00:00+00:00"), last + 75min, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(playlist_watch_run_due(c.scheduler, c.now), c.due);
  }
}

// GoogleTest builds a new fixture for each test, so no config file carries over from one test to
// the next.
class WatchedPlaylistStore : public ::testing::Test {
protected:
  testing::TempHome home_;
  testing::TempDir data_;
  const std::filesystem::path& dir() const { return data_.path(); }

  // `id` is copied, not moved, into the first member because the label and the address after it
  // still use it. The other members keep their defaults, which lets a test compare against this to
  // show a record was not touched.
  WatchedPlaylist playlist(std::string id) { return WatchedPlaylist{.id = id, .label = "L " + id, .url = "https://x/" + id}; }
};

TEST_F(WatchedPlaylistStore, SchedulerCommandClampsAndKeepsLastRun) {
  const ManualClock clock(*parse_rfc3339("2024-05-01T10:00:00.5+00:00"));
  // Comes before the commands so that there is a last run for them to keep. The half second in the
  // clock is stored as ".500".
  ASSERT_TRUE(mark_playlist_watch_run(dir(), clock));
  for (auto [given, stored] : {std::pair{0u, 5u}, {1441u, 1440u}, {30u, 30u}}) {
    SCOPED_TRACE(given);
    ASSERT_TRUE(set_playlist_watch_scheduler_cmd(dir(), false, given));
    EXPECT_EQ(get_playlist_watch_scheduler_cmd(dir()),
              (PlaylistWatchSchedulerConfig{.enabled = false, .interval_min = stored, .last_run_at = "2024-05-01T10:00:00.500+00:00"}));
  }
  // A stored value outside the bounds is handed back as stored.
  ASSERT_TRUE(save_playlist_watch_scheduler(dir(), {.enabled = true, .interval_min = 2, .last_run_at = std::nullopt}));
  EXPECT_EQ(get_playlist_watch_scheduler_cmd(dir()).interval_min, 2u);
}

TEST_F(WatchedPlaylistStore, ListReplacedWholeAndPollBookkeeping) {
  // Two records share the id "a": the list is stored as given, with no check for repeated ids.
  ASSERT_TRUE(set_watched_playlists_cmd(dir(), {playlist("a"), playlist("b"), playlist("a")}));
  ASSERT_EQ(get_watched_playlists_cmd(dir()).size(), 3u);

  // Addresses already known are skipped, both within one call and against the stored list. New
  // ones go to the end, so the two calls leave u1, u2, u3.
  ASSERT_TRUE(remember_known_urls(dir(), "a", {"u1", "u2", "u1"}));
  ASSERT_TRUE(remember_known_urls(dir(), "a", {"u2", "u3"}));
  const ManualClock clock(*parse_rfc3339("2024-05-01T10:00:00+00:00"));
  ASSERT_TRUE(record_playlist_poll(dir(), "a", 0, std::string("yt-dlp falló"), clock));
  // An empty message is still an error, distinct from `std::nullopt`, and is kept as such.
  ASSERT_TRUE(record_playlist_poll(dir(), "b", 4, std::string(""), clock));
  clock.advance(90s);
  // Passing no error clears the one left by the first poll of "a", and the stamp moves 90 seconds
  // on, to 10:01:30.
  ASSERT_TRUE(record_playlist_poll(dir(), "a", 2, std::nullopt, clock));

  const auto stored = load_watched_playlists(dir());
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].known_urls, (std::vector<std::string>{"u1", "u2", "u3"}));
  EXPECT_EQ(stored[0].last_polled_at, "2024-05-01T10:01:30+00:00");
  EXPECT_EQ(stored[0].last_queued, 2u);
  EXPECT_FALSE(stored[0].last_error);
  EXPECT_EQ(stored[1].last_error, "");
  EXPECT_EQ(stored[1].last_queued, 4u);
  EXPECT_EQ(stored[2], playlist("a")); // only the first record with an id is touched

  for (auto s : {remember_known_urls(dir(), "zzz", {"u"}), record_playlist_poll(dir(), "zzz", 1, std::nullopt)}) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), "Playlist vigilada no encontrada");
  }

  ASSERT_TRUE(set_watched_playlists_cmd(dir(), {}));
  EXPECT_TRUE(get_watched_playlists_cmd(dir()).empty());
}

TEST_F(WatchedPlaylistStore, MissingMembersReadAsDefaultsAndAreWrittenBack) {
  testing::write_file(dir() / "vornix_config.json", R"({"music_root": "/m"})");
  EXPECT_TRUE(load_watched_playlists(dir()).empty());
  EXPECT_EQ(load_playlist_watch_scheduler(dir()), PlaylistWatchSchedulerConfig{});
  // Setting only the list writes the whole config, so the scheduler appears in the file with its
  // defaults although nothing set it.
  ASSERT_TRUE(set_watched_playlists_cmd(dir(), {}));
  const auto text = testing::read_file(dir() / "vornix_config.json");
  EXPECT_NE(text.find("\"watched_playlists\": []"), std::string::npos);
  // The closing brace right after the interval shows that an absent last run is left out, not
  // written as null.
  EXPECT_NE(text.find("\"playlist_watch_scheduler\": {\n    \"enabled\": true,\n    \"intervalMin\": 15\n  }"),
            std::string::npos)
      << text;
}

// Polls, commands and the scheduler write the same file from several threads: each update reads
// the file afresh under one turn, so none undoes another.
TEST_F(WatchedPlaylistStore, ConcurrentUpdatesAllSurvive) {
  std::vector<WatchedPlaylist> items;
  for (int i = 0; i < 8; ++i) items.push_back(playlist("p" + std::to_string(i)));
  ASSERT_TRUE(set_watched_playlists_cmd(dir(), items));
  {
    // The threads are joined when this vector is destroyed at the end of the block, so the checks
    // below load the file after the last write.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([this, i] {
        const std::string id = "p" + std::to_string(i);
        // Ten separate updates per playlist make a lost one visible: if another thread wrote back
        // an older copy, fewer than 10 addresses would remain.
        for (int n = 0; n < 10; ++n) EXPECT_TRUE(remember_known_urls(dir(), id, {id + "/" + std::to_string(n)}));
        EXPECT_TRUE(record_playlist_poll(dir(), id, static_cast<std::uint32_t>(i), std::nullopt));
      });
    // Changes another part of the same file while the polls run. 42 is within the bounds, so it is
    // stored unclamped, and marking the run afterwards must leave it and the disabled flag alone.
    threads.emplace_back([this] {
      for (int n = 0; n < 10; ++n) EXPECT_TRUE(set_playlist_watch_scheduler_cmd(dir(), false, 42));
      EXPECT_TRUE(mark_playlist_watch_run(dir()));
    });
  }
  const auto stored = load_watched_playlists(dir());
  ASSERT_EQ(stored.size(), 8u);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(stored[i].known_urls.size(), 10u);
    EXPECT_EQ(stored[i].last_queued, i);
    // Needed beside the count for "p0", whose 0 equals the default and would not show a lost poll.
    EXPECT_TRUE(stored[i].last_polled_at);
  }
  const auto scheduler = load_playlist_watch_scheduler(dir());
  EXPECT_FALSE(scheduler.enabled);
  EXPECT_EQ(scheduler.interval_min, 42u);
  EXPECT_TRUE(scheduler.last_run_at);
}

TEST_F(WatchedPlaylistStore, FailedChangeWritesNothing) {
  ASSERT_TRUE(set_watched_playlists_cmd(dir(), {playlist("a")}));
  const auto before = testing::read_file(dir() / "vornix_config.json");
  // The callback changes the config before it fails, so a write made in spite of the failure would
  // empty the list in the file and show up in the comparison of the whole text.
  const auto s = update_config(dir(), [](VornixConfig& config) -> Status {
    config.watched_playlists.clear();
    return fail("nope");
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "nope");
  EXPECT_EQ(testing::read_file(dir() / "vornix_config.json"), before);
}

} // namespace
} // namespace vornix
