// The library health commands through the dispatcher, on a real application state: a real SQLite
// library, real folders under a temporary home and the configuration file.

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "vornix/commands/dispatcher.hpp"
#include "vornix/commands/page_access.hpp"
#include "vornix/config/config.hpp"
#include "vornix/db/history_store.hpp"
#include "vornix/db/ingest_jobs.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/library/health_files.hpp"
#include "vornix/library/health_running_jobs.hpp"
#include "vornix/library/library_cache.hpp"
#include "vornix/library/library_prefetch.hpp"
#include "vornix/library/synthetic_library.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;
using testing::CommandFixture;
using testing::write_file;

// Runs the health commands by name and checks three things against each other: the reply, the rows
// in the library and the files under a temporary home. The fixture's add, present and read prepare
// and inspect tracks, while parse_ok, num and keys take replies apart. Commands need the same
// library lock as the tests, so a test gives its lock back before it runs one. The prefetch and
// seed hooks, the shutdown flag and the cache invalidation count live outside the fixture: tests
// restore the first three and compare the count with an earlier value.
constexpr std::string_view kWarningTail =
    " pista(s) siguen sin archivo en disco — re-descarga desde el enlace o reubica la carpeta de música";

// Records a failure and goes on; a reply that does not parse gives a default Value, so later
// checks still run.
json::Value parse_ok(const testing::Reply& r) {
  EXPECT_TRUE(r.ok) << r.json;
  auto v = json::parse(r.json);
  EXPECT_TRUE(v) << r.json;
  return v ? *v : json::Value{};
}

// A missing member gives 0, which some tests expect as a real value, so it is the recorded failure
// that tells the two apart.
std::uint64_t num(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  EXPECT_TRUE(m != nullptr) << key;
  if (m == nullptr) return 0;
  // A whole number may be held as signed or unsigned, each in its own field, so the kind decides
  // which one is read.
  return m->kind == json::Value::Kind::UInt ? m->uinteger : static_cast<std::uint64_t>(m->integer);
}

// Keeps the order of the reply, so comparing the result with a list fixes the names, their number
// and their order at once.
std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.members) out.push_back(m.key);
  return out;
}

// Gives the tests tracks that share one title, artist and album, and keeps page reads free of
// background work. Files and rows are made separately, so a test can have a row without a file or
// a file in another place than its row says.
class LibraryHealthCommands : public CommandFixture {
protected:
  // Page reads start no prefetch thread, so none can outlive the test and the process's end.
  void SetUp() override {
    CommandFixture::SetUp();
    set_prefetch_hooks({.effective_tier = [] { return kEcoTier; }, .spawn = {}});
  }
  void TearDown() override {
    // Waiting comes first: a prefetch still running could otherwise use the hooks or the
    // application state while they are being taken away.
    wait_for_prefetch_threads();
    set_prefetch_hooks({});
    CommandFixture::TearDown();
  }
  // The synthetic library is seeded only in the test mode, as the end-to-end and benchmark runs start the program.
  void test_mode() { env.set(std::string(kE2eEnv), "1"); }
  testing::ScopedEnv env;
  // Builds the value only; add stores it. The fixed metadata matters: with title "Song", artist
  // "Artist" and album "Album", a file at Artist/Album/Song.mp3 is at this track's template place.
  Track track(std::string id, const fs::path& file) {
    Track t;
    t.id = std::move(id);
    t.title = "Song";
    t.artist = "Artist";
    t.album = "Album";
    t.file_path = file.string();
    t.created_at = "2024-01-01T00:00:00Z";
    return t;
  }
  void add(const Track& t) {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE(upsert_track(**db, t));
  }
  // Gives nothing both for an absent row and for a failed read.
  std::optional<Track> read(std::string_view id) {
    auto db = lock_db(state->db);
    auto t = get_track_by_id(**db, id);
    return t ? *t : std::nullopt;
  }
  // The content is a single letter: these tests need a file that exists, not one that can be
  // played.
  fs::path present(const fs::path& rel) {
    write_file(music_dir / rel, "x");
    return music_dir / rel;
  }
};

// ---- database check ---------------------------------------------------------------------------------------

