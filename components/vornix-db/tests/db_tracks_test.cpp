// The track store, search, listings, selectors, ingest rows, the ingest cache and the repair pass,
// on real library files in temporary folders.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <unordered_set>
#include <utility>

#include "vornix/base/clock.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/time.hpp"
#include "vornix/db/check_repair.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/history_store.hpp"
#include "vornix/db/ingest_cache.hpp"
#include "vornix/db/ingest_jobs.hpp"
#include "vornix/db/library_writes.hpp"
#include "vornix/db/manual_order_store.hpp"
#include "vornix/db/rows.hpp"
#include "vornix/db/search.hpp"
#include "vornix/db/track_data.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;

// Checks the library database through its own functions, comparing what they return with what
// plain SQL finds in the same file. The fixture opens a fresh database for each of its tests; a
// test builds rows with track(), writes them with store(), often bends them by raw SQL into states
// the normal write path would not give, then runs the function under test. Database must be open
// before track() is called, because artist and album go through its interner. The DbRows tests
// near the end do without the fixture: one checks pure text helpers, the other reads a small table
// of its own.
class DbTracks : public ::testing::Test {
protected:
  void SetUp() override {
    // A failed assertion here keeps the test body from running, so db() may dereference the
    // optional without a check.
    auto opened = open_database(dir_ / "vornix.db");
    ASSERT_TRUE(opened) << opened.error().to_string();
    db_.emplace(std::move(*opened));
  }
  Database& db() { return *db_; }

  // The path is built from the id, so two calls with the same id describe the same file. The
  // upsert test relies on this to hit an existing path, and sets file_path by hand where it wants
  // a clash.
  Track track(std::string id, std::string title, std::string artist = "Artista", std::string album = "Album") {
    Track t;
    t.id = id;
    t.title = std::move(title);
    t.artist = db().interner.intern(artist);
    t.album = db().interner.intern(album);
    t.file_path = "/music/" + id + ".flac";
    // The day stays between 1 and 9, so it always fits behind the literal 0. The first track gets
    // 1 % 9 + 1 = 2, the eighth gets 9 and the ninth wraps to 1. Creation times therefore repeat
    // from the tenth track on, and do not simply rise with insertion.
    t.created_at = "2024-01-0" + std::to_string(++counter_ % 9 + 1) + "T00:00:00+00:00";
    t.duration_secs = 200;
    return t;
  }
  // A failed assertion marks the test as failed but returns from this helper alone; the calling
  // test goes on.
  void store(const Track& t) { ASSERT_TRUE(upsert_track(db(), t)); }
  // Reads through the writer connection and dereferences at once, so the statement has to succeed
  // and yield a number. An aggregate such as COUNT(*) yields a row even when nothing matches.
  std::int64_t count(std::string_view sql) { return *db().writer.query_int64(sql); }

  // Declared before db_, so it is destroyed after it: the database closes while its folder object
  // still exists. Swapping the two members would reverse that.
  testing::TempDir dir_;
  std::optional<Database> db_;
  int counter_ = 0;
};

TEST_F(DbTracks, UpsertOnAnExistingPathKeepsIdentityAndNonNullFacts) {
  Track a = track("a", "Uno");
  a.replaygain_lufs = -9.0;
  a.bpm = 120;
  a.semantic_tags = std::vector<std::string>{"calm"};
  a.source_url = "https://example.com/a";
  store(a);
  // Same id and path as before, but loudness, tempo, tags and source address are left unset. An
  // unset value in the second write must not erase the stored one, while the title, which is set,
  // replaces the old.
  Track again = track("a", "Uno (remaster)");
  // A time far from the first one, so that the check on created_at can tell the kept value from
  // the new one.
  again.created_at = "2030-01-01T00:00:00+00:00";
  again.year = 1999;
  store(again);
  auto t = get_track_by_id(db(), "a");
  ASSERT_TRUE(t && *t);
  EXPECT_EQ((*t)->title, "Uno (remaster)");
  EXPECT_EQ((*t)->created_at, a.created_at);
  EXPECT_EQ((*t)->replaygain_lufs, -9.0);
  EXPECT_EQ((*t)->bpm, 120.0);
  EXPECT_EQ((*t)->semantic_tags, (std::vector<std::string>{"calm"}));
  EXPECT_EQ((*t)->source_url, "https://example.com/a");
  // The search index has to follow the title change in the same upsert; exactly one index row may
  // carry the new title.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks_fts WHERE track_id = 'a' AND title = 'Uno (remaster)'"), 1);

  Track clash = track("a", "Otro");
  clash.file_path = "/music/other.flac";
  EXPECT_FALSE(upsert_track(db(), clash)); // the id is stored under another path
}

TEST_F(DbTracks, RowReaderRulesAndSharedTexts) {
  store(track("a", "Uno", "Luna"));
  store(track("b", "Dos", "Luna"));
  // Bends one row into values that upsert_track would not write. 3000000000 is above the 32-bit
  // maximum of 2147483647, 2 is neither 0 nor 1, 'x' is no number, and the tags are a plain list
  // instead of JSON. The first, third and fourth read as none and the 2 reads as true, all without
  // failing the row.
  ASSERT_TRUE(db().writer.execute_batch("UPDATE tracks SET sample_rate = 3000000000, audio_corrupt = 2, replaygain_track_peak = 'x', "
                                        "semantic_tags = 'calm, happy', duration_secs = 180 WHERE id = 'a';"));
  auto a = get_track_by_id(db(), "a");
  auto b = get_track_by_id(db(), "b");
  ASSERT_TRUE(a && *a && b && *b);
  // The two tracks come from two separate reads, so the shared text must outlive a single query;
  // equal content alone would not satisfy this check.
  EXPECT_TRUE((*a)->artist.same_instance((*b)->artist));
  EXPECT_FALSE((*a)->sample_rate);
  EXPECT_EQ((*a)->audio_corrupt, true);
  EXPECT_FALSE((*a)->replaygain_track_peak);
  EXPECT_FALSE((*a)->semantic_tags);
  EXPECT_EQ((*a)->duration_secs, 180.0);
  // The same oversized number that is tolerated in sample_rate fails the whole row in year.
  // Columns differ in strictness, and here the result itself is an error.
  ASSERT_TRUE(db().writer.execute_batch("UPDATE tracks SET year = 3000000000 WHERE id = 'b';"));
  EXPECT_FALSE(get_track_by_id(db(), "b"));
  // An unknown id is a success holding nothing, which callers can tell from the error just above.
  EXPECT_EQ(get_track_by_id(db(), "nope"), Result<std::optional<Track>>(std::nullopt));
}

TEST_F(DbTracks, TrackJsonForm) {
  Track t = track("a", "Uno");
  t.duration_secs = 200;
  t.file_missing = false;
  // A list that is set but empty must come out as [], which is different from a list that is
  // unset.
  t.semantic_tags = std::vector<std::string>{};
  // JSON has no way to write NaN, so the value has to come out as null or the page could not parse
  // the text.
  t.bpm = std::numeric_limits<double>::quiet_NaN();
  // Two kinds of unset field show here. Year, genre, cover, bitrate and format are written as
  // null, while unset loudness and source address are left out altogether. The duration keeps its
  // decimal point, 200.0, and created_at is spliced in because it depends on the fixture's
  // counter.
  EXPECT_EQ(serialize_track(t),
            R"({"id":"a","title":"Uno","artist":"Artista","album":"Album","year":null,"genre":null,"duration_secs":200.0,)"
            R"("file_path":"/music/a.flac","cover_path":null,"bitrate":null,"format":null,"created_at":")" +
                t.created_at + R"(","bpm":null,"has_fingerprint":false,"file_missing":false,"semantic_tags":[]})");
  EXPECT_EQ(serialize_track(std::optional<Track>{}), "null");
  // The page learns that there is a fingerprint, never its text (kilobytes per track).
  struct Case {
    std::string_view name;
    std::optional<std::string> text;
    std::string_view flag;
  };
  const Case cases[] = {{"Chromaprint text", "cp:" + std::string(9000, '7'), R"("has_fingerprint":true)"},
                        {"internal text", "ac:0011223344556677", R"("has_fingerprint":true)"},
                        {"empty text", "", R"("has_fingerprint":false)"},
                        {"none", std::nullopt, R"("has_fingerprint":false)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t.acoustic_fingerprint = c.text;
    // The single form and the list form are both checked, so that neither can leak the text on its
    // own.
    for (const auto& json : {serialize_track(t), serialize_tracks({t, t})}) {
      EXPECT_NE(json.find(c.flag), std::string::npos) << json;
      EXPECT_EQ(json.find("acoustic_fingerprint"), std::string::npos) << json;
      // Searching for an empty string succeeds at position 0 of any text, so the check that the
      // fingerprint is absent makes sense only for a non-empty one.
      if (c.text && !c.text->empty()) {
        EXPECT_EQ(json.find(*c.text), std::string::npos) << json;
      }
    }
  }
}

