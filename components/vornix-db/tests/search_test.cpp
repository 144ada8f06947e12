// The paged library search on real library files: every write of a track's title, artist, album or genre
// reaching its full-text row.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vornix/db/database.hpp"
#include "vornix/db/manual_order_store.hpp"
#include "vornix/db/search.hpp"
#include "vornix/db/sql.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

using Ids = std::vector<std::string>;

template <class T>
Status plain_status(Result<T> r) {
  if (!r) return fail(r.error());
  return {};
}

class LibrarySearch : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = open_database(dir_ / "vornix.db");
    ASSERT_TRUE(opened) << opened.error().to_string();
    db_.emplace(std::move(*opened));
  }
  Database& db() { return *db_; }

  Track track(const std::string& id, std::string title, const std::string& artist = "Artista", const std::string& album = "Disco",
              std::optional<std::string> genre = std::nullopt) {
    Track t;
    t.id = id;
    t.title = std::move(title);
    t.artist = db().interner.intern(artist);
    t.album = db().interner.intern(album);
    if (genre) t.genre = db().interner.intern(*genre);
    t.file_path = "/music/" + id + ".flac";
    t.created_at = fmt::format("2024-01-{:02}T00:00:00+00:00", ++counter_ % 28 + 1);
    t.duration_secs = 200;
    return t;
  }
  void store(const Track& t) { ASSERT_TRUE(upsert_track(db(), t)); }

  // Every page of a search, walked `limit` at a time; the total must stay the same on each.
  std::vector<std::string> walk(std::string_view query, std::uint64_t limit) {
    std::vector<std::string> ids;
    std::optional<std::uint64_t> total;
    for (std::uint64_t offset = 0;; offset += limit) {
      auto page = search_library_tracks(db(), query, offset, limit);
      EXPECT_TRUE(page) << page.error().to_string();
      if (!page) return ids;
      if (total) {
        EXPECT_EQ(page->total, *total);
      }
      total = page->total;
      EXPECT_EQ(page->offset, std::min(offset, page->total));
      for (const auto& t : page->tracks) ids.push_back(t.id);
      if (page->tracks.empty()) break;
    }
    EXPECT_EQ(ids.size(), *total);
    return ids;
  }
  // The same with the writer inside a transaction.
  std::vector<std::string> walk_in_the_database(std::string_view query, std::uint64_t limit) {
    auto tx = sql::Transaction::begin(db().writer);
    EXPECT_TRUE(tx);
    return walk(query, limit);
  }
  std::vector<std::string> fts_ids(std::string_view query) {
    std::vector<std::string> ids;
    auto found = search_tracks_fts(db(), query);
    EXPECT_TRUE(found);
    if (found)
      for (const auto& t : *found) ids.push_back(t.id);
    return ids;
  }

  testing::TempDir dir_;
  std::optional<Database> db_;
  int counter_ = 0;
};