TEST_F(LibraryHealthCommands, CheckWithoutFixWritesNothingAndLeavesTheCaches) {
  add(track("gone", music_dir / "gone.mp3"));
  // The count belongs to the process and may already be above zero, so tests compare it with the
  // value from before the command.
  const auto changes = library_cache_invalidations();
  auto v = parse_ok(run("vornix_check_db_cmd", R"({"fix":false})"));
  EXPECT_EQ(keys(v), (std::vector<std::string>{"ok", "fixes_applied", "issues_remaining", "warnings"}));
  for (const auto& m : v.find("fixes_applied")->members) {
    SCOPED_TRACE(m.key);
    // The reply mixes flags and counts. A flag must be false; for a count both integer fields must
    // be 0, whichever of them the parser filled.
    EXPECT_TRUE(m.value.kind == json::Value::Kind::Bool ? !m.value.boolean : m.value.uinteger == 0 && m.value.integer == 0);
  }
  // The file of "gone" is absent, yet the count stays 0: without fix the check does not report
  // missing files.
  EXPECT_EQ(num(*v.find("issues_remaining"), "missing_files"), 0u);
  EXPECT_TRUE(v.find("warnings")->items.empty());
  EXPECT_EQ(library_cache_invalidations(), changes);
  EXPECT_FALSE(read("gone")->file_missing.value_or(false));
}

TEST_F(LibraryHealthCommands, CheckRepairsReportsOrphansAndWarnsOfMissingFiles) {
  add(track("here", present("here.mp3")));
  add(track("gone", music_dir / "gone.mp3"));
  {
    auto db = lock_db(state->db);
    // The playback row names a track that has no row in the library, which is the orphan the check
    // has to find.
    ASSERT_TRUE(save_playback_state_row(**db, PlaybackState{.track_id = "deleted", .position_secs = 42, .is_playing = true}));
  }
  const auto changes = library_cache_invalidations();
  // No argument is given, and the repairs below show that fix is then on.
  auto v = parse_ok(run("vornix_check_db_cmd"));
  // The answer is not ok although the orphan gets repaired: it tells what the check found, and one
  // file is still missing.
  EXPECT_FALSE(v.find("ok")->boolean);
  EXPECT_TRUE(v.find("issues_remaining")->find("orphan_playback_track")->boolean);
  EXPECT_EQ(num(*v.find("issues_remaining"), "missing_files"), 1u);
  ASSERT_EQ(v.find("warnings")->items.size(), 1u);
  EXPECT_EQ(v.find("warnings")->items[0].text, "1" + std::string(kWarningTail));
  EXPECT_TRUE(v.find("fixes_applied")->find("wal_checkpointed")->boolean);
  EXPECT_GT(library_cache_invalidations(), changes);
  auto db = lock_db(state->db);
  auto saved = read_playback_state_row(**db);
  ASSERT_TRUE(saved);
  // The whole row is reset, not just the id: position 42 goes back to 0 and playing to false,
  // since neither means anything without its track.
  EXPECT_FALSE(saved->track_id);
  EXPECT_EQ(saved->position_secs, 0);
  EXPECT_FALSE(saved->is_playing);
}

TEST_F(LibraryHealthCommands, CheckLeavesTheIngestJobsThisProcessRuns) {
  {
    auto db = lock_db(state->db);
    // All three jobs start as Running, so their rows alone cannot tell which of them this process
    // is working on.
    for (std::string id : {"marked", "downloading", "left-over"}) {
      IngestJob job{.id = id, .url = "https://example.com/" + id, .status = IngestJobStatus::Running};
      ASSERT_TRUE(insert_ingest_job(**db, job));
    }
  }
  // The mark has to stay in scope while the check runs; a temporary would be gone at the end of
  // this statement.
  RunningIngestJobMark mark("marked");
  (**state->child_processes.lock())["downloading"] = 4242;
  auto v = parse_ok(run("vornix_check_db_cmd", R"({"fix":true})"));
  // Of three running jobs one is marked and one has a child process, which leaves one to
  // reconcile.
  EXPECT_EQ(num(*v.find("fixes_applied"), "ingest_jobs_reconciled"), 1u);
  auto db = lock_db(state->db);
  EXPECT_EQ((*get_ingest_job(**db, "marked"))->status, IngestJobStatus::Running);
  EXPECT_EQ((*get_ingest_job(**db, "downloading"))->status, IngestJobStatus::Running);
  // A job nobody runs goes back to Pending, so it can be taken up again.
  EXPECT_EQ((*get_ingest_job(**db, "left-over"))->status, IngestJobStatus::Pending);
}

// ---- health summary and music root ------------------------------------------------------------------------