TEST_F(DbTracks, DeleteRemovesDependentRowsAndEveryPlaylistReference) {
  store(track("a", "Uno"));
  store(track("b", "Dos"));
  // Gives the track one row in each dependent table, and three kinds of playlist: one naming it
  // three times among others, one without it and one holding nothing else.
  ASSERT_TRUE(db().writer.execute_batch(
      "INSERT INTO pinned_tracks VALUES ('a', 0); INSERT INTO play_history (track_id, played_at) VALUES ('a', 'x');"
      "INSERT INTO track_lyrics (track_id, fetched_at) VALUES ('a', 'x'); INSERT INTO track_precompute (track_id, computed_at) VALUES ('a', 'x');"
      "INSERT INTO user_sort_order VALUES ('vornix:section:library', 'a', 1000);"
      "INSERT INTO playlists (id, name, track_ids_json, created_at) VALUES ('p1', 'P', '[\"a\",\"b\",\"a\",\"a\"]', 'x'), "
      "('p2', 'Q', '[\"b\"]', 'y'), ('p3', 'R', '[\"a\"]', 'z');"));
  ASSERT_TRUE(delete_track(db(), "a"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks WHERE id = 'a'"), 0);
  // The table names are fixed literals in this loop, which is why they can be joined into the SQL
  // text; a table name cannot be bound as a parameter.
  for (auto table : {"pinned_tracks", "play_history", "track_lyrics", "track_precompute", "user_sort_order"})
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE track_id = 'a'"), 0) << table;
  // All three mentions of a go, not just the first, and b stays. A playlist that held only a
  // becomes an empty list and is itself kept.
  EXPECT_EQ(*db().writer.query_text("SELECT track_ids_json FROM playlists WHERE id = 'p1'"), R"(["b"])");
  EXPECT_EQ(*db().writer.query_text("SELECT track_ids_json FROM playlists WHERE id = 'p3'"), "[]");
  // Deleting an id that has no row counts as success, so a caller may repeat a delete.
  EXPECT_TRUE(delete_track(db(), "never-stored"));
}

TEST_F(DbTracks, ReplaceFileNeverTakesAnotherTracksPathAndResetsDerivedFacts) {
  Track a = track("a", "Uno");
  a.replaygain_lufs = -8;
  a.cover_path = "/c/a.jpg";
  store(a);
  store(track("b", "Dos"));
  // Puts the track into the state that a new file should end: flagged missing and corrupt, with a
  // precomputed row taken from the old audio.
  ASSERT_TRUE(db().writer.execute_batch("INSERT INTO track_precompute (track_id, computed_at) VALUES ('a', 'x'); UPDATE tracks SET "
                                        "file_missing = 1, audio_corrupt = 1 WHERE id = 'a';"));
  // Gives b a dependent row, so that a refusal that had already cleared the other track away would
  // be noticed through its lost history.
  ASSERT_TRUE(insert_play_history(db(), "b"));
  // Both calls pass the same facts and differ in the path alone, so the refusal and the later
  // success can be put down to the path. Cover and source address are left unset on purpose.
  const auto move_a_to = [&](std::string path) {
    return replace_track_file(db(), {.track_id = "a",
                                     .file_path = std::move(path),
                                     .cover_path = std::nullopt,
                                     .title = "Uno",
                                     .artist = "Artista",
                                     .album = "Album",
                                     .duration_secs = 210,
                                     .bitrate = 320,
                                     .format = "flac",
                                     .source_url = std::nullopt});
  };
  // Onto the path of another track: refused, and both rows stay as they were.
  auto taken = move_a_to((*get_track_by_id(db(), "b"))->file_path);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().to_string().find("pertenece a otra pista"), std::string::npos) << taken.error().to_string();
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks WHERE id = 'b'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM play_history WHERE track_id = 'b'"), 1);
  // The refusal must come before anything is changed: the loudness of a, which a successful
  // replacement clears, is still there.
  EXPECT_EQ((*get_track_by_id(db(), "a"))->replaygain_lufs, -8);

  ASSERT_TRUE(move_a_to("/music/new.flac"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks WHERE id = 'b'"), 1);
  auto t = *get_track_by_id(db(), "a");
  EXPECT_EQ(t->file_path, "/music/new.flac");
  // No new cover was given, so the old one stays. Loudness is treated the other way round: it was
  // measured on the old file and is cleared.
  EXPECT_EQ(t->cover_path, "/c/a.jpg");
  EXPECT_FALSE(t->replaygain_lufs);
  EXPECT_EQ(t->file_missing, false);
  EXPECT_EQ(t->audio_corrupt, false);
  // The precomputed row describes the old audio, so it has to go along with the old file.
  EXPECT_EQ(count("SELECT COUNT(*) FROM track_precompute"), 0);
}

TEST_F(DbTracks, LibraryPagesClampAndFollowTheManualOrder) {
  for (int i = 0; i < 5; ++i) store(track("t" + std::to_string(i), "T" + std::to_string(i)));
  // A limit of 0 is raised to 1, so a page of an unemptied library holds at least one track.
  auto page = get_library_page(db(), 0, 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->limit, 1u);
  EXPECT_EQ(page->tracks.size(), 1u);
  // Both values are cut: the limit from 1000 to 500, and the offset from 99 to the total of 5. The
  // result is a valid empty page past the last track, not an error.
  page = get_library_page(db(), 99, 1000);
  EXPECT_EQ(page->limit, 500u);
  EXPECT_EQ(page->offset, 5u);
  EXPECT_TRUE(page->tracks.empty());
  // Only two of the five tracks get a place in the manual order. They must come first, in the
  // order of their positions, and the other three must still follow them on the page.
  ASSERT_TRUE(db().writer.execute_batch("INSERT INTO user_sort_order VALUES ('vornix:section:library', 't0', 1000), ('vornix:section:library', 't3', 2000);"));
  page = get_library_page(db(), 0, 10);
  ASSERT_EQ(page->tracks.size(), 5u);
  EXPECT_EQ(page->tracks[0].id, "t0");
  EXPECT_EQ(page->tracks[1].id, "t3");

  // The repeated t2 is returned once and the unknown x is dropped without an error. The result
  // does not follow the order of the request, so a caller that needs that order has to sort for
  // itself.
  auto list = get_tracks_by_id_list(db(), {"t2", "t1", "t2", "x"});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "t1");
  EXPECT_EQ((*list)[1].id, "t2");

  // A walk by id in steps of two meets every track once, whatever the manual order, and ends empty.
  std::vector<std::string> walked;
  // An empty id starts before the first track. Five tracks in steps of two arrive as 2, 2, 1 and
  // then 0, and the empty step ends the loop.
  for (std::string after;;) {
    auto step = list_tracks_after_id(db(), after, 2);
    ASSERT_TRUE(step) << step.error().to_string();
    ASSERT_LE(step->size(), 2u);
    if (step->empty()) break;
    for (const auto& t : *step) walked.push_back(t.id);
    // The last id of a step is where the next one begins, excluded. The size assertion above also
    // bounds each step, so a track that was returned twice would show in the final list.
    after = step->back().id;
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"t0", "t1", "t2", "t3", "t4"}));
}