// Every write of a track's searched texts: the track is found by its new words and no longer by its old ones,
// in the full-text table (the whole-token list and the paged search, also inside a transaction).
TEST_F(LibrarySearch, EditedTrackIsFoundByItsNewWordsOnly) {
  enum class Field { Title, Artist, Album, Genre };
  struct Case {
    std::string_view name;
    Field field; // the one holding the old word
    std::string old_word, new_word;
    std::function<Status(Database&, const std::string& id)> write;
  };
  const std::vector<Case> cases = {
      {"tag edit of the title", Field::Title, "alba", "ocaso",
       [](Database& db, const std::string& id) { return plain_status(update_track_tags(db, id, {.title = "Ocaso"})); }},
      {"tag edit of the artist", Field::Artist, "brisa", "tormenta",
       [](Database& db, const std::string& id) { return plain_status(update_track_tags(db, id, {.artist = "Tormenta"})); }},
      {"tag edit of the album", Field::Album, "cumbre", "valle",
       [](Database& db, const std::string& id) { return plain_status(update_track_tags(db, id, {.album = "Valle"})); }},
      {"tag edit of the genre", Field::Genre, "dubstep", "bolero",
       [](Database& db, const std::string& id) { return plain_status(update_track_tags(db, id, {.genre = "Bolero"})); }},
      {"cleaned title", Field::Title, "estrella", "cometa",
       [](Database& db, const std::string& id) { return update_track_title_artist(db, id, "Cometa", std::nullopt); }},
      {"cleaned artist", Field::Artist, "faro", "puerto",
       [](Database& db, const std::string& id) { return update_track_title_artist(db, id, std::nullopt, "Puerto"); }},
      {"file replaced", Field::Title, "gaviota", "halcon",
       [](Database& db, const std::string& id) {
         return replace_track_file(db, {.track_id = id,
                                        .file_path = "/music/new-" + id + ".flac",
                                        .title = "Halcón",
                                        .artist = "Artista",
                                        .album = "Disco",
                                        .duration_secs = 180});
       }},
      {"stored again", Field::Title, "isla", "jardin",
       [](Database& db, const std::string& id) -> Status {
         auto t = get_track_by_id(db, id);
         if (!t || !*t) return fail("no track");
         Track again = **t;
         again.title = "Jardín";
         return upsert_track(db, again);
       }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto holds = [&](Field f, std::string other) { return c.field == f ? c.old_word : other; };
    store(track(fmt::format("e{}", i), holds(Field::Title, "Pieza"), holds(Field::Artist, "Artista"),
                holds(Field::Album, "Disco"), c.field == Field::Genre ? std::optional<std::string>(c.old_word) : std::nullopt));
  }
  for (const auto& c : cases) EXPECT_EQ(walk(c.old_word, 50).size(), 1u) << c.name;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("e{}", i);
    ASSERT_TRUE(c.write(db(), id));
    EXPECT_EQ(fts_ids(c.new_word), Ids{id});
    EXPECT_EQ(fts_ids(c.old_word), Ids{});
    EXPECT_EQ(walk_in_the_database(c.new_word, 50), Ids{id});
    EXPECT_EQ(walk_in_the_database(c.old_word, 50), Ids{});
    EXPECT_EQ(walk(c.new_word, 50), Ids{id});
    EXPECT_EQ(walk(c.old_word, 50), Ids{});
  }
}

// A file stored again under a new id keeps its track's id: that track gets the new words, and nothing is
// written under the id that was not kept.
TEST_F(LibrarySearch, FileStoredAgainUnderAnotherIdKeepsOneSearchRow) {
  store(track("a", "Primera"));
  store(track("z", "Otra"));
  ASSERT_TRUE(replace_section_order(db(), kLibrarySection, {"z", "a"}));
  Track again = track("b", "Segunda");
  again.file_path = "/music/a.flac";
  store(again);
  EXPECT_EQ(*db().writer.query_int64("SELECT COUNT(*) FROM tracks_fts WHERE track_id = 'a'"), 1);
  EXPECT_EQ(*db().writer.query_int64("SELECT COUNT(*) FROM tracks_fts WHERE track_id = 'b'"), 0);
  EXPECT_EQ(*db().writer.query_int64("SELECT COUNT(*) FROM user_sort_order WHERE track_id = 'b'"), 0);
  EXPECT_EQ(fts_ids("segunda"), Ids{"a"});
  EXPECT_EQ(fts_ids("primera"), Ids{});
}

// A write whose full-text row cannot be written fails and leaves the track as it was.
TEST_F(LibrarySearch, FailedSearchRowWriteFailsTheWriteAndKeepsTheTrack) {
  store(track("a", "Antes", "Artista", "Disco"));
  ASSERT_TRUE(db().writer.execute_batch("DROP TABLE tracks_fts;"));
  struct Case {
    std::string_view name;
    std::function<Status()> write;
  };
  const Case cases[] = {
      {"store", [&] { return upsert_track(db(), track("a", "Despues")); }},
      {"new track", [&] { return upsert_track(db(), track("n", "Nueva")); }},
      {"tags", [&] { return plain_status(update_track_tags(db(), "a", {.title = "Despues"})); }},
      {"cleaning", [&] { return update_track_title_artist(db(), "a", "Despues", "Otro"); }},
      {"file",
       [&] {
         return replace_track_file(db(), {.track_id = "a",
                                          .file_path = "/music/b.flac",
                                          .title = "Despues",
                                          .artist = "x",
                                          .album = "y",
                                          .duration_secs = 1});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.write());
    EXPECT_TRUE(db().writer.autocommit());
    EXPECT_EQ(*db().writer.query_text("SELECT title || '|' || artist || '|' || file_path FROM tracks WHERE id = 'a'"),
              "Antes|Artista|/music/a.flac");
    EXPECT_EQ(*db().writer.query_int64("SELECT COUNT(*) FROM tracks"), 1);
  }
}

} // namespace
} // namespace vornix