TEST_F(LibraryHealthCommands, HealthReportsTheLibraryAgainstTheDisk) {
  // "bare" has a file but neither genre nor tempo, so the summary has gaps to count even for an
  // accessible track.
  Track bare = track("bare", present("bare.mp3"));
  add(bare);
  add(track("gone", music_dir / "gone.mp3"));
  auto v = parse_ok(run("get_library_health"));
  EXPECT_EQ(keys(v), (std::vector<std::string>{"configured_root", "root_exists", "total_tracks", "accessible_tracks",
                                               "missing_tracks", "inconsistent_metadata", "needs_relink", "missing_covers",
                                               "missing_genre", "missing_bpm", "missing_loudness", "audio_corrupt"}));
  EXPECT_EQ(v.find("configured_root")->text, music_dir.string());
  EXPECT_EQ(num(v, "total_tracks"), 2u);
  EXPECT_EQ(num(v, "missing_tracks"), 1u);
  EXPECT_TRUE(v.find("needs_relink")->boolean);
  // Six is more than the two tracks, so this figure adds up gaps and does not count tracks.
  EXPECT_EQ(num(v, "inconsistent_metadata"), 6u);
  EXPECT_EQ(parse_ok(run("get_music_root")).text, music_dir.string());
}

// ---- relink -----------------------------------------------------------------------------------------------

TEST_F(LibraryHealthCommands, RelinkMovesTheLibraryToATrimmedNewRoot) {
  const fs::path new_root = home.home() / "Nueva";
  add(track("t", music_dir / "Artist" / "Song.mp3"));
  // The song has the same path below the new root as below the old one, which is what lets relink
  // match it.
  write_file(new_root / "Artist" / "Song.mp3", "x");
  const auto changes = library_cache_invalidations();
  // A folder counts as a permitted root only once it was chosen in the dialog; pick does that
  // here. Without it the command answers with the protected-write refusal, as a later test shows.
  pick(new_root, PickKind::Folder);
  auto v = parse_ok(run("relink_library_root", R"({"newRoot":"  )" + new_root.string() + R"(  "})"));
  EXPECT_EQ(keys(v), (std::vector<std::string>{"relinked", "still_missing", "new_root"}));
  EXPECT_EQ(num(v, "relinked"), 1u);
  // The root lives on in three places, the track rows, the configuration file and the running
  // state, and all must change together.
  EXPECT_EQ(read("t")->file_path, (new_root / "Artist" / "Song.mp3").string());
  EXPECT_EQ(load_config(data_dir).music_root, new_root.string());
  EXPECT_EQ(*music_root(*state), new_root);
  EXPECT_GT(library_cache_invalidations(), changes);
  // The watcher leaves the former folder for the new one.
  const auto status = parse_ok(run("get_sentinel_status_cmd"));
  const json::Value* roots = status.find("watchRoots");
  ASSERT_TRUE(roots && roots->is_array());
  // Exactly one root means that the new folder replaced the former one and was not added to it.
  ASSERT_EQ(roots->items.size(), 1u);
  EXPECT_EQ(roots->items[0].text, new_root.string());
}

TEST_F(LibraryHealthCommands, RelinkStoresTheRootResolved) {
  add(track("t", music_dir / "Artist" / "Song.mp3"));
  const fs::path new_root = home.home() / "Nueva";
  write_file(new_root / "Artist" / "Song.mp3", "x");
  fs::create_symlink(new_root, home.home() / "atajo");
  // Goes through the link, a ".", and into Artist and back out, and ends in a slash: four detours
  // that all lead to new_root.
  const std::string spelt = (home.home() / "atajo" / "." / "Artist" / "..").string() + "/";
  // The link is picked in its plain spelling while the command gets the long one, so the
  // permission has to hold for the folder and not for the text.
  pick(home.home() / "atajo", PickKind::Folder);
  auto v = parse_ok(run("relink_library_root", R"({"newRoot":")" + spelt + R"("})"));
  EXPECT_EQ(num(v, "relinked"), 1u);
  // The row holds the link's target, so removing the link later leaves the stored path valid.
  EXPECT_EQ(read("t")->file_path, (new_root / "Artist" / "Song.mp3").string());
  EXPECT_EQ(load_config(data_dir).music_root, new_root.string());
  EXPECT_EQ(*music_root(*state), new_root);
}