// Scrolling on from a page seeks to where it ended; every page is still the one OFFSET gives, across equal
// creation times, after a write between two pages, and after the manual order comes and goes.
// Whoever reads them, scrolled pages are the pages by offset and count every track, whatever was written between
// two of them: a page placed from the last one's key after tracks were added must show every added track once.
TEST_F(DbTracks, ScrolledPagesAreTheOffsetPagesWhateverWasWrittenBetween) {
  for (int i = 0; i < 23; ++i) {
    Track t = track("t" + std::to_string(i), "T");
    // Spreads 23 tracks over three times: 8, 8 and 7 of them. In descending order the groups
    // change after places 7 and 15, while pages break at 4, 8, 12, 16 and 20, so each of these
    // breaks falls between equal times and the rowid has to decide.
    t.created_at = "2024-01-0" + std::to_string(i % 3 + 1) + "T00:00:00+00:00"; // many equal times
    store(t);
  }
  // The reference answer, built with a plain OFFSET query that keeps no state between calls. Newer
  // rowids come first among equal times, and the page function has to agree with that.
  const auto by_offset = [&](std::uint64_t offset) {
    std::vector<std::string> ids;
    auto st = db().reader.prepare("SELECT id FROM tracks ORDER BY created_at DESC, rowid DESC LIMIT 4 OFFSET ?1");
    EXPECT_TRUE(st && st->bind_all(static_cast<std::int64_t>(offset)));
    while (st && st->step().value_or(false)) ids.push_back(*st->text(0));
    return ids;
  };
  // Also compares the total with a fresh count on each page. A page placed from a remembered key
  // could return the right rows and still carry an outdated total.
  const auto page_ids = [&](std::uint64_t offset, PageRead read) {
    auto page = get_library_page(db(), offset, 4, read);
    EXPECT_TRUE(page) << page.error().to_string();
    std::vector<std::string> ids;
    if (page) {
      EXPECT_EQ(page->total, static_cast<std::uint64_t>(count("SELECT COUNT(*) FROM tracks"))) << offset;
      for (const auto& t : page->tracks) ids.push_back(t.id);
    }
    return ids;
  };
  // The id at a place of the order, as each pass finds it.
  const auto at = [&](int place) {
    // Looked up at the moment a step runs, since the rows at a given place differ from pass to
    // pass. Place 2 lies on the first page and place 30 well beyond the pages read before the
    // write.
    return *db().writer.query_text("SELECT id FROM tracks ORDER BY created_at DESC, rowid DESC LIMIT 1 OFFSET ?1", place);
  };
  int added = 0;
  // Ids carry a running number that is not reset between steps or between the two passes, so an
  // added track cannot collide with an earlier one.
  const auto add = [&](std::string_view created_at) {
    Track t = track("new" + std::to_string(added++), "N");
    t.created_at = std::string(created_at);
    store(t);
  };
  // A write is paired with a flag for repeating it. A single write tests one shift under the
  // reader; a repeated one tests that the shifts add up correctly over a whole scroll.
  struct Step {
    std::string_view what;
    std::function<void()> write;
    bool each_page = false; // written before every page from the third on, as an import writes its turns
  };
  const Step steps[] = {
      {"nothing", [] {}},
      {"a track in the middle", [&] { add("2024-01-02T00:00:00+00:00"); }},
      {"tracks at the top", [&] { add("2031-01-01T00:00:00+00:00"), add("2031-01-01T00:00:00+00:00"); }},
      {"tracks at the top before every page",
       [&] {
         // Three rows above the reader before each page of four: the place of an old row moves by
         // three each time, so a stale offset would show most of a page again.
         for (int i = 0; i < 3; ++i) add("2032-01-01T00:00:00+00:00");
       },
       true},
      {"a track below every page", [&] { add("2000-01-01T00:00:00+00:00"); }, true},
      {"a track at the anchor's own time", [&] { add("2024-01-02T00:00:00+00:00"); }, true},
      {"an added track gone again",
       [&] {
         add("2033-01-01T00:00:00+00:00");
         // The counter was already raised by add(), so the track just added bears the number
         // before it. The row count ends where it began, though two commits have happened.
         ASSERT_TRUE(delete_track(db(), "new" + std::to_string(added - 1)));
       }},
      {"a title changed", [&] { ASSERT_TRUE(db().writer.execute("UPDATE tracks SET title = 'X' WHERE id = 't3'")); }},
      {"a track above the pages deleted", [&] { ASSERT_TRUE(delete_track(db(), at(2))); }},
      {"a track below the pages deleted", [&] { ASSERT_TRUE(delete_track(db(), at(30))); }},
      {"the newest track deleted, then one added in its rowid",
       [&] {
         // SQLite normally gives a new row the largest rowid plus one, so deleting the newest row
         // lets the next insert take the same number. A remembered rowid then names another track,
         // with another creation time.
         const std::string newest = *db().writer.query_text("SELECT id FROM tracks ORDER BY rowid DESC LIMIT 1");
         ASSERT_TRUE(delete_track(db(), newest));
         add("2024-01-01T00:00:00+00:00");
       }},
      {"a creation time changed",
       [&] { ASSERT_TRUE(db().writer.execute("UPDATE tracks SET created_at = '2030-01-01' WHERE id = ?1", at(30))); }},
      {"the manual order set", [&] { ASSERT_TRUE(replace_section_order(db(), kLibrarySection, {"t5"})); }},
      {"the manual order gone", [&] { ASSERT_TRUE(db().writer.execute("DELETE FROM user_sort_order")); }},
  };
  // The second pass runs on the database the first one left behind, with the added tracks still in
  // it. The steps have to work from any starting content, and no step may assume the 23 original
  // rows.
  for (const PageRead read : {PageRead::OwnHandle, PageRead::UnderLibraryLock}) {
    SCOPED_TRACE(read == PageRead::OwnHandle ? "own handle" : "under the lock");
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      // Early steps scroll well past the end, where both sides must be empty. Later ones have more
      // rows: the three-at-the-top step alone runs at 11 offsets, 8 to 48, and adds 33.
      for (std::uint64_t offset = 0; offset <= 48; offset += 4) {
        // Offsets 0 and 4 are read before the write, so that there is a previous page to continue
        // from when the rows change.
        if (offset == 8 || (step.each_page && offset > 8)) step.write();
        // A manual order pages its own way; the pages after it are checked again.
        const auto ids = page_ids(offset, read);
        // While a manual order exists the plain query is not the right answer, so only the ids go
        // uncompared; the page is still read and its total still checked. The order set in one
        // step lasts into the first two pages of the next, which then removes it.
        if (!*section_has_manual_order(db(), kLibrarySection)) {
          EXPECT_EQ(ids, by_offset(offset)) << offset;
        }
      }
    }
  }
}

// A reader of its own may read while another thread's commit has landed and is not yet published: the rows it sees
// are then no version's, and a page placed from an older read's anchor would count without the commit's changes.
TEST_F(DbTracks, APageReadWhileACommitIsNotYetPublishedIsStillThePageByOffset) {
  for (int i = 0; i < 23; ++i) store(track("t" + std::to_string(i), "T"));
  // A second handle on the same file, so its reads are not tied to the writer that is committing.
  auto reader = open_database_for_reading(db().path);
  ASSERT_TRUE(reader) << reader.error().to_string();
  const auto by_offset = [&](std::uint64_t offset) {
    std::vector<std::string> ids;
    auto st = reader->reader.prepare("SELECT id FROM tracks ORDER BY created_at DESC, rowid DESC LIMIT 4 OFFSET ?1");
    EXPECT_TRUE(st && st->bind_all(static_cast<std::int64_t>(offset)));
    while (st && st->step().value_or(false)) ids.push_back(*st->text(0));
    return ids;
  };
  const auto page_ids = [&](std::uint64_t offset) {
    auto page = get_library_page(*reader, offset, 4, PageRead::OwnHandle);
    EXPECT_TRUE(page) << page.error().to_string();
    std::vector<std::string> ids;
    // A failed read becomes an empty list here, which then fails the comparison instead of
    // dereferencing a missing page.
    for (const auto& t : page ? page->tracks : std::vector<Track>{}) ids.push_back(t.id);
    return ids;
  };
  // Place 1 is on the first page, above where the second one starts; place 9 is below it. Moving
  // that one to 2032 makes it cross the anchor, and deleting the other pulls the rows below up by
  // one.
  const auto top = [&](int place) {
    return *db().writer.query_text("SELECT id FROM tracks ORDER BY created_at DESC, rowid DESC LIMIT 1 OFFSET ?1", place);
  };
  struct Write {
    std::string_view what;
    std::function<void()> write;
  };
  int added = 0;
  const Write writes[] = {
      {"a track above the anchor deleted", [&] { ASSERT_TRUE(db().writer.execute("DELETE FROM tracks WHERE id = ?1", top(1))); }},
      {"a track added above the anchor",
       [&] {
         Track t = track("new" + std::to_string(added++), "N");
         t.created_at = "2031-01-01T00:00:00+00:00";
         store(t);
       }},
      {"a track's time moved above the anchor",
       [&] { ASSERT_TRUE(db().writer.execute("UPDATE tracks SET created_at = '2032-01-01' WHERE id = ?1", top(9))); }},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.what);
    // The first page keeps the anchor the second is placed from.
    ASSERT_EQ(page_ids(0), by_offset(0));
    // Filled inside the hook and compared after the write is over, so the comparison does not run
    // in the middle of a commit.
    std::vector<std::string> seen, expected;
    bool ran = false;
    const std::function<void()> seam = [&] {
      // Lets the body run once per write, even if the hook is called again. The flag is set before
      // the reads, so a nested call would return at once as well.
      if (std::exchange(ran, true)) return;
      // Both reads happen at the same moment, after the commit has landed and before it is
      // published. The expected page must already include the change, because the reader's own SQL
      // sees it.
      seen = page_ids(4);
      expected = by_offset(4);
    };
    // Passes the address of a local object, so the hook has to be taken out before the object's
    // scope ends. A failed assertion within the write returns from its lambda only, so the line
    // that clears the hook is still reached.
    set_commit_landed_seam(&seam);
    w.write();
    set_commit_landed_seam(nullptr);
    // Without this check, a hook that was not called would leave two empty lists, which compare as
    // equal.
    ASSERT_TRUE(ran);
    EXPECT_EQ(seen, expected);
    // Read again once the version is out: what the page function remembered from the unpublished
    // moment must not spoil later pages.
    EXPECT_EQ(page_ids(4), by_offset(4)) << "after the commit was published";
  }
}

