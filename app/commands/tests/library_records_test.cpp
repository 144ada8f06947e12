// The records commands through the dispatcher, on a real library database and real files.

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "vornix/db/history_store.hpp"
#include "vornix/db/manual_order_store.hpp"
#include "vornix/db/playlists_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/testing/audio_fixtures.hpp"

namespace vornix::testing {
namespace {

// Drives the records commands through run() by name with JSON arguments, then checks the JSON
// answer, the error text or the rows left in the database. The helpers prepare state behind the
// commands' back: they lock the shared database to insert tracks or query tables, and write files
// into the music folder. Tests therefore alternate between seeding, calling and reading back. Most
// refusals are paired with a look at the stored data or with an input just inside the limit, so a
// wrong message and a wrong write both show up.
class RecordsCommands : public CommandFixture {
protected:
  // A track row for `file` (which need not exist); `created` orders the library, newest first.
  void add_track(const std::string& id, const fs::path& file, int created = 0, std::string artist = "Ana",
                 std::string album = "Uno") {
    Track t;
    t.id = id;
    // The id doubles as the title, so a test has only one name to follow for each track.
    t.title = id;
    t.artist = std::move(artist);
    t.album = std::move(album);
    t.file_path = file.string();
    // Two padded digits keep text order equal to numeric order: 3 becomes 00:00:03 and sorts
    // before 00:00:10. Keep `created` between 0 and 59, or the result is no longer a valid time.
    t.created_at = fmt::format("2026-01-01T00:00:{:02}Z", created);
    auto db = lock_db(state->db);
    // ASSERT in a void helper leaves only the helper. The test is marked as failed, but its body
    // carries on with the next line.
    ASSERT_TRUE(db);
    ASSERT_TRUE(upsert_track(**db, t));
  }
  fs::path file_in_music(const std::string& name, std::string_view bytes = "data") {
    const fs::path p = music_dir / name;
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // the path is handed back. The default content is no real audio, which is enough where only
    // the file's existence counts.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  template <class F>
  auto with_db(F&& f) {
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. The plain
    // `auto` return type yields a value and not a reference, so results stay usable after the
    // handle is gone.
    auto db = lock_db(state->db);
    EXPECT_TRUE(db);
    return f(**db);
  }
  std::int64_t count(std::string_view sql) {
    // A failed query gives -1, so it can't be mistaken for an empty table when a test expects 0.
    return with_db([&](Database& db) { return db.writer.query_int64(sql).value_or(-1); });
  }
  std::string make_playlist(std::string_view name = "Mix") {
    // Doubled braces are literal ones for fmt, so "Mix" gives {"input":{"name":"Mix"}}. The name
    // goes in without escaping and must not hold quotes or backslashes.
    auto r = run("create_playlist", fmt::format(R"({{"input":{{"name":"{}"}}}})", name));
    EXPECT_TRUE(r.ok) << r.json;
    auto v = json::parse(r.json);
    return v ? v->find("id")->text : std::string();
  }
};

// ---- listening records ----------------------------------------------------------------------------------

TEST_F(RecordsCommands, PlaysAndSessionsAreRecordedWithTheTrimmedId) {
  auto r = run("record_play", R"({"trackId":" t-1 "})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "null");
  EXPECT_EQ(count("SELECT COUNT(*) FROM play_history WHERE track_id = 't-1'"), 1);

  r = run("record_play", R"({"trackId":"a/b"})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error(), "IPC: track_id inválido");
  // Counts the whole table, not one id: the refused call must not have written a row under any id.
  EXPECT_EQ(count("SELECT COUNT(*) FROM play_history"), 1);

  r = run("start_listen_session", R"({"trackId":"t-1"})");
  ASSERT_TRUE(r.ok) << r.json;
  // The answer is a bare JSON number, so the same text can be pasted into later arguments and
  // parsed with stoll.
  const std::string id = r.json;
  EXPECT_GT(std::stoll(id), 0);

  // A completion stamps the end; a later report that is not one keeps it.
  ASSERT_TRUE(run("update_listen_session", fmt::format(R"({{"sessionId":{},"durationSecs":40.5,"completed":true}})", id)).ok);
  const std::string ended = with_db([&](Database& db) {
    return db.writer.query_text("SELECT ended_at FROM listen_sessions WHERE id = ?1", static_cast<std::int64_t>(std::stoll(id)))
        .value_or("");
  });
  EXPECT_FALSE(ended.empty());
  ASSERT_TRUE(run("update_listen_session", fmt::format(R"({{"sessionId":{},"durationSecs":50,"completed":false}})", id)).ok);
  EXPECT_EQ(with_db([&](Database& db) {
              return db.writer
                  .query_text("SELECT ended_at FROM listen_sessions WHERE id = ?1", static_cast<std::int64_t>(std::stoll(id)))
                  .value_or("");
            }),
            ended);
  // The second report replaces the duration (40.5 becomes 50) and the completed flag (true becomes
  // false), although the end time from the first one stays.
  EXPECT_EQ(count("SELECT COUNT(*) FROM listen_sessions WHERE duration_secs = 50 AND completed = 0"), 1);
}

TEST_F(RecordsCommands, SessionIdsBelowOneAreNeverWritten) {
  // A broken library would fail any statement: ids below one must not reach it.
  with_db([](Database& db) { return db.writer.execute_batch("DROP TABLE listen_sessions").has_value(); });
  // Both ids count as a success with nothing to do: the answer is null, not an error.
  for (const char* id : {"0", "-5"}) {
    SCOPED_TRACE(id);
    auto r = run("update_listen_session", fmt::format(R"({{"sessionId":{},"durationSecs":3,"completed":true}})", id));
    EXPECT_TRUE(r.ok) << r.json;
    EXPECT_EQ(r.json, "null");
  }
  // The control case: id 1 does reach the dropped table and fails. Without it, the successes above
  // could just mean that database errors are swallowed.
  EXPECT_FALSE(run("update_listen_session", R"({"sessionId":1,"durationSecs":3,"completed":true})").ok);
}

// ---- saved player state --------------------------------------------------------------------------------

TEST_F(RecordsCommands, PlaybackStateIsCheckedThenStoredAsReceived) {
  // Builds a JSON array of n distinct ids: ids(3) gives ["q0","q1","q2"] and ids(0) gives []. The
  // comma goes before every entry but the first.
  auto ids = [](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += fmt::format("{}\"q{}\"", i ? "," : "", i);
    return s + "]";
  };
  // Wraps bare fields as {"statePayload":{...}}. The fields arrive as an argument and not as part
  // of the format string, so their own braces would need no doubling.
  auto object = [](std::string fields) { return fmt::format(R"({{"statePayload":{{{}}}}})", fields); };
  struct Case {
    std::string_view name;
    std::string args;
    std::string error; // empty: stored
  };
  // Limits are tested from both sides: 2000 queue entries pass and 2001 fail, 86400 seconds pass
  // and 86400.5 fail. The array form gives the fields by position (track, position, queue,
  // shuffle, repeat), and the playing flag may be left off. The extra `volume` field in the first
  // case is accepted.
  const Case cases[] = {
      {"a full state",
       object(
           R"("track_id":" t1 ","position_secs":12.5,"queue":["a","b"],"shuffle":true,"repeat":"all","is_playing":true,"volume":3)"),
       ""},
      {"no track and no playing flag", object(R"("position_secs":0,"queue":[],"shuffle":false,"repeat":"off")"), ""},
      {"a five-value array", R"({"statePayload":[null,86400,["x"],false,"one"]})", ""},
      {"a queue of 2000", object(fmt::format(R"("position_secs":1,"queue":{},"shuffle":false,"repeat":"off")", ids(2000))), ""},
      {"a queue of 2001", object(fmt::format(R"("position_secs":1,"queue":{},"shuffle":false,"repeat":"off")", ids(2001))),
       "IPC: demasiados queue"},
      {"a queue entry with a slash", object(R"("position_secs":1,"queue":["a/b"],"shuffle":false,"repeat":"off")"),
       "IPC: queue inválido"},
      {"a queue entry with a blank inside", object(R"("position_secs":1,"queue":["a b"],"shuffle":false,"repeat":"off")"),
       "IPC: queue contiene caracteres no permitidos"},
      {"an empty queue entry", object(R"("position_secs":1,"queue":[""],"shuffle":false,"repeat":"off")"), "IPC: queue vacío"},
      {"an empty track id", object(R"("track_id":"","position_secs":1,"queue":[],"shuffle":false,"repeat":"off")"),
       "IPC: track_id vacío"},
      {"a negative position", object(R"("position_secs":-0.5,"queue":[],"shuffle":false,"repeat":"off")"),
       "IPC: position_secs no puede ser negativo"},
      {"a position past a day", object(R"("position_secs":86400.5,"queue":[],"shuffle":false,"repeat":"off")"),
       "IPC: position_secs fuera de rango"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker state that a refused call must leave in place.
    ASSERT_TRUE(with_db([](Database& db) {
      // Written through the store and not through the command, so the starting row is the same for
      // each case whatever the one before it stored.
      return save_playback_state_row(db, PlaybackState{.track_id = "marker",
                                                       .position_secs = 7,
                                                       .queue = {},
                                                       .shuffle = false,
                                                       .repeat = "off",
                                                       .is_playing = false})
          .has_value();
    }));
    auto r = run("save_playback_state", c.args);
    auto stored = with_db([](Database& db) { return read_playback_state_row(db); });
    ASSERT_TRUE(stored);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << r.json;
      // None of the accepted cases sends "marker" as its track id, so any other value, including
      // none, proves that the row was replaced.
      EXPECT_NE(stored->track_id, std::optional<std::string>("marker"));
    } else {
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(stored->track_id, std::optional<std::string>("marker"));
    }
  }

  // The last case in the loop was refused and left the marker row, so the full state is sent again
  // before its fields are compared one by one.
  ASSERT_TRUE(run("save_playback_state", cases[0].args).ok);
  auto stored = with_db([](Database& db) { return read_playback_state_row(db); });
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->track_id, std::optional<std::string>(" t1 ")); // checked trimmed, stored as sent
  EXPECT_EQ(stored->queue, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(stored->shuffle);
  EXPECT_EQ(stored->repeat, "all");
  EXPECT_TRUE(stored->is_playing);
  EXPECT_EQ(stored->position_secs, 12.5);

  // These fail on shape, before the value checks: four array values are one too few, seven are too
  // many, and a key may not appear twice. The error then names the argument instead of starting
  // with "IPC:". Only its beginning is compared.
  for (const char* bad :
       {R"({"statePayload":[null,1,[],false]})", R"({"statePayload":[null,1,[],false,"off",true,1]})",
        R"({"statePayload":{"position_secs":1,"position_secs":2,"queue":[],"shuffle":false,"repeat":"off"}})"}) {
    SCOPED_TRACE(bad);
    auto r = run("save_playback_state", bad);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.error().starts_with("invalid args `statePayload`")) << r.error();
  }
}

// ---- playlists ------------------------------------------------------------------------------------------

TEST_F(RecordsCommands, PlaylistLifeWithCoversAndChecks) {
  // The name is trimmed before the empty check, so three blanks count as no name.
  auto r = run("create_playlist", R"({"input":{"name":"   "}})");
  EXPECT_EQ(r.error(), "el nombre de la playlist no puede estar vacío");
  r = run("create_playlist", R"({"input":"x"})");
  EXPECT_NE(r.error().find("struct CreatePlaylistInput"), std::string::npos) << r.error();

  // Trimming applies to both texts, with different results: " Mix " is stored as "Mix", while a
  // description of blanks only becomes null.
  r = run("create_playlist", R"({"input":{"name":" Mix ","description":"  "}})");
  ASSERT_TRUE(r.ok) << r.json;
  auto v = json::parse(r.json);
  ASSERT_TRUE(v);
  const std::string id = v->find("id")->text;
  EXPECT_EQ(v->find("name")->text, "Mix");
  EXPECT_TRUE(v->find("description")->is_null());
  EXPECT_TRUE(v->find("cover_path")->is_null());

  add_track("a", file_in_music("a.mp3"), 1);
  add_track("b", file_in_music("b.mp3"), 2);
  // This track has a row but no file on disk; the listing checks further down depend on that.
  add_track("gone", music_dir / "gone.mp3", 3);

  // Here both ids are unknown and the track is the one reported, so the track is looked up before
  // the playlist. The next call has a real track and gets as far as the playlist error.
  EXPECT_EQ(run("add_track_to_playlist", R"({"playlistId":"nope","trackId":"zzz"})").error(), "pista no encontrada");
  EXPECT_EQ(run("add_track_to_playlist", R"({"playlistId":"nope","trackId":"a"})").error(), "playlist no encontrada");
  // The second "a" is accepted but adds nothing. `r` keeps the last answer, so the list checked
  // below is the one after that duplicate. The blanks around the playlist id are trimmed.
  for (const char* t : {"a", "b", "gone", "a"}) {
    r = run("add_track_to_playlist", fmt::format(R"({{"playlistId":" {} ","trackId":"{}"}})", id, t));
    ASSERT_TRUE(r.ok) << r.json;
  }
  EXPECT_NE(r.json.find(R"("track_ids":["a","b","gone"])"), std::string::npos) << r.json;

  // The playlist's own cover file appears in every answer once it exists.
  fs::create_directories(data_dir / "playlists");
  // The cover is found by its name, the playlist id plus .jpg; no command is told about it.
  std::ofstream(data_dir / "playlists" / (id + ".jpg")) << "jpg";
  // Removing a track that isn't in the playlist succeeds and returns the list unchanged.
  r = run("remove_track_from_playlist", fmt::format(R"({{"playlistId":"{}","trackId":"zz"}})", id));
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_NE(r.json.find(R"("track_ids":["a","b","gone"])"), std::string::npos) << r.json;
  EXPECT_NE(r.json.find(fmt::format(R"("cover_path":"vornix://data/playlists/{}.jpg")", id)), std::string::npos) << r.json;
  r = run("get_playlists");
  EXPECT_NE(r.json.find(fmt::format(R"("cover_path":"vornix://data/playlists/{}.jpg")", id)), std::string::npos) << r.json;

  // A track whose file is gone stays in the list but is not among the tracks.
  r = run("get_playlist_tracks", fmt::format(R"({{"playlistId":"{}"}})", id));
  ASSERT_TRUE(r.ok) << r.json;
  auto tracks = json::parse(r.json);
  ASSERT_TRUE(tracks && tracks->is_array());
  ASSERT_EQ(tracks->items.size(), 2u);
  EXPECT_EQ(tracks->items[0].find("id")->text, "a");

  // One list of 2001 ids, none of them in the playlist. The answer is about the number, which
  // shows that the size is checked before the ids are compared.
  std::string many = "[";
  for (int i = 0; i < 2001; ++i) many += fmt::format("{}\"x{}\"", i ? "," : "", i);
  many += "]";
  EXPECT_EQ(run("reorder_playlist_tracks", fmt::format(R"({{"playlistId":"{}","trackIds":{}}})", id, many)).error(),
            "IPC: demasiados track_id");
  // Track ids in an order are compared as sent: " a" doesn't match "a". The next call leaves out
  // "gone" and is refused in the same way.
  EXPECT_EQ(run("reorder_playlist_tracks", fmt::format(R"({{"playlistId":"{}","trackIds":[" a","b","gone"]}})", id)).error(),
            "el orden debe incluir exactamente las mismas pistas de la playlist");
  EXPECT_EQ(run("reorder_playlist_tracks", fmt::format(R"({{"playlistId":"{}","trackIds":["a","b"]}})", id)).error(),
            "el orden debe incluir exactamente las mismas pistas de la playlist");
  // The order must name every stored id, including "gone", which get_playlist_tracks doesn't list.
  // A caller has to start from `track_ids`, not from the listed tracks.
  r = run("reorder_playlist_tracks", fmt::format(R"({{"playlistId":"{}","trackIds":["gone","b","a"]}})", id));
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_NE(r.json.find(R"("track_ids":["gone","b","a"])"), std::string::npos) << r.json;
  r = run("get_playlist_tracks", fmt::format(R"({{"playlistId":"{}"}})", id));
  tracks = json::parse(r.json);
  ASSERT_TRUE(tracks && tracks->items.size() == 2u) << r.json;
  // "gone" is now first in the stored order but is skipped when tracks are read, so "b" leads.
  EXPECT_EQ(tracks->items[0].find("id")->text, "b");

  EXPECT_EQ(run("delete_playlist", R"({"playlistId":"nope"})").error(), "playlist no encontrada");
  r = run("delete_playlist", fmt::format(R"({{"playlistId":"{}"}})", id));
  EXPECT_EQ(r.json, "null");
  EXPECT_EQ(run("section_has_manual_order_cmd", fmt::format(R"({{"sectionId":"{}"}})", id)).json, "false");
  EXPECT_EQ(run("get_playlists").json, "[]");
}

TEST_F(RecordsCommands, PlaylistIdsAreChecked) {
  struct Case {
    std::string_view name;
    std::string id;
    std::string error;
  };
  // The length limit is 128 bytes: an id of that size passes the check and fails only at the
  // lookup, with a different message. Both commands below must give the same error for each id.
  const Case cases[] = {
      {"blank", "  ", "IPC: playlist_id vacío"},
      {"slash", "a/b", "IPC: playlist_id inválido"},
      {"hash", "a#b", "IPC: playlist_id contiene caracteres no permitidos"},
      {"129 bytes", std::string(129, 'p'), "IPC: playlist_id demasiado largo"},
      {"128 bytes pass the check", std::string(128, 'p'), "playlist no encontrada"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string args = fmt::format(R"({{"playlistId":"{}"}})", c.id);
    EXPECT_EQ(run("delete_playlist", args).error(), c.error);
    EXPECT_EQ(run("get_playlist_tracks", args).error(), c.error);
  }
  // The JSON escape decodes to a single backslash, which is refused like a slash. The id check
  // comes first, or the answer would be about a track not found.
  EXPECT_EQ(run("add_track_to_playlist", R"({"playlistId":"p","trackId":"a\\b"})").error(), "IPC: track_id inválido");
}

// ---- pins -----------------------------------------------------------------------------------------------

TEST_F(RecordsCommands, TrackPinsToggleAndListOnlyExistingTracks) {
  add_track("a", file_in_music("a.mp3"), 1);
  EXPECT_EQ(run("toggle_pin", R"({"trackId":"a"})").json, "true");
  // A pin needs no track row: "ghost" is pinned, and only the listing leaves it out. The answer is
  // the state after the toggle, so true means pinned.
  EXPECT_EQ(run("toggle_pin", R"({"trackId":"ghost"})").json, "true");
  auto r = run("get_pinned_tracks");
  ASSERT_TRUE(r.ok) << r.json;
  auto list = json::parse(r.json);
  ASSERT_TRUE(list && list->items.size() == 1u) << r.json;
  EXPECT_EQ(list->items[0].find("id")->text, "a");
  // The padded id is trimmed and finds the existing pin. This call removes it instead of adding a
  // second one.
  EXPECT_EQ(run("toggle_pin", R"({"trackId":" a "})").json, "false");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pinned_tracks WHERE track_id = 'a'"), 0);
  EXPECT_EQ(run("toggle_pin", R"({"trackId":""})").error(), "IPC: track_id vacío");
}

TEST_F(RecordsCommands, AlbumPinsAreKeyedByTheTrimmedTexts) {
  const std::string long_artist(513, 'x');
  EXPECT_EQ(run("toggle_pin_album", fmt::format(R"({{"artist":"{}","album":"A"}})", long_artist)).error(),
            "IPC: artist demasiado largo");
  // The raw string passes the escape on to the JSON parser, which turns it into a NUL character
  // inside the album name.
  EXPECT_EQ(run("toggle_pin_album", R"({"artist":"ok","album":"a\u0000b"})").error(), "IPC: album inválido");
  EXPECT_EQ(run("toggle_pin_album", fmt::format(R"({{"artist":"{}","album":"A"}})", std::string(512, 'x'))).json, "true");
  // Empty texts are a valid album key, unlike ids, for which an empty value is an error.
  EXPECT_EQ(run("toggle_pin_album", R"({"artist":"","album":""})").json, "true");

  EXPECT_EQ(run("toggle_pin_album", R"({"artist":"  Ana ","album":"Uno","coverPath":"c.jpg"})").json, "true");
  // Only the toggle trims. The question compares the texts as sent, so the padded artist isn't
  // found although the pin was made with that very spelling.
  EXPECT_EQ(run("is_album_pinned", R"({"artist":"  Ana ","album":"Uno"})").json, "false");
  EXPECT_EQ(run("is_album_pinned", R"({"artist":"Ana","album":"Uno"})").json, "true");

  // The pinned album is listed without tracks, then unpinned whatever cover is sent.
  auto r = run("get_pinned_albums");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_NE(r.json.find(R"({"artist":"Ana","album":"Uno","track_count":0,"cover_path":"c.jpg")"), std::string::npos) << r.json;
  EXPECT_EQ(run("toggle_pin_album", R"({"artist":"Ana","album":"Uno","coverPath":"other.jpg"})").json, "false");
  EXPECT_EQ(run("is_album_pinned", R"({"artist":"Ana","album":"Uno"})").json, "false");
}

// ---- manual order ---------------------------------------------------------------------------------------

TEST_F(RecordsCommands, SectionOrdersMergeTheGivenIdsIntoTheirPlaces) {
  add_track("a", file_in_music("a.mp3"), 1);
  add_track("b", file_in_music("b.mp3"), 2);
  add_track("c", file_in_music("c.mp3"), 3);
  // Reads the stored positions straight from the table, so the check doesn't depend on how any
  // command sorts its answer.
  auto order = [&](std::string_view section) {
    return with_db([&](Database& db) {
      std::vector<std::string> ids;
      auto st = db.writer.prepare("SELECT track_id FROM user_sort_order WHERE section_id = ?1 ORDER BY position");
      EXPECT_TRUE(st && st->bind_all(section));
      while (st->step().value_or(false)) ids.push_back(st->text(0).value_or(""));
      return ids;
    });
  };
  const std::string lib(kLibrarySection);
  EXPECT_EQ(run("section_has_manual_order_cmd", fmt::format(R"({{"sectionId":"{}"}})", lib)).json, "false");
  // The library starts as c, b, a, newest first. The ids "c" and "a" hold the first and third
  // places and are put back there in the given order, while "b" keeps the middle one. Appending
  // the unnamed track would have given c, a, b.
  auto r = run("reorder_section_tracks_cmd", fmt::format(R"({{"sectionId":"{}","trackIds":["c","a"]}})", lib));
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(order(lib), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(run("section_has_manual_order_cmd", fmt::format(R"({{"sectionId":"{}"}})", lib)).json, "true");

  struct Case {
    std::string_view name;
    std::string section;
    std::string ids;
    std::string error;
  };
  // Unknown ids are dropped before the order is stored. In "fresh" both are unknown and nothing
  // remains, which has its own message, apart from the one for an order sent empty.
  const Case refused[] = {{"empty", lib, "[]", "orden vacio"},
                          {"twice", lib, R"(["a","a"])", "pistas duplicadas en el orden"},
                          {"no such tracks in a new section", "fresh", R"(["x","y"])",
                           "orden vacio tras filtrar pistas inexistentes"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run("reorder_section_tracks_cmd", fmt::format(R"({{"sectionId":"{}","trackIds":{}}})", c.section, c.ids)).error(),
              c.error);
  }
  // The refused calls must leave the earlier order whole and must not create one for "fresh".
  EXPECT_EQ(order(lib), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(run("section_has_manual_order_cmd", R"({"sectionId":"fresh"})").json, "false");

  // A playlist's order changes how its tracks are read, not its stored list.
  const std::string pl = make_playlist();
  for (const char* t : {"a", "b", "c"})
    ASSERT_TRUE(run("add_track_to_playlist", fmt::format(R"({{"playlistId":"{}","trackId":"{}"}})", pl, t)).ok);
  // A playlist id also serves as a section id. The two named tracks come first and "a" follows,
  // giving c, b, a. Filling their old places in a, b, c would have given a, c, b.
  ASSERT_TRUE(run("reorder_section_tracks_cmd", fmt::format(R"({{"sectionId":"{}","trackIds":["c","b"]}})", pl)).ok);
  r = run("get_playlist_tracks", fmt::format(R"({{"playlistId":"{}"}})", pl));
  auto tracks = json::parse(r.json);
  ASSERT_TRUE(tracks && tracks->items.size() == 3u) << r.json;
  EXPECT_EQ(tracks->items[0].find("id")->text, "c");
  EXPECT_EQ(tracks->items[1].find("id")->text, "b");
  EXPECT_EQ(tracks->items[2].find("id")->text, "a");
  EXPECT_NE(run("get_playlists").json.find(R"("track_ids":["a","b","c"])"), std::string::npos);
}

// ---- a track's audio ------------------------------------------------------------------------------------

TEST_F(RecordsCommands, AudioIsReadOnlyFromInsideTheMusicRoot) {
  const std::string tone = "sine=frequency=440:sample_rate=44100:duration=0.3";
  const fs::path flac = make_audio(music_dir / "t.flac", tone);
  add_track("in", flac, 1);
  auto r = run("read_track_audio", R"({"trackId":" in "})");
  ASSERT_TRUE(r.ok) << r.error();
  std::vector<std::uint8_t> expected;
  {
    std::ifstream f(flac, std::ios::binary);
    expected.assign(std::istreambuf_iterator<char>(f), {});
  }
  // The audio travels as a JSON array of numbers, one for each byte, and must match the file
  // exactly.
  auto bytes = json::from_text<std::vector<std::uint8_t>>(r.json);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, expected);

  const fs::path outside_dir = home.home() / "outside";
  fs::create_directories(outside_dir);
  const fs::path outside = make_audio(outside_dir / "o.flac", tone);
  add_track("out", outside, 2);
  // The link's own path lies inside the music folder, so comparing path text isn't enough: the
  // target has to be resolved. The folder link below tests the same for a parent directory.
  fs::create_symlink(outside, music_dir / "link.flac");
  add_track("link", music_dir / "link.flac", 3);
  fs::create_directory_symlink(outside_dir, music_dir / "sub");
  add_track("dirlink", music_dir / "sub" / "o.flac", 4);
  add_track("moved", music_dir / "moved.flac", 5);
  // Opening a pipe for reading normally waits until something writes to it. The command has to
  // notice the file type first, or this test would hang.
  ASSERT_EQ(::mkfifo((music_dir / "pipe.mp3").c_str(), 0600), 0);
  add_track("pipe", music_dir / "pipe.mp3", 6);

  struct Case {
    std::string_view name;
    std::string id;
    std::string error;
  };
  // A missing file gets its own message with the full path and isn't taken for one outside the
  // library, although there is nothing on disk to resolve.
  const Case cases[] = {
      {"a file outside the root", "out", "La ruta del audio está fuera de la biblioteca"},
      {"a link inside the root to a file outside", "link", "La ruta del audio está fuera de la biblioteca"},
      {"a folder link inside the root", "dirlink", "La ruta del audio está fuera de la biblioteca"},
      {"a file moved away", "moved", "Archivo no encontrado: " + (music_dir / "moved.flac").string()},
      {"a pipe is no audio file", "pipe", "No se pudo leer el audio: no es un archivo regular"},
      {"no such track", "nobody", "Pista no encontrada"},
      {"a blank id", "   ", "IPC: track_id vacío"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run("read_track_audio", fmt::format(R"({{"trackId":"{}"}})", c.id)).error(), c.error);
  }
}

TEST_F(RecordsCommands, MimeComesFromTheFirstBytesThenTheExtension) {
  const std::string tone = "sine=frequency=440:sample_rate=44100:duration=0.3";
  const fs::path m4a = make_audio(music_dir / "a.m4a", tone, {"-c:a", "aac"});
  // Each file is encoded under its true extension and renamed afterwards, so content and name
  // disagree and the answer shows which of them was used.
  fs::rename(m4a, music_dir / "a-m4a.ogg");
  // Without an ID3 tag and a Xing header the file begins with a plain MPEG frame, and .bin gives
  // no hint, so only the frame sync can identify it.
  const fs::path mp3 = make_audio(music_dir / "raw.mp3", tone, {"-c:a", "libmp3lame", "-id3v2_version", "0", "-write_xing", "0"});
  fs::rename(mp3, music_dir / "raw.bin");
  const fs::path ogg = make_audio(music_dir / "v.ogg", tone, {"-c:a", "libvorbis"});
  fs::rename(ogg, music_dir / "v.mp3");
  const fs::path wav = make_audio(music_dir / "w.wav", tone);
  fs::rename(wav, music_dir / "w.flac");
  ASSERT_EQ(::mkfifo((music_dir / "pipe.opus").c_str(), 0600), 0);
  struct Case {
    std::string_view name;
    fs::path file;
    std::string mime;
  };
  // The first four go by content. The others have too few bytes, an unknown header, or nothing
  // that may be opened, and fall back to the extension in either case. Without an extension the
  // generic type is returned. Unlike read_track_audio, a missing file or a pipe is no error here.
  const Case cases[] = {
      {"mp4 signature before the .ogg extension", music_dir / "a-m4a.ogg", "audio/mp4"},
      {"mpeg frame sync without a tag", music_dir / "raw.bin", "audio/mpeg"},
      {"ogg signature before the .mp3 extension", music_dir / "v.mp3", "audio/ogg"},
      {"riff signature before the .flac extension", music_dir / "w.flac", "audio/wav"},
      {"three bytes go by extension", file_in_music("x.flac", "abc"), "audio/flac"},
      {"upper-case extension, unknown header", file_in_music("y.MP3", "0123456789abcdef"), "audio/mpeg"},
      {"a file moved away goes by extension", music_dir / "gone.m4a", "audio/mp4"},
      {"a pipe is not opened", music_dir / "pipe.opus", "audio/ogg"},
      {"no extension", file_in_music("noext", "0123456789abcdef"), "application/octet-stream"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("m{}", n);
    // `n` goes up only after the id was built from it, so the first track is "m0" with `created` 0
    // and each one gets its own id and time.
    add_track(id, c.file, n++);
    auto r = run("get_track_audio_mime", fmt::format(R"({{"trackId":"{}"}})", id));
    ASSERT_TRUE(r.ok) << r.json;
    // On this successful answer error() is used to get the plain text, without the JSON quotes
    // that r.json would carry.
    EXPECT_EQ(r.error(), c.mime);
  }
  EXPECT_EQ(run("get_track_audio_mime", R"({"trackId":"nobody"})").error(), "Pista no encontrada");
}

// ---- profile pictures -----------------------------------------------------------------------------------

TEST_F(RecordsCommands, ProfileAnswersCarryPictureReferences) {
  fs::create_directories(data_dir / "profile");
  std::ofstream(data_dir / "profile" / "avatar.png") << "png";
  std::ofstream(home.home() / "banner.png") << "png";
  ASSERT_TRUE(run("create_profile", R"({"input":{"display_name":"Ana"}})").ok);
  // The avatar path is relative to the data folder, while the banner is an absolute path outside
  // it, so one call covers both kinds.
  const std::string banner_args = fmt::format(R"({{"input":{{"avatar_path":"profile/avatar.png","banner_path":"{}"}}}})",
                                              (home.home() / "banner.png").string());
  // A picture outside the data folder only when the user picked it (the page could never show another).
  EXPECT_EQ(run("update_profile", banner_args).error(), "acceso denegado: Fuera de directorios autorizados de Vornix");
  // The arguments stay the same for the second try, so it is the pick alone that turns the refusal
  // into a success.
  pick(home.home() / "banner.png");
  auto r = run("update_profile", banner_args);
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_NE(r.json.find(R"("avatar_path":"vornix://data/profile/avatar.png")"), std::string::npos) << r.json;
  // An accepted picture outside the data folder still gets no reference: its file name must not
  // appear anywhere in the answer, neither here nor when the profile is read again.
  EXPECT_EQ(r.json.find("banner.png"), std::string::npos) << r.json;
  r = run("get_profile");
  EXPECT_NE(r.json.find(R"("avatar_path":"vornix://data/profile/avatar.png")"), std::string::npos) << r.json;
  EXPECT_EQ(r.json.find("banner.png"), std::string::npos) << r.json;
}

} // namespace
} // namespace vornix::testing
