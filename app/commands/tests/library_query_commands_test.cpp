/*
 * Exercises the commands that read the music library, from paging, search, summaries and lookups
 * to the saved player state, by running each one by name with JSON arguments against a real
 * database. Tests fill the library through the fixture's helper, run a command, parse the answer
 * and compare ids, totals or exact JSON text. Page caches, prefetch hooks and the vault filter
 * source are set by free functions outside the fixture's state, so they are put in order around
 * every test. Several tests run a command twice or change data between runs, so that cached
 * answers are checked as well as fresh ones.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "command_fixture.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/history_store.hpp"
#include "vornix/db/stats_store.hpp"
#include "vornix/db/track_import.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/library/library_cache.hpp"
#include "vornix/library/library_prefetch.hpp"
#include "vornix/profiles/attach.hpp"
#include "vornix/shell/references.hpp"
#include "vornix/testing/vault_stand_in.hpp"

namespace vornix::testing {
namespace {

// Reads an integer whichever way the parser stored it, unsigned or signed. A missing key gives -1,
// which no expected count, offset or limit here equals, so the comparison fails instead of the
// test crashing.
std::int64_t num(const json::Value& v, std::string_view key) {
  const json::Value* n = v.find(key);
  if (n == nullptr) return -1;
  return n->kind == json::Value::Kind::UInt ? static_cast<std::int64_t>(n->uinteger) : n->integer;
}

// Keeps the order of the answer, so a comparison with its result checks sorting as well as
// membership. Each item must carry an "id", since the lookup is dereferenced unchecked.
std::vector<std::string> ids_in(const json::Value& list) {
  std::vector<std::string> out;
  for (const auto& t : list.items) out.push_back(t.find("id")->text);
  return out;
}

class LibraryQueryCommands : public CommandFixture {
protected:
  void SetUp() override {
    CommandFixture::SetUp();
    // Pins the tier that the prefetch sees. The warm-up test clears this hook again to get its
    // neighbours loaded.
    set_prefetch_hooks({.effective_tier = [] { return kEcoTier; }, .spawn = {}});
    // The caches are reached without the fixture's state, so a page cached by an earlier test
    // could otherwise answer for this test's library.
    invalidate_library_caches();
  }
  // Prefetch threads are waited for first, while the state they may be reading still exists. The
  // base fixture is torn down last for the same reason.
  void TearDown() override {
    wait_for_prefetch_threads();
    set_prefetch_hooks({});
    // A filter set by one test would go on hiding tracks, or failing, in the next.
    set_vault_filter_source({});
    CommandFixture::TearDown();
  }

  // Stores one track whose number n sets both its place in time and its title. It takes the
  // database lock itself and gives it up on return.
  void add(std::string id, std::string artist, std::string album, int n, std::optional<std::string> cover = std::nullopt,
           std::string_view title = "Title {}") {
    Track t;
    t.id = std::move(id);
    // The pattern arrives as a parameter, so it cannot be checked at compile time and has to be
    // marked as a runtime format.
    t.title = fmt::format(fmt::runtime(title), n);
    t.artist = std::move(artist);
    t.album = std::move(album);
    // Built from t.id because the parameter id has already been moved from.
    t.file_path = fmt::format("/music/{}.flac", t.id);
    t.cover_path = std::move(cover);
    // n becomes the seconds, so it must stay within 0 to 59, and a larger n is a newer track.
    // Tracks given the same n tie on time.
    t.created_at = fmt::format("2024-01-01T00:{:02}:00Z", n);
    auto db = lock_db(state->db);
    // A failed ASSERT leaves only this helper, not the test that called it; the failure is still
    // recorded.
    ASSERT_TRUE(db);
    ASSERT_TRUE(upsert_track(**db, t));
  }
  static void hide_artist(std::string artist) { hide_artist_in_vault(std::move(artist)); }
  // Runs a command that must succeed and gives its parsed answer. Failures are recorded without
  // stopping the test, and an answer that does not parse comes back as a default Value.
  json::Value ok(std::string name, std::string args = "{}") {
    auto r = run(name, std::move(args));
    EXPECT_TRUE(r.ok) << name << ": " << r.json;
    auto v = json::parse(r.json);
    EXPECT_TRUE(v) << r.json;
    return v ? std::move(*v) : json::Value{};
  }
  std::string error(std::string name, std::string args) {
    auto r = run(name, std::move(args));
    // Checks that the command did answer and that the answer was a refusal, so a command that
    // never replied does not pass as an error.
    EXPECT_TRUE(r.answered && !r.ok) << name << ": " << r.json;
    return r.error();
  }
  // Six tracks: "Open" (o1..o3, album "Day", o2 with a cover), "Secret" (s1, s2, album "Night", s1 with a cover)
  // and one credit of "Secret" written in capitals with a cover (s3).
  void seed_two_artists() {
    // The numbers rise from 1 to 6, so newest first the whole library reads s3, s2, s1, o3, o2,
    // o1.
    add("o1", "Open", "Day", 1);
    add("o2", "Open", "Day", 2, "/covers/o2.jpg");
    add("o3", "Open", "Day", 3);
    add("s1", "Secret", "Night", 4, "/covers/s1.jpg");
    add("s2", "Secret", "Night", 5);
    add("s3", "SECRET", "Night", 6, "/covers/s3.jpg");
  }
};

TEST_F(LibraryQueryCommands, ArgumentChecksComeFirst) {
  // One character above the longest artist accepted; 512 is shown to pass at the end of the test.
  const std::string long_name(513, 'a');
  struct Case {
    std::string_view command;
    std::string args;
    std::string expected;
  };
  const Case cases[] = {
      {"get_tracks_page", R"({"offset":0,"limit":0})", "IPC: limit debe ser ≥ 1"},
      {"search_tracks_page", R"({"query":"x","offset":0,"limit":0})", "IPC: limit debe ser ≥ 1"},
      {"search_tracks_page", fmt::format(R"({{"query":"{}","offset":0,"limit":0}})", std::string(600, 'q')),
       "IPC: consulta demasiado larga"},
      {"search_tracks", R"({"query":"a\u0000b"})", "IPC: consulta inválida"},
      {"get_recent_tracks", R"({"limit":0})", "IPC: limit debe ser ≥ 1"},
      {"get_album_summaries", R"({"offset":0,"limit":0})", "IPC: limit debe ser ≥ 1"},
      {"get_artist_summaries", R"({"offset":0,"limit":0})", "IPC: limit debe ser ≥ 1"},
      {"get_tracks_by_artist", fmt::format(R"({{"artist":"{}"}})", long_name), "IPC: artist demasiado largo"},
      {"get_tracks_by_artist", R"({"artist":"a\u0000"})", "IPC: artist inválido"},
      {"get_track", R"({"id":"  "})", "IPC: id vacío"},
      {"get_track", R"({"id":"a/b"})", "IPC: id inválido"},
      {"get_tracks_by_ids", R"({"ids":["ok","bad id"]})", "IPC: id contiene caracteres no permitidos"},
      {"get_tracks_by_album", fmt::format(R"({{"artist":"{}","album":"x\u0000"}})", long_name), "IPC: artist demasiado largo"},
      {"get_tracks_by_album", R"({"artist":"a","album":"x\u0000"})", "IPC: album inválido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.command, c.args.substr(0, 60)));
    EXPECT_EQ(error(std::string(c.command), c.args), c.expected);
  }
  std::string ids = "[";
  // Builds id0 to id500, which is 501 ids, and leaves the list unclosed so that it can be
  // shortened below.
  for (int i = 0; i < 501; ++i) ids += fmt::format("{}\"id{}\"", i ? "," : "", i);
  EXPECT_EQ(error("get_tracks_by_ids", R"({"ids":)" + ids + "]}"), "IPC: demasiados id");
  // Cutting at the last comma drops id500 and leaves exactly 500 ids. The library is empty, so the
  // accepted request answers with an empty list.
  ids.resize(ids.rfind(','));
  EXPECT_TRUE(ok("get_tracks_by_ids", R"({"ids":)" + ids + "]}").items.empty()) << "500 ids are accepted";
  // The text is 516 characters with its spaces and 512 without them, so its acceptance shows that
  // the length is measured after trimming. An empty album is accepted too.
  const std::string padded = "  " + std::string(512, 'a') + "  ";
  EXPECT_TRUE(ok("get_tracks_by_album", fmt::format(R"({{"artist":"{}","album":""}})", padded)).is_array());
}

TEST_F(LibraryQueryCommands, AnAlbumComesInDiscAndTrackOrderWithItsNumbers) {
  struct Row {
    std::string id, title;
    TrackNumbers numbers;
  };
  // Inserted in title order; tags never read (NULL) and read without a number (0) both count as unnumbered.
  const Row rows[] = {{"b", "Bonus", {}},
                      {"d2", "Despedida", {.disc = 2, .track = 1}},
                      {"dos", "Dos", {.disc = 1, .track = 2}},
                      {"uno", "Uno", {.track = 1}},
                      {"z", "Zeta", {.disc = 1, .track = 0}}};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // Called before the loop takes the lock, because add takes it as well.
    add(rows[i].id, "Mar", "Olas", static_cast<int>(i));
    auto db = lock_db(state->db);
    // add can only write titles made from a pattern and a number, so the real title is written
    // over it afterwards.
    ASSERT_TRUE((*db)->writer.execute("UPDATE tracks SET title = ?1 WHERE id = ?2", rows[i].title, rows[i].id));
    // "b" is skipped so that its numbers stay as a track whose tags were never read.
    if (rows[i].id != "b") {
      // The release is stored by file path, so this string must match the one add built.
      ASSERT_TRUE(set_track_release(**db, fmt::format("/music/{}.flac", rows[i].id), {.numbers = rows[i].numbers}));
    }
  }
  const auto album = ok("get_tracks_by_album", R"({"artist":"Mar","album":"Olas"})");
  // A missing disc sorts as disc 1 and a missing track number goes after the numbered ones of its
  // disc. So uno (track 1) and dos (track 2) lead, b and z follow without numbers, and d2 closes
  // as the only track of disc 2.
  EXPECT_EQ(ids_in(album), (std::vector<std::string>{"uno", "dos", "b", "z", "d2"}));
  std::vector<std::string> numbers;
  for (const auto& t : album.items)
    numbers.push_back(json::to_text(*t.find("disc_number")) + "/" + json::to_text(*t.find("track_number")));
  // The stored numbers are answered as they are, not as they were sorted: uno shows a null disc
  // although it is placed on disc 1, and the 0 stored for z comes back as null.
  EXPECT_EQ(numbers, (std::vector<std::string>{"null/1", "1/2", "null/null", "1/null", "2/1"}));
}

TEST_F(LibraryQueryCommands, PagesOfTheLibrary) {
  for (int i = 0; i < 12; ++i) add(fmt::format("t{:02}", i), "A", "B", i);
  // The limit is one above the largest page. It is lowered to 500 rather than refused, and the
  // answer reports the limit really used.
  auto page = ok("get_tracks_page", R"({"offset":2,"limit":501})");
  EXPECT_EQ(json::to_text(page).substr(0, 10), R"({"tracks":)");
  EXPECT_EQ(num(page, "total"), 12);
  EXPECT_EQ(num(page, "offset"), 2);
  EXPECT_EQ(num(page, "limit"), 500);
  // The newest is t11, so skipping two, t11 and t10, starts the page at t09.
  EXPECT_EQ(ids_in(*page.find("tracks")).front(), "t09") << "newest first";

  auto beyond = ok("get_tracks_page", R"({"offset":99,"limit":5})");
  EXPECT_TRUE(beyond.find("tracks")->items.empty());
  // An offset past the end is reported as the total, here 12 instead of 99.
  EXPECT_EQ(num(beyond, "offset"), 12);

  auto blank = ok("search_tracks_page", R"({"query":"   ","offset":0,"limit":5})");
  EXPECT_EQ(num(blank, "total"), 12) << "a blank query is the library page";
  EXPECT_EQ(ok("search_tracks", R"({"query":"  "})").items.size(), 12u);
  EXPECT_EQ(ok("get_recent_tracks", R"({"limit":1000})").items.size(), 12u);
  // A limit of 0 is accepted here and gives an empty list, whereas get_recent_tracks refuses it.
  EXPECT_TRUE(ok("get_recently_played_tracks", R"({"limit":0})").items.empty());
}

// The window scrolls while an import adds tracks at the top: every page is the page at its offset then, counted
// then, and the same page asked for again (from the cache) is the same answer.
TEST_F(LibraryQueryCommands, PagesScrolledWhileTracksAreAddedShowTheLibraryAsItIsThen) {
  for (int i = 0; i < 40; ++i) add(fmt::format("t{:02}", i), "A", "B", i % 3); // many equal times
  // The expected page, read straight from the table without the command or its caches. Equal times
  // fall back to rowid, the later insert first, which matters because the 40 tracks share only
  // three times.
  const auto at = [&](std::uint64_t offset) {
    std::vector<std::string> ids;
    auto db = lock_db(state->db);
    auto st = (*db)->reader.prepare("SELECT id FROM tracks ORDER BY created_at DESC, rowid DESC LIMIT 5 OFFSET ?1");
    EXPECT_TRUE(st && st->bind_all(static_cast<std::int64_t>(offset)));
    while (st && st->step().value_or(false)) ids.push_back(*st->text(0));
    return ids;
  };
  int added = 0;
  for (std::uint64_t offset = 0; offset < 60; offset += 5) {
    SCOPED_TRACE(offset);
    // The first two pages see the library unchanged; from offset 10 on, two tracks are added
    // before each page. That makes 20 by the last page, so offset 55 still finds a full page in a
    // library of 60.
    if (offset >= 10)
      for (int k = 0; k < 2; ++k) add(fmt::format("n{:02}", added++), "A", "B", 59);
    // The new tracks get second 59, later than all the first ones, so they enter at the top and
    // push every later row down by two.
    const std::string args = fmt::format(R"({{"offset":{},"limit":5}})", offset);
    const auto page = run("get_tracks_page", args);
    ASSERT_TRUE(page.ok) << page.json;
    const auto parsed = json::parse(page.json);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(ids_in(*parsed->find("tracks")), at(offset));
    EXPECT_EQ(num(*parsed, "total"), 40 + added);
    // Compares the whole text, so the repeated answer must match in its total and key order too,
    // not just in its ids.
    EXPECT_EQ(run("get_tracks_page", args).json, page.json);
  }
}

// The window's pages are read without the library's lock on handles of the file published with the lock's handle:
// a profile switch publishes its library's file before it gives the lock up, so no page after it is the old one's,
// from the cache or read, and coming back reads the first library again.
TEST_F(LibraryQueryCommands, AfterAProfileSwitchEveryPageIsTheNewLibrarys) {
  for (int i = 0; i < 12; ++i) add(fmt::format("t{:02}", i), "A", "B", i);
  std::filesystem::path first;
  {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    first = (*db)->path;
  }
  // Attaching takes a directory, so the way back below passes this path's parent; that only finds
  // the same library if the file has this name.
  ASSERT_EQ(first.filename(), "vornix.db");
  const std::filesystem::path other = home.home() / "other-profile";
  {
    // The handle lives only in this block, so the second library is filled and closed before it is
    // attached.
    auto db = open_database(other / "vornix.db");
    ASSERT_TRUE(db) << db.error().to_string();
    for (int i = 0; i < 3; ++i) {
      Track t;
      t.id = fmt::format("o{}", i);
      t.title = "Other";
      t.file_path = fmt::format("/music/{}.flac", t.id);
      t.created_at = "2024-01-01T00:00:00Z";
      ASSERT_TRUE(upsert_track(*db, t));
    }
  }
  // The slots hold plain pointers into the state, which keeps ownership of both the database and
  // the readers.
  AttachSlots slots{.db = state->db.get(), .readers = state->library_readers.get()};
  // The same arguments each time, so a page cached for one library would be the natural answer for
  // the other if the switch did not keep them apart.
  const auto page = [&] { return ok("get_tracks_page", R"({"offset":0,"limit":50})"); };
  ASSERT_EQ(num(page(), "total"), 12) << "a handle of the first library kept, and its page cached";

  ASSERT_TRUE(attach_profile_database(slots, other));
  auto switched = page();
  EXPECT_EQ(num(switched, "total"), 3);
  // All three have the same time, so the order comes from the tie rule: the last one inserted is
  // first.
  EXPECT_EQ(ids_in(*switched.find("tracks")), (std::vector<std::string>{"o2", "o1", "o0"}));

  ASSERT_TRUE(attach_profile_database(slots, first.parent_path()));
  EXPECT_EQ(num(page(), "total"), 12);
}

TEST_F(LibraryQueryCommands, APageServedStartsTheWarmUpOfItsNeighbours) {
  for (int i = 0; i < 30; ++i) add(fmt::format("t{:02}", i), "A", "B", i);
  // Clears the tier pinned in SetUp, so that the page at offset 10 starts its warm-up. Its
  // neighbours are the pages at offsets 0 and 20, which are asked for next.
  set_prefetch_hooks({});
  (void)ok("get_tracks_page", R"({"offset":10,"limit":10})");
  wait_for_prefetch_threads();
  // The warm-ups the next two pages start are held until the count is read, so that their own
  // lookups cannot race it: only the two pages served are counted.
  std::vector<std::function<void()>> held;
  set_prefetch_hooks({.effective_tier = {}, .spawn = [&held](std::string, std::function<void()> body) -> Status {
                        held.push_back(std::move(body));
                        return {};
                      }});
  // The count covers every lookup so far, so it is read after the first warm-up has finished and
  // only the difference is compared.
  const auto hits = cache_lookup_counters().hits.load();
  (void)ok("get_tracks_page", R"({"offset":20,"limit":10})");
  (void)ok("get_tracks_page", R"({"offset":0,"limit":10})");
  // One hit for each page: both were in the cache before they were asked for.
  EXPECT_EQ(cache_lookup_counters().hits.load(), hits + 2);
  // The hook refers to held, so it is removed before the bodies run: a body pushed during the loop
  // would upset the iteration over the vector.
  set_prefetch_hooks({});
  for (auto& body : held) body();
  wait_for_prefetch_threads();
}

TEST_F(LibraryQueryCommands, WhatTheLockedVaultHidesIsLeftOutEverywhere) {
  seed_two_artists();
  // The name is matched as written, so s1 and s2 disappear while s3, credited to "SECRET", stays
  // in sight.
  hide_artist("Secret");

  auto page = ok("get_tracks_page", R"({"offset":0,"limit":50})");
  EXPECT_EQ(ids_in(*page.find("tracks")), (std::vector<std::string>{"s3", "o3", "o2", "o1"}));
  EXPECT_EQ(num(page, "total"), 4) << "the total counts only what is in sight";

  struct Case {
    std::string_view command;
    std::string args;
    std::vector<std::string> ids;
  };
  // The commands match artist and album regardless of case while the vault does not, so asking for
  // "secret" still finds s3 and only s3.
  const Case lists[] = {
      {"get_tracks", "{}", {"s3", "o3", "o2", "o1"}},
      {"search_tracks", R"({"query":"Night"})", {"s3"}},
      {"get_recent_tracks", R"({"limit":10})", {"s3", "o3", "o2", "o1"}},
      {"get_tracks_by_artist", R"({"artist":"secret"})", {"s3"}},
      {"get_tracks_by_ids", R"({"ids":["s1","o1","s2"]})", {"o1"}},
      {"get_tracks_by_album", R"({"artist":"Secret","album":"night"})", {"s3"}},
  };
  for (const auto& c : lists) {
    SCOPED_TRACE(c.command);
    auto got = ok(std::string(c.command), c.args);
    EXPECT_EQ(ids_in(got), c.ids);
  }
  auto search_page = ok("search_tracks_page", R"({"query":"Night","offset":0,"limit":10})");
  EXPECT_EQ(ids_in(*search_page.find("tracks")), (std::vector<std::string>{"s3"}));

  // A hidden track answers null, exactly as an id that does not exist, so the answer does not tell
  // the two apart.
  EXPECT_EQ(run("get_track", R"({"id":"s1"})").json, "null");
  EXPECT_EQ(ok("get_track", R"({"id":" o1 "})").find("id")->text, "o1");
  EXPECT_EQ(run("get_track_count").json, "4");

  // Summaries: the hidden tracks neither count nor lend their covers.
  const auto artists = json::to_text(ok("get_artist_summaries", R"({"offset":0,"limit":10})"));
  // Only s3 is left of its artist, so the summary shows the name in that track's capitals. Open
  // borrows the cover of o2, the only one of its tracks that has one.
  EXPECT_EQ(artists, R"([{"artist":"Open","track_count":3,"cover_path":"/covers/o2.jpg","cover_track_id":"o2"},)"
                     R"({"artist":"SECRET","track_count":1,"cover_path":"/covers/s3.jpg","cover_track_id":"s3"}])");
  const auto albums = ok("get_album_summaries", R"({"offset":0,"limit":10})");
  ASSERT_EQ(albums.items.size(), 2u);
  for (const auto& a : albums.items) {
    if (a.find("album")->text != "Night") continue;
    EXPECT_EQ(num(a, "track_count"), 1);
    EXPECT_EQ(a.find("cover_track_id")->text, "s3");
  }

  set_vault_filter_source({});
  // Removing the filter is enough to bring the hidden tracks back; the test does not clear the
  // caches itself.
  EXPECT_EQ(run("get_track_count").json, "6");
  EXPECT_EQ(ok("get_tracks_by_artist", R"({"artist":"secret"})").items.size(), 3u);
}

// 40 tracks, the 20 newest private: a page of the locked library is cut from the visible tracks, and its total
// counts them alone, so that nothing tells how many are hidden.
TEST_F(LibraryQueryCommands, PagesOfTheLockedLibraryHideBeforeTheyCount) {
  // Numbers below 20 are Open and the rest Secret, so the hidden tracks fill the top of the
  // unfiltered list. Titles run from T000 to T039, so both "T0" and "0" match all of them.
  for (int n = 0; n < 40; ++n) add(fmt::format("t{:02}", n), n < 20 ? "Open" : "Secret", "A", n, std::nullopt, "T0{:02}");
  hide_artist("Secret");
  const auto open_ids = [](int from, int to) { // t{from-1} down to t{to}, newest first
    std::vector<std::string> ids;
    for (int n = from - 1; n >= to; --n) ids.push_back(fmt::format("t{:02}", n));
    return ids;
  };
  struct Case {
    std::string_view command;
    std::string args;
    std::vector<std::string> ids;
    std::int64_t total;
  };
  // Rows with a search text leave the ids empty because ranking decides their order; they are
  // checked by count and range below.
  const Case cases[] = {
      {"get_tracks_page", R"({"offset":0,"limit":10})", open_ids(20, 10), 20},
      {"get_tracks_page", R"({"offset":0,"limit":20})", open_ids(20, 0), 20},
      {"get_tracks_page", R"({"offset":10,"limit":10})", open_ids(10, 0), 20},
      {"get_tracks_page", R"({"offset":0,"limit":50})", open_ids(20, 0), 20},
      {"get_tracks_page", R"({"offset":20,"limit":10})", {}, 20},
      {"search_tracks_page", R"({"query":"","offset":10,"limit":10})", open_ids(10, 0), 20},
      {"search_tracks_page", R"({"query":"T0","offset":0,"limit":50})", {}, 20},
      {"search_tracks_page", R"({"query":"T0","offset":15,"limit":10})", {}, 20},
      {"search_tracks_page", R"({"query":"0","offset":0,"limit":50})", {}, 20}, // the substring search
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.command, c.args));
    for (int again = 0; again < 2; ++again) { // the second from the caches, where they serve
      auto page = ok(std::string(c.command), c.args);
      const auto ids = ids_in(*page.find("tracks"));
      EXPECT_EQ(num(page, "total"), c.total);
      // An empty query gives the library page, whose order is known, so its ids can be compared
      // exactly.
      if (c.command == "get_tracks_page" || c.args.find(R"("query":"")") != std::string::npos) {
        EXPECT_EQ(ids, c.ids);
      } else {
        // Ranked: the visible tracks alone, as many as the page holds.
        const std::size_t offset = c.args.find(R"("offset":15)") != std::string::npos ? 15 : 0;
        // With 20 visible tracks, offset 15 leaves 5 although the limit is 10, and offset 0 gives
        // all 20 under a limit of 50.
        EXPECT_EQ(ids.size(), std::min<std::size_t>(20 - offset, offset == 15 ? 10 : 50));
        // Ids have two digits with a leading zero, so comparing them as text orders them like
        // numbers, and anything below "t20" is an Open track.
        for (const auto& id : ids) EXPECT_LT(id, "t20") << id;
      }
    }
  }
  // The short lists cut at a limit cut it from what is in sight too.
  EXPECT_EQ(ids_in(ok("get_recent_tracks", R"({"limit":5})")), open_ids(20, 15));
  {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    // The two hidden tracks are played last. If the limit of 1 were applied before hiding, the
    // list below would be empty instead of holding t05.
    for (const auto* id : {"t05", "t30", "t31"}) ASSERT_TRUE(insert_play_history(**db, id));
  }
  EXPECT_EQ(ids_in(ok("get_recently_played_tracks", R"({"limit":1})")), std::vector<std::string>{"t05"});
  auto global = ok("global_search_cmd", R"({"query":"T0","limitTracks":6})");
  int tracks = 0;
  for (const auto& hit : global.find("results")->items) {
    // The global search mixes kinds of results, and only the tracks are bound by limitTracks.
    if (hit.find("kind")->text != "track") continue;
    ++tracks;
    EXPECT_LT(hit.find("id")->text, "t20");
  }
  EXPECT_EQ(tracks, 6) << "the hits are the first six of the visible tracks";

  set_vault_filter_source({});
  auto whole = ok("get_tracks_page", R"({"offset":0,"limit":10})");
  EXPECT_EQ(num(whole, "total"), 40);
  EXPECT_EQ(ids_in(*whole.find("tracks")), open_ids(40, 30));
}

TEST_F(LibraryQueryCommands, AVaultFailureIsTheAnswer) {
  seed_two_artists();
  // The source fails instead of giving a filter. Each command must pass that error on, since
  // answering without a filter would show the hidden tracks.
  set_vault_filter_source([](AppState&, Database&) -> Result<std::shared_ptr<const TrackFilter>> { return fail("VAULT_BUSY"); });
  for (const auto* command : {"get_tracks", "get_track_count", "get_artist_summaries", "get_album_summaries"}) {
    SCOPED_TRACE(command);
    // One argument text serves all four commands, including those that run without offset or limit
    // elsewhere.
    EXPECT_EQ(error(command, R"({"offset":0,"limit":5})"), "VAULT_BUSY");
  }
}

TEST_F(LibraryQueryCommands, ArtistSummariesMergeWrittenForms) {
  EXPECT_EQ(run("get_track_count").json, "0");
  seed_two_artists();
  add("ft", "Secret feat. Open", "Night", 7);
  add("u1", "", "Loose", 8);
  add("u2", "", "Loose", 9);
  const auto artists = ok("get_artist_summaries", R"({"offset":0,"limit":10000})");
  std::vector<std::pair<std::string, std::int64_t>> got;
  for (const auto& a : artists.items) got.emplace_back(a.find("artist")->text, num(a, "track_count"));
  // Secret counts s1, s2, the capitals of s3 and the "feat." credit, which makes 4, while Open
  // stays at 3 because a featured name is not counted for it. Tracks with an empty artist are
  // gathered under a placeholder name.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::int64_t>>{{"Artista desconocido", 2}, {"Open", 3}, {"Secret", 4}}));
  // There are three artists, so offset 3 is just past the end and gives an empty list, not an
  // error.
  EXPECT_TRUE(ok("get_artist_summaries", R"({"offset":3,"limit":10})").items.empty());
}

TEST_F(LibraryQueryCommands, TracksByIdsAndTheSavedPlayerState) {
  seed_two_artists();
  // A repeated id is answered once and an unknown one is left out without an error. The order is
  // not that of the request, so a caller has to match by id.
  EXPECT_EQ(ids_in(ok("get_tracks_by_ids", R"({"ids":["s1","o1","s1","nothing"]})")), (std::vector<std::string>{"o1", "s1"}));
  EXPECT_TRUE(ok("get_tracks_by_ids", R"({"ids":[]})").items.empty());
  EXPECT_EQ(run("get_track", R"({"id":"nothing"})").json, "null");

  // With nothing saved the command still answers a complete state with default values, not null.
  EXPECT_EQ(run("get_playback_state").json,
            R"({"track_id":null,"position_secs":0.0,"queue":[],"shuffle":false,"repeat":"off","is_playing":false})");
  {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE(save_playback_state_row(**db, PlaybackState{.track_id = "o1",
                                                            .position_secs = 12.5,
                                                            .queue = {"o1", "o2"},
                                                            .shuffle = true,
                                                            .repeat = "all",
                                                            .is_playing = true}));
  }
  EXPECT_EQ(run("get_playback_state").json,
            R"({"track_id":"o1","position_secs":12.5,"queue":["o1","o2"],"shuffle":true,"repeat":"all","is_playing":true})");
}

} // namespace
} // namespace vornix::testing

namespace vornix::testing {
namespace {

// Bytes of the binary search answer (a JSON array of numbers) as text, anything else as it came.
std::string answer_bytes(const std::string& json_text) {
  auto v = json::parse(json_text);
  const auto is_number = [](const json::Value& b) {
    return b.kind == json::Value::Kind::UInt || b.kind == json::Value::Kind::Int;
  };
  // Only the first item is looked at to tell bytes from a list of objects. Text that does not
  // parse, is not an array or is empty is returned unchanged, so callers can search any answer the
  // same way.
  if (!v || !v->is_array() || v->items.empty() || !is_number(v->items[0])) return json_text;
  std::string out;
  for (const auto& b : v->items)
    out.push_back(static_cast<char>(b.kind == json::Value::Kind::UInt ? b.uinteger : static_cast<std::uint64_t>(b.integer)));
  return out;
}

// Every answer that carries the track's row says that it has a fingerprint, and none carries the text: kilobytes a
// track, a gigabyte for the whole list of a library that the idle pass has fingerprinted.
TEST_F(LibraryQueryCommands, NoAnswerCarriesAFingerprintText) {
  add("fp1", "Mar", "Olas", 1, std::nullopt, "Brisa {}");
  add("bare", "Mar", "Olas", 2, std::nullopt, "Brisa {}");
  std::string text = "cp:2147483647";
  // The largest product is 1000003 × 1199 = 1199003597, which still fits a 32-bit int. The text
  // comes to about 12,000 characters, well above the size allowed for an answer at the end.
  for (int i = 0; i < 1200; ++i) text += fmt::format(",{}", 1000003 * i % 2147483647);
  // A playlist lists the tracks whose files are there.
  const auto file = music_dir / "fp1.flac";
  std::ofstream(file) << "flac";
  {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE(set_track_acoustic_fingerprint(**db, "fp1", text));
    // Points the row at the file just written, since add stores a path under /music.
    ASSERT_TRUE((*db)->writer.execute("UPDATE tracks SET file_path = ?1 WHERE id = 'fp1'", file.string()));
  }
  ASSERT_TRUE(run("toggle_pin", R"({"trackId":"fp1"})").ok);
  auto playlist = json::parse(run("create_playlist", R"({"input":{"name":"Mix"}})").json);
  ASSERT_TRUE(playlist && playlist->find("id"));
  const std::string playlist_id = playlist->find("id")->text;
  ASSERT_TRUE(run("add_track_to_playlist", fmt::format(R"({{"playlistId":"{}","trackId":"fp1"}})", playlist_id)).ok);
  // The fingerprint and the path were written straight to the database, so cached answers are
  // dropped to make the commands read the rows as they are now.
  invalidate_library_caches();
  struct Case {
    std::string_view command;
    std::string args;
  };
  const Case cases[] = {
      {"get_tracks", "{}"},
      {"get_tracks_page", R"({"offset":0,"limit":200})"},
      {"get_track", R"({"id":"fp1"})"},
      {"get_tracks_by_ids", R"({"ids":["fp1","bare"]})"},
      {"get_tracks_by_artist", R"({"artist":"Mar"})"},
      {"get_tracks_by_album", R"({"artist":"Mar","album":"Olas"})"},
      {"search_tracks", R"({"query":"Brisa"})"},
      {"search_tracks_page", R"({"query":"Brisa","offset":0,"limit":10})"},
      {"global_search_cmd", R"({"query":"Brisa 1"})"},
      {"global_search_bin_cmd", R"({"query":"Brisa 1"})"},
      {"get_recent_tracks", R"({"limit":10})"},
      {"get_pinned_tracks", "{}"},
      {"get_playlist_tracks", fmt::format(R"({{"playlistId":"{}"}})", playlist_id)},
  };
  // The first 40 characters, reaching past the first few numbers, are enough to recognise the text
  // even if an answer carried only its beginning.
  const std::string head = text.substr(0, 40);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = run(std::string(c.command), c.args);
    ASSERT_TRUE(r.ok) << r.json;
    const std::string seen = answer_bytes(r.json);
    // Checked first, because an answer without the track would pass the checks for missing text
    // without proving anything.
    EXPECT_NE(seen.find("fp1"), std::string::npos) << "the track is in the answer: " << r.json.substr(0, 400);
    EXPECT_EQ(seen.find(head), std::string::npos) << "the fingerprint text is in the answer";
    EXPECT_EQ(seen.find("acoustic_fingerprint"), std::string::npos);
    // Only JSON text can be searched for the key; the decoded binary answer has its own layout.
    // "bare" was given no fingerprint, so the true has to come from fp1.
    if (seen.front() == '{' || seen.front() == '[') {
      EXPECT_NE(seen.find(R"("has_fingerprint":true)"), std::string::npos) << r.json.substr(0, 400);
    }
    // Measured on the raw answer. The fingerprint alone is longer than this, so it would break the
    // limit in whatever form it was carried.
    EXPECT_LT(r.json.size(), 8000u);
  }
}

} // namespace
} // namespace vornix::testing