TEST_F(DbTracks, SearchFullTextThenLikeFallback) {
  Track a = track("a", "Roja", "Luna");
  Track b = track("b", "Mar", "Luna Roja");
  Track c = track("c", "Canción", "Beyoncé");
  Track d = track("d", "Second", "X");
  for (const auto& t : {a, b, c, d}) store(t);

  // The two words may sit in different columns. Track a has Roja as its title and Luna as its
  // artist, while b has both words in the artist.
  auto list = search_track_list(db(), "Luna Roja");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);

  EXPECT_EQ(search_tracks_fts(db(), "cancion")->size(), 1u); // diacritics folded by the tokenizer
  EXPECT_EQ(search_tracks_fts(db(), "BEYONCÉ")->size(), 1u);
  EXPECT_TRUE(search_tracks_fts(db(), "sec")->empty());      // whole tokens only
  EXPECT_EQ(search_track_list(db(), "sec")->size(), 1u);     // found through LIKE
  // The paged search finds the track by the start of a word, where the unpaged full-text search
  // above finds nothing. The total has to count that hit too.
  auto page = search_tracks_fts_page(db(), "sec", 0, 10);
  EXPECT_EQ(page->total, 1u);
  EXPECT_TRUE(search_track_list(db(), "!!!")->empty());
  EXPECT_EQ(search_library_tracks(db(), "!!!", 0, 10)->total, 0u); // no words: nothing
  // A word with inner punctuation becomes a choice between the phrase and the glued form, so both
  // spellings can match. Text is lowercased, its accent is kept, and the outer marks of ¡Olé!
  // vanish. With the flag set, the terms also match as prefixes.
  EXPECT_EQ(fts_match_expression("Rock&Roll ¡Olé! 99", true), R"(("rock roll"* OR "rockroll"*) AND "olé"* AND "99"*)");
  // The apostrophe splits the word like any other mark. Here the phrase has no star and only the
  // glued form matches as a prefix, unlike the Rock&Roll case.
  EXPECT_EQ(fts_match_expression("don't", true), R"(("don t" OR "dont"*))");
  EXPECT_EQ(fts_match_expression("AC/DC", false), R"(("ac dc" OR "acdc"))");
  // Two simple words are just placed side by side, which FTS5 reads as AND. The explicit AND
  // appears in the case above that contains a bracketed group.
  EXPECT_EQ(fts_match_expression("Rock Roll", true), R"("rock"* "roll"*)");
  // Quotes and operators from the user never reach FTS syntax.
  EXPECT_TRUE(search_tracks_fts(db(), "\"a\" OR NEAR(x") );

  ASSERT_TRUE(delete_track(db(), "d"));
  EXPECT_EQ(search_tracks_fts_page(db(), "second", 0, 10)->total, 0u); // stale row joined away
}

TEST_F(DbTracks, SearchIndexUpkeep) {
  for (int i = 0; i < 3; ++i) store(track("t" + std::to_string(i), "T"));
  // Removes two of three index rows behind the library's back, so there is a known gap to count
  // and fill.
  ASSERT_TRUE(db().writer.execute_batch("DELETE FROM tracks_fts WHERE track_id IN ('t0', 't1');"));
  EXPECT_EQ(*count_tracks_missing_from_fts(db()), 2);
  // The repair returns how many entries it added, 2, while the rebuild below returns all the
  // tracks it indexed, 3. Rebuilding over a full index must replace the rows instead of doubling
  // them.
  EXPECT_EQ(*repair_missing_fts_entries(db()), 2u);
  EXPECT_EQ(*count_tracks_missing_from_fts(db()), 0);
  EXPECT_EQ(*rebuild_fts_index(db()), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks_fts"), 3);
}

TEST_F(DbTracks, SyntheticSeed) {
  // Numbering starts at 0, so 501 tracks reach the id load-syn-500.
  ASSERT_EQ(*seed_synthetic_tracks(db(), "load", 501), 501u);
  auto t = *get_track_by_id(db(), "load-syn-2");
  EXPECT_EQ(t->musical_key, "G");
  EXPECT_EQ(t->bpm, 82.0);
  auto t500 = *get_track_by_id(db(), "load-syn-500");
  EXPECT_EQ(t500->artist, std::string_view("Artist 0"));
  EXPECT_EQ(t500->album, std::string_view("Album 20"));
  // The result is the number asked for, not the number of new rows. The ids 0 to 2 exist already,
  // so it returns 3 while the table stays at 501.
  EXPECT_EQ(*seed_synthetic_tracks(db(), "load", 3), 3u); // nothing new
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks"), 501);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks_fts"), 501);
  EXPECT_EQ(*seed_synthetic_tracks(db(), "none", 0), 0u);
}

TEST_F(DbTracks, FolderCountComparesWholeComponents) {
  struct Case {
    std::string_view path;
    bool inside;
  };
  // Slash direction and letter case may differ from the folder asked for, and a deeper subfolder
  // still counts. C:\Music2 shares the leading text of C:\Music but is another folder, so a bare
  // prefix comparison would be wrong.
  const Case cases[] = {{"c:/music/a.flac", true},   {"C:\\Music\\sub\\b.flac", true}, {"C:\\Music2\\a.flac", false},
                        {"C:/Mus_c/a.flac", false}, {"C:/Mu%ic/a.flac", false},      {"D:/Music/a.flac", false}};
  int i = 0;
  for (const auto& c : cases) {
    Track t = track("f" + std::to_string(i++), "x");
    t.file_path = std::string(c.path);
    store(t);
  }
  // Counts c:/music/a.flac and the file in sub. A trailing slash in the next call must not change
  // the answer.
  EXPECT_EQ(*count_tracks_under_folder(db(), "C:\\Music"), 2);
  EXPECT_EQ(*count_tracks_under_folder(db(), "C:/Music/"), 2);
  // As a wildcard the underscore would match the i of Music too and give three tracks instead of
  // one.
  EXPECT_EQ(*count_tracks_under_folder(db(), "C:/Mus_c"), 1); // "_" is a letter here, not a wildcard
}

// A shared crate's tracks are found by title and artist, trimmed and without regard to ASCII case, among
// tracks whose file is there.
TEST_F(DbTracks, TitleAndArtistLookUpTrimsIgnoresCaseAndSkipsMissingFiles) {
  // Stored first, with the same title and artist as the expected hit. A lookup that ignored the
  // missing flag could return this one.
  store(track("gone", "Faro", "Ana"));
  ASSERT_TRUE(set_track_file_missing(db(), "gone", true));
  // The stored title has spaces around it, while some of the queries have their own. Trimming must
  // therefore happen on both sides of the comparison.
  store(track("here", "  Faro ", "ANA"));
  store(track("other", "Faro", "Ana Belén"));
  struct Case {
    std::string_view title, artist;
    std::optional<std::string> id;
  };
  // Both fields have to match in full: Far does not find Faro, and Belén alone does not find Ana
  // Belén. The underscore in Fa_o is taken literally, and finding nothing is a success without an
  // id.
  const Case cases[] = {{"faro", "ana", "here"},         {" FARO", "Ana  ", "here"},   {"Faro", "Ana Belén", "other"},
                        {"Faro", "Belén", std::nullopt}, {"Far", "Ana", std::nullopt}, {"Fa_o", "Ana", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.title) + " / " + std::string(c.artist));
    auto found = find_track_id_by_title_artist(db(), c.title, c.artist);
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(*found, c.id);
  }
}

TEST_F(DbTracks, IntegritySelectorComparesNormalisedTimes) {
  auto now = system_clock().now();
  auto stamp = [&](std::chrono::hours ago) { return rfc3339(now - ago); };
  struct Case {
    std::string id;
    std::optional<std::string> checked;
    bool due;
  };
  // The check repeats after seven days. A day old is not due; 7 * 24 + 1 = 169 hours is due by a
  // single hour, and is usually on the same calendar day as the cut-off. There, a raw text
  // comparison would rank the "T" of RFC 3339 above the space SQLite writes and take the time for
  // a later one.
  const Case cases[] = {
      {"never", std::nullopt, true},
      {"fresh", stamp(std::chrono::hours(24)), false},
      {"cutoff-day", stamp(std::chrono::hours(7 * 24 + 1)), true}, // a "T" at the cut-off day still counts
      {"old", stamp(std::chrono::hours(9 * 24)), true},
  };
  for (const auto& c : cases) {
    store(track(c.id, "x"));
    // Set by SQL after the upsert; an empty optional is bound as NULL, which stands for a track
    // that has not been checked yet.
    ASSERT_TRUE(db().writer.execute("UPDATE tracks SET integrity_checked_at = ?1 WHERE id = ?2", c.checked, c.id));
  }
  // The limit of 10 is above the four stored tracks, so a track that is absent from the list was
  // judged not due and was not cut off.
  auto due = list_integrity_probe_candidates(db(), 10);
  ASSERT_TRUE(due);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    bool listed = std::any_of(due->begin(), due->end(), [&](const Track& t) { return t.id == c.id; });
    EXPECT_EQ(listed, c.due);
  }
}

TEST_F(DbTracks, SeekIndexRowsAndCandidates) {
  store(track("a", "x"));
  // The size and modification time here are the pair that the index rows below are stored with.
  ASSERT_TRUE(db().writer.execute_batch("UPDATE tracks SET file_size = 10, file_mtime = 5 WHERE id = 'a';"));
  EXPECT_EQ(list_seek_index_candidates(db(), 5)->size(), 1u);
  ASSERT_TRUE(upsert_seek_index(db(), "a", 10, 5, "{\"v\":1}"));
  // A second write for the same track replaces the first. Since size and time agree with the
  // track's own, the track also stops being a candidate.
  ASSERT_TRUE(upsert_seek_index(db(), "a", 10, 5, "{\"v\":2}"));
  EXPECT_EQ(**get_seek_index_json(db(), "a"), "{\"v\":2}");
  EXPECT_TRUE(list_seek_index_candidates(db(), 5)->empty());
  EXPECT_FALSE(upsert_seek_index(db(), "ghost", 1, 1, "{}")); // foreign key
  ASSERT_TRUE(delete_track(db(), "a"));
  // Deleting the track removes its index row, and the lookup then succeeds with nothing in it.
  EXPECT_FALSE(get_seek_index_json(db(), "a")->has_value());
}