TEST_F(LibraryHealthCommands, RelinkRefusalsChangeNoRowConfigurationOrState) {
  // The home folder holds the data folder: the configuration would refuse it as music root.
  add(track("t", music_dir / "Artist" / "Song.mp3"));
  // The refused folders get a song at the matching path, so relink would have something to move
  // and a refusal cannot come from finding no file.
  write_file(home.home() / "Artist" / "Song.mp3", "x");
  write_file(home.home() / "Otra" / "Artist" / "Song.mp3", "x");
  struct Case {
    std::string root;
    std::string error_start;
  };
  // The array is built before the loop, so every pick in it is already in force when the first
  // case runs.
  const Case cases[] = {
      {(home.home() / "absent").string(), "La nueva carpeta no existe"},
      {pick(home.home(), PickKind::Folder), "carpeta de música no permitida: "},
      {"   ", "La nueva carpeta no existe"},
      // The data folder, even chosen in the dialog, in any spelling.
      {pick(data_dir, PickKind::Folder), std::string(kProtectedWriteText)},
      {pick(data_dir / "covers", PickKind::Folder), std::string(kProtectedWriteText)},
      {pick(data_dir / "covers" / "..", PickKind::Folder) + "/", std::string(kProtectedWriteText)},
      // A folder the user did not choose in the dialog, though it holds the library's files.
      {(home.home() / "Otra").string(), std::string(kProtectedWriteText)},
      {"vornix://data/vornix.db", std::string(kProtectedWriteText)},
  };
  fs::create_directories(data_dir / "covers" / "Artist");
  write_file(data_dir / "covers" / "Artist" / "Song.mp3", "x");
  write_file(data_dir / "Artist" / "Song.mp3", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    auto r = run("relink_library_root", R"({"newRoot":")" + c.root + R"("})");
    ASSERT_FALSE(r.ok);
    // Only the start is compared, because the refusal from the configuration goes on with a reason
    // after its colon.
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    EXPECT_EQ(read("t")->file_path, (music_dir / "Artist" / "Song.mp3").string());
    // The test starts without a configuration file, so its mere presence would mean that a refused
    // root had been written.
    EXPECT_FALSE(fs::exists(data_dir / kConfigFileName));
    EXPECT_EQ(*music_root(*state), music_dir);
  }
}

// ---- one track's file -------------------------------------------------------------------------------------

TEST_F(LibraryHealthCommands, VerifyClearsTheFlagOfAPresentFile) {
  add(track("t", present("t.mp3")));
  {
    auto db = lock_db(state->db);
    ASSERT_TRUE(set_track_file_missing(**db, "t", true));
  }
  auto v = parse_ok(run("verify_track_file_cmd", R"({"trackId":" t "})"));
  EXPECT_EQ(v.find("id")->text, "t");
  // An empty flag reads as true here and fails, so the test asks for a stored false and not just
  // for no flag.
  EXPECT_FALSE(read("t")->file_missing.value_or(true));
}

// A flag the library could not store is no answer: the command says why instead of showing a file found.
TEST_F(LibraryHealthCommands, VerifySaysSoWhenTheLibraryCannotTakeTheFlag) {
  add(track("t", present("t.mp3")));
  {
    auto db = lock_db(state->db);
    // Set before the trigger exists, as from then on SQLite refuses every update of this column,
    // this one included.
    ASSERT_TRUE(set_track_file_missing(**db, "t", true));
    // A real refusal of SQLite's, as a full disk or a read-only library gives one.
    ASSERT_TRUE((*db)->writer.execute_batch("CREATE TRIGGER refuse_flag BEFORE UPDATE OF file_missing ON tracks "
                                            "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"));
  }
  auto r = run("verify_track_file_cmd", R"({"trackId":"t"})");
  EXPECT_FALSE(r.ok) << r.json;
  EXPECT_NE(r.error().find("database or disk is full"), std::string::npos) << r.error();
  // The refused update is undone, so the old flag stays, although the file is on disk.
  EXPECT_TRUE(read("t")->file_missing.value_or(false));
}

