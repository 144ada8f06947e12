/*
 * Checks playlists from creation to removal: their stored id list, their cover file and the manual
 * order kept under the playlist's id. The id list is JSON in the playlist row, while positions
 * live in user_sort_order, so reordering and removing have to keep both in step. Listing tracks
 * combines the two with the track rows and the files on disk. Refused calls are checked for their
 * message and, where data exists, for leaving it as it was.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "history_fixture.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/db/manual_order_store.hpp"
#include "vornix/db/playlists_store.hpp"
#include "vornix/db/track.hpp"
#include "vornix/db/track_store.hpp"

namespace vornix::stores_test {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::string>;

class Playlists : public StoreTest {
protected:
  // The ids are written straight into the row, past the checks of the add functions, so a test can
  // list ids without a track or list one twice. The returned copy gets the same ids to match the
  // row.
  Playlist make(std::string name = "Mix", Ids ids = {}) {
    auto p = insert_playlist(db(), {.name = std::move(name)});
    EXPECT_TRUE(p) << p.error().to_string();
    if (!ids.empty()) {
      auto r = db().writer.execute("UPDATE playlists SET track_ids_json = ?1 WHERE id = ?2", json::to_text(ids), p->id);
      EXPECT_TRUE(r);
      p->track_ids = std::move(ids);
    }
    return *p;
  }
  // Reads the row again, so a test can tell what was stored from what a call merely returned.
  Ids stored_ids(const std::string& id) {
    auto p = get_playlist_by_id(db(), id);
    EXPECT_TRUE(p && *p);
    return (p && *p) ? (*p)->track_ids : Ids{};
  }
  // A track whose file really exists in the temporary folder.
  void add_present_track(const std::string& id, std::string title = "t") {
    const auto path = folder() / (id + ".flac");
    testing::write_file(path, "x");
    add_track({.id = id, .title = std::move(title), .file_path = path.string()});
  }
};

TEST_F(Playlists, CreateTrimsAndRefusesABlankName) {
  // Name and colour lose their outer blanks, and a description of blanks only becomes null, not an
  // empty string.
  auto p = insert_playlist(db(), {.name = "  Noche \t", .description = "   ", .accent_color = " #112233 "});
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->name, "Noche");
  EXPECT_EQ(p->description, std::nullopt);
  EXPECT_EQ(p->accent_color, "#112233");
  EXPECT_TRUE(p->track_ids.empty());
  EXPECT_EQ(p->cover_path, std::nullopt);
  ASSERT_EQ(p->id.size(), 36u);
  // In a UUID's text form this character is the version digit, so the id must be a random, version
  // 4 one.
  EXPECT_EQ(p->id[14], '4');
  EXPECT_TRUE(is_uuid(p->id));
  EXPECT_EQ(text("SELECT track_ids_json FROM playlists"), "[]");

  auto read = get_playlist_by_id(db(), p->id);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(json::to_text(**read), json::to_text(*p));
  EXPECT_EQ(json::to_text(**read).substr(0, 7), "{\"id\":\"");

  // A no-break space counts as blank too, so trimming must know more than the ASCII blanks.
  auto blank = insert_playlist(db(), {.name = " \u00A0 "});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "el nombre de la playlist no puede estar vacío");
  EXPECT_EQ(count("SELECT COUNT(*) FROM playlists"), 1);
}

TEST_F(Playlists, ListIsNewestFirstAndSurvivesAnUnreadableList) {
  auto older = make("older");
  auto newer = make("newer");
  // Both playlists are made moments apart, so the dates are set by hand to make the order certain.
  exec("UPDATE playlists SET created_at = '2024-01-01T00:00:00+00:00' WHERE name = 'older'");
  exec("UPDATE playlists SET created_at = '2024-02-01T00:00:00+00:00', track_ids_json = 'not json' WHERE name = 'newer'");
  auto list = list_playlists(db());
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, newer.id);
  // An id list that is not valid JSON reads as empty; one damaged row must not make the whole
  // listing fail.
  EXPECT_TRUE((*list)[0].track_ids.empty());
  EXPECT_EQ((*list)[1].id, older.id);
}

TEST_F(Playlists, RemoveUnknownIdKeepsThatSectionsOrder) {
  exec("INSERT INTO user_sort_order VALUES ('ghost', 'A', 1000)");
  // The order rows under "ghost" must outlive the refused call, so an unknown id may not clear its
  // section.
  auto r = remove_playlist(db(), "ghost", {.data_dir = folder()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "playlist no encontrada");
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_sort_order"), 1);
}

TEST_F(Playlists, RemoveDeletesOnlyCoversInsideTheDataFoldersPlaylistFolder) {
  testing::TempDir elsewhere;
  fs::create_directories(folder() / "playlists");
  fs::create_directories(folder() / "playlists-old");
  struct Case {
    std::string_view name;
    std::string stored;      // cover_path as the row holds it
    fs::path file;           // the file that exists on disk
    bool deleted;
  };
  // A relative cover path is resolved against the data folder. Comparing the start of the text
  // would not be enough: "playlists/../vornix-keep.jpg" begins with the right folder but ends up
  // outside it, and "playlists-old" shares its first letters.
  const Case cases[] = {
      {"own relative cover", "playlists/p1.jpg", folder() / "playlists" / "p1.jpg", true},
      {"own absolute cover", (folder() / "playlists" / "p2.jpg").string(), folder() / "playlists" / "p2.jpg", true},
      {"absolute path elsewhere", (elsewhere / "photo.jpg").string(), elsewhere / "photo.jpg", false},
      {"climbing out with ..", "playlists/../vornix-keep.jpg", folder() / "vornix-keep.jpg", false},
      {"sibling folder sharing the prefix", "playlists-old/p3.jpg", folder() / "playlists-old" / "p3.jpg", false},
      {"the data folder itself", "other.jpg", folder() / "other.jpg", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(c.file, "jpeg");
    auto p = make(std::string(c.name));
    ASSERT_TRUE(set_playlist_cover(db(), p.id, c.stored));
    ASSERT_TRUE(remove_playlist(db(), p.id, {.data_dir = folder()}));
    EXPECT_EQ(fs::exists(c.file), !c.deleted);
    // The playlist goes in every case; the location of the cover only decides whether the file
    // goes with it.
    EXPECT_FALSE(get_playlist_by_id(db(), p.id).value().has_value());
  }
}

TEST_F(Playlists, RemoveSucceedsWhenTheCoverIsAlreadyGoneAndDropsTheSection) {
  auto p = make();
  // No file is ever written at this path, so a cover that is already missing must not count as a
  // failed removal.
  ASSERT_TRUE(set_playlist_cover(db(), p.id, "playlists/" + p.id + ".jpg"));
  ASSERT_TRUE(replace_section_order(db(), p.id, {"A"}));
  ASSERT_TRUE(remove_playlist(db(), p.id, {.data_dir = folder()}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_sort_order"), 0);
}

TEST_F(Playlists, TracksSkipMissingRowsAndFilesAndFollowTheManualOrder) {
  add_present_track("A", "a");
  const auto c_path = folder() / "moved" / "C.flac";
  add_track({.id = "C", .title = "c", .file_path = c_path.string()});
  // Each id stands for one state: A has a row and a file, B has neither, and C has a row whose
  // file appears only later in the test.
  auto p = make("mix", {"A", "B", "C"});

  auto ids = [&] {
    auto tracks = list_playlist_tracks(db(), p.id);
    EXPECT_TRUE(tracks) << tracks.error().to_string();
    Ids out;
    for (const auto& t : tracks.value_or(std::vector<Track>{})) out.push_back(t.id);
    return out;
  };
  EXPECT_EQ(ids(), (Ids{"A"}));
  // The rows alone, before the file check, in the list's order whatever the rows' own.
  auto rows = [&](const std::string& id) {
    Ids out;
    for (const auto& t : list_playlist_track_rows(db(), id).value_or(std::vector<Track>{})) out.push_back(t.id);
    return out;
  };
  EXPECT_EQ(rows(p.id), (Ids{"A", "C"}));
  // The list C, B, A, C gives C, A, C: the id without a row drops out and the repeated one is
  // returned twice.
  EXPECT_EQ(rows(make("back", {"C", "B", "A", "C"}).id), (Ids{"C", "A", "C"}));
  // Only the file is new here, and C shows up at once: presence is checked at each listing, not
  // remembered.
  testing::write_file(c_path, "x");
  EXPECT_EQ(ids(), (Ids{"A", "C"}));
  ASSERT_TRUE(replace_section_order(db(), p.id, {"C", "A"}));
  EXPECT_EQ(ids(), (Ids{"C", "A"}));
  EXPECT_EQ(stored_ids(p.id), (Ids{"A", "B", "C"})); // the stored list is not pruned here

  auto missing = list_playlist_tracks(db(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "playlist no encontrada");
}

TEST_F(Playlists, TracksAddedAfterAReorderFollowInTheListsOwnOrder) {
  // The titles of D, E and F (zeta, alfa, beta) sort differently from the order of adding, so the
  // two possible orders cannot be confused.
  for (const auto& [id, title] : {std::pair{"A", "m"}, {"B", "n"}, {"C", "o"}, {"D", "zeta"}, {"E", "alfa"}, {"F", "beta"}})
    add_present_track(id, title);
  auto p = make("mix", {"A", "B", "C"});
  ASSERT_TRUE(reorder_playlist(db(), p.id, {"C", "A", "B"}));
  // Added later: no position, so after the placed ones and in the order they were added, whatever their titles.
  ASSERT_TRUE(add_playlist_track(db(), p.id, "D"));
  ASSERT_TRUE(add_playlist_track(db(), p.id, "E"));
  ASSERT_TRUE(add_playlist_track(db(), p.id, "F"));
  auto tracks = list_playlist_tracks(db(), p.id);
  ASSERT_TRUE(tracks) << tracks.error().to_string();
  Ids got;
  for (const auto& t : *tracks) got.push_back(t.id);
  EXPECT_EQ(got, (Ids{"C", "A", "B", "D", "E", "F"}));

  // The library's own sections still put their unplaced tracks by title.
  std::vector<Track> rows;
  for (const auto& id : {"D", "E", "F"}) rows.push_back(*get_track_by_id(db(), id).value());
  // Only A has a position in this section, so D, E and F are all unplaced and come back by title:
  // alfa, beta, zeta.
  ASSERT_TRUE(replace_section_order(db(), "section", {"A"}));
  auto ordered = apply_manual_order(db(), "section", rows);
  ASSERT_TRUE(ordered) << ordered.error().to_string();
  Ids by_title;
  for (const auto& t : *ordered) by_title.push_back(t.id);
  EXPECT_EQ(by_title, (Ids{"E", "F", "D"}));
}

TEST_F(Playlists, AddAndRemoveTracks) {
  add_track({.id = "A"});
  add_track({.id = "B"});
  auto p = make("mix", {"A", "B", "A"});

  // Both ids are unknown here and the error names the track, so the track is checked before the
  // playlist.
  auto unknown_track = add_playlist_track(db(), "no-playlist", "zzz");
  ASSERT_FALSE(unknown_track);
  EXPECT_EQ(unknown_track.error().message(), "pista no encontrada");
  auto unknown_playlist = add_playlist_track(db(), "no-playlist", "A");
  ASSERT_FALSE(unknown_playlist);
  EXPECT_EQ(unknown_playlist.error().message(), "playlist no encontrada");

  exec("UPDATE playlists SET track_ids_json = '[\"A\",\"B\",\"A\"]'");
  // Adding a listed track succeeds without appending it, and the A already listed twice is not
  // reduced to one.
  auto same = add_playlist_track(db(), p.id, "B");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->track_ids, (Ids{"A", "B", "A"}));

  // Removing takes out every occurrence, so A, B, A becomes B.
  auto removed = remove_playlist_track(db(), p.id, "A");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->track_ids, (Ids{"B"}));
  EXPECT_EQ(stored_ids(p.id), (Ids{"B"}));
  // Removing a track that is not listed succeeds and changes nothing.
  ASSERT_TRUE(remove_playlist_track(db(), p.id, "not-there"));
  ASSERT_TRUE(add_playlist_track(db(), p.id, "A"));
  EXPECT_EQ(stored_ids(p.id), (Ids{"B", "A"}));
}

// Many ids are checked in one read that carries them as data: ids with quotes, backslashes, SQL or other
// letter case must match exactly, and one unknown id leaves the list as it was.
TEST_F(Playlists, AddManyChecksEveryIdExactly) {
  // The id ["A"] is itself valid JSON, so it must travel as an encoded string; read as a list it
  // would match track A instead.
  const Ids odd = {"q\"uote", "back\\slash", "canción-ñ", "x') OR 1=1 --", "[\"A\"]", "A", "B"};
  for (const auto& id : odd) add_track({.id = id});
  struct Case {
    std::string_view name;
    Ids add;
    std::optional<Ids> stored; // none: refused with "pista no encontrada"
  };
  const Case cases[] = {
      {"odd ids, repeats and listed ones once, in order",
       {"q\"uote", "B", "back\\slash", "q\"uote", "A", "canción-ñ", "x') OR 1=1 --", "[\"A\"]"},
       Ids{"A", "q\"uote", "B", "back\\slash", "canción-ñ", "x') OR 1=1 --", "[\"A\"]"}},
      {"one unknown among known ones", {"A", "B", "nope"}, std::nullopt},
      {"another letter case", {"b"}, std::nullopt},
      {"a known id in quotes", {"[\"A\"]", "\"A\""}, std::nullopt},
      {"a pattern, not an id", {"%"}, std::nullopt},
      {"nothing", {}, Ids{"A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own playlist holding A, so no case sees the additions of another.
    const auto p = make("mix " + std::string(c.name), {"A"});
    auto r = add_playlist_tracks(db(), p.id, c.add);
    if (!c.stored) {
      // The known ids of a refused request are not added either: A and B with "nope" still leave
      // just A.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "pista no encontrada");
      EXPECT_EQ(stored_ids(p.id), (Ids{"A"}));
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->track_ids, *c.stored);
    EXPECT_EQ(stored_ids(p.id), *c.stored);
  }
  // Every track is still there exactly once, so the id made of SQL was matched as text and not
  // run.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks"), static_cast<std::int64_t>(odd.size()));
}

TEST_F(Playlists, ReorderNeedsTheSameTracksAndWritesTheManualOrder) {
  auto p = make("mix", {"A", "B", "C", "A"});
  struct Case {
    std::string_view name;
    Ids order;
  };
  // The order must hold each id as often as the list does. A, B, C, C has the right length and the
  // same distinct ids as A, B, C, A, so only counting the repeats tells them apart.
  const Case refused[] = {
      {"one missing", {"A", "B", "C"}},
      {"one extra", {"A", "B", "C", "A", "D"}},
      {"duplicate swapped", {"A", "B", "C", "C"}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = reorder_playlist(db(), p.id, c.order);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "el orden debe incluir exactamente las mismas pistas de la playlist");
    EXPECT_EQ(stored_ids(p.id), (Ids{"A", "B", "C", "A"}));
  }
  // None of these ids has a track row, yet their order is accepted and stored: only the playlist's
  // own list decides.
  auto ok = reorder_playlist(db(), p.id, {"C", "A", "B", "A"});
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->track_ids, (Ids{"C", "A", "B", "A"}));
  EXPECT_EQ(stored_ids(p.id), (Ids{"C", "A", "B", "A"}));
  // A track listed twice keeps one place, its first.
  EXPECT_EQ(text("SELECT group_concat(track_id, ',') FROM (SELECT track_id FROM user_sort_order "
                 "WHERE section_id = (SELECT id FROM playlists) ORDER BY position)"),
            "C,A,B");

  auto empty = make("empty");
  // An empty playlist accepts an empty order, although reorder_section_tracks refuses one with
  // "orden vacio".
  EXPECT_TRUE(reorder_playlist(db(), empty.id, {}));
  auto none = reorder_playlist(db(), "nope", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "playlist no encontrada");
}

TEST_F(Playlists, ReorderReportsAFailedManualOrderAndKeepsTheOldList) {
  auto p = make("mix", {"A", "B"});
  ASSERT_TRUE(replace_section_order(db(), p.id, {"A", "B"}));
  // The trigger makes each insert into the order table fail, which stands for any error after the
  // reorder has begun. List and positions must change together, so the old list and both old rows
  // have to remain.
  exec("CREATE TRIGGER block_order BEFORE INSERT ON user_sort_order BEGIN SELECT RAISE(ABORT, 'orden bloqueado'); END;");
  auto r = reorder_playlist(db(), p.id, {"B", "A"});
  ASSERT_FALSE(r);
  // The root of the error is the trigger's own text, so the cause from SQLite is still reachable.
  EXPECT_EQ(r.error().root(), "orden bloqueado");
  EXPECT_EQ(stored_ids(p.id), (Ids{"A", "B"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_sort_order"), 2);
}

TEST_F(Playlists, CoverOfAnUnknownPlaylistIsRefused) {
  auto r = set_playlist_cover(db(), "nope", "playlists/nope.jpg");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "playlist no encontrada");
}

} // namespace
} // namespace vornix::stores_test