TEST_F(DbTracks, PrecomputeMergesAndFeatureVectorRoundTrips) {
  store(track("a", "x"));
  // Each call gives only part of the row. An unset argument leaves the stored value as it is, so
  // the palette from this call must survive the next one, which sets only the two levels.
  ASSERT_TRUE(upsert_track_precompute(db(), "a", std::vector<std::string>{"#fff"}, std::nullopt, std::nullopt));
  ASSERT_TRUE(upsert_track_precompute(db(), "a", std::nullopt, -1.5f, -20.0f));
  auto p = *read_track_precompute_row(db(), "a");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->cover_palette, (std::vector<std::string>{"#fff"}));
  EXPECT_EQ(p->audio_peak_db, -1.5f);
  // There has to be a track for the row to belong to; an unknown id fails instead of leaving an
  // orphan.
  EXPECT_FALSE(upsert_track_precompute(db(), "ghost", std::nullopt, 1.0f, 1.0f));
  ASSERT_TRUE(set_track_feature_vector(db(), "a", {0.5f, 0.25f}));
  // 0.5 and 0.25 are exact in binary, so the round trip can be compared for equality without a
  // tolerance.
  EXPECT_EQ(get_track_feature_vector(db(), "a"), (std::vector<float>{0.5f, 0.25f}));
  // Storing a vector with NaN succeeds, yet nothing usable is read back. In particular, the
  // earlier good vector must not show through.
  ASSERT_TRUE(set_track_feature_vector(db(), "a", {std::numeric_limits<float>::quiet_NaN()}));
  EXPECT_FALSE(get_track_feature_vector(db(), "a"));
}

// Every commit names the track rows it wrote, once it is visible, and whether the manual order changed; a reader
// from before what the log keeps reads everything again.
TEST_F(DbTracks, CommitsNameTheRowsTheyWrote) {
  for (const std::string id : {"a", "b", "c"}) store(track(id, "T " + id));
  const auto rowid = [&](std::string_view id) { return *db().writer.query_int64("SELECT rowid FROM tracks WHERE id = ?1", id); };
  // Taken after the three inserts, so their changes are not reported below. Versions are only
  // compared with each other: the function is given no database, so a fixed number could not be
  // expected.
  const std::uint64_t start = library_rows_version();
  ASSERT_TRUE(db().writer.execute("UPDATE tracks SET bpm = 90 WHERE id = 'b'"));
  const auto first = library_rows_changed_since(start);
  EXPECT_TRUE(first.complete);
  EXPECT_GT(first.version, start);
  EXPECT_EQ(first.track_rowids, std::vector<std::int64_t>{rowid("b")});
  EXPECT_FALSE(first.order_changed);
  // Asking from the version just returned reports nothing twice. A reader can thus pass each
  // answer's version into its next question.
  EXPECT_TRUE(library_rows_changed_since(first.version).track_rowids.empty());

  // A reader between the change and its commit is told of the commit afterwards.
  ASSERT_TRUE(db().writer.execute_batch("BEGIN; UPDATE tracks SET bpm = 91 WHERE id = 'a';"));
  const auto pending = library_rows_changed_since(first.version);
  EXPECT_TRUE(pending.track_rowids.empty());
  ASSERT_TRUE(db().writer.execute_batch("COMMIT"));
  // Starts from the version handed out during the open transaction. Had that version already
  // covered the change, the commit would be lost to this reader.
  EXPECT_EQ(library_rows_changed_since(pending.version).track_rowids, std::vector<std::int64_t>{rowid("a")});

  // Has to be read before the delete; afterwards no row is left to look it up by, and the log
  // names rowids and not ids.
  const std::int64_t c = rowid("c");
  const std::uint64_t before_delete = library_rows_version();
  ASSERT_TRUE(delete_track(db(), "c"));
  const auto deleted = library_rows_changed_since(before_delete);
  EXPECT_EQ(deleted.track_rowids, std::vector<std::int64_t>{c});
  EXPECT_FALSE(deleted.order_changed);
  // Writes the order and no track row, so the flag is set and the list of rowids is empty. The
  // delete above is the reverse case.
  ASSERT_TRUE(replace_section_order(db(), kLibrarySection, {"a", "b"}));
  const auto ordered = library_rows_changed_since(deleted.version);
  EXPECT_TRUE(ordered.track_rowids.empty());
  EXPECT_TRUE(ordered.order_changed);

  // More rows in one commit than the log keeps.
  ASSERT_TRUE(db().writer.execute_batch("BEGIN"));
  bool written = true;
  // All 40,000 updates go to the same row within one transaction, and the log still gives up on
  // the commit. The loop stops at the first failed write, so one assertion after it is enough.
  for (int i = 0; i < 40'000 && written; ++i)
    written = db().writer.execute("UPDATE tracks SET bpm = ?1 WHERE id = 'a'", i).has_value();
  ASSERT_TRUE(written);
  ASSERT_TRUE(db().writer.execute_batch("COMMIT"));
  // An incomplete answer tells the reader to load everything again. Asking from the current
  // version works as usual right after, so the overflow does not stay in force.
  EXPECT_FALSE(library_rows_changed_since(ordered.version).complete);
  const auto after = library_rows_changed_since(library_rows_version());
  EXPECT_TRUE(after.complete);
  EXPECT_TRUE(after.track_rowids.empty());
}

TEST_F(DbTracks, FieldUpdates) {
  store(track("a", "x"));
  // Both the id and the year are wrong here, and the unknown track is the error reported.
  EXPECT_EQ(update_track_tags(db(), "zz", {.title = {}, .artist = {}, .album = {}, .genre = {}, .year = 1800}).error().message(),
            "pista no encontrada");
  // 2101 is the first year above the range, and 2100 just below is accepted, so the upper bound is
  // inclusive.
  EXPECT_EQ(update_track_tags(db(), "a", {.title = {}, .artist = {}, .album = {}, .genre = {}, .year = 2101}).error().message(),
            "año inválido (usa 1900–2100)");
  auto t = update_track_tags(db(), "a", {.title = {}, .artist = "Nuevo", .album = {}, .genre = "Rock", .year = 2100});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->year, 2100);
  EXPECT_EQ(t->genre, std::optional<SharedText>("Rock"));

  struct Case {
    std::string_view fp;
    std::optional<std::int64_t> bucket;
  };
  // The bucket is the first number divided by 65536, rounded down: 123456789 gives 1883 and 65536
  // gives 1. Spaces around the number are allowed. Negative numbers, other text, a missing cp:
  // prefix and 4294967296, which no longer fits in 32 bits, give none.
  const Case cases[] = {{"cp:123456789,5,6", 1883}, {"cp: 65536 , 1", 1}, {"cp:-5,1", std::nullopt},
                        {"cp:abc", std::nullopt},    {"plain", std::nullopt}, {"cp:4294967296", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fp);
    EXPECT_EQ(fingerprint_bucket(c.fp), c.bucket);
  }
  // Storing the text has to update the bucket column as well, with the same value the function
  // computes for that first number.
  ASSERT_TRUE(set_track_acoustic_fingerprint(db(), "a", "cp:123456789,5"));
  EXPECT_EQ(count("SELECT fp_bucket FROM tracks WHERE id = 'a'"), 1883);
}

// The real file system, with a mount table and permission failures of the test's choosing.
class StagedFileStatus : public SystemFileStatus {
public:
  // Returned as it stands by mount_points(), so the machine's real mounts do not influence the
  // test.
  std::vector<MountPoint> mounts;
  std::vector<fs::path> unlistable;   // listing these folders fails with EACCES
  std::vector<fs::path> unsearchable; // examining anything inside these folders fails with EACCES

  // Staged failures are returned before the real file system is asked; other paths get the real
  // answer. Tests can thus mix real files with errors that would otherwise depend on the user
  // running them.
  std::expected<EntryKind, int> entry(const fs::path& p) const override {
    if (inside_unsearchable(p)) return std::unexpected(EACCES);
    return SystemFileStatus::entry(p);
  }
  std::expected<EntryKind, int> target(const fs::path& p) const override {
    if (inside_unsearchable(p)) return std::unexpected(EACCES);
    return SystemFileStatus::target(p);
  }
  std::expected<bool, int> folder_has_entries(const fs::path& dir) const override {
    // Matches this exact folder and not those below it, since listing is refused folder by folder.
    if (std::find(unlistable.begin(), unlistable.end(), dir) != unlistable.end()) return std::unexpected(EACCES);
    return SystemFileStatus::folder_has_entries(dir);
  }
  std::vector<MountPoint> mount_points() const override { return mounts; }

private:
  bool inside_unsearchable(const fs::path& p) const {
    for (const auto& u : unsearchable)
      if (p.string().starts_with(u.string() + "/")) return true;
    return false;
  }
};

