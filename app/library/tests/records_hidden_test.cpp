/*
 * Checks that tracks and pinned albums are filtered by a TrackFilter without losing their order,
 * and that a null filter lets everything through. HideIds supplies the SQL condition, and the
 * fixture opens a new database for each test with three tracks by one artist on two albums. The
 * tests then read or list records as usual and pass them to the functions that drop the hidden
 * ones.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vornix/db/database.hpp"
#include "vornix/db/history_store.hpp"
#include "vornix/db/stats_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/library/records_hidden.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

// The vault's filter as the shell hands it over: a condition keeping some ids out.
class HideIds : public TrackFilter {
public:
  explicit HideIds(std::vector<std::string> ids) : ids_(std::move(ids)) {}
  // Adds one condition and one value per id, in the same order, so that placeholders and values
  // pair up. For the ids a and b and the alias t it gives " AND t.id <> ? AND t.id <> ?" with the
  // values a and b. The leading AND means it can only follow an existing condition; without ids it
  // is empty.
  TrackFilterSql sql_for(std::string_view alias) const override {
    TrackFilterSql f;
    for (const auto& id : ids_) {
      f.condition += fmt::format(" AND {}.id <> ?", alias);
      f.values.push_back(id);
    }
    return f;
  }

private:
  std::vector<std::string> ids_;
};

Track track(std::string id, std::string artist, std::string album) {
  Track t;
  t.id = id;
  t.title = id;
  t.artist = std::move(artist);
  t.album = std::move(album);
  t.file_path = "/music/" + id + ".mp3";
  t.created_at = "2026-01-01T00:00:00Z";
  return t;
}

std::vector<std::string> ids_of(const std::vector<Track>& tracks) {
  std::vector<std::string> out;
  for (const auto& t : tracks) out.push_back(t.id);
  return out;
}

class RecordsHidden : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = open_database(tmp.path() / "vornix.db");
    ASSERT_TRUE(opened) << opened.error().to_string();
    db.emplace(std::move(*opened));
    // Album Uno holds a and c, album Dos only b; the album test depends on this split.
    for (const auto& t : {track("a", "Ana", "Uno"), track("b", "Ana", "Dos"), track("c", "Ana", "Uno")})
      ASSERT_TRUE(upsert_track(*db, t));
  }
  // Returns the tracks in the order of the ids given. Each id must be in the database, because a
  // failed expectation does not stop the loop before the value is used.
  std::vector<Track> read(const std::vector<std::string>& ids) {
    std::vector<Track> out;
    for (const auto& id : ids) {
      auto t = get_track_by_id(*db, id);
      EXPECT_TRUE(t && *t);
      out.push_back(**t);
    }
    return out;
  }
  // Declared before db so that it is destroyed after it: the database is closed before its folder
  // goes away.
  testing::TempDir tmp;
  std::optional<Database> db;
};

TEST_F(RecordsHidden, TracksKeepTheirOrderWithoutTheHiddenOnes) {
  const HideIds hide_b({"b"});
  // The ids are given in reverse, so a result sorted by id or by insertion would fail.
  auto kept = drop_hidden_tracks(*db, &hide_b, read({"c", "b", "a"}));
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_EQ(ids_of(*kept), (std::vector<std::string>{"c", "a"}));

  auto all = drop_hidden_tracks(*db, nullptr, read({"c", "b", "a"}));
  ASSERT_TRUE(all);
  EXPECT_EQ(ids_of(*all), (std::vector<std::string>{"c", "b", "a"}));

  EXPECT_EQ(track_is_hidden(*db, &hide_b, "b"), true);
  EXPECT_EQ(track_is_hidden(*db, &hide_b, "a"), false);
  EXPECT_EQ(track_is_hidden(*db, nullptr, "b"), false);
}

TEST_F(RecordsHidden, LongListsAreFilteredWhole) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1234; ++i) {
    ids.push_back(fmt::format("n{:04}", i));
    // The number is padded to four digits, which makes the ids n0600 and n0001 hidden below exist
    // exactly once.
    ASSERT_TRUE(upsert_track(*db, track(ids.back(), "Bea", "Largo")));
  }
  std::ranges::reverse(ids);
  const HideIds hide({"n0600", "n0001"});
  auto kept = drop_hidden_tracks(*db, &hide, read(ids));
  ASSERT_TRUE(kept) << kept.error().to_string();
  // The expected list is the input less the two hidden ids, so 1232 tracks must come back, still
  // in descending order.
  std::erase(ids, "n0600");
  std::erase(ids, "n0001");
  EXPECT_EQ(ids_of(*kept), ids);
}

TEST_F(RecordsHidden, AlbumsStayWhileOneOfTheirTracksIsVisible) {
  ASSERT_TRUE(toggle_pinned_album(*db, "Ana", "Uno", std::nullopt));
  ASSERT_TRUE(toggle_pinned_album(*db, "Ana", "Dos", std::nullopt));
  // An album with no track in the database: it stays in the list without a filter and drops out as
  // soon as there is one.
  ASSERT_TRUE(toggle_pinned_album(*db, "Nadie", "Vacío", std::nullopt));
  auto pinned = list_pinned_albums(*db);
  ASSERT_TRUE(pinned);
  ASSERT_EQ(pinned->size(), 3u);

  auto open = drop_hidden_albums(*db, nullptr, *pinned);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->size(), 3u) << "with nothing hidden, an album without tracks is listed too";

  const HideIds hide({"a", "b"});
  auto locked = drop_hidden_albums(*db, &hide, *pinned);
  ASSERT_TRUE(locked);
  ASSERT_EQ(locked->size(), 1u);
  EXPECT_EQ(locked->front().album, "Uno"); // c is still visible; Dos is all hidden; Vacío has no tracks
}

} // namespace
} // namespace vornix
