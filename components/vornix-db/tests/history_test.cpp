/*
 * Checks pins, playback state, plays and listen sessions by calling the store functions and then
 * reading the tables with plain SQL to see what was written. Each test has a new database of its
 * own, but the steps inside a test build on one another, so their order matters. Where age or
 * flags decide the outcome, the rows are planted through the fixture and the prune or copy
 * function then works on them.
 */
#include <gtest/gtest.h>

#include "history_fixture.hpp"
#include "vornix/db/check_repair.hpp"
#include "vornix/db/history_store.hpp"

namespace vornix::stores_test {
namespace {

using Ids = std::vector<std::string>;

class History : public StoreTest {};

// A new pin takes the number of pins left as its position, and unpinning closes no gaps. C has 2;
// once A goes two pins remain, so D gets 2 as well and shares it with C, and E then gets 3.
TEST_F(History, TrackPinsToggleAndNeverRenumber) {
  EXPECT_TRUE(toggle_pinned_track(db(), "A").value());
  EXPECT_TRUE(toggle_pinned_track(db(), "B").value());
  EXPECT_TRUE(toggle_pinned_track(db(), "C").value());
  EXPECT_FALSE(toggle_pinned_track(db(), "A").value());
  EXPECT_TRUE(toggle_pinned_track(db(), "D").value());
  EXPECT_EQ(count("SELECT position FROM pinned_tracks WHERE track_id = 'D'"), 2);
  EXPECT_EQ(count("SELECT position FROM pinned_tracks WHERE track_id = 'C'"), 2);
  EXPECT_FALSE(is_track_pinned(db(), "A").value());

  ASSERT_TRUE(pin_track(db(), "E"));
  ASSERT_TRUE(pin_track(db(), "E"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pinned_tracks WHERE track_id = 'E'"), 1);
  EXPECT_EQ(count("SELECT position FROM pinned_tracks WHERE track_id = 'E'"), 3);
  auto ids = list_pinned_track_ids(db());
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->front(), "B");
  EXPECT_EQ(ids->back(), "E");
}

TEST_F(History, PinnedAlbumsCountExactTextsAndKeepTheirOwnCover) {
  // The count compares letters exactly, so LUNA is left out and the total is 2. The pin keeps its
  // null cover; t2 is reported apart as the track that has a cover, since t1 has none.
  add_track({.id = "t1", .artist = "Luna", .album = "Cielo"});
  add_track({.id = "t2", .artist = "Luna", .album = "Cielo", .cover_path = "/covers/t2.jpg"});
  add_track({.id = "t3", .artist = "LUNA", .album = "Cielo"});
  EXPECT_TRUE(toggle_pinned_album(db(), "Luna", "Cielo", std::nullopt).value());
  // A pin needs no tracks: this album is still listed, with a count of 0 and the cover stored on
  // the pin.
  EXPECT_TRUE(toggle_pinned_album(db(), "Gone", "Away", std::string("/covers/pin.jpg")).value());
  EXPECT_TRUE(pinned_album_exists(db(), "Luna", "Cielo").value());
  EXPECT_FALSE(pinned_album_exists(db(), "luna", "Cielo").value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM pinned_albums WHERE cover_path IS NULL"), 1);

  auto albums = list_pinned_albums(db());
  ASSERT_TRUE(albums) << albums.error().to_string();
  ASSERT_EQ(albums->size(), 2u);
  EXPECT_EQ(json::to_text((*albums)[0]),
            R"({"artist":"Luna","album":"Cielo","track_count":2,"cover_path":null,"cover_track_id":"t2"})");
  EXPECT_EQ(json::to_text((*albums)[1]),
            R"({"artist":"Gone","album":"Away","track_count":0,"cover_path":"/covers/pin.jpg","cover_track_id":null})");
  EXPECT_FALSE(toggle_pinned_album(db(), "Luna", "Cielo", std::nullopt).value());
}

TEST_F(History, PlaybackStateReadsDefaultsAndRoundTrips) {
  auto fresh = read_playback_state_row(db());
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_EQ(json::to_text(*fresh),
            R"({"track_id":null,"position_secs":0.0,"queue":[],"shuffle":false,"repeat":"off","is_playing":false})");

  PlaybackState s{.track_id = "t\"1", .position_secs = 12.5, .queue = {"a", "b"}, .shuffle = true, .repeat = "all"};
  ASSERT_TRUE(save_playback_state_row(db(), s));
  EXPECT_EQ(text("SELECT queue_json FROM playback_state"), R"(["a","b"])");
  // Packs two flags into one number: 10 means shuffle is 1 and is_playing is 0.
  EXPECT_EQ(count("SELECT shuffle * 10 + is_playing FROM playback_state"), 10);
  auto back = read_playback_state_row(db());
  ASSERT_TRUE(back);
  EXPECT_EQ(json::to_text(*back), json::to_text(s));

  ASSERT_TRUE(save_playback_state_row(db(), PlaybackState{}));
  EXPECT_EQ(text("SELECT queue_json FROM playback_state"), "[]");
  // A stored JSON null reads as an empty queue and not as an error.
  exec("UPDATE playback_state SET queue_json = 'null'");
  EXPECT_TRUE(read_playback_state_row(db()).value().queue.empty());

  exec("DELETE FROM playback_state");
  EXPECT_TRUE(save_playback_state_row(db(), s)); // no row: nothing to change, no error
  EXPECT_EQ(read_playback_state_row(db()).value().repeat, "off");
}

TEST_F(History, PlaybackStateDropsGoneAndMissingTracks) {
  add_track({.id = "ok"});
  add_track({.id = "lost", .file_missing = 1});
  // Only queue entries are counted: gone has no row and lost is flagged missing, which makes 2.
  // Both copies of ok stay. The current track is lost too, so it is cleared and playback is marked
  // as stopped, without adding to the count.
  ASSERT_TRUE(save_playback_state_row(
      db(), {.track_id = "lost", .position_secs = 30, .queue = {"ok", "gone", "lost", "ok"}, .is_playing = true}));
  auto removed = prune_playback_state(db());
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(*removed, 2u);
  auto s = read_playback_state_row(db()).value();
  EXPECT_EQ(s.queue, (Ids{"ok", "ok"}));
  EXPECT_EQ(s.track_id, std::nullopt);
  EXPECT_FALSE(s.is_playing);
  EXPECT_EQ(prune_playback_state(db()).value(), 0u);
}

TEST_F(History, PlaysAreRowsOfTheirOwn) {
  ASSERT_TRUE(insert_play_history(db(), "t1"));
  ASSERT_TRUE(insert_play_history(db(), "t1"));
  // In LIKE each underscore stands for one character, so this also checks the shape of the time
  // text; two plays of one track stay two rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM play_history WHERE track_id = 't1' AND played_at LIKE '____-__-__T__:__:__%+00:00'"),
            2);
}

TEST_F(History, SessionsOpenUpdateAndPrune) {
  // The session table accepts a track id with no track behind it, so a listen can be stored
  // whatever the library holds.
  auto id = insert_listen_session(db(), "no-such-track");
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(count("SELECT COUNT(*) FROM listen_sessions WHERE duration_secs = 0 AND completed = 0 AND ended_at IS NULL"), 1);

  ASSERT_TRUE(update_listen_session_progress(db(), *id, 42.5, true));
  const std::string ended = text("SELECT ended_at FROM listen_sessions");
  // A later update overwrites completed, here back to 0, but leaves ended_at as it was.
  ASSERT_TRUE(update_listen_session_progress(db(), *id, 50, false));
  EXPECT_EQ(text("SELECT ended_at FROM listen_sessions"), ended);
  EXPECT_EQ(count("SELECT completed FROM listen_sessions"), 0);
  EXPECT_TRUE(update_listen_session_progress(db(), 999, 1, true));

  struct Case {
    std::string_view name;
    std::int64_t age_secs;
    double secs;
    int completed;
    bool pruned;
  };
  // A session goes when it is older than six hours, has no positive time and is not completed.
  // Only the 6h01m row and the one with -3 seconds meet all three, so the prune returns 2.
  const Case cases[] = {
      {"empty, 5h59m old", 5 * 3600 + 59 * 60, 0, 0, false},
      {"empty, 6h01m old", 6 * 3600 + 60, 0, 0, true},
      {"completed with no time", 7 * 3600, 0, 1, false},
      {"negative time", 7 * 3600, -3, 0, true},
      {"some listening", 7 * 3600, 5, 0, false},
  };
  exec("DELETE FROM listen_sessions");
  for (const auto& c : cases) add_session(c.name, utc_offset_text(-c.age_secs), c.secs, c.completed);
  EXPECT_EQ(prune_empty_listen_sessions(db()).value(), 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = db().writer.query_int64("SELECT COUNT(*) FROM listen_sessions WHERE track_id = ?1", c.name);
    EXPECT_EQ(n.value(), c.pruned ? 0 : 1);
  }
}

TEST_F(History, SessionsCopyIntoAnotherProfilesDatabase) {
  testing::TempDir other_dir;
  auto other = open_database(other_dir / "vornix.db");
  ASSERT_TRUE(other) << other.error().to_string();
  add_session("src", "2024-01-01T10:00:00+00:00", 40, 1);
  add_session("src", "2024-01-02T10:00:00+00:00", 12.5, 0);
  add_session("else", "2024-01-03T10:00:00+00:00", 99, 0);
  exec("UPDATE listen_sessions SET ended_at = '2024-01-01T10:01:00+00:00' WHERE duration_secs = 40");

  auto copied = copy_listen_sessions(*other, db(), "src", "dst");
  ASSERT_TRUE(copied) << copied.error().to_string();
  EXPECT_EQ(*copied, 2u);
  // The inner ORDER BY is there to fix the row order. COALESCE is needed because joining a null
  // end would make the whole line null, and group_concat would skip it.
  auto dump = other->writer.query_text(
      "SELECT group_concat(track_id || '|' || started_at || '|' || COALESCE(ended_at, 'null') || '|' || duration_secs "
      "|| '|' || completed, ';') FROM (SELECT * FROM listen_sessions ORDER BY started_at)");
  EXPECT_EQ(dump.value(),
            "dst|2024-01-01T10:00:00+00:00|2024-01-01T10:01:00+00:00|40.0|1;dst|2024-01-02T10:00:00+00:00|null|12.5|0");
  EXPECT_EQ(copy_listen_sessions(*other, db(), "none", "dst").value(), 0u);
}

TEST_F(History, SessionRowJsonWritesAMissingEndAsNull) {
  ListenSessionRow r{.id = 7, .track_id = "t", .started_at = "2024-01-01T00:00:00+00:00", .duration_secs = 31};
  EXPECT_EQ(json::to_text(r),
            R"({"id":7,"track_id":"t","started_at":"2024-01-01T00:00:00+00:00","ended_at":null,"duration_secs":31.0,"completed":false})");
}

} // namespace
} // namespace vornix::stores_test
