/*
 * Writes known tracks, plays and sessions into a temporary store, calls the statistics queries and
 * compares their rows and totals with figures worked out by hand. Sessions under thirty seconds
 * and rows whose track id has no track are the recurring traps: a query may count them, skip them,
 * or do both in different fields. Several tests repeat a query with a TrackFilter, which must
 * remove the hidden artist before ranking or limiting. Fixed 2024 dates serve exact results, while
 * offsets from the present serve the queries that read the clock.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <ctime>

#include "history_fixture.hpp"
#include "vornix/db/library_access.hpp"
#include "vornix/db/stats_store.hpp"
#include "vornix/db/track.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/db/track_store.hpp"

namespace vornix::stores_test {
namespace {

using Ids = std::vector<std::string>;

// Hides the tracks of one artist, the way the vault hides its tracks.
class HideArtist final : public TrackFilter {
public:
  // The name is held by value because sql_for hands it out at each query, after the constructor's
  // argument is gone.
  explicit HideArtist(std::string artist) : artist_(std::move(artist)) {}
  // The fragment starts with AND, so it can only extend an existing WHERE clause. The artist
  // travels as a bound value for the placeholder, which means its position among the query's other
  // values matters. In SQL a NULL artist compared with != is not true, so such a track would be
  // dropped as well.
  TrackFilterSql sql_for(std::string_view alias) const override {
    return {" AND " + std::string(alias) + ".artist != ?", {artist_}};
  }

private:
  std::string artist_;
};

// Local time as UTC for the tests that read local hours and days.
class UtcZone {
public:
  // The old value is copied before setenv, since the pointer from getenv may not survive the
  // change. tzset makes the C library reread TZ; without it local time conversions could go on
  // using the former zone. The change holds for the whole process until the destructor runs.
  UtcZone() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // An absent TZ is removed again rather than set to empty text, because the two can mean
  // different zones.
  ~UtcZone() {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

private:
  // Empty means that TZ was not set when the object was built.
  std::optional<std::string> saved_;
};

class Stats : public StoreTest {};

// Separates three rules: listens need 30 seconds, the session count and the recent list accept
// shorter ones, and all of them need a track that exists.
TEST_F(Stats, AggregatesCountOnlySessionsOfThirtySecondsOfExistingTracks) {
  add_track({.id = "a", .title = "A", .artist = "Uno"});
  add_track({.id = "b", .title = "B", .artist = "Dos"});
  // Just under the limit, and its partner below is exactly on it, so the pair fixes the comparison
  // as "at least 30".
  add_session("a", "2024-01-01T10:00:00+00:00", 29.9);
  add_session("a", "2024-01-02T10:00:00+00:00", 30.0, 1);
  add_session("a", "2024-01-03T10:00:00+00:00", 60.0);
  add_session("b", "2024-01-04T10:00:00+00:00", 90.0);
  // No track has this id. Its 500 seconds and its newest date would show up at once in the hours
  // or at the head of the recent list.
  add_session("deleted", "2024-01-05T10:00:00+00:00", 500.0);

  auto s = compute_listen_aggregates(db());
  ASSERT_TRUE(s) << s.error().to_string();
  // The listens are 30, 60 and 90 seconds, 180 in total; the session count adds the one of 29.9.
  EXPECT_EQ(s->total_listens, 3);
  EXPECT_EQ(s->session_count, 4);
  EXPECT_DOUBLE_EQ(s->total_hours, 180.0 / 3600.0);
  ASSERT_EQ(s->top_tracks.size(), 2u);
  // Both tracks total 90 seconds, but "a" has two counted plays against one. The whole text is
  // compared, so field names, their order and the number format are fixed too.
  EXPECT_EQ(json::to_text(s->top_tracks[0]),
            R"({"track_id":"a","title":"A","artist":"Uno","play_count":2,"total_secs":90.0})");
  ASSERT_EQ(s->recent_sessions.size(), 4u);
  EXPECT_EQ(s->recent_sessions[0].track_id, "b");

  HideArtist hide("Uno");
  // With Uno hidden just the session of "b" is left, in the totals and in the recent list alike.
  auto hidden = compute_listen_aggregates(db(), &hide);
  ASSERT_TRUE(hidden) << hidden.error().to_string();
  EXPECT_EQ(hidden->total_listens, 1);
  EXPECT_EQ(hidden->recent_sessions.size(), 1u);
}

TEST(ListeningStreak, CountsDaysEndingTodayOrYesterday) {
  struct Case {
    std::string_view name;
    Ids days;
    std::int64_t streak;
  };
  // Each streak is counted back from 2024-05-10. It may start a day earlier, so a day without
  // music yet does not break it. The days need not be sorted: the month-end case is shuffled and
  // still runs from April 30 to May 10, 11 days. Month 13 is skipped like any other unreadable
  // text.
  const Case cases[] = {
      {"today, yesterday, three days ago", {"2024-05-10", "2024-05-09", "2024-05-07"}, 2},
      {"yesterday and the day before", {"2024-05-09", "2024-05-08"}, 2},
      {"neither today nor yesterday", {"2024-05-08", "2024-05-07"}, 0},
      {"across a month end", {"2024-05-10", "2024-05-01", "2024-04-30", "2024-05-09", "2024-05-02", "2024-05-03",
                              "2024-05-04", "2024-05-05", "2024-05-06", "2024-05-07", "2024-05-08"}, 11},
      {"unreadable dates are skipped", {"2024-05-10", "garbage", "2024-13-09"}, 1},
      {"none", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listening_streak(c.days, "2024-05-10"), c.streak);
  }
}

// One small data set feeds every counter, so changing a session or a track here moves several
// expectations below.
TEST_F(Stats, IdentityStatsReadLocalHoursDaysAndFormats) {
  // Must stand before the query: hours, weekdays and streaks are read in local time, and another
  // zone could move 03:00 or 10:00 into a different part of the day.
  UtcZone utc;
  add_track({.id = "f1", .artist = "Uno", .album = "X", .genre = "rock", .format = "FLAC"});
  add_track({.id = "f2", .artist = "Dos", .album = "", .format = "flac"});
  // The missing file takes this track out of the library count, yet its listens, artist, album and
  // format still count.
  add_track({.id = "m", .artist = "Uno", .album = "Y", .format = "mp3", .file_missing = 1});
  add_session("f1", "2024-06-01T10:00:00+00:00", 3600, 1); // a Saturday morning
  add_session("f2", "2024-06-03T03:00:00+00:00", 1800);    // a Monday night
  add_session("m", "2024-06-04T15:00:00+00:00", 20);       // not counted, but the longest rule sees it
  add_session("m", "2024-06-04T16:00:00+00:00", 7200);
  exec("INSERT INTO playlists (id, name, created_at) VALUES ('p', 'p', '2024-01-01')");

  auto s = compute_listen_stats(db());
  ASSERT_TRUE(s) << s.error().to_string();
  // Sessions of 3600, 1800 and 7200 seconds count; the one of 20 does not.
  EXPECT_EQ(s->total_listens, 3);
  EXPECT_EQ(s->unique_artists, 2);
  // X and Y; the empty album is not an album.
  EXPECT_EQ(s->distinct_albums, 2);
  // FLAC and flac are one format, mp3 the other. The same folding gives the FLAC hours: 3600 +
  // 1800 seconds are 1.5 hours.
  EXPECT_EQ(s->unique_formats, 2);
  EXPECT_EQ(s->distinct_genres, 1);
  EXPECT_DOUBLE_EQ(s->flac_hours, 1.5);
  EXPECT_EQ(s->morning_sessions, 1);
  EXPECT_EQ(s->night_sessions, 1);
  EXPECT_EQ(s->weekend_sessions, 1);
  EXPECT_EQ(s->completed_listens, 1);
  // The sessions lie far in the past, so the weekly, streak and monthly figures, which follow the
  // clock, stay empty.
  EXPECT_EQ(s->weekly_listens, 0);
  EXPECT_DOUBLE_EQ(s->longest_session_secs, 7200);
  EXPECT_EQ(s->library_tracks, 2);
  EXPECT_EQ(s->playlist_count, 1);
  EXPECT_EQ(s->streak_days, 0);
  EXPECT_TRUE(s->monthly_top.empty());
}

// Sessions are placed relative to now: 8 and 9 days ago is outside the week but inside the month,
// giving 1 weekly listen and 40 + 50 + 50 = 140 monthly seconds.
TEST_F(Stats, IdentityStatsWindowsFollowTheClock) {
  add_track({.id = "now"});
  add_track({.id = "old"});
  add_session("now", utc_offset_text(-3600), 40);
  add_session("old", utc_offset_text(-8 * 86400), 50);
  add_session("old", utc_offset_text(-9 * 86400), 50);
  auto s = compute_listen_stats(db());
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->weekly_listens, 1);
  EXPECT_DOUBLE_EQ(s->monthly_hours, 140.0 / 3600.0);
  // Shortly after midnight, an hour ago is already yesterday; a streak may start on either day, so
  // the check holds at any hour.
  EXPECT_GE(s->streak_days, 1);
  ASSERT_EQ(s->monthly_top.size(), 2u);
  // "old" leads with two sessions and 100 seconds against one session of 40.
  EXPECT_EQ(s->monthly_top[0].track_id, "old");
}

TEST_F(Stats, InactiveTracksComeNeverPlayedFirstThenOldest) {
  add_track({.id = "never"});
  add_track({.id = "d10"});
  add_track({.id = "d45"});
  add_track({.id = "d400"});
  add_play("d10", utc_offset_text(-10 * 86400));
  // The extra minute keeps the age clearly past 45 whole days, so the expected day count does not
  // hang on the moment the query runs.
  add_play("d45", utc_offset_text(-45 * 86400 - 60));
  add_play("d400", utc_offset_text(-400 * 86400 - 60));
  // An older second play: the track's age must come from its latest play, and the track must
  // appear once.
  add_play("d400", utc_offset_text(-401 * 86400));
  auto stale = list_tracks_last_played(db(), 30, 10);
  ASSERT_TRUE(stale) << stale.error().to_string();
  Ids ids;
  for (const auto& s : *stale) ids.push_back(s.id);
  // "d10" falls inside the 30 days and is left out. A track without plays has no age, hence the
  // empty day count below, and it goes ahead of the oldest.
  EXPECT_EQ(ids, (Ids{"never", "d400", "d45"}));
  EXPECT_EQ((*stale)[0].days_since_play, std::nullopt);
  EXPECT_EQ((*stale)[2].days_since_play, 45);
  EXPECT_EQ(count_tracks_unplayed_for_days(db(), 30).value(), 3);
}

// Tracks 1 to 4 differ in case, a "feat." part or a "- Topic" ending and become one artist. The
// empty and the blank name share a label but stay two rows, which makes four rows with Zafiro.
TEST_F(Stats, ArtistSummariesMergeAndPage) {
  add_track({.id = "1", .artist = "Marea Alta"});
  add_track({.id = "2", .artist = "MAREA ALTA"});
  add_track({.id = "3", .artist = "Marea Alta feat. Sol", .cover_path = "/c/3.jpg"});
  add_track({.id = "4", .artist = "Marea Alta - Topic"});
  add_track({.id = "5", .artist = ""});
  add_track({.id = "6", .artist = "   "});
  add_track({.id = "7", .artist = "Zafiro"});
  auto page = list_artist_summaries(db(), 0, 50);
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_EQ(page->size(), 4u);
  EXPECT_EQ((*page)[0].artist, "Artista desconocido");
  EXPECT_EQ((*page)[1].artist, "Artista desconocido");
  EXPECT_EQ((*page)[2].track_count, 4);
  // Track 3 is the one given a cover, so it must be chosen although it is not the first of the
  // group.
  EXPECT_EQ((*page)[2].cover_track_id, "3");
  // Which spelling represents the merged group is left open.
  EXPECT_TRUE((*page)[2].artist == "Marea Alta" || (*page)[2].artist == "MAREA ALTA");
  EXPECT_EQ((*page)[3].artist, "Zafiro");
  EXPECT_TRUE(list_artist_summaries(db(), 9, 5).value().empty());
  // A zero as the last argument still yields a row, not an empty page.
  EXPECT_EQ(list_artist_summaries(db(), 3, 0).value().size(), 1u);
}

TEST_F(Stats, DecayAndRecentlyPlayed) {
  add_track({.id = "a"});
  add_track({.id = "b"});
  // Plays one, two and three days ago; the newest decides the days since.
  for (int i = 0; i < 3; ++i) add_play("a", utc_offset_text(-86400 * (i + 1)));
  add_play("b", "not a date");
  add_play("gone", utc_offset_text(-10));
  add_session("a", "2024-01-01T00:00:00+00:00", 10);
  add_session("a", "2024-01-01T00:00:00+00:00", 45);
  add_session("a", "2024-01-01T00:00:00+00:00", 60);
  auto decay = list_decay_stats(db());
  ASSERT_TRUE(decay) << decay.error().to_string();
  // The deleted track "gone" keeps its decay row, unlike in the recently played list below.
  ASSERT_EQ(decay->size(), 3u);
  EXPECT_EQ((*decay)[0].track_id, "a");
  EXPECT_EQ((*decay)[0].plays, 3);
  // 45 + 60 seconds; the session of 10 is too short to add.
  EXPECT_DOUBLE_EQ((*decay)[0].total_secs, 105);
  EXPECT_NEAR((*decay)[0].days_since, 1.0, 0.01);
  for (const auto& d : *decay) {
    if (d.track_id == "b") {
      // A play time that cannot be read counts as a year ago. The row is searched for because its
      // position is not fixed here.
      EXPECT_DOUBLE_EQ(d.days_since, 365.0);
    }
  }

  auto recent = list_recently_played_tracks(db(), 2); // the newest play is of a deleted track
  ASSERT_TRUE(recent) << recent.error().to_string();
  // The two newest plays are those of "b" and "gone". The deleted one is dropped after the limit
  // was applied, so "a" does not move up.
  ASSERT_EQ(recent->size(), 1u);
  EXPECT_EQ((*recent)[0].id, "b"); // "not a date" sorts after every time text
}

// Lists whose own values are numbered and whose filter stands before them in the text, and lists cut at a limit:
// under the locked vault's filter each answers, and its limit is of the tracks left.
TEST_F(Stats, ListsUnderAFilterHideBeforeTheLimit) {
  // The visible track is older than both hidden ones in creation, and its play is older than that
  // of "s1". If a limit of 1 were applied before the filter, the lists would come back empty.
  add_track({.id = "o1", .title = "Track 1", .created_at = "2024-01-01T00:00:00+00:00"});
  add_track({.id = "s1", .title = "Track 2", .artist = "Secreto", .created_at = "2024-02-01T00:00:00+00:00"});
  add_track({.id = "s2", .title = "Track 3", .artist = "Secreto", .created_at = "2024-03-01T00:00:00+00:00"});
  add_play("o1", utc_offset_text(-3600));
  add_play("s1", utc_offset_text(-60));
  // Marks all three tracks, so only the filter can keep the hidden ones out of the corrupt list.
  ASSERT_TRUE(db().writer.execute("UPDATE tracks SET audio_corrupt = 1"));
  const HideArtist hide("Secreto");
  // Generic, so it serves any row type with an id.
  const auto ids_of = [](const auto& rows) {
    Ids ids;
    for (const auto& r : rows) ids.push_back(r.id);
    return ids;
  };
  // Zero days lets a track played an hour ago qualify, which leaves the filter as the only thing
  // that excludes.
  auto stale = list_tracks_last_played(db(), 0, 10, &hide);
  ASSERT_TRUE(stale) << stale.error().to_string();
  EXPECT_EQ(ids_of(*stale), Ids{"o1"});
  auto unplayed = count_tracks_unplayed_for_days(db(), 0, &hide);
  ASSERT_TRUE(unplayed) << unplayed.error().to_string();
  EXPECT_EQ(*unplayed, 1);
  auto corrupt = list_corrupt_tracks(db(), 10, &hide);
  ASSERT_TRUE(corrupt) << corrupt.error().to_string();
  EXPECT_EQ(ids_of(*corrupt), Ids{"o1"});
  auto played = list_recently_played_tracks(db(), 1, &hide);
  ASSERT_TRUE(played) << played.error().to_string();
  EXPECT_EQ(ids_of(*played), Ids{"o1"});
  auto unnamed = list_tracks_needing_identification(db(), 1, &hide);
  ASSERT_TRUE(unnamed) << unnamed.error().to_string();
  EXPECT_EQ(ids_of(*unnamed), Ids{"o1"});
  auto recent = list_recent_tracks(db(), 1, &hide);
  ASSERT_TRUE(recent) << recent.error().to_string();
  EXPECT_EQ(ids_of(*recent), Ids{"o1"});
}

TEST_F(Stats, ListenWeightsBucketTempoGenreAndKey) {
  struct Case {
    std::string id;
    std::optional<double> bpm;
    std::optional<std::string> genre;
  };
  // The tempo limits are tested from both sides: 94.9 is slow, 95 and 124.9 are mid, 125 is fast,
  // and no tempo is unknown. A blank genre and a missing one must fall into the same unknown
  // group.
  const Case cases[] = {{"t1", 94.9, "  "}, {"t2", 95, "rock"}, {"t3", 124.9, "rock"}, {"t4", 125, std::nullopt},
                        {"t5", std::nullopt, "rock"}};
  for (const auto& c : cases) {
    add_track({.id = c.id, .genre = c.genre, .bpm = c.bpm, .musical_key = "Am"});
    // Exactly 30 seconds, the shortest session that counts.
    add_session(c.id, "2024-01-01T00:00:00+00:00", 30);
  }
  auto w = list_listen_weights(db());
  ASSERT_TRUE(w) << w.error().to_string();
  std::map<std::string, std::int64_t> tempos;
  for (const auto& b : w->tempos) tempos[b.bucket] = b.play_count;
  EXPECT_EQ(tempos, (std::map<std::string, std::int64_t>{{"fast", 1}, {"mid", 2}, {"slow", 1}, {"unknown", 1}}));
  ASSERT_EQ(w->genres.size(), 2u);
  EXPECT_EQ(w->genres[0].genre, "rock");
  EXPECT_EQ(w->genres[0].play_count, 3);
  EXPECT_DOUBLE_EQ(w->genres[0].total_secs, 90);
  EXPECT_EQ(w->genres[1].genre, "unknown");
  EXPECT_EQ(w->genres[1].play_count, 2);
  ASSERT_EQ(w->keys.size(), 1u);
  EXPECT_EQ(w->keys[0].play_count, 5);
}

TEST_F(Stats, LibraryAccessGivesTheListeningProfileUnderItsFilter) {
  add_track({.id = "r", .artist = "Roca", .genre = "rock", .bpm = 100});
  add_track({.id = "j", .artist = "Jazmín", .genre = "jazz", .bpm = 130});
  add_track({.id = "h", .artist = "Oculto", .genre = "pop", .bpm = 80});
  add_session("r", "2024-01-01T00:00:00+00:00", 60);
  add_session("r", "2024-01-02T00:00:00+00:00", 40);
  add_session("j", "2024-01-01T00:00:00+00:00", 30);
  add_session("h", "2024-01-01T00:00:00+00:00", 45);
  add_session("h", "2024-01-01T01:00:00+00:00", 29); // too short to count
  const auto path = folder() / "vornix.db";
  // The database moves out of the fixture into the access object. The reset drops the emptied
  // holder, so db() must not be used in the rest of this test; all rows have to be written before
  // this point.
  LibraryAccess access(share_database(std::move(*db_)), path);
  db_.reset();

  struct Case {
    std::string_view name;
    const TrackFilter* filter;
    std::map<std::string, std::int64_t> genres;
    std::map<std::string, std::int64_t> tempos;
  };
  const HideArtist hide("Oculto");
  // Roca has two counted sessions at 100 bpm, hence mid 2. Oculto has one at 80, so hiding it
  // removes both pop and slow entirely instead of leaving them at zero.
  const Case cases[] = {
      {"everything", nullptr, {{"jazz", 1}, {"pop", 1}, {"rock", 2}}, {{"fast", 1}, {"mid", 2}, {"slow", 1}}},
      {"hidden artist left out", &hide, {{"jazz", 1}, {"rock", 2}}, {{"fast", 1}, {"mid", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto profile = access.listening_profile(c.filter);
    ASSERT_TRUE(profile) << profile.error();
    std::map<std::string, std::int64_t> genres, tempos;
    for (const auto& g : profile->genres) genres[g.genre] = g.play_count;
    for (const auto& b : profile->tempos) tempos[b.bucket] = b.play_count;
    EXPECT_EQ(genres, c.genres);
    EXPECT_EQ(tempos, c.tempos);
  }
  EXPECT_EQ(access.listening_profile()->genres.front().genre, "rock"); // most sessions first
  EXPECT_DOUBLE_EQ(access.listening_profile()->genres.front().total_secs, 100);
}

TEST_F(Stats, ArtistLivingStats) {
  add_track({.id = "q1", .artist = "Quiet", .album = "Q", .created_at = "2023-05-01T00:00:00+00:00"});
  // Names match exactly: a trailing space or another case finds no artist, which is an empty value
  // and not an error.
  EXPECT_FALSE(get_artist_living_stats(db(), "Quiet ").value().has_value());
  EXPECT_FALSE(get_artist_living_stats(db(), "quiet").value().has_value());
  auto quiet = get_artist_living_stats(db(), "Quiet");
  ASSERT_TRUE(quiet && *quiet) << (quiet ? "none" : quiet.error().to_string());
  // Without sessions, the discovery date is the track's creation date, ranks are 0 and the fields
  // about listening are null or zero.
  EXPECT_EQ(json::to_text(**quiet),
            R"({"artist":"Quiet","discovered_at":"2023-05-01T00:00:00+00:00","last_listen_at":null,"total_plays":0,)"
            R"("total_hours":0.0,"current_rank":0,"peak_rank":0,"best_era_month":null,"best_era_plays":0,)"
            R"("track_count":1,"cover_path":null,"favorite_album":null,"favorite_album_plays":0})");

  // Star leads all-time; Mid is second overall but first in February.
  add_track({.id = "s1", .artist = "Star", .album = "S"});
  add_track({.id = "m1", .artist = "Mid", .album = "M1", .cover_path = "/c/m1.jpg"});
  add_track({.id = "m2", .artist = "Mid", .album = "M2"});
  // The digit completes the day, giving January 10 to 14; the text is a valid date only while i
  // has one digit.
  for (int i = 0; i < 5; ++i) add_session("s1", "2024-01-1" + std::to_string(i) + "T00:00:00+00:00", 60);
  add_session("m1", "2024-02-01T00:00:00+00:00", 60);
  add_session("m2", "2024-02-02T00:00:00+00:00", 60);
  add_session("m2", "2024-02-03T00:00:00+00:00", 120);
  auto mid = get_artist_living_stats(db(), "Mid");
  ASSERT_TRUE(mid && *mid);
  EXPECT_EQ((*mid)->total_plays, 3);
  EXPECT_DOUBLE_EQ((*mid)->total_hours, 240.0 / 3600.0);
  // Here the discovery date is that of the first session.
  EXPECT_EQ((*mid)->discovered_at, "2024-02-01T00:00:00+00:00");
  EXPECT_EQ((*mid)->last_listen_at, "2024-02-03T00:00:00+00:00");
  EXPECT_EQ((*mid)->current_rank, 2);
  // Star has no February sessions, so Mid's three win that month although five against three keeps
  // it second overall.
  EXPECT_EQ((*mid)->peak_rank, 1);
  EXPECT_EQ((*mid)->best_era_month, "2024-02");
  EXPECT_EQ((*mid)->best_era_plays, 3);
  // M2 has two sessions, M1 one.
  EXPECT_EQ((*mid)->favorite_album, "M2");
  EXPECT_EQ((*mid)->favorite_album_plays, 2);
  EXPECT_EQ((*mid)->cover_path, "/c/m1.jpg");

  HideArtist hide("Star");
  auto hidden = get_artist_living_stats(db(), "Mid", &hide);
  // Ranks are counted among the visible artists, so hiding Star lifts Mid to first.
  EXPECT_EQ(hidden.value()->current_rank, 1);

  auto top = top_artist_profiles(db(), 1);
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ(top->front().artist, "Star");
  // Quiet was never played and has no profile, even with room for ten.
  EXPECT_EQ(top_artist_profiles(db(), 10).value().size(), 2u);
}

TEST_F(Stats, SessionsForPatternsAreCountedAndOldestFirst) {
  add_track({.id = "a", .artist = "Uno", .genre = "rock"});
  add_track({.id = "b", .artist = "Dos"});
  // Stored first although it is later than the next session, so the expected order cannot come
  // from insertion.
  add_session("b", "2024-01-02T00:00:00+00:00", 31);
  add_session("a", "2024-01-01T00:00:00+00:00", 45);
  add_session("a", "2024-01-03T00:00:00+00:00", 5);
  add_session("gone", "2024-01-04T00:00:00+00:00", 99);
  auto rows = list_sessions_for_patterns(db());
  ASSERT_TRUE(rows) << rows.error().to_string();
  // The session of 5 seconds and the one without a track are left out.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].artist, "Uno");
  EXPECT_EQ((*rows)[0].genre, "rock");
  EXPECT_EQ((*rows)[1].genre, std::nullopt);
}

} // namespace
} // namespace vornix::stores_test