TEST_F(LibraryHealthCommands, VerifyFindsAFileAtItsTemplatePlaceOrFlagsIt) {
  // The row points into a folder that was never made; the file created next is at the place that
  // the track's metadata gives.
  add(track("moved", music_dir / "old" / "Song.mp3"));
  const fs::path placed = present("Artist/Album/Song.mp3");
  auto v = parse_ok(run("verify_track_file_cmd", R"({"trackId":"moved"})"));
  EXPECT_EQ(v.find("file_path")->text, placed.string());

  Track lost = track("lost", music_dir / "x" / "Lost.mp3");
  // With the shared title "Song" the template would lead to the file placed above and the track
  // would be found; another title leaves it without one.
  lost.title = "Lost";
  add(lost);
  auto r = run("verify_track_file_cmd", R"({"trackId":"lost"})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error(), "Archivo no encontrado en disco");
  // The error reply does not stop the change: the flag is stored as well.
  EXPECT_TRUE(read("lost")->file_missing.value_or(false));
}

// A flag the check stores shows in the next page read, which may already sit in the page cache.
TEST_F(LibraryHealthCommands, AFlagTheCheckChangesShowsInTheNextPage) {
  const fs::path file = present("t.mp3");
  add(track("t", file));
  // Reads the flag as the page shows it and not from the row, so an outdated cached page would
  // give the old answer. An absent flag counts as not missing.
  auto missing_in_page = [&] {
    auto page = parse_ok(run("get_tracks_page", R"({"offset":0,"limit":200})"));
    const json::Value* first = page.find("tracks") != nullptr && !page.find("tracks")->items.empty()
                                   ? &page.find("tracks")->items.front()
                                   : nullptr;
    EXPECT_TRUE(first != nullptr) << "no track in the page";
    const json::Value* flag = first != nullptr ? first->find("file_missing") : nullptr;
    return flag != nullptr && flag->kind == json::Value::Kind::Bool && flag->boolean;
  };
  // This first read gives the cache a page to hold; without it, the read after the check could not
  // show an outdated one.
  EXPECT_FALSE(missing_in_page());
  fs::remove(file);
  EXPECT_FALSE(run("verify_track_file_cmd", R"({"trackId":"t"})").ok);
  EXPECT_TRUE(missing_in_page());
  write_file(file, "x");
  EXPECT_TRUE(run("verify_track_file_cmd", R"({"trackId":"t"})").ok);
  EXPECT_FALSE(missing_in_page());
}

TEST_F(LibraryHealthCommands, TrackCommandsCheckTheIdBeforeAnythingElse) {
  struct Case {
    std::string command;
    std::string id;
    std::string error;
  };
  // The two commands spell "not found" differently, with a small and a capital first letter, but
  // share one text for an id that contains a slash.
  const Case cases[] = {
      {"verify_track_file_cmd", "nope", "pista no encontrada"},
      {"delete_track_cmd", "nope", "Pista no encontrada"},
      {"verify_track_file_cmd", "a/b", "IPC: track_id inválido"},
      {"delete_track_cmd", "a/b", "IPC: track_id inválido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.id);
    auto r = run(c.command, R"({"trackId":")" + c.id + R"("})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(LibraryHealthCommands, DeleteRemovesFilesInsideTheRootAndAlwaysTheRows) {
  const fs::path song = present("A/song.mp3");
  // The cover beside the song goes when the song's file is deleted, as checked below.
  const fs::path cover = present("A/cover.jpg");
  add(track("in", song));
  // Lies outside the music root, so deleting the track removes the row and must leave this file
  // alone.
  const fs::path outside = home.home() / "elsewhere" / "song.mp3";
  write_file(outside, "x");
  add(track("out", outside));
  add(track("gone", music_dir / "B" / "gone.mp3"));
  // The cover's folder is inside the root, but the track "gone" has no file there to delete, so
  // the cover stays.
  const fs::path kept_cover = present("B/cover.jpg");

  const auto changes = library_cache_invalidations();
  for (std::string id : {"in", "out", "gone"}) {
    SCOPED_TRACE(id);
    auto r = run("delete_track_cmd", R"({"trackId":")" + id + R"("})");
    EXPECT_TRUE(r.ok) << r.json;
    EXPECT_EQ(r.json, "null");
    EXPECT_FALSE(read(id));
  }
  EXPECT_FALSE(fs::exists(song));
  EXPECT_FALSE(fs::exists(cover));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(kept_cover));
  // Three deletions call for at least three invalidations; more are allowed.
  EXPECT_GE(library_cache_invalidations(), changes + 3);
}

// ---- benchmark and synthetic library ----------------------------------------------------------------------

TEST_F(LibraryHealthCommands, BenchmarkReadsTheSecondPageOnlyPastTwoHundred) {
  test_mode();
  // A query of spaces is accepted, and an empty library gives zeros and a null second page, not an
  // error.
  auto empty = parse_ok(run("benchmark_library_cmd", R"({"query":"   "})"));
  EXPECT_EQ(keys(empty),
            (std::vector<std::string>{"total_tracks", "page_count", "get_track_count_ms", "get_tracks_page_ms",
                                      "get_tracks_page_2_ms", "search_tracks_page_ms", "library_rating", "search_rating"}));
  EXPECT_EQ(num(empty, "total_tracks"), 0u);
  EXPECT_EQ(num(empty, "page_count"), 0u);
  EXPECT_TRUE(empty.find("get_tracks_page_2_ms")->is_null());

  // 200 tracks fill the first page exactly, so there is still nothing for a second one.
  ASSERT_TRUE(run("seed_synthetic_library_cmd", R"({"count":200})").ok);
  EXPECT_TRUE(parse_ok(run("benchmark_library_cmd")).find("get_tracks_page_2_ms")->is_null());
  // Ids are built from the prefix and a number starting at 0. With the default prefix this would
  // meet the existing bench-syn-0 and the total would stay at 200.
  ASSERT_TRUE(run("seed_synthetic_library_cmd", R"({"count":1,"prefix":"more"})").ok);
  auto full = parse_ok(run("benchmark_library_cmd"));
  EXPECT_EQ(num(full, "total_tracks"), 201u);
  // Despite its name this is the number of tracks on the first page: 200 out of 201.
  EXPECT_EQ(num(full, "page_count"), 200u);
  EXPECT_TRUE(full.find("get_tracks_page_2_ms")->is_number());
}

TEST_F(LibraryHealthCommands, SeedClampsTheCountAndReportsWhatItAskedFor) {
  test_mode();
  auto one = parse_ok(run("seed_synthetic_library_cmd", R"({"count":0})"));
  EXPECT_EQ(num(one, "inserted"), 1u);
  EXPECT_EQ(one.find("prefix")->text, "bench");
  EXPECT_TRUE(read("bench-syn-0"));
  // The same id is seeded a second time and the answer is again 1, so it counts the rows asked for
  // and not the new ones.
  auto again = parse_ok(run("seed_synthetic_library_cmd", R"({"count":0})"));
  EXPECT_EQ(num(again, "inserted"), 1u);
  {
    // The big seed's rows are only noted at both ends of the clamp, so the test stays quick.
    auto db = lock_db(state->db);
    // RAISE(IGNORE) skips the insert without an error, so the seed runs its full length while no
    // big-syn track is stored. seed_seen notes just the ids next to the limit.
    ASSERT_TRUE((*db)->writer.execute_batch(
        "CREATE TABLE seed_seen (id TEXT);"
        "CREATE TRIGGER seed_skip BEFORE INSERT ON tracks WHEN NEW.id GLOB 'big-syn-*' BEGIN "
        "INSERT INTO seed_seen SELECT NEW.id WHERE NEW.id IN ('big-syn-0', 'big-syn-299999', 'big-syn-300000'); "
        "SELECT RAISE(IGNORE); END;"));
  }
  // A count of 1,000,000 is cut to 300,000. Numbering starts at 0, so the last id is
  // big-syn-299999 and big-syn-300000 must not turn up.
  auto many = parse_ok(run("seed_synthetic_library_cmd", R"({"count":1000000,"prefix":"big"})"));
  EXPECT_EQ(num(many, "inserted"), 300000u);
  auto db = lock_db(state->db);
  EXPECT_EQ(*(*db)->writer.query_int64("SELECT COUNT(*) FROM seed_seen WHERE id IN ('big-syn-0', 'big-syn-299999')"), 2);
  EXPECT_EQ(*(*db)->writer.query_int64("SELECT COUNT(*) FROM seed_seen WHERE id = 'big-syn-300000'"), 0);
}

TEST_F(LibraryHealthCommands, SeededTracksShowInTheNextPage) {
  test_mode();
  add(track("real", present("real.mp3")));
  auto total = [&] { return num(parse_ok(run("get_tracks_page", R"({"offset":0,"limit":200})")), "total"); };
  // Reads the page once before seeding, so an outdated cached page would still say 1 afterwards.
  EXPECT_EQ(total(), 1u);
  ASSERT_TRUE(run("seed_synthetic_library_cmd", R"({"count":300})").ok);
  EXPECT_EQ(total(), 301u);
}

TEST_F(LibraryHealthCommands, SeedWhoseCommitFailsLeavesNothingBehind) {
  test_mode();
  {
    // Each new track adds a row whose deferred reference cannot be met, so COMMIT itself fails.
    auto db = lock_db(state->db);
    ASSERT_TRUE((*db)->writer.execute_batch(
        "CREATE TABLE seed_parent (id TEXT PRIMARY KEY);"
        "CREATE TABLE seed_child (parent TEXT REFERENCES seed_parent(id) DEFERRABLE INITIALLY DEFERRED);"
        "CREATE TRIGGER seed_orphan AFTER INSERT ON tracks BEGIN INSERT INTO seed_child VALUES ('none'); END;"));
  }
  auto r = run("seed_synthetic_library_cmd", R"({"count":5})");
  ASSERT_FALSE(r.ok);
  // The failure comes from COMMIT and not from an insert, so the seed has to pass on that error
  // too and undo the rows it had written.
  EXPECT_NE(r.error().find("FOREIGN KEY"), std::string::npos) << r.error();
  auto db = lock_db(state->db);
  EXPECT_EQ(*count_tracks(**db), 0u);
  // Autocommit is on only when no transaction is open, so this shows that the failed one was
  // rolled back and not left hanging.
  EXPECT_TRUE((*db)->writer.autocommit());
  // The writer takes new work at once.
  ASSERT_TRUE((*db)->writer.execute_batch("DROP TRIGGER seed_orphan;"));
  EXPECT_TRUE(upsert_track(**db, track("after", music_dir / "after.mp3")));
}

// What the seed's turns and its answer tell the test thread, in the order they happen.
struct SeedEvents {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::optional<std::uint64_t>> events; // a turn's rows so far, or nothing for the answer
  // Lets one turn through and is cleared by the turn that uses it.
  bool go = false;
  bool released = false; // the test is over: no turn waits any more

  void push(std::optional<std::uint64_t> e) {
    std::lock_guard lock(mutex);
    events.push_back(e);
    changed.notify_all();
  }
  // Blocks until there is an event and takes the oldest, so the test sees turns and answer in the
  // order they were pushed. An empty optional stands for the answer, not for an empty queue.
  std::optional<std::uint64_t> next() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !events.empty(); });
    auto e = events.front();
    events.pop_front();
    return e;
  }
  void resume() {
    std::lock_guard lock(mutex);
    go = true;
    changed.notify_all();
  }
  // Clears go on the way out, so one resume frees one turn. A resume that comes before the wait is
  // kept in the flag and not lost.
  void wait_for_resume() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return go || released; });
    go = false;
  }
  // Unlike resume this is never taken back: every later wait returns at once and the seed can run
  // to its end.
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