TEST_F(DbTracks, RemoveOnlyTracksWhoseFilesAreDefinitelyGone) {
  auto root = dir_ / "Music";
  fs::create_directories(root / "sub");
  fs::create_directories(root / "unlistable");
  fs::create_directories(root / "unsearchable");
  fs::create_directories(root / "NAS");     // a drive's mount point inside the root, drive not mounted
  fs::create_directories(root / "Mounted"); // a mount point whose drive is mounted
  fs::create_directories(root / "Emptied"); // an empty folder: what an unmounted drive leaves
  fs::create_directories(dir_ / "Elsewhere");
  // Gives the root an entry of its own. Deleting a row needs a folder that is seen to hold
  // something, so the neighbours in sub and Mounted serve the same purpose.
  testing::write_file(root / "kept.flac", "x");
  testing::write_file(root / "sub" / "other.flac", "x");
  testing::write_file(root / "unlistable" / "other.flac", "x");
  testing::write_file(root / "unsearchable" / "other.flac", "x");
  // Makes the unmounted folder non-empty, so the pass cannot rely on emptiness here and has to use
  // the mount table.
  testing::write_file(root / "NAS" / ".stray", "x");
  testing::write_file(root / "Mounted" / "other.flac", "x");
  fs::create_directory_symlink(dir_ / "Unplugged" / "Music", root / "Linked"); // a link to a drive that is not there
  fs::create_directory_symlink(dir_ / "Elsewhere", root / "LinkedEmpty");      // a link to an empty mount point
  fs::create_symlink(dir_ / "Unplugged" / "song.flac", root / "link.flac");    // the file itself is a dangling link

  StagedFileStatus probe;
  // The path Mounted is listed both as mounted and as not mounted. One mounted entry is enough,
  // even with an unmounted one after it, so its deleted file is removed.
  probe.mounts = {{.path = root / "NAS", .mounted = false},
                  {.path = root / "Mounted", .mounted = true},
                  {.path = root / "Mounted", .mounted = false}};
  probe.unlistable = {root / "unlistable"};
  probe.unsearchable = {root / "unsearchable"};

  struct Case {
    std::string id;
    fs::path path;
    bool removed;
    bool missing_after;
  };
  // A row is removed only if the folder is there, holds something, can be read and does not sit on
  // an absent drive. In the other cases the missing file may come back, so the row stays and is
  // flagged.
  const Case cases[] = {
      {"present", root / "kept.flac", false, false},
      {"gone", root / "deleted.flac", true, false},
      {"gone from a subfolder", root / "sub" / "deleted.flac", true, false},
      {"gone from a mounted drive", root / "Mounted" / "deleted.flac", true, false},
      {"folder gone", root / "nofolder" / "x.flac", false, true},
      {"outside every root", dir_ / "Elsewhere" / "x.flac", false, true},
      {"on an unmounted drive inside the root", root / "NAS" / "x.flac", false, true},
      {"deeper on an unmounted drive", root / "NAS" / "Artist" / "x.flac", false, true},
      {"in an empty folder", root / "Emptied" / "x.flac", false, true},
      {"behind a link to an unplugged drive", root / "Linked" / "Album" / "x.flac", false, true},
      {"directly behind a link to an unplugged drive", root / "Linked" / "x.flac", false, true},
      {"behind a link to an empty mount point", root / "LinkedEmpty" / "x.flac", false, true},
      {"a dangling link itself", root / "link.flac", false, true},
      {"in a folder that cannot be listed", root / "unlistable" / "x.flac", false, true},
      {"in a folder that cannot be searched", root / "unsearchable" / "x.flac", false, true},
  };
  for (const auto& c : cases) {
    Track t = track(c.id, "x");
    t.file_path = c.path.string();
    store(t);
  }
  // A root that is empty (an unmounted drive's mount point) proves nothing.
  fs::create_directories(dir_ / "Empty");
  Track unmounted = track("unmounted root", "x");
  unmounted.file_path = (dir_ / "Empty" / "a.flac").string();
  store(unmounted);

  // Both roots are passed, including the empty one, so that its track is judged as lying inside a
  // root and not as one outside.
  auto out = remove_tracks_without_files(db(), {.music_roots = {root, dir_ / "Empty"}, .probe = &probe});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->removed, 3u);
  // Of 16 tracks one is present and three are removed, which leaves 12: the eleven flagged in the
  // table and the one in the empty root.
  EXPECT_EQ(out->marked_missing, 12u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto t = get_track_by_id(db(), c.id);
    ASSERT_TRUE(t);
    EXPECT_EQ(!*t, c.removed);
    if (*t) {
      // A flag that was not set counts as not missing, which is what the present track has to
      // show.
      EXPECT_EQ((*t)->file_missing.value_or(false), c.missing_after);
    }
  }
  EXPECT_TRUE(get_track_by_id(db(), "unmounted root")->has_value());

  // The same pass on the real file system: nothing there is unreadable to root, so only non-root runs see it.
  if (::geteuid() != 0) {
    Track locked = track("locked", "x");
    locked.file_path = (root / "sub" / "secret.flac").string();
    store(locked);
    ::chmod((root / "sub").c_str(), 0);
    // No probe is given, so the pass asks the real file system. The file does not exist, but the
    // closed folder keeps that from being established. Permissions are restored before the next
    // assertion, so a failure cannot leave a folder behind that is hard to delete.
    auto again = remove_tracks_without_files(db(), {.music_roots = {root}});
    ::chmod((root / "sub").c_str(), 0755);
    ASSERT_TRUE(again);
    EXPECT_TRUE(get_track_by_id(db(), "locked")->has_value());
  }
}

TEST_F(DbTracks, TracksTheCallerJustFoundPresentAreNotLookedAtAgain) {
  const fs::path root = dir_ / "Music";
  // Keeps the folder from being empty. Without it the pass would only flag the gone track and the
  // removal below would not happen.
  testing::write_file(root / "other.flac", "x");
  for (const std::string id : {"found", "gone"}) {
    Track t = track(id, "x");
    t.file_path = (root / (id + ".flac")).string();
    store(t);
  }
  // Neither file exists: only the caller's word keeps the first.
  const std::unordered_set<std::string> present = {(root / "found.flac").string()};
  // The paths in the set have to equal the stored text, which is why both are built from the same
  // root and name.
  auto out = remove_tracks_without_files(db(), {.music_roots = {root}, .present = &present});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->removed, 1u);
  EXPECT_EQ(out->marked_missing, 0u);
  auto found = get_track_by_id(db(), "found");
  ASSERT_TRUE(found && *found);
  // The caller's word spares the track the missing flag as well as the removal.
  EXPECT_FALSE((*found)->file_missing.value_or(false));
  EXPECT_FALSE(get_track_by_id(db(), "gone")->has_value());
}

TEST_F(DbTracks, TextThatIsNotUtf8HidesNothing) {
  // A Latin-1 file name and tags written by another program: the path names a real file.
  const std::string latin1_name = "Canci\xf3n.flac";
  fs::create_directories(dir_ / "Music");
  testing::write_file(dir_ / "Music" / latin1_name, "x");
  const std::string path = (dir_ / "Music" / latin1_name).string();
  // Inserted by SQL so that the damaged bytes reach the columns as they are, bound as parameters.
  // Title, album and genre each hold one byte that is not valid UTF-8, and both paths hold the
  // same raw file name.
  ASSERT_TRUE(db().writer.execute("INSERT INTO tracks (id, title, artist, album, genre, file_path, cover_path, created_at) "
                                  "VALUES ('latin', ?1, 'Luna', ?2, ?3, ?4, ?5, '2024-01-01T00:00:00+00:00')",
                                  std::string_view("Canci\xf3n"), std::string_view("\xc1lbum"), std::string_view("Rock\xff"),
                                  path, path + ".jpg"));
  store(track("plain", "Luna llena", "Luna"));

  auto page = get_library_page(db(), 0, 50);
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_EQ(page->total, 2u);
  auto latin = get_track_by_id(db(), "latin");
  ASSERT_TRUE(latin && *latin) << (latin ? "none" : latin.error().to_string());
  const Track& t = **latin;
  // Each damaged byte turns into one replacement character and the rest of the text survives. This
  // is done for display texts, while paths must keep their bytes, or the file could no longer be
  // opened.
  EXPECT_EQ(t.title, "Canci\uFFFDn");
  EXPECT_EQ(t.album.str(), "\uFFFDlbum");
  EXPECT_EQ(t.genre->str(), "Rock\uFFFD");
  EXPECT_EQ(t.file_path, path); // byte for byte
  EXPECT_EQ(t.cover_path, path + ".jpg");
  auto shown = json::parse(serialize_track(t));
  ASSERT_TRUE(shown) << "the track's JSON form is valid UTF-8";
  EXPECT_EQ(shown->find("title")->text, "Canci\uFFFDn");

  // The direct insert did not go through upsert_track, so the index is rebuilt before the search.
  // Damaged text must not leave a track out of it.
  ASSERT_TRUE(rebuild_fts_index(db()));
  EXPECT_EQ(*count_tracks_missing_from_fts(db()), 0);
  auto found = search_library_tracks(db(), "luna", 0, 50);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->total, 2u);

  // The file passes see the real file under its exact name.
  auto flags = refresh_missing_flags(db());
  ASSERT_TRUE(flags) << flags.error().to_string();
  // Only plain is missing, as no file was made for it. The other row is found on disk, which works
  // only if its path is used with the original byte.
  EXPECT_EQ(flags->missing_ids, std::vector<std::string>{"plain"});
  auto removal = remove_tracks_without_files(db(), {.music_roots = {dir_ / "Music"}});
  ASSERT_TRUE(removal) << removal.error().to_string();
  EXPECT_TRUE(get_track_by_id(db(), "latin")->has_value());

  // The listings that hand stored paths to the scan and the watcher read them byte for byte, and
  // such a row fails none of them.
  auto stats = list_track_file_stats(db());
  ASSERT_TRUE(stats) << stats.error().to_string();
  EXPECT_TRUE(stats->contains(path));
  std::string key = path;
  // Builds the lookup key: slashes become backslashes and ASCII capitals become small letters, so
  // /Music/A turns into \music\a. Bytes outside ASCII fall in neither range and stay as they are.
  for (char& c : key) c = c == '/' ? '\\' : (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  auto keyed = list_track_paths_by_key(db(), key);
  ASSERT_TRUE(keyed) << keyed.error().to_string();
  // The key serves the search only; what comes back is the stored path with its own case and
  // slashes.
  EXPECT_EQ(*keyed, std::vector<std::string>{path});
  auto states = list_track_file_states(db());
  ASSERT_TRUE(states) << states.error().to_string();
  const auto latin_state = std::ranges::find(*states, std::string("latin"), &TrackFileState::id);
  ASSERT_NE(latin_state, states->end());
  EXPECT_EQ(latin_state->file_path, path);
}

