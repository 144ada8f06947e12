// The paged library search on real library files: the same pages whether the search memo or the full-text
// table answers, exact totals with every page reachable, nothing for a query without words, and every write of
// a track's title, artist, album or genre reaching both the full-text row and the memo.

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
#include "vornix/db/stats_store.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

using Ids = std::vector<std::string>;

template <class T>
Status plain_status(Result<T> r) {
  TRY(std::move(r));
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
  std::vector<std::string> walk(std::string_view query, std::uint64_t limit, const TrackFilter* hidden = nullptr) {
    std::vector<std::string> ids;
    std::optional<std::uint64_t> total;
    for (std::uint64_t offset = 0;; offset += limit) {
      auto page = search_library_tracks(db(), query, offset, limit, hidden);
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
  // The same with the writer inside a transaction, where the memo never answers: the database's own answer.
  std::vector<std::string> walk_in_the_database(std::string_view query, std::uint64_t limit,
                                                const TrackFilter* hidden = nullptr) {
    auto tx = sql::Transaction::begin(db().writer);
    EXPECT_TRUE(tx);
    const auto reads = search_memo_facts(db()).whole_reads;
    auto ids = walk(query, limit, hidden);
    EXPECT_EQ(search_memo_facts(db()).whole_reads, reads);
    return ids;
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

// Titles of different lengths and word counts, so that the full-text rank tells most of them apart, and some
// alike, so that equal ranks are ordered too; artists and albums that differ only in ASCII case.
void store_varied_library(const std::function<void(const Track&)>& store,
                          const std::function<Track(int, std::string, std::string, std::string)>& make) {
  const char* words[] = {"luna", "lunar", "sol", "solo", "mar", "marea", "rojo", "roja", "noche", "nocturno", "azul"};
  for (int i = 0; i < 90; ++i) {
    std::string title;
    for (int w = 0; w <= (i * 7) % 5; ++w) {
      if (!title.empty()) title += ' ';
      title += words[(i * 3 + w * 5) % 11];
    }
    const std::string artist = fmt::format("{}{}", i % 2 == 0 ? "Luna" : "luna", i % 4 == 0 ? " y los Soles" : "");
    const std::string album = i % 3 == 0 ? "Mar de fondo" : fmt::format("Disco {}", i % 6);
    store(make(i, title, artist, album));
  }
}

TEST_F(LibrarySearch, MemoAndDatabaseGiveTheSamePages) {
  store_varied_library([&](const Track& t) { store(t); },
                       [&](int i, std::string title, std::string artist, std::string album) {
                         return track(fmt::format("v{}", i), std::move(title), artist, album, i % 5 == 0 ? "Rock" : "Pop");
                       });
  store(track("u1", "BEYONCÉ en vivo", "Ana", "Uno"));
  store(track("u2", "beyoncé", "ana", "uno"));
  store(track("u3", "Zebra", "ANA", "Uno"));
  store(track("u4", "Cebra zebra", "Bea", "Dos", "Électro"));
  store(track("p1", "Don't Stop", "AC/DC", "R.E.M. en vivo"));
  store(track("p2", "Don Toliver", "ac dc", "Rem"));
  store(track("p3", "Stop don't", "Luna", "Mar-Rojo"));
  const std::string queries[] = {"lu",    "luna",   "sol mar", "no",        "r",        "ma ro",   "a",    "roja noche",
                                 "LUNA!", "ebra",   "yonc",    "ONC",       "uno",      "ectro",   "éle",  "rock",
                                 "zq",    "una ar", "don't",   "dont stop", "ac/d",     "ac dc",   "acdc", "r.e.m",
                                 "rem",   "mar-r",  "marrojo", "don t",     "stop don", "en vivo", "t",    "do"};
  for (const auto& q : queries) {
    SCOPED_TRACE(q);
    const Ids memo = walk(q, 7);
    EXPECT_EQ(memo, walk_in_the_database(q, 7));
    EXPECT_EQ(walk(q, 500), memo);
  }
  EXPECT_EQ(walk("zq", 7), Ids{});
  EXPECT_GE(search_memo_facts(db()).tracks, 94u);
}

// Hides one artist's tracks (exact name), as the locked vault hides its tracks.
class HideArtist final : public TrackFilter {
public:
  explicit HideArtist(std::string artist) : artist_(std::move(artist)) {}
  TrackFilterSql sql_for(std::string_view alias) const override {
    return {" AND " + std::string(alias) + ".artist != ?", {artist_}};
  }

private:
  std::string artist_;
};

TEST_F(LibrarySearch, WhatIsHiddenIsNoMatchBeforeThePageIsCut) {
  store_varied_library([&](const Track& t) { store(t); },
                       [&](int i, std::string title, std::string artist, std::string album) {
                         return track(fmt::format("v{}", i), std::move(title), artist, album, i % 5 == 0 ? "Rock" : "Pop");
                       });
  store(track("u1", "Zebra", "Ana", "Uno"));
  store(track("u2", "Cebra zebra", "Bea", "Dos"));
  const HideArtist hidden("Luna");
  std::set<std::string> hidden_ids;
  for (int i = 2; i < 90; i += 4) hidden_ids.insert(fmt::format("v{}", i)); // "Luna", not "Luna y los Soles"
  // "" is the library page, "ebra" and "una ar" the LIKE fallback's.
  const std::string queries[] = {"", "lu", "luna", "sol mar", "a", "ebra", "una ar", "rock"};
  for (const auto& q : queries) {
    SCOPED_TRACE(q);
    Ids expected = walk(q, 500);
    std::erase_if(expected, [&](const std::string& id) { return hidden_ids.contains(id); });
    EXPECT_EQ(walk(q, 7, &hidden), expected) << "through the memo";
    EXPECT_EQ(walk_in_the_database(q, 7, &hidden), expected) << "through the database";
  }
}

TEST_F(LibrarySearch, AQueryOfMoreWordsThanTheMemoTakesIsRefused) {
  store(track("w1", "uno dos tres", "Ana", "Uno"));
  const auto words = [](int n) {
    std::string q;
    for (int i = 0; i < n; ++i) q += fmt::format("{}w{}", i == 0 ? "" : " ", i);
    return q;
  };
  ASSERT_EQ(kMaxSearchWords, 64u);
  auto taken = search_library_tracks(db(), words(64), 0, 10);
  ASSERT_TRUE(taken) << taken.error().to_string();
  EXPECT_EQ(taken->total, 0u);
  auto paged = search_library_tracks(db(), words(65), 0, 10);
  ASSERT_FALSE(paged);
  EXPECT_EQ(paged.error().to_string(), kTooManySearchWords);
  auto listed = search_track_list(db(), words(200));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().to_string(), kTooManySearchWords);
}

// The start-up read of the memo: beside the library, whose lock stays free while it reads; what this process writes
// meanwhile is read again at the first search, and a commit of another process leaves the memo to the first search.
TEST_F(LibrarySearch, TheMemoIsReadBesideTheLibrary) {
  for (int i = 0; i < 30; ++i) store(track(fmt::format("m{}", i), fmt::format("canción {}", i)));
  const auto plain = [](std::string id, std::string title) {
    Track t;
    t.id = id;
    t.title = std::move(title);
    t.artist = std::string("Artista");
    t.album = std::string("Disco");
    t.file_path = "/music/" + id + ".flac";
    t.created_at = "2024-02-01T00:00:00+00:00";
    return t;
  };
  const auto path = db().path;
  Guarded<Database> library(std::move(*db_));
  db_.reset();
  const auto facts = [&] { return search_memo_facts(**library.lock()); };
  const auto found = [&](std::string_view query) {
    auto page = search_library_tracks(**library.lock(), query, 0, 50);
    EXPECT_TRUE(page) << page.error().to_string();
    return page ? page->total : 0;
  };

  bool lock_free = false;
  ASSERT_TRUE(warm_search_memo(library, {.while_reading = [&] {
                                 auto held = library.try_lock();
                                 lock_free = held.has_value();
                                 if (held) {
                                   ASSERT_TRUE(upsert_track(**held, plain("late", "tardía")));
                                 }
                               }}));
  EXPECT_TRUE(lock_free) << "the library is not held while the memo reads it";
  EXPECT_EQ(facts().whole_reads, 1u);
  EXPECT_EQ(facts().tracks, 30u);
  EXPECT_EQ(found("tardía"), 1u) << "the row written meanwhile is read again";
  EXPECT_EQ(found("canción"), 30u);
  EXPECT_EQ(facts().whole_reads, 1u);
  EXPECT_GE(facts().rows_reread, 1u);
  ASSERT_TRUE(warm_search_memo(library));
  EXPECT_EQ(facts().whole_reads, 1u) << "a memo that holds the library is kept";

  // Another handle of the file, whose writer another process's commits reach only through the file.
  auto opened = open_database(path);
  ASSERT_TRUE(opened) << opened.error().to_string();
  Guarded<Database> fresh(std::move(*opened));
  const auto fresh_facts = [&] { return search_memo_facts(**fresh.lock()); };
  ASSERT_TRUE(warm_search_memo(fresh, {.while_reading = [&] {
                                 auto held = library.lock();
                                 ASSERT_TRUE(held);
                                 ASSERT_TRUE(upsert_track(**held, plain("elsewhere", "lejana")));
                               }}));
  EXPECT_EQ(fresh_facts().whole_reads, 0u) << "another writer committed meanwhile: nothing is taken";
  auto page = search_library_tracks(**fresh.lock(), "lejana", 0, 50);
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_EQ(page->total, 1u);
  EXPECT_EQ(fresh_facts().whole_reads, 1u) << "the first search read the library";
}

TEST_F(LibrarySearch, TotalsCountEveryMatchAndEveryPageIsReached) {
  ASSERT_TRUE(seed_synthetic_tracks(db(), "s", 1200));
  struct Case {
    std::string_view query;
    std::optional<std::uint64_t> total; // else the database's own count
  };
  // "rack" begins no token: the LIKE fallback answers, past its old cap of 250.
  const Case cases[] = {{"track", 1200}, {"rack", 1200}, {"a", 1200}, {"track 11", {}}, {"ack 11", {}}, {"artist 4 album 4", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Ids ids = walk(c.query, 500);
    const Ids database = walk_in_the_database(c.query, 500);
    EXPECT_EQ(ids.size(), c.total.value_or(database.size()));
    EXPECT_GT(ids.size(), 0u);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
    EXPECT_EQ(database, ids);
    auto beyond = search_library_tracks(db(), c.query, 5000, 50);
    ASSERT_TRUE(beyond);
    EXPECT_TRUE(beyond->tracks.empty());
    EXPECT_EQ(beyond->total, ids.size());
    EXPECT_EQ(beyond->offset, ids.size());
    EXPECT_EQ(beyond->limit, 50u);
  }
}

TEST_F(LibrarySearch, PunctuationAloneFindsNothing) {
  store(track("a", "Canción"));
  store(track("b", "Otra"));
  for (const std::string q : {"!!!", "¿?", " — · — ", "\"*\" OR", "%_"}) {
    SCOPED_TRACE(q);
    auto page = search_library_tracks(db(), q, 0, 10);
    ASSERT_TRUE(page) << page.error().to_string();
    EXPECT_TRUE(page->tracks.empty());
    EXPECT_EQ(page->total, 0u);
    auto fts = search_tracks_fts_page(db(), q, 0, 10);
    ASSERT_TRUE(fts);
    EXPECT_EQ(fts->total, 0u);
    EXPECT_TRUE(fts->tracks.empty());
  }
  EXPECT_EQ(search_library_tracks(db(), "  ", 0, 10)->total, 2u); // an empty query is the library page
}

// A name with punctuation inside is found as it is written, whole or typed in part: the query splits where the
// full-text index split the name, and the LIKE fallback looks for the same words.
TEST_F(LibrarySearch, PunctuationInsideANameFindsIt) {
  store(track("acdc", "Back in Black", "AC/DC", "Back in Black"));
  store(track("blink", "All the Small Things", "blink-182", "Enema of the State"));
  store(track("pink", "So What", "P!nk", "Funhouse"));
  store(track("dont", "Don't Stop Me Now", "Queen", "Jazz"));
  store(track("bey", "Halo", "Beyoncé", "I Am... Sasha Fierce"));
  store(track("otra", "Dance Club", "Otro", "Otro"));
  struct Case {
    std::string_view query;
    std::string id;
  };
  const Case cases[] = {
      {"AC/DC", "acdc"},      {"ac/dc", "acdc"},  {"ac/d", "acdc"},   {"blink-182", "blink"}, {"blink-1", "blink"},
      {"k-18", "blink"},      {"P!nk", "pink"},   {"p!n", "pink"},    {"Don't", "dont"},      {"don’t", "dont"},
      {"don't stop", "dont"}, {"beyonce", "bey"}, {"Beyoncé", "bey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query));
    auto page = search_library_tracks(db(), c.query, 0, 50);
    ASSERT_TRUE(page) << page.error().to_string();
    Ids ids;
    for (const auto& t : page->tracks) ids.push_back(t.id);
    EXPECT_NE(std::find(ids.begin(), ids.end(), c.id), ids.end()) << "found " << ids.size();
    EXPECT_EQ(page->total, ids.size());
    auto list = search_track_list(db(), c.query);
    ASSERT_TRUE(list) << list.error().to_string();
    EXPECT_TRUE(std::ranges::any_of(*list, [&](const Track& t) { return t.id == c.id; }));
  }
}

// Names as people type them, without their punctuation or with it, through the page's search (memo and database
// alike) and the list search: the top hit of each query, and the tracks a query must not find.
TEST_F(LibrarySearch, NamesAreFoundAsPeopleTypeThem) {
  store(track("acdc", "Back in Black", "AC/DC", "Back in Black"));
  store(track("dont", "Don't Stop Me Now", "Queen", "Jazz"));
  store(track("rem", "Losing My Religion", "R.E.M.", "Out of Time"));
  store(track("gnr", "Sweet Child O' Mine", "Guns N' Roses", "Appetite for Destruction"));
  store(track("sigur", "Hoppípolla", "Sigur Rós", "Takk"));
  store(track("toliver", "Tattoo", "Don Toliver", "Heaven or Hell"));
  store(track("remix", "Remember", "Remix Crew", "Remixes"));
  store(track("scatter", "Now", "Stop", "Me")); // every word of a title below, but not as its phrase
  store(track("dc", "Black Dog", "Ac Dc Tribute", "Covers"));
  struct Case {
    std::string_view query;
    std::string top;
    std::vector<std::string> never;
  };
  const Case cases[] = {
      {"acdc", "acdc", {"dc"}},
      {"ACDC back", "acdc", {}},
      {"ac/dc", "acdc", {}},
      {"ac/d", "acdc", {}},
      {"dont", "dont", {"toliver"}},
      {"don't", "dont", {"toliver"}},
      {"Don’t stop", "dont", {"toliver", "scatter"}},
      {"dont stop me now", "dont", {"scatter"}},
      {"stop me now", "dont", {}}, // the exact phrase before the shorter track that holds the words apart
      {"rem", "rem", {}},
      {"R.E.M.", "rem", {}},
      {"r.e.m", "rem", {}},
      {"guns n roses", "gnr", {}},
      {"guns n' roses", "gnr", {}},
      {"sigur ros", "sigur", {}},
      {"Sigur Rós", "sigur", {}},
      {"hoppipolla", "sigur", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query));
    const Ids memo = walk(c.query, 3);
    EXPECT_EQ(walk_in_the_database(c.query, 3), memo);
    EXPECT_EQ(memo.empty() ? std::string("nothing") : memo.front(), c.top);
    for (const auto& id : c.never) EXPECT_EQ(std::ranges::count(memo, id), 0) << id;
    auto list = search_track_list(db(), c.query);
    ASSERT_TRUE(list) << list.error().to_string();
    // Whole words only there: a word typed in part is the LIKE fallback's, in its own order.
    EXPECT_TRUE(std::ranges::any_of(*list, [&](const Track& t) { return t.id == c.top; }));
    for (const auto& id : c.never) EXPECT_FALSE(std::ranges::any_of(*list, [&](const Track& t) { return t.id == id; })) << id;
  }
  // A lone letter typed as a word is still the beginning of every word.
  const Ids t = walk("t", 50);
  EXPECT_EQ(std::ranges::count(t, "toliver"), 1);
}

// Every write of a track's searched texts: the track is found by its new words and no longer by its old ones,
// in the full-text table (the whole-token list, the database's own page) and through the memo.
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
  for (const auto& c : cases) EXPECT_EQ(walk(c.old_word, 50).size(), 1u) << c.name; // the memo holds the old words
  const auto before = search_memo_facts(db());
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
  // The memo read the rows written, not the whole table.
  const auto after = search_memo_facts(db());
  EXPECT_EQ(after.whole_reads, before.whole_reads);
  EXPECT_GE(after.rows_reread, before.rows_reread + cases.size());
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

// The memo follows what it does not write itself: another connection's commit, rows renumbered by VACUUM, a
// write rolled back, a transaction still open, and more rows written than it reads one by one.
TEST_F(LibrarySearch, MemoFollowsEveryWriter) {
  for (int i = 0; i < 6; ++i) store(track(fmt::format("t{}", i), fmt::format("Tema {}", i)));
  EXPECT_EQ(walk("tema", 10).size(), 6u);

  {
    auto other = sql::Connection::open(dir_ / "vornix.db", sql::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->execute_batch("UPDATE tracks SET title = 'Fuera' WHERE id = 't0';"
                                     "UPDATE tracks_fts SET title = 'Fuera' WHERE track_id = 't0';"));
  }
  EXPECT_EQ(walk("fuera", 10), Ids{"t0"});
  EXPECT_EQ(walk("tema", 10).size(), 5u);

  ASSERT_TRUE(delete_track(db(), "t1"));
  ASSERT_TRUE(delete_track(db(), "t2"));
  EXPECT_EQ(walk("tema", 10).size(), 3u);
  ASSERT_TRUE(db().writer.execute_batch("VACUUM;"));
  ASSERT_TRUE(update_track_title_artist(db(), "t4", "Cuarto", std::nullopt));
  ASSERT_TRUE(delete_track(db(), "t5"));
  EXPECT_EQ(walk("tema", 10), Ids{"t3"});
  EXPECT_EQ(walk("cuarto", 10), Ids{"t4"});
  EXPECT_EQ(walk("fuera", 10), Ids{"t0"});

  {
    auto tx = sql::Transaction::begin(db().writer);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(update_track_title_artist(db(), "t3", "Deshecho", std::nullopt));
    EXPECT_EQ(walk("tema", 10), Ids{"t3"}); // the committed library, read by the database
    tx->rollback();
  }
  EXPECT_EQ(walk("tema", 10), Ids{"t3"});
  EXPECT_EQ(walk("deshecho", 10), Ids{});
  {
    auto tx = sql::Transaction::begin(db().writer);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(update_track_title_artist(db(), "t3", "Tercero", std::nullopt));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(walk("tercero", 10), Ids{"t3"});

  // A write of other columns keeps the texts; a letter outside ASCII that changes case changes them for LIKE.
  store(track("n", "NOÉ"));
  EXPECT_EQ(walk("oé", 10), Ids{});
  ASSERT_TRUE(db().writer.execute("UPDATE tracks SET bpm = 99 WHERE id = 'n'"));
  EXPECT_EQ(walk("noe", 10), Ids{"n"});
  ASSERT_TRUE(update_track_title_artist(db(), "n", "Noé", std::nullopt));
  EXPECT_EQ(walk("oé", 10), Ids{"n"});
  EXPECT_EQ(walk_in_the_database("oé", 10), Ids{"n"});

  const auto reads = search_memo_facts(db()).whole_reads;
  ASSERT_TRUE(seed_synthetic_tracks(db(), "many", 5000));
  EXPECT_EQ(walk("track", 500).size(), 5000u);
  EXPECT_EQ(search_memo_facts(db()).whole_reads, reads + 1);
  EXPECT_EQ(walk("tercero cuarto", 10), Ids{});
  EXPECT_EQ(walk("tercero", 10), Ids{"t3"});
}

} // namespace
} // namespace vornix