TEST_F(LibraryHealthCommands, SeedGoesInShortTurnsAndOtherCommandsGetTheLibraryBetweenThem) {
  test_mode();
  EXPECT_EQ(command_kind("seed_synthetic_library_cmd"), CommandKind::Async);
  SeedEvents seen;
  // The seed stops after each turn until the test has used the library (unless it runs on the test's own thread,
  // which would then wait for itself).
  const auto test_thread = std::this_thread::get_id();
  // Runs on the seed's thread between turns. It reports first and waits afterwards, so the test
  // knows the row count before it looks at the library.
  set_synthetic_seed_hooks({.between_turns = [&seen, test_thread](std::uint64_t seeded) {
    seen.push(seeded);
    if (std::this_thread::get_id() != test_thread) seen.wait_for_resume();
  }});
  // Two full turns and a rest of 500 rows, so there are exactly two gaps between turns to stop in.
  const std::uint64_t count = 2 * kSyntheticRowsPerTurn + 500;
  // Shared, because a promise cannot be copied and the callback that fulfils it may have to be.
  auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto answered = answer->get_future();
  // However the test ends, the seed runs on to its answer before what its hook uses goes away.
  struct Release {
    SeedEvents& seen;
    std::future<std::pair<bool, std::string>>& answered;
    // The order matters: free the seed, wait for its answer, then remove the hook. Waiting first
    // would block for good if the seed stood in wait_for_resume.
    ~Release() {
      seen.release();
      // After a successful get the future is no longer valid, and waiting on it would be an error.
      if (answered.valid()) answered.wait();
      set_synthetic_seed_hooks({});
    }
  } release{seen, answered};
  ASSERT_TRUE(dispatch_command(state,
                               CommandCall{.name = "seed_synthetic_library_cmd",
                                           .args_json = R"({"count":)" + std::to_string(count) + "}"},
                               [&seen, answer](bool ok, std::string json) {
                                 // The result is set before the event is pushed, so once the test
                                 // sees the empty event, the result is ready to take.
                                 answer->set_value({ok, std::move(json)});
                                 seen.push(std::nullopt);
                               }));
  for (std::uint64_t turn = 1; turn <= 2; ++turn) {
    SCOPED_TRACE("after turn " + std::to_string(turn));
    const auto event = seen.next();
    ASSERT_TRUE(event.has_value()) << "the seed answered without stopping between turns";
    EXPECT_EQ(*event, turn * kSyntheticRowsPerTurn);
    // Free now, and another command reads the turns committed so far.
    EXPECT_TRUE(state->db->try_lock().has_value()) << "the seed holds the library between turns";
    // Guards the run below: if the seed still held the library, that command would wait for the
    // seed while the seed waits for this test to resume it.
    if (state->db->try_lock().has_value()) {
      auto counted = run("get_track_count");
      ASSERT_TRUE(counted.ok) << counted.json;
      EXPECT_EQ(counted.json, std::to_string(turn * kSyntheticRowsPerTurn));
    }
    // Also reached when a check above failed, so the seed is not left standing and the next event
    // can come.
    seen.resume();
  }
  // The last 500 rows are no full turn and have no gap after them, so the next event must be the
  // answer.
  EXPECT_FALSE(seen.next().has_value()) << "no turn after the last";
  auto [ok, json] = answered.get();
  ASSERT_TRUE(ok) << json;
  EXPECT_EQ(num(*json::parse(json), "inserted"), count);
  EXPECT_EQ(run("get_track_count").json, std::to_string(count));
}