TEST_F(DbTracks, MissingFlagsFollowTheDisk) {
  testing::write_file(dir_ / "here.flac", "x");
  Track here = track("here", "x");
  here.file_path = (dir_ / "here.flac").string();
  store(here);
  Track gone = track("gone", "x");
  gone.file_path = (dir_ / "gone.flac").string();
  store(gone);
  // Starts with both flags wrong: the existing file is marked missing and the absent one is not.
  // One pass has to correct each in its own direction.
  ASSERT_TRUE(set_track_file_missing(db(), "here", true));
  auto r = refresh_missing_flags(db());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->newly_missing, 1u);
  EXPECT_EQ(r->restored, 1u);
  // Lists the tracks found missing now, so the restored one does not appear.
  EXPECT_EQ(r->missing_ids, std::vector<std::string>{"gone"});
  auto again = refresh_missing_flags(db());
  // With the disk unchanged, a second pass writes nothing; the two counts report changes and not
  // the present state.
  EXPECT_EQ(again->newly_missing + again->restored, 0u);
}

TEST_F(DbTracks, IngestJobsLifecycle) {
  IngestJob j{.id = "j1", .url = "https://site/v?x=1", .status = IngestJobStatus::Pending, .stage = IngestStage::Validating};
  ASSERT_TRUE(insert_ingest_job(db(), j));
  auto read = *get_ingest_job(db(), "j1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->stage, IngestStage::Validating); // every stored name reads back as itself
  EXPECT_EQ(read->retry_count, 0u);
  EXPECT_FALSE(read->normalize_on_ingest);
  // The whole text is compared, so a new field in the output fails here. The normalize_on_ingest
  // value is readable on the job but is not part of this form.
  EXPECT_EQ(serialize_ingest_job(*read),
            R"({"id":"j1","url":"https://site/v?x=1","status":"pending","stage":"validating","progress":0.0,"title":null,)"
            R"("artist":null,"error":null,"track_id":null,"retry_count":0})");

  ASSERT_TRUE(defer_ingest_job(db(), "j1", "later", -5));
  EXPECT_FALSE(claim_ingest_job(db())->has_value()); // due one second from now
  // Moves the retry time into the past, which makes the job due without the test having to wait.
  ASSERT_TRUE(db().writer.execute_batch("UPDATE ingest_jobs SET next_retry_at = '2000-01-01T00:00:00+00:00';"));
  auto claimed = *claim_ingest_job(db());
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->status, IngestJobStatus::Running);
  // Claiming must leave no transaction open on the shared writer, or the next statements would run
  // inside it.
  EXPECT_TRUE(db().writer.autocommit());

  // The lookup ignores surrounding spaces and letter case. The job is running at this point, so a
  // claimed job still counts as active.
  EXPECT_TRUE(find_active_ingest_job_by_url(db(), "  HTTPS://SITE/V?X=1  ")->has_value());
  // As wildcards these marks would fail, because _ would use up the 1 and leave nothing for the
  // last 1. As plain characters they are not in the address either. The match works because they
  // are dropped, which leaves site/v?x=1.
  EXPECT_TRUE(find_active_ingest_job_by_url_like(db(), "site/v?x%=_1")->has_value());
  // This fragment is in the middle of the stored address and still finds nothing, so containing
  // the text is not enough.
  EXPECT_FALSE(find_active_ingest_job_by_url_like(db(), "site/v")->has_value());

  // Sets up both sides of the retry limit: j1 is running with 4 retries used, j2 with 5.
  ASSERT_TRUE(db().writer.execute_batch("UPDATE ingest_jobs SET retry_count = 4;"
                                        "INSERT INTO ingest_jobs (id, url, status, stage, created_at, retry_count) VALUES ('j2', 'u', 'running', 'downloading', 'x', 5);"));
  // Both interrupted jobs are counted, though they end differently. j1 goes from 4 to 5 and may
  // run again; j2 had already used 5 and gets an error that its retries are spent.
  EXPECT_EQ(*requeue_interrupted_ingest_jobs(db()), 2u);
  EXPECT_EQ((*get_ingest_job(db(), "j1"))->retry_count, 5u);
  EXPECT_EQ((*get_ingest_job(db(), "j2"))->error, "Reinicio inesperado — reintentos agotados");
  EXPECT_TRUE(*delete_ingest_job(db(), "j2"));
  // The result says whether a row was deleted, so a second delete succeeds and reports false.
  EXPECT_FALSE(*delete_ingest_job(db(), "j2"));
}

TEST_F(DbTracks, RecentDiscoveriesTakeTheTracksTextFirst) {
  store(track("t1", "Track title", "Track artist"));
  ASSERT_TRUE(
      db().writer.execute_batch("INSERT INTO ingest_jobs (id, url, status, stage, created_at, title, artist, track_id) VALUES "
                                "('a', 'u1', 'complete', 'complete', '2024-01-04', 'Job title', 'Job artist', 't1'),"
                                "('b', 'u2', 'complete', 'complete', '2024-01-03', 'Job title', NULL, NULL),"
                                "('c', 'u3', 'complete', 'complete', '2024-01-02', X'FF', X'FF', 't1'),"
                                "('d', 'u4', 'running', 'downloading', '2024-01-01', NULL, NULL, NULL);"));
  struct Case {
    std::string url;
    std::string title;
    std::string artist;
    std::optional<std::string> track_id;
  };
  // Three of the four jobs are expected, newest first; the one still running is left out. X'FF' is
  // a blob and not text, so the third job can be listed only if its own columns are not read when
  // the track supplies both.
  const std::vector<Case> cases = {
      {"u1", "Track title", "Track artist", "t1"},      // the track's text over the job's
      {"u2", "Job title", "Desconocido", std::nullopt}, // no track: the job's text, then the fallback
      {"u3", "Track title", "Track artist", "t1"},      // the job's damaged text is never needed
  };
  auto list = list_recent_discoveries(db(), 10);
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].url);
    EXPECT_EQ((*list)[i].url, cases[i].url);
    EXPECT_EQ((*list)[i].title, cases[i].title);
    EXPECT_EQ((*list)[i].artist, cases[i].artist);
    EXPECT_EQ((*list)[i].track_id, cases[i].track_id);
  }

  // Needed and damaged, the job's text fails the list.
  ASSERT_TRUE(db().writer.execute_batch("INSERT INTO ingest_jobs (id, url, status, stage, created_at, title) VALUES "
                                        "('e', 'u5', 'complete', 'complete', '2024-01-05', X'FF');"));
  // Job e has no track to take the title from, so its damaged one must be read. The whole list
  // then fails, instead of dropping one entry without notice.
  auto failed = list_recent_discoveries(db(), 10);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("descubrimientos recientes"), std::string::npos) << failed.error().to_string();
}

