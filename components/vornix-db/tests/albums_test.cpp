/*
 * Checks how tracks are gathered into albums and artists: the name keys that merge spellings, the
 * summary lists and pages, the track lists of an album or artist, and the loudness rows. Most
 * tests fill a library through the fixture, set release tags by SQL or set_track_release(), then
 * compare whole answers in order. The kept-group tests read each list twice, once plainly and once
 * through a filter that hides nothing, so the stored groups are held against a fresh grouping of
 * the rows.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "history_fixture.hpp"
#include "vornix/db/albums_artist_keys.hpp"
#include "vornix/db/albums_store.hpp"
#include "vornix/db/stats_store.hpp"
#include "vornix/db/track.hpp"
#include "vornix/db/track_import.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"

namespace vornix::stores_test {
namespace {

using Ids = std::vector<std::string>;

// Records a failed query as a test failure and returns an empty list, so a comparison with
// expected ids can follow directly.
Ids ids_of(const Result<std::vector<Track>>& tracks) {
  EXPECT_TRUE(tracks) << tracks.error().to_string();
  Ids out;
  if (tracks)
    for (const auto& t : *tracks) out.push_back(t.id);
  return out;
}

// Each key shows one cut or its limit. A bracket or "feat." ends the name, so "(Intro) Marea"
// leaves nothing, while " feat. Sol" has no name before the marker and keeps its words. In "Luz
// ft. Eco feat. Sol" the cut falls at "feat." and "ft" stays as a word. Accents as in "Río" and
// "Ñandú" fold to plain letters, but "ø" and "Å" end up as breaks, giving "s la gre".
TEST(ArtistKeys, FoldCreditsToThePrimaryArtist) {
  struct Case {
    std::string_view input;
    std::string_view key;
  };
  const Case cases[] = {
      {"Marea Alta feat. Sol", "marea alta"},
      {"Nube Gris FEAT. Eco", "nube gris"},
      {"Luz ft. Eco feat. Sol", "luz ft eco"},
      {"Río Claro & Ñandú Azul", "rio claro nandu azul"},
      {"Søla Ågre", "s la gre"},
      {"Café Lunar (En Vivo) [2020]", "cafe lunar"},
      {"(Intro) Marea", ""},
      {"Marea Alta - Topic", "marea alta"},
      {"MareaAltaVEVO", "mareaalta"},
      {"Marea Alta Official Artist", "marea alta"},
      {"Topic", ""},
      {" feat. Sol", "feat sol"},
      {"¡¿ -- !?", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize_artist_name(c.input), c.key);
  }
  // The match key for titles cuts nothing: words in brackets stay, and each run of punctuation or
  // blanks becomes one space.
  EXPECT_EQ(normalize_match_key("Canción Íntima – Lado B (Deluxe)"), "cancion intima lado b deluxe");
  EXPECT_EQ(normalize_match_key("  uno,   dos  "), "uno dos");
}

// Keys are compared, so a guest credit or letter case makes no difference. "Marea" has exactly
// five characters and matches "Marea Alta"; "Sol" has three and does not match "Sol Naciente".
// Length is not enough: "Norte" is refused as the last word of "Eco Norte" but accepted inside "El
// Norte Azul". An empty name matches nobody here.
TEST(ArtistKeys, SameArtistNeedsWholeWordsAndFiveCharacters) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  const Case cases[] = {
      {"Marea Alta", "marea alta feat. Sol", true}, {"Marea", "Marea Alta", true},
      {"Sol", "Sol Naciente", false},               {"Norte", "Eco Norte", false},
      {"Norte", "El Norte Azul", true},             {"", "Norte", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(same_artist(c.a, c.b), c.same);
  }
}

// A clean spelling beats a shorter one: "VEVO" loses to "Luna Roja Larga". At equal length the
// first given stays, so "Beta" is kept before "Alfa" and the order of the candidates matters. When
// every candidate is blank, the placeholder name is returned.
TEST(ArtistKeys, DisplayNamePrefersCleanThenShort) {
  EXPECT_EQ(choose_display_artist({"Luna Roja - Topic", "Luna Roja"}), "Luna Roja");
  EXPECT_EQ(choose_display_artist({"VEVO", "Luna Roja Larga"}), "Luna Roja Larga");
  EXPECT_EQ(choose_display_artist({"Beta", "Alfa"}), "Beta");
  EXPECT_EQ(choose_display_artist({"Luna Roja", "  luna roja "}), "Luna Roja");
  EXPECT_EQ(choose_display_artist({"  ", ""}), "Artista desconocido");
}

class Albums : public StoreTest {};

// Three spellings make one album of three tracks. The newest row, a3, decides neither the shown
// name nor the cover: the " - Topic" form and "CIELO" give way, and the cover comes from a2, the
// only row with one. The blank artist's album comes first because its track is the newest.
TEST_F(Albums, SummariesMergeWrittenFormsOfOneAlbum) {
  add_track({.id = "a1", .artist = "Luna Roja", .album = "Cielo", .created_at = "2024-01-01T00:00:00+00:00"});
  add_track({.id = "a2", .artist = "Luna Roja", .album = "Cielo", .created_at = "2024-01-02T00:00:00+00:00",
             .cover_path = "/c/a2.jpg"});
  add_track({.id = "a3", .artist = "Luna Roja - Topic", .album = "CIELO", .created_at = "2024-01-03T00:00:00+00:00"});
  add_track({.id = "b1", .artist = "  ", .album = "Nada", .created_at = "2024-01-04T00:00:00+00:00"});
  auto all = list_album_summaries(db());
  ASSERT_TRUE(all) << all.error().to_string();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(json::to_text((*all)[0]),
            R"({"artist":"Artista desconocido","album":"Nada","track_count":1,"cover_path":null,"cover_track_id":null})");
  EXPECT_EQ(json::to_text((*all)[1]),
            R"({"artist":"Luna Roja","album":"Cielo","track_count":3,"cover_path":"/c/a2.jpg","cover_track_id":"a2"})");
}

// Album artists, compilation flags stored as 1, 0 and NULL, and missing tags: each library's summary page, whole.
TEST_F(Albums, SummariesOfAlbumArtistsCompilationsAndMissingTags) {
  struct Row {
    const char* id;
    const char* artist;
    const char* album;
    std::optional<std::string> album_artist;
    std::optional<int> compilation;
    std::optional<std::string> cover;
  };
  // The expected entries are the JSON texts of the summaries in page order, so a change in a
  // field, a count, a cover or the order fails the case.
  struct Case {
    std::string_view name;
    std::vector<Row> rows;
    Ids want;
  };
  // In the first library the album artist outranks the track's artist: a1 by Eco Norte joins Luna
  // Roja's "Cielo", and a4 leaves Luna Roja for Otra Banda. In the second, c1 and c2 share the
  // placeholder "Varios artistas", while c5 names its own album artist and stands apart. In the
  // third, an album artist of blanks counts as none, so m3 joins m4 and m5.
  const Case cases[] = {
      {"an album artist gathers a guest's track and one without the tag",
       {{"a1", "Eco Norte", "Cielo", "Luna Roja", {}, "/c/a1.jpg"},
        {"a2", "Luna Roja", "Cielo", "Luna Roja", {}, {}},
        {"a3", "Luna Roja", "Cielo", {}, {}, {}},
        {"a4", "Luna Roja", "Mar", "Otra Banda", {}, {}}},
       {R"({"artist":"Luna Roja","album":"Cielo","track_count":3,"cover_path":"/c/a1.jpg","cover_track_id":"a1"})",
        R"({"artist":"Otra Banda","album":"Mar","track_count":1,"cover_path":null,"cover_track_id":null})"}},
      {"a compilation flag of 1 files under several artists; 0 and NULL are the artist's own album",
       {{"c1", "Marea Alta", "Bandera", {}, 1, {}},
        {"c2", "Sol", "Bandera", {}, 1, "/c/c2.jpg"},
        {"c3", "Sol", "Bandera", {}, 0, {}},
        {"c4", "Sol", "Bandera", {}, {}, "/c/c4.jpg"},
        {"c5", "Sol", "Bandera", "Various Artists", 1, {}}},
       {R"({"artist":"Sol","album":"Bandera","track_count":2,"cover_path":"/c/c4.jpg","cover_track_id":"c4"})",
        R"({"artist":"Varios artistas","album":"Bandera","track_count":2,"cover_path":"/c/c2.jpg","cover_track_id":"c2"})",
        R"({"artist":"Various Artists","album":"Bandera","track_count":1,"cover_path":null,"cover_track_id":null})"}},
      {"missing and blank tags",
       {{"m1", "", "", {}, {}, {}},
        {"m2", "  ", "Nada", {}, {}, {}},
        {"m3", "Solo", "", "  ", {}, {}},
        {"m4", "Solo", "", {}, 0, {}},
        {"m5", "Solo", "", {}, {}, {}}},
       {R"({"artist":"Artista desconocido","album":"","track_count":1,"cover_path":null,"cover_track_id":null})",
        R"({"artist":"Artista desconocido","album":"Nada","track_count":1,"cover_path":null,"cover_track_id":null})",
        R"({"artist":"Solo","album":"","track_count":3,"cover_path":null,"cover_track_id":null})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case is a library of its own; rows left from the case before would join its groups.
    ASSERT_TRUE(db().writer.execute("DELETE FROM tracks"));
    for (const auto& r : c.rows) {
      add_track({.id = r.id,
                 .artist = r.artist,
                 .album = r.album,
                 .created_at = std::string("2024-01-01T00:00:00+00:00"),
                 .cover_path = r.cover});
      // The tags are written after the insert, and an empty optional stores NULL, which lets the
      // cases tell NULL from 0 and from a blank text.
      ASSERT_TRUE(db().writer.execute("UPDATE tracks SET album_artist = ?2, compilation = ?3 WHERE id = ?1", r.id, r.album_artist,
                                      r.compilation));
    }
    auto page = list_album_summaries_page(db(), 0, 200);
    ASSERT_TRUE(page) << page.error().to_string();
    Ids got;
    for (const auto& s : *page) got.push_back(json::to_text(s));
    EXPECT_EQ(got, c.want);
  }
}

// Numbers 10 to 21 serve as both day and album name, so two digits keep the dates valid. The five
// newest of the twelve run from 21 down to 17. A limit of 0 gives an empty list, unlike the paged
// call, which raises it to 1.
TEST_F(Albums, ALimitKeepsTheNewestAlbums) {
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(10 + i);
    add_track({.id = "t" + n, .artist = "A", .album = "Album " + n, .created_at = "2024-01-" + n + "T00:00:00+00:00"});
  }
  auto newest = list_album_summaries(db(), 5);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 5u);
  EXPECT_EQ(newest->front().album, "Album 21");
  EXPECT_EQ(newest->back().album, "Album 17");
  EXPECT_TRUE(list_album_summaries(db(), 0).value().empty());
}

TEST_F(Albums, SummaryPagesGoByLowerCasedArtistAndClampTheLimit) {
  add_track({.id = "1", .artist = "Beta", .album = "X"});
  add_track({.id = "2", .artist = "alpha", .album = "B"});
  add_track({.id = "3", .artist = "Émile", .album = "E"});
  add_track({.id = "4", .artist = "Zeta", .album = "Z"});
  add_track({.id = "5", .artist = "alpha", .album = "A"});
  add_track({.id = "6", .artist = "Ábaco", .album = "Q"});
  // Lower-casing puts "alpha" before "Beta", and albums of one artist follow by title. Accented
  // initials come after "Zeta", as their UTF-8 bytes are above those of the plain letters.
  const std::vector<std::string> order = {"alpha/A", "alpha/B", "Beta/X", "Zeta/Z", "Ábaco/Q", "Émile/E"};
  struct Case {
    std::uint64_t offset, limit;
    std::size_t first, count;
  };
  // A limit of 0 is read as 1. Offsets 6 and 99 lie at and past the end of six albums and give an
  // empty page, not an error; there `first` stays at 6 so that the expected range is valid.
  const Case cases[] = {{0, 0, 0, 1}, {0, 1000, 0, 6}, {2, 2, 2, 2}, {5, 10, 5, 1}, {6, 10, 6, 0}, {99, 5, 6, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.limit));
    auto page = list_album_summaries_page(db(), c.offset, c.limit);
    ASSERT_TRUE(page) << page.error().to_string();
    std::vector<std::string> got;
    for (const auto& s : *page) got.push_back(s.artist + "/" + s.album);
    EXPECT_EQ(got, std::vector<std::string>(order.begin() + c.first, order.begin() + c.first + c.count));
  }
  // With the six from before this makes 516 albums, enough to show that a page stops at 500
  // whatever the limit asked.
  for (int i = 0; i < 510; ++i)
    add_track({.id = "m" + std::to_string(i), .artist = "Muchos", .album = "Vol " + std::to_string(i)});
  EXPECT_EQ(list_album_summaries_page(db(), 0, 100000)->size(), 500u);
}

// A filter that hides nothing still groups every row at the read: the answer the kept groups must give.
class HidesNothing final : public TrackFilter {
public:
  // The clause is true for every row and brings no values to bind, so a filtered read must return
  // the same albums as an unfiltered one.
  TrackFilterSql sql_for(std::string_view) const override { return {" AND (1)", {}}; }
};

// Holds the stored album groups to one rule: after any write they answer as a fresh grouping
// would. Tests change tracks, then call expect_as_grouped() with a name for the step, which
// appears in the failure text.
class KeptAlbumGroups : public Albums {
protected:
  struct Row {
    std::string id;
    std::string artist;
    std::string album;
    std::optional<std::string> album_artist;
    std::optional<int> compilation;
    std::string created_at;
    std::optional<std::string> cover;
  };
  // Goes through two writes, an insert without release tags and an update that sets them, so the
  // kept groups have to follow a row from one group to another already while the library is being
  // filled. A failed ASSERT here leaves only this helper, not the test calling it.
  void add(const Row& r) {
    add_track({.id = r.id, .artist = r.artist, .album = r.album, .created_at = r.created_at, .cover_path = r.cover});
    ASSERT_TRUE(db().writer.execute("UPDATE tracks SET album_artist = ?2, compilation = ?3 WHERE id = ?1", r.id, r.album_artist,
                                    r.compilation));
  }
  // Comparing JSON text covers every field and the order at once. A failed read has already failed
  // the test by the time the empty text is returned.
  static std::string text_of(const Result<std::vector<AlbumSummary>>& list) {
    EXPECT_TRUE(list) << list.error().to_string();
    return list ? json::to_text(*list) : std::string();
  }
  // The kept groups' answers against the rows grouped afresh, whole, newest first and paged; the kept total
  // against the rows counted.
  void expect_as_grouped(const std::string& step) {
    SCOPED_TRACE(step);
    const HidesNothing grouped;
    // The two calls differ only in the filter; std::nullopt stands for no limit. The limit of 4
    // and the page of 3 from offset 1 check that cutting the list picks the same albums in both
    // ways of reading.
    EXPECT_EQ(text_of(list_album_summaries(db())), text_of(list_album_summaries(db(), std::nullopt, &grouped)));
    EXPECT_EQ(text_of(list_album_summaries(db(), 4)), text_of(list_album_summaries(db(), 4, &grouped)));
    EXPECT_EQ(text_of(list_album_summaries_page(db(), 1, 3)), text_of(list_album_summaries_page(db(), 1, 3, &grouped)));
    auto total = count_tracks(db());
    ASSERT_TRUE(total) << total.error().to_string();
    EXPECT_EQ(static_cast<std::int64_t>(*total), count("SELECT COUNT(*) FROM tracks"));
  }
};

// Compilations, missing and blank album artists, one album in several cases, the same title by several
// artists, newest rows tied in time, covers on a spelling that is not the newest: after each write the kept
// groups answer as the grouping of every row does.
TEST_F(KeptAlbumGroups, AnswerAsTheRowsGroupedAtEachWrite) {
  // Three times are enough to make ties: a2 and a3 share t2, b2 and b3 share t3. Ties matter
  // because the newest row of a group has to come out the same from the kept groups and from the
  // rows.
  const std::string t1 = "2024-01-01T00:00:00+00:00", t2 = "2024-02-01T00:00:00+00:00", t3 = "2024-03-01T00:00:00+00:00";
  const Row rows[] = {
      {"a1", "luna roja", "cielo", {}, {}, t1, "/c/a1.jpg"},
      {"a2", "Luna Roja", "Cielo", {}, {}, t2, {}},
      {"a3", "LUNA ROJA", "CIELO", {}, {}, t2, {}},
      {"a4", "Luna Roja - Topic", "Cielo", {}, {}, t1, "/c/a4.jpg"},
      {"b1", "Marea Alta", "Grandes Éxitos", {}, {}, t1, {}},
      {"b2", "Sol", "Grandes Éxitos", {}, {}, t3, "/c/b2.jpg"},
      {"b3", "sol", "grandes exitos", {}, {}, t3, {}},
      {"c1", "Marea Alta", "Bandera", {}, 1, t1, {}},
      {"c2", "Sol", "Bandera", {}, 1, t2, "/c/c2.jpg"},
      {"c3", "Sol", "Bandera", {}, 0, t3, {}},
      {"c4", "Sol", "Bandera", {}, {}, t1, "/c/c4.jpg"},
      {"c5", "Sol", "Bandera", "Various Artists", 1, t2, {}},
      {"c6", "Eco", "Bandera", "various artists", {}, t3, {}},
      {"d1", "", "", {}, {}, t1, {}},
      {"d2", "  ", "Nada", {}, {}, t2, {}},
      {"d3", "Solo", "", "  ", {}, t3, {}},
      {"d4", "Solo", "", {}, 0, t1, {}},
      {"e1", "Eco Norte", "Mar", "Luna Roja", {}, t1, "/c/e1.jpg"},
      {"e2", "Luna Roja", "Mar", "luna roja", {}, t2, {}},
  };
  for (const auto& r : rows) add(r);
  expect_as_grouped("the first import");

  // Each step from here alters one thing and compares at once, so a failure points at the write
  // that caused it. The steps build on each other and cannot be reordered freely: a1 is made
  // newest and then old again, and later steps rely on rows still being there.
  ASSERT_TRUE(db().writer.execute("UPDATE tracks SET artist = 'luna ROJA' WHERE id = 'a3'"));
  expect_as_grouped("a newest row respelt");
  ASSERT_TRUE(db().writer.execute("UPDATE tracks SET created_at = ?1 WHERE id = 'a1'", t3));
  expect_as_grouped("an older spelling made the newest");
  ASSERT_TRUE(db().writer.execute("UPDATE tracks SET created_at = ?1 WHERE id = 'a1'", t1));
  expect_as_grouped("and made old again");
  // b2 and b3 tie at t3; with b2 gone the group's newest time is unchanged but has to rest on b3,
  // and b2's cover must go too.
  ASSERT_TRUE(db().writer.execute("DELETE FROM tracks WHERE id = 'b2'"));
  expect_as_grouped("the first of two newest rows deleted");
  // c6 leaves the album artist "various artists" for the flagged compilations without one, so one
  // group shrinks and another grows in a single update.
  ASSERT_TRUE(db().writer.execute("UPDATE tracks SET compilation = 1, album_artist = NULL WHERE id = 'c6'"));
  expect_as_grouped("a track moved into a compilation");
  // e1 keeps its album artist Luna Roja, so it joins the "Cielo" group and leaves e2 alone in
  // "Mar".
  ASSERT_TRUE(db().writer.execute("UPDATE tracks SET album = 'Cielo' WHERE id = 'e1'"));
  expect_as_grouped("a track moved to another album");
  // A title is no part of an album's summary, so the lists have to stay as they were.
  ASSERT_TRUE(db().writer.execute("UPDATE tracks SET title = 'Otro' WHERE id = 'a2'"));
  expect_as_grouped("a change of no grouping column");

  Track t;
  t.id = "f1";
  t.title = "Nuevo";
  t.artist = SharedText("SOL");
  t.album = SharedText("BANDERA");
  t.file_path = "/music/c3.flac"; // c3's file: the row is updated in place
  t.created_at = t1;
  ASSERT_TRUE(upsert_track(db(), t));
  expect_as_grouped("a file's row rewritten by the upsert");
  // The same object with another path now stands for a new file, so this upsert adds a row where
  // the one before rewrote c3's.
  t.file_path = "/music/f1.flac";
  t.created_at = t3;
  ASSERT_TRUE(upsert_track(db(), t));
  expect_as_grouped("a new file, newer than its group");

  // d1 and d2 are each the only track of their album, so their groups have to vanish with them.
  for (const char* id : {"c1", "d1", "d2"}) ASSERT_TRUE(delete_track(db(), id));
  expect_as_grouped("whole groups deleted");
  exec("DELETE FROM tracks");
  expect_as_grouped("every track deleted");
  // Equal lists would not reveal a group left behind with a count of zero, so the table itself is
  // counted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM album_groups"), 0);
}

// A kept group that no longer matches its rows (a time no row has) never stops a write of the tracks.
TEST_F(KeptAlbumGroups, AGroupAtOddsWithItsRowsNeverStopsAWrite) {
  for (const Row& r : {Row{"a1", "Sol", "Mar", {}, {}, "2024-01-01T00:00:00+00:00", {}},
                       Row{"a2", "sol", "mar", {}, {}, "2024-01-01T00:00:00+00:00", {}}})
    add(r);
  // No row has this time, so the updates and deletes that follow meet a group whose newest row
  // cannot be found.
  exec("UPDATE album_groups SET newest = '2030-01-01T00:00:00+00:00'");
  ASSERT_TRUE(db().writer.execute("UPDATE tracks SET created_at = '2024-02-01T00:00:00+00:00' WHERE id = 'a2'"));
  ASSERT_TRUE(db().writer.execute("DELETE FROM tracks WHERE id = 'a1'"));
  // Now the group claims five tracks where one is left, and a time older than that track's.
  // Deleting the track must still succeed.
  exec("UPDATE album_groups SET track_count = 5, newest = '2000-01-01T00:00:00+00:00'"); // rows it does not have
  ASSERT_TRUE(db().writer.execute("DELETE FROM tracks WHERE id = 'a2'"));
  // Only the tracks are checked: what the spoiled group says afterwards is not part of the
  // promise.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks"), 0);
}

// A library from before the kept groups and total: its first open fills both from its tracks.
TEST_F(KeptAlbumGroups, AnOlderLibraryIsFilledAtItsFirstOpen) {
  // With the triggers and both tables gone, the tracks added next are recorded nowhere else, as in
  // a library that never had them.
  exec("DROP TRIGGER album_groups_insert; DROP TRIGGER album_groups_delete; DROP TRIGGER album_groups_update; "
       "DROP TABLE album_groups; DROP TRIGGER track_total_insert; DROP TRIGGER track_total_delete; DROP TABLE track_total;");
  const std::string t1 = "2024-01-01T00:00:00+00:00", t2 = "2024-02-01T00:00:00+00:00";
  for (const Row& r : {Row{"a1", "luna roja", "cielo", {}, {}, t2, {}}, Row{"a2", "Luna Roja", "Cielo", {}, {}, t2, "/c/a2.jpg"},
                       Row{"a3", "LUNA ROJA", "cielo", {}, {}, t1, {}}, Row{"b1", "Sol", "Bandera", {}, 1, t1, {}},
                       Row{"b2", "Eco", "Bandera", {}, 1, t2, {}}})
    add(r);
  // Closes the fixture's database before the same file is opened in other ways.
  db_.reset();
  {
    // Looked at as it lies, untouched: the total is counted from the rows.
    auto look = open_database_at_rest(folder() / "vornix.db");
    ASSERT_TRUE(look) << look.error().to_string();
    auto total = count_tracks(*look);
    ASSERT_TRUE(total) << total.error().to_string();
    EXPECT_EQ(*total, 5u);
  }
  auto opened = open_database(folder() / "vornix.db");
  ASSERT_TRUE(opened) << opened.error().to_string();
  // Hands the reopened database to the fixture, so that count(), add() and db() work on it from
  // here on.
  db_.emplace(std::move(*opened));
  // No track is written between the open and this count, so the groups can only come from the open
  // itself.
  EXPECT_EQ(count("SELECT COUNT(*) FROM album_groups"), 3);
  expect_as_grouped("the first open");
  // Passes only if the open also brought back the triggers: a filled table without them would miss
  // this track.
  add({"a4", "Luna roja", "CIELO", {}, {}, t2, {}});
  expect_as_grouped("a track added after it");
}

// The name asked for need not be in the library: "m" falls between "beta" and "Zeta". Comparing
// bytes would put "Zeta" before "beta", so this pair also proves that case is ignored. The artist
// of blanks is no neighbour, which is why "Alpha" has nothing before it, and a blank question gets
// no neighbours at all.
TEST_F(Albums, AdjacentArtistsInCaseInsensitiveOrder) {
  for (auto [id, artist] : {std::pair{"1", "Alpha"}, {"2", "beta"}, {"3", "Zeta"}, {"4", "   "}})
    add_track({.id = id, .artist = artist});
  auto m = get_adjacent_artists(db(), "m");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->previous, "beta");
  EXPECT_EQ(m->next, "Zeta");
  auto first = get_adjacent_artists(db(), "Alpha");
  EXPECT_EQ(first.value().previous, std::nullopt);
  auto blank = get_adjacent_artists(db(), " ");
  EXPECT_EQ(blank.value().previous, std::nullopt);
  EXPECT_EQ(blank.value().next, std::nullopt);
}

TEST_F(Albums, ArtistAndAlbumTracks) {
  add_track({.id = "1", .title = "b", .artist = "Marea Alta", .album = "Cielo Azul"});
  add_track({.id = "2", .title = "a", .artist = "Marea Alta feat. Sol", .album = "cielo azul"});
  add_track({.id = "3", .title = "c", .artist = "MAREA ALTA", .album = "Cielo, Azul!"});
  add_track({.id = "4", .title = "d", .artist = "Marea Alta", .album = "Otro"});
  add_track({.id = "5", .title = "e", .artist = "Otra Banda", .album = "Cielo Azul"});

  // An unknown artist is its own single variant, so callers get a non-empty list of names even
  // though no track matches.
  EXPECT_EQ(list_artist_variants(db(), "Nadie").value(), (Ids{"Nadie"}));
  EXPECT_TRUE(ids_of(get_artist_tracks(db(), "Nadie")).empty());
  EXPECT_TRUE(ids_of(list_tracks_by_artists(db(), {})).empty());
  // Case, punctuation and guest credits are ignored on both sides, so 1, 2 and 3 match; 4 fails on
  // the album and 5 on the artist. The ids are sorted because order is not under test here.
  auto album = ids_of(get_album_tracks(db(), "Marea Alta", "CIELO AZUL"));
  std::ranges::sort(album);
  EXPECT_EQ(album, (Ids{"1", "2", "3"}));
}

// Albums as their tags file them: a compilation is one album under its album artist (or "Varios artistas"),
// an album artist gathers a guest's track, and an artist's tracks play album by album, disc and track.
TEST_F(Albums, ACompilationIsOneAlbumAndAnArtistPlaysInReleaseOrder) {
  struct Row {
    const char* id;
    const char* title;
    const char* artist;
    const char* album;
    TrackRelease release;
  };
  // The rows are not listed in playing order, and titles often run against track numbers: "Omega"
  // is track 1 and "Zeta" track 2. An answer sorted by title or by insertion would therefore fail.
  // v3 has blanks around its album artist and v4 an upper-case title; both must still join the
  // compilation.
  const Row rows[] = {
      {"c2", "Zeta", "Luna Roja", "Cielo", {.numbers = {.disc = 1, .track = 2}}},
      {"c1", "Omega", "Luna Roja", "Cielo", {.numbers = {.disc = 1, .track = 1}}},
      {"c3", "Alfa", "Luna Roja", "Cielo", {.numbers = {.disc = 2, .track = 1}}},
      {"c0", "Beta", "Luna Roja", "Cielo", {}},
      {"cg", "Invitado", "Eco Norte", "Cielo", {.numbers = {.disc = 1, .track = 3}, .album_artist = "Luna Roja"}},
      {"v1",
       "Uno",
       "Marea Alta",
       "Éxitos del Verano",
       {.numbers = {.track = 1}, .album_artist = "Various Artists", .compilation = true}},
      {"v2",
       "Dos",
       "Luna Roja",
       "Éxitos del Verano",
       {.numbers = {.track = 2}, .album_artist = "Various Artists", .compilation = true}},
      {"v3",
       "Tres",
       "Sol Naciente",
       "Éxitos del Verano",
       {.numbers = {.track = 3}, .album_artist = " Various Artists ", .compilation = true}},
      {"v4",
       "Cuatro",
       "Otra Banda",
       "ÉXITOS DEL VERANO",
       {.numbers = {.track = 4}, .album_artist = "Various Artists", .compilation = true}},
      {"f1", "Norte", "Marea Alta", "Bandera", {.numbers = {.track = 2}, .compilation = true}},
      {"f2", "Sur", "Sol Naciente", "Bandera", {.numbers = {.track = 1}, .compilation = true}},
      // The same title as a compilation's and as the artist's own album: two albums.
      {"g1", "Propia", "Luna Roja", "Grandes Éxitos", {.numbers = {.track = 1}}},
      {"g2", "Ajena", "Luna Roja", "Grandes Éxitos", {.numbers = {.track = 1}, .compilation = true}},
      {"g3", "Otra", "Marea Alta", "Grandes Éxitos", {.numbers = {.track = 2}, .compilation = true}},
  };
  for (const auto& r : rows) {
    add_track({.id = r.id, .title = r.title, .artist = r.artist, .album = r.album});
    // The release is set by file path, so this text must match the path add_track() gives the row.
    ASSERT_TRUE(set_track_release(db(), std::string("/music/") + r.id + ".flac", r.release));
  }

  auto summaries = list_album_summaries(db());
  ASSERT_TRUE(summaries) << summaries.error().to_string();
  std::vector<std::string> shown;
  for (const auto& a : *summaries) shown.push_back(a.artist + " / " + a.album + " / " + std::to_string(a.track_count));
  // Sorted as text to compare which albums exist and how large they are; their order is covered by
  // other tests.
  std::ranges::sort(shown);
  // "Cielo" counts five because the guest's track cg is filed with Luna Roja's four. "Grandes
  // Éxitos" shows twice, as one artist's own album and as a compilation.
  EXPECT_EQ(shown, (Ids{"Luna Roja / Cielo / 5", "Luna Roja / Grandes Éxitos / 1", "Varios artistas / Bandera / 2",
                        "Varios artistas / Grandes Éxitos / 2", "Various Artists / Éxitos del Verano / 4"}));

  struct Case {
    std::string_view name;
    const char* artist;
    const char* album;
    Ids want;
  };
  // A track without numbers is placed as if on disc 1, after the numbered ones: c0 follows cg,
  // track 3 of disc 1, and precedes c3 on disc 2. Asking for the compilation as "Marea Alta" works
  // through v1, that artist's track, and returns all four tracks, not just v1.
  const Case cases[] = {
      {"the compilation under its album artist, in track order",
       "Various Artists",
       "éxitos del verano",
       {"v1", "v2", "v3", "v4"}},
      {"asked by one of its artists: the album that artist's track is filed under",
       "Marea Alta",
       "Éxitos del Verano",
       {"v1", "v2", "v3", "v4"}},
      {"a flagged compilation without an album artist", "Varios artistas", "Bandera", {"f2", "f1"}},
      {"the album artist's album with a guest, by disc and track", "Luna Roja", "Cielo", {"c1", "c2", "cg", "c0", "c3"}},
      {"the artist's own album beside a compilation of the same title", "Luna Roja", "Grandes Éxitos", {"g1"}},
      {"that compilation", "Varios artistas", "Grandes Éxitos", {"g2", "g3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_of(get_album_tracks(db(), c.artist, c.album)), c.want);
  }
  // cg is absent because its own artist is Eco Norte, though it is filed on Luna Roja's album,
  // while v2 and g2 are present from compilations. "Éxitos" comes after "Grandes" because of its
  // accented initial.
  EXPECT_EQ(ids_of(get_artist_tracks(db(), "Luna Roja")), (Ids{"c1", "c2", "c0", "c3", "g2", "g1", "v2"}));
}

// The phones' artist covers read every artist's first tracks at once; each list is the start of the artist's own.
TEST_F(Albums, FirstTracksOfManyArtistsAreTheStartOfEachArtistsTracks) {
  add_track({.id = "1", .title = "b", .artist = "Marea Alta", .album = "Cielo Azul"});
  add_track({.id = "2", .title = "A", .artist = "Marea Alta feat. Sol", .album = "cielo azul"});
  add_track({.id = "3", .title = "c", .artist = "MAREA ALTA", .album = "Bajo"});
  add_track({.id = "4", .title = "d", .artist = "Marea Alta", .album = "Otro"});
  add_track({.id = "5", .title = "e", .artist = "Otra Banda", .album = "Cielo Azul"});
  add_track({.id = "6", .title = "a", .artist = "Otra Banda", .album = "cielo azul"});
  // The list holds an unknown artist and the same artist in another case. Answers go by position,
  // so "Nadie" must get an empty list, and "marea alta" a full one of its own rather than being
  // merged with the first.
  const std::vector<std::string> artists{"Marea Alta", "Nadie", "Otra Banda", "marea alta"};
  // The sizes run from a single track to more than any artist here has, so both a cut list and a
  // complete one are compared.
  for (const std::size_t per : {1u, 2u, 3u, 10u}) {
    auto first = list_artists_first_tracks(db(), artists, per);
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_EQ(first->size(), artists.size());
    for (std::size_t i = 0; i < artists.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << artists[i] << " × " << per);
      Ids all = ids_of(get_artist_tracks(db(), artists[i]));
      if (all.size() > per) all.resize(per);
      Ids got;
      for (const auto& t : (*first)[i]) got.push_back(t.id);
      EXPECT_EQ(got, all);
    }
  }
  // Fixes the order itself, since the loop only shows that two calls agree. Albums go Bajo, Cielo
  // Azul, Otro, with "cielo azul" counted as the same album, and titles order the tracks inside
  // it: "A" before "b".
  EXPECT_EQ(ids_of(get_artist_tracks(db(), "Marea Alta")), (Ids{"3", "2", "1", "4"}));
  EXPECT_TRUE(list_artists_first_tracks(db(), {}, 24)->empty());
}

TEST_F(Albums, AppearancesNeedAFeaturedMarkerAndMatchTheNameLiterally) {
  add_track({.id = "own", .artist = "Rio Azul"});
  add_track({.id = "feat", .title = "Canto feat. Rio Azul", .artist = "Otro"});
  add_track({.id = "plain", .title = "Rio Azul en vivo", .artist = "Otro"});
  // The name in a title is not enough: "Rio Azul en vivo" has no featured marker and stays out.
  EXPECT_EQ(ids_of(get_artist_tracks_with_appearances(db(), "Rio Azul")), (Ids{"own", "feat"}));

  // "_" in the name is a character, not a LIKE wildcard standing for the blank.
  add_track({.id = "eco", .artist = "Eco_Sur"});
  add_track({.id = "blank", .title = "Tema feat. Eco Sur", .artist = "Otro"});
  add_track({.id = "literal", .title = "Tema feat. Eco_Sur (eco sur)", .artist = "Otro"});
  EXPECT_EQ(ids_of(get_artist_tracks_with_appearances(db(), "Eco_Sur")), (Ids{"eco", "literal"}));

  add_track({.id = "sol", .artist = "Sol"});
  add_track({.id = "solfeat", .title = "X feat. Sol", .artist = "Otro"});
  EXPECT_EQ(ids_of(get_artist_tracks_with_appearances(db(), "Sol")), (Ids{"sol"})); // key too short to search
}

// Rows come back for every track of the album, with the stored loudness, a peak and the measured
// blocks where they are valid. The test then gives two tracks the same blocks under different
// loudness values to see which are accepted.
TEST_F(Albums, LoudnessRowsReadAMissingPeakAsOne) {
  add_track({.id = "1", .artist = "A", .album = "B", .replaygain_lufs = -9.5});
  add_track({.id = "2", .artist = "A", .album = "B", .replaygain_lufs = -8.0, .replaygain_track_peak = 0.9});
  add_track({.id = "3", .artist = "A", .album = "B"});
  auto rows = list_album_loudness(db(), "A", "B");
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 3u); // every track of the album, the unmeasured one too
  for (const auto& r : *rows) {
    // Track 1 has a loudness but no peak and must read as 1.0, while track 2 keeps its stored 0.9.
    if (r.id == "3") EXPECT_FALSE(r.lufs);
    else EXPECT_DOUBLE_EQ(r.peak, r.id == "1" ? 1.0 : 0.9);
    EXPECT_FALSE(r.blocks);
  }
  // Blocks count only beside the loudness they gave.
  const std::vector<std::uint8_t> bytes{1, 5, 0, 7};
  ASSERT_TRUE(set_track_loudness_blocks(db(), "1", -9.5, bytes));
  // Track 2 is stored at -8.0, but these blocks are said to give -7.0, so they do not belong to
  // its current value. Track 1 matches at -9.5 and keeps its blocks.
  ASSERT_TRUE(set_track_loudness_blocks(db(), "2", -7.0, bytes));
  rows = list_album_loudness(db(), "A", "B");
  ASSERT_TRUE(rows);
  for (const auto& r : *rows) EXPECT_EQ(r.blocks, r.id == "1" ? std::optional(bytes) : std::nullopt) << r.id;
  // The check for a single track must agree with what the album rows showed: current for 1, not
  // for 2.
  EXPECT_EQ(track_loudness_blocks_current(db(), "1"), true);
  EXPECT_EQ(track_loudness_blocks_current(db(), "2"), false);
  // A compilation's gain spans its artists, whichever of them is asked.
  add_track({.id = "k1", .artist = "X", .album = "Comp", .replaygain_lufs = -9.0});
  add_track({.id = "k2", .artist = "Y", .album = "Comp", .replaygain_lufs = -11.0});
  // Without the flag, X and Y would each have an album called "Comp" with one track; flagged, both
  // rows answer a question about Y.
  for (const char* id : {"k1", "k2"})
    ASSERT_TRUE(set_track_release(db(), std::string("/music/") + id + ".flac", {.compilation = true}));
  auto comp = list_album_loudness(db(), "Y", "Comp");
  ASSERT_TRUE(comp) << comp.error().to_string();
  EXPECT_EQ(comp->size(), 2u);
}

} // namespace
} // namespace vornix::stores_test