// Each turn is its own transaction: a failure in the second keeps the first turn's rows.
TEST_F(LibraryHealthCommands, SeedThatFailsInALaterTurnKeepsTheTurnsBeforeIt) {
  test_mode();
  {
    auto db = lock_db(state->db);
    // Numbering starts at 0, so this id is the eleventh row of the second turn: ten rows of that
    // turn are already inserted when it fails.
    ASSERT_TRUE((*db)->writer.execute_batch("CREATE TRIGGER seed_stop BEFORE INSERT ON tracks WHEN NEW.id = 'bench-syn-" +
                                            std::to_string(kSyntheticRowsPerTurn + 10) +
                                            "' BEGIN SELECT RAISE(ABORT, 'seed stopped'); END;"));
  }
  auto r = run("seed_synthetic_library_cmd", R"({"count":)" + std::to_string(3 * kSyntheticRowsPerTurn) + "}");
  ASSERT_FALSE(r.ok);
  EXPECT_NE(r.error().find("seed stopped"), std::string::npos) << r.error();
  auto db = lock_db(state->db);
  // The first turn was committed and stays; the ten rows of the second went with its rollback, and
  // the third never began.
  EXPECT_EQ(*count_tracks(**db), kSyntheticRowsPerTurn);
  EXPECT_TRUE((*db)->writer.autocommit());
}