TEST_F(DbTracks, IngestCacheKeysAndExpiry) {
  // Spaces, tabs and letter case around and in the address do not change the key, so both
  // spellings share one cached entry.
  EXPECT_EQ(ingest_cache_key(" HTTPS://X.COM/A\t"), ingest_cache_key("https://x.com/a"));
  EXPECT_EQ(ingest_cache_key("   "), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A clock moved by hand makes the expiry exact to the second and keeps the test independent of
  // the current date.
  ManualClock clock(*parse_rfc3339("2026-03-01T08:15:30.123+00:00"));
  auto key = ingest_cache_key("https://x.com/a");
  ASSERT_TRUE(put_ingest_cache(db(), key, "https://x.com/a", "{\"ok\":true}", 7, &clock));
  // Seven days are 604800 seconds. One second earlier the entry is still served; at exactly that
  // age it is expired, so the limit itself is excluded.
  clock.advance(std::chrono::seconds(7 * 86400 - 1));
  EXPECT_TRUE(get_ingest_cache(db(), key, &clock)->has_value());
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(get_ingest_cache(db(), key, &clock)->has_value());
  // Reading an expired entry hides it but leaves the row, which is why the purge still finds one
  // to delete.
  EXPECT_EQ(*purge_ingest_cache(db(), &clock), 1u);
}

TEST_F(DbTracks, CheckAndRepairPass) {
  store(track("a", "x"));
  store(track("b", "y"));
  // Combines several faults in one row: the current track and two of the four queue entries have
  // no track, and the repeat mode is in capitals, which counts as invalid.
  PlaybackState state;
  state.track_id = "gone";
  state.position_secs = 12;
  state.is_playing = true;
  state.queue = {"a", "gone", "b", "gone2"};
  state.repeat = "OFF";
  ASSERT_TRUE(save_playback_state_row(db(), state));
  // Adds a pin without a track, a playlist that names an unknown track twice, and a track without
  // an index row. Each matches one count of the repair below.
  ASSERT_TRUE(db().writer.execute_batch("INSERT INTO pinned_tracks VALUES ('ghost', 0);"
                                        "INSERT INTO playlists (id, name, track_ids_json, created_at) VALUES ('p', 'P', '[\"a\",\"ghost\",\"ghost\"]', 'x');"
                                        "DELETE FROM tracks_fts WHERE track_id = 'b';"));
  // With repair off, the pass reports the faults and changes nothing: the next call still finds
  // them all to fix.
  auto check = check_and_repair_database(db(), {.repair = false});
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->orphan_playback_track);
  EXPECT_TRUE(check->invalid_repeat_mode);
  EXPECT_EQ(check->fts_drift, 1u);
  EXPECT_FALSE(check->ok);
  EXPECT_FALSE(check->wal_checkpointed);

  auto fix = check_and_repair_database(db(), {.repair = true});
  ASSERT_TRUE(fix) << fix.error().to_string();
  EXPECT_EQ(fix->playback_queue_pruned, 2u);
  // Counts mentions and not distinct tracks, so the same unknown id listed twice gives 2.
  EXPECT_EQ(fix->playlist_refs_pruned, 2u);
  EXPECT_EQ(fix->pinned_pruned, 1u);
  EXPECT_EQ(fix->fts_rebuilt, 1u);
  // Measured after the rebuild, so it shows what is left, while fts_rebuilt shows what was done.
  EXPECT_EQ(fix->fts_drift, 0u);
  EXPECT_TRUE(fix->wal_checkpointed);
  EXPECT_FALSE(fix->ok); // it repaired the player state
  auto after = *read_playback_state_row(db());
  EXPECT_FALSE(after.track_id);
  // The position belonged to a track that no longer exists, so it returns to the start. Unknown
  // queue entries go too, and the order of the others is kept.
  EXPECT_EQ(after.position_secs, 0.0);
  EXPECT_EQ(after.queue, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(after.repeat, "off");
  auto clean = check_and_repair_database(db(), {.repair = true});
  // The report is ok only when the pass found nothing to do; a third run proves that the repairs
  // last and do not cause new findings.
  EXPECT_TRUE(clean->ok);
}

TEST_F(DbTracks, PruneKeepsEntriesItCannotCheck) {
  store(track("a", "x"));
  store(track("m", "y"));
  // The current track still has its row but its file is flagged missing, while the queue also
  // holds an id without any row. Both kinds of loss are covered.
  ASSERT_TRUE(set_track_file_missing(db(), "m", true));
  PlaybackState state;
  state.track_id = "m";
  state.position_secs = 30;
  state.is_playing = true;
  state.queue = {"a", "m", "gone"};
  ASSERT_TRUE(save_playback_state_row(db(), state));
  EXPECT_EQ(*prune_playback_state(db()), 2u);
  auto after = *read_playback_state_row(db());
  EXPECT_FALSE(after.track_id);
  EXPECT_EQ(after.position_secs, 30.0); // the position stays
  // Without a current track, playback cannot stay on. Unlike the repair pass above, this one
  // clears the track and keeps the position.
  EXPECT_FALSE(after.is_playing);
  // A second run counts nothing, so the entries that remain are stable and can be pruned again
  // without loss.
  EXPECT_EQ(*prune_playback_state(db()), 0u);
}

TEST(DbRows, SplitTermsAndIdFilters) {
  // Punctuation only separates the words here: the & splits Rock from Roll, and case and accents
  // are kept, unlike in the match expression built for full-text search.
  EXPECT_EQ(split_search_terms("  Rock&Roll ¡Olé! 99 "), (std::vector<std::string>{"Rock", "Roll", "Olé", "99"}));
  EXPECT_TRUE(split_search_terms(" !! ?? ").empty());
  struct Case {
    std::string_view name;
    bool include, exclude;
    std::optional<std::vector<std::string>> ids;
    std::string_view sql;
    std::size_t params;
  };
  // An empty include list must match nothing, so the filter becomes AND 0, whereas a list that was
  // not given adds no condition. When both flags are set, include wins.
  const Case cases[] = {
      {"include, empty", true, false, std::vector<std::string>{}, "x AND 0", 0},
      {"both", true, true, std::vector<std::string>{"a", "b"}, "x AND t.id IN (?, ?)", 2},
      {"exclude, none", false, true, std::nullopt, "x", 0},
      {"exclude", false, true, std::vector<std::string>{"a"}, "x AND t.id NOT IN (?)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = append_track_id_filters({.sql = "x", .params = {}}, c.include, c.exclude, c.ids);
    EXPECT_EQ(q.sql, c.sql);
    // One bound value per question mark; a difference here would make the statement fail or bind
    // the wrong ids.
    EXPECT_EQ(q.params.size(), c.params);
  }
}

// A shared text read with an interner lands as one instance per text, read without one as its own
// copy; a NULL optional one stays none. 32-bit columns read strictly (out of range fails the row),
// a lenient flag reads a damaged value as none.
TEST(DbRows, InternedInt32AndLenientFlagColumns) {
  struct Rec {
    SharedText artist;
    std::optional<SharedText> genre;
    std::int32_t n = 0;
    std::optional<std::int32_t> year;
    std::optional<bool> flag;
  };
  using sql::col;
  // The order of these entries is the order of the selected columns, so n is at index 2 counted
  // from zero. The error text checked at the end depends on it.
  const sql::Row<Rec> row{
      col("artist", &Rec::artist, sql::interned),
      col("genre", &Rec::genre, sql::interned),
      col("n", &Rec::n),
      col("year", &Rec::year),
      col("flag", &Rec::flag, sql::lenient),
  };
  testing::TempDir dir;
  auto c = sql::Connection::open(dir / "t.db", sql::OpenMode::ReadWriteCreate);
  ASSERT_TRUE(c) << c.error().to_string();
  // The columns have no declared type, so SQLite stores each value as it was given: the 'x' stays
  // text and the large number stays an integer.
  ASSERT_TRUE(c->execute_batch("CREATE TABLE t (artist, genre, n, year, flag);"
                               "INSERT INTO t VALUES ('Luna', 'Pop', 7, NULL, 2), ('Luna', NULL, -3, 1999, 'x'),"
                               " ('Luna', NULL, 3000000000, NULL, 0);"));
  // Leaves out the third row, whose n is too large and would fail the whole read.
  auto st = c->prepare("SELECT " + row.select_list() + " FROM t WHERE rowid <= 2 ORDER BY rowid");
  ASSERT_TRUE(st);

  TrackTextInterner interner;
  auto shared = collect_rows(*st, row.reader(interner));
  ASSERT_TRUE(shared) << shared.error().to_string();
  ASSERT_EQ(shared->size(), 2u);
  const auto& a = (*shared)[0];
  const auto& b = (*shared)[1];
  EXPECT_TRUE(a.artist.same_instance(b.artist));
  EXPECT_EQ(a.genre, SharedText("Pop"));
  EXPECT_FALSE(b.genre);
  // Luna occurs in both rows and Pop in one, which makes two texts; the NULL genre adds none.
  EXPECT_EQ(interner.size(), 2u);
  EXPECT_EQ(a.n, 7);
  EXPECT_EQ(b.n, -3);
  EXPECT_EQ(a.year, std::nullopt);
  EXPECT_EQ(b.year, 1999);
  // Any non-zero integer reads as true, even in a lenient column, while the text 'x' in the second
  // row is damaged and reads as none.
  EXPECT_EQ(a.flag, true);
  EXPECT_EQ(b.flag, std::nullopt);

  // Rewinds the prepared statement so that the same rows can be read again, this time without an
  // interner.
  st->reset();
  auto own = collect_rows(*st, row.reader());
  ASSERT_TRUE(own) << own.error().to_string();
  EXPECT_EQ((*own)[0].artist, (*own)[1].artist);
  // The texts are equal but each row holds its own copy. Sharing comes from the interner passed in
  // and not from the column being marked as interned.
  EXPECT_FALSE((*own)[0].artist.same_instance((*own)[1].artist));
  EXPECT_EQ((*own)[0].genre, SharedText("Pop"));

  auto wide = c->prepare("SELECT " + row.select_list() + " FROM t WHERE rowid = 3");
  ASSERT_TRUE(wide);
  ASSERT_TRUE(*wide->step());
  // Reads the current row, so step() must have found one first. The strict n column fails the
  // record even though its other values are readable.
  auto rec = row.read(*wide, interner);
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().message(), "Integer 3000000000 out of range at index 2");
}

} // namespace
} // namespace vornix