// Outside the test mode the seed is refused and adds nothing; in it, a quit ends the seed between turns, with the
// turns before it committed and the rows it did add reported.
TEST_F(LibraryHealthCommands, SeedIsRefusedOutsideTheTestModeAndStopsAtQuit) {
  // The lock is a temporary that ends with this expression, so the command run next can take the
  // library.
  const auto tracks = [&] { return *count_tracks(**lock_db(state->db)); };
  for (const char* mode : {"0", ""}) {
    SCOPED_TRACE(mode);
    // An empty string in the list stands for a variable that is not set at all. Both that and "0"
    // must be refused.
    if (*mode != 0) env.set(std::string(kE2eEnv), mode);
    else env.unset(std::string(kE2eEnv));
    auto refused = run("seed_synthetic_library_cmd", R"({"count":5})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error(), "La biblioteca sintética solo se siembra en los modos de prueba y de medición");
    EXPECT_EQ(tracks(), 0u);
  }

  test_mode();
  // Resets on every way out, a failed ASSERT included. A shutdown flag left on would end the seeds
  // of later tests in this process early.
  struct Quit {
    ~Quit() {
      shutting_down_flag().store(false);
      set_synthetic_seed_hooks({});
    }
  } quit;
  // Raises the flag in the first gap, when one turn is committed and the second has not begun.
  set_synthetic_seed_hooks({.between_turns = [](std::uint64_t) { shutting_down_flag().store(true); }});
  auto r = run("seed_synthetic_library_cmd", R"({"count":)" + std::to_string(5 * kSyntheticRowsPerTurn) + "}");
  // A quit is not a failure: the command succeeds, and inserted gives the one turn that was added,
  // not the five asked for.
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(num(*json::parse(r.json), "inserted"), kSyntheticRowsPerTurn);
  EXPECT_EQ(tracks(), kSyntheticRowsPerTurn);
}

// ---- repair, an asynchronous command ----------------------------------------------------------------------

TEST_F(LibraryHealthCommands, RepairRunsAsATaskAndAnswersOnce) {
  EXPECT_EQ(command_kind("repair_library_cmd"), CommandKind::Async);
  auto empty = parse_ok(run("repair_library_cmd"));
  EXPECT_EQ(keys(empty), (std::vector<std::string>{"covers_updated", "bpm_updated", "genres_updated", "files_restored",
                                                   "files_still_missing", "paths_remapped"}));
  // A count fills either the signed or the unsigned field, so their sum is 0 only when the value
  // is.
  for (const auto& m : empty.members) EXPECT_EQ(m.value.uinteger + static_cast<std::uint64_t>(m.value.integer), 0u) << m.key;

  add(track("moved", music_dir / "old" / "Song.mp3"));
  const fs::path placed = present("Artist/Album/Song.mp3");
  int answers = 0;
  std::promise<std::string> done;
  ASSERT_TRUE(
      dispatch_command(state, CommandCall{.name = "repair_library_cmd", .args_json = "{}"}, [&](bool ok, std::string json) {
        // Counted before the promise is fulfilled, so the count is already up when the test thread
        // goes on.
        ++answers;
        EXPECT_TRUE(ok) << json;
        done.set_value(json);
      }));
  auto v = json::parse(done.get_future().get());
  // Waits for the task itself and not just for its answer, so a late second call would have
  // happened by the time answers is read, and while the captured variables still exist.
  wait_for_async_commands();
  EXPECT_EQ(answers, 1);
  ASSERT_TRUE(v);
  // The row pointed into "old" while the file is at its template place, so repair changes the path
  // of this one track.
  EXPECT_EQ(num(*v, "paths_remapped"), 1u);
  EXPECT_EQ(read("moved")->file_path, placed.string());
}

} // namespace
} // namespace vornix
