// The sentinel's upkeep over real library files, listening databases, folders and ffmpeg-made audio.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>

#include "vornix/base/file_ops.hpp"
#include "vornix/brain/brain_db.hpp"
#include "vornix/brain/store.hpp"
#include "vornix/curator/insights_db.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/library_reader.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/emit/recording_sink.hpp"
#include "vornix/library/tag_editing.hpp"
#include "vornix/oxe/decoder.hpp"
#include "vornix/oxe_engine/gain.hpp"
#include "vornix/sentinel/boot_check.hpp"
#include "vornix/sentinel/cache_flush.hpp"
#include "vornix/sentinel/history_repair.hpp"
#include "vornix/sentinel/integrity.hpp"
#include "vornix/sentinel/upkeep.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/tags/tag_rewrite.hpp"
#include "vornix/testing/app_state.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/killed_file_ops.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

// The members are public because the free helpers add_session and repair work on the fixture from
// outside.
class Upkeep : public ::testing::Test {
public:
  void SetUp() override {
    state = testing::make_app_state(dir.path());
    fs::create_directories(dir / "music");
  }

  // The path is stored as given, absolute, relative or without a file behind it, since several
  // tests are about how such forms are resolved. The lock is taken here and given back on return,
  // so callers must not be holding it.
  Track add_track(const std::string& id, std::string file_path, std::optional<std::string> cover = std::nullopt,
                  std::string title = "Song", std::string created_at = "2024-01-01T00:00:00Z") {
    Track t;
    t.id = id;
    t.title = std::move(title);
    t.artist = "Artist";
    t.album = "Album";
    t.file_path = std::move(file_path);
    t.cover_path = std::move(cover);
    t.created_at = std::move(created_at);
    t.duration_secs = 100;
    auto db = lock_db(state->db);
    EXPECT_TRUE(db);
    EXPECT_TRUE(upsert_track(**db, t));
    return t;
  }

  // Runs on the writing connection and takes several statements in one text. Like add_track it
  // locks the database itself.
  void sql(const std::string& statement) {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->writer.execute_batch(statement)) << statement;
  }
  std::int64_t count(const std::string& query) {
    auto db = lock_db(state->db);
    EXPECT_TRUE(db);
    auto n = (*db)->writer.query_int64(query);
    EXPECT_TRUE(n) << query;
    // A failed query has already failed the test at this point; -1 keeps it from being mistaken
    // for a count.
    return n ? *n : -1;
  }

  TempDir dir;
  std::shared_ptr<AppState> state;
};

// Puts the four texts of a notice into one comparable value, so a test can compare two whole
// notices.
std::tuple<std::string, std::string, std::string, std::string> fields(const RepairNotice& n) {
  return {n.database, n.action, n.message_es, n.message_en};
}

// Sets both file times with nanosecond precision, which the age limit needs: it is tested one
// nanosecond past the edge. A time of 1 500 000 000 ns becomes 1 second and 500 000 000 ns. A link
// gets the time itself and its target is left alone.
void set_mtime(const fs::path& p, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// ---- cache flush ----

TEST_F(Upkeep, CacheFlushKeepsCoversNamedInEveryStoredForm) {
  for (const char* name : {"a.jpg", "b.jpg", "sub/c.jpg", "d.jpg", "sub/e.jpg"}) {
    fs::create_directories((dir / "covers" / name).parent_path());
    write_file(dir / "covers" / name, "img");
  }
  add_track("t1", "/m/1.mp3", (dir / "covers/a.jpg").string());
  add_track("t2", "/m/2.mp3", "covers/b.jpg");
  add_track("t3", "/m/3.mp3", "vornix://data/covers/sub/c.jpg");
  auto guard = lock_db(state->db);
  ASSERT_TRUE(guard);
  auto removed = flush_sentinel_cache(dir.path(), **guard);
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(*removed, 2u);
  EXPECT_TRUE(fs::exists(dir / "covers/a.jpg"));
  EXPECT_TRUE(fs::exists(dir / "covers/b.jpg"));
  EXPECT_TRUE(fs::exists(dir / "covers/sub/c.jpg"));
  EXPECT_FALSE(fs::exists(dir / "covers/d.jpg"));
  EXPECT_FALSE(fs::exists(dir / "covers/sub/e.jpg"));
  // Files go, folders stay, even where one of their files was removed.
  EXPECT_TRUE(fs::is_directory(dir / "covers/sub"));
}

// With no track there is no reference, so both covers go. An empty list of references is a valid
// answer here, unlike a listing that failed.
TEST_F(Upkeep, CacheFlushEmptiesCoversOfAnEmptyLibrary) {
  fs::create_directories(dir / "covers");
  write_file(dir / "covers/x.jpg", "img");
  write_file(dir / "covers/y.png", "img");
  auto guard = lock_db(state->db);
  auto removed = flush_sentinel_cache(dir.path(), **guard);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 2u);
}

// A file exactly as old as the limit stays and one a nanosecond older goes. Three of the six files
// are removed, among them one two folders deep; the old file under "other" stays, because that
// folder is not among those flushed.
TEST_F(Upkeep, CacheFlushAgeRuleIsStrictAndKeepsFolders) {
  // A fixed time makes the ages exact; by the real clock the file at the edge would have grown
  // older by the time of the flush.
  const ManualClock clock(std::chrono::sys_days{std::chrono::June / 1 / 2025});
  struct Case {
    const char* file;
    std::chrono::system_clock::duration age;
    bool removed;
  };
  const Case cases[] = {
      {"tmp/exactly.bin", kCacheAgeLimit, false},
      {"tmp/older.bin", kCacheAgeLimit + 1ns, true},
      {"cache/deep/nested/old.bin", kCacheAgeLimit + 1h, true},
      {"cache/fresh.bin", 1h, false},
      {"precompute/old.json", kCacheAgeLimit + 24h, true},
      {"other/old.bin", kCacheAgeLimit + 24h, false}, // not a cache folder
  };
  for (const auto& c : cases) {
    fs::create_directories((dir / c.file).parent_path());
    write_file(dir / c.file, "x");
    set_mtime(dir / c.file, clock.now() - c.age);
  }
  auto guard = lock_db(state->db);
  auto removed = flush_sentinel_cache(dir.path(), **guard, clock);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 3u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(fs::exists(dir / c.file), !c.removed);
  }
  EXPECT_TRUE(fs::is_directory(dir / "cache/deep/nested"));
}

// Links lead from covers and tmp to a folder outside. The flush may remove a link itself but may
// not walk through it or delete what it points at.
TEST_F(Upkeep, CacheFlushNeverLeavesTheFolderThroughALink) {
  TempDir outside;
  write_file(outside / "precious.jpg", "keep");
  write_file(outside / "old.bin", "keep");
  // An hour ahead of real time, so what is created here counts as one hour old: made before the
  // references are read, yet far too young for the age rule.
  const ManualClock clock(std::chrono::system_clock::now() + 1h);
  fs::create_directories(dir / "covers");
  fs::create_directories(dir / "tmp");
  fs::create_directory_symlink(outside.path(), dir / "covers/elsewhere");
  fs::create_directory_symlink(outside.path(), dir / "tmp/elsewhere");
  fs::create_symlink(outside / "old.bin", dir / "tmp/file-link");
  // The link and its target both get an old time, so a flush that followed the link would have
  // every reason to delete the target.
  set_mtime(dir / "tmp/file-link", clock.now() - kCacheAgeLimit - 1h);
  set_mtime(outside / "old.bin", clock.now() - kCacheAgeLimit - 1h);
  auto guard = lock_db(state->db);
  auto removed = flush_sentinel_cache(dir.path(), **guard, clock);
  ASSERT_TRUE(removed);
  // The unreferenced link in covers and the old link in tmp go; what they point at stays.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "covers/elsewhere")));
  // symlink_status looks at the link itself; a plain exists would follow it and speak about the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tmp/file-link")));
  EXPECT_TRUE(fs::is_symlink(dir / "tmp/elsewhere")); // its own time is now
  EXPECT_EQ(testing::read_file(outside / "precious.jpg"), "keep");
  EXPECT_EQ(testing::read_file(outside / "old.bin"), "keep");
  EXPECT_EQ(*removed, 2u);
}

// The references must be known before anything is deleted. Without them any cover would look
// unused, so a failed listing ends the flush with an error, and the old file in tmp, which needs
// no references, stays as well.
TEST_F(Upkeep, CacheFlushListingFailureTouchesNothing) {
  fs::create_directories(dir / "covers");
  fs::create_directories(dir / "tmp");
  write_file(dir / "covers/x.jpg", "img");
  write_file(dir / "tmp/old.bin", "x");
  set_mtime(dir / "tmp/old.bin", std::chrono::system_clock::now() - kCacheAgeLimit - 24h);
  // Renaming the table makes the listing fail while the database itself stays open and usable.
  sql("ALTER TABLE tracks RENAME TO tracks_elsewhere");
  auto guard = lock_db(state->db);
  auto removed = flush_sentinel_cache(dir.path(), **guard);
  EXPECT_FALSE(removed);
  EXPECT_TRUE(fs::exists(dir / "covers/x.jpg"));
  EXPECT_TRUE(fs::exists(dir / "tmp/old.bin"));
}

// A cover whose file is newer than the reading of the references may belong to a track being stored
// meanwhile: kept by either form, the one under the caller's lock and the one that reads on its own.
TEST_F(Upkeep, CacheFlushKeepsACoverWrittenSinceTheReferencesWereRead) {
  // Both forms of the flush run the same scenario; the folder is built at the start of a turn and
  // removed at its end.
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "under the caller's lock" : "through a reader of its own");
    fs::create_directories(dir / "covers");
    write_file(dir / "covers/old.jpg", "img");
    write_file(dir / "covers/new.jpg", "img");
    // A time one hour ahead is certainly later than the moment when the references are read.
    // Neither cover is named by a track, so the time alone decides that this one stays.
    set_mtime(dir / "covers/new.jpg", std::chrono::system_clock::now() + 1h);
    Result<std::uint32_t> removed = 0u;
    if (held) {
      auto guard = lock_db(state->db);
      ASSERT_TRUE(guard);
      removed = flush_sentinel_cache(dir.path(), **guard);
    } else {
      // No lock is held in this branch, as the reader works through connections of its own.
      LibraryReader reader(*state->db);
      removed = flush_sentinel_cache(dir.path(), reader);
    }
    ASSERT_TRUE(removed) << removed.error().to_string();
    EXPECT_EQ(*removed, 1u);
    EXPECT_FALSE(fs::exists(dir / "covers/old.jpg"));
    EXPECT_TRUE(fs::exists(dir / "covers/new.jpg"));
    fs::remove_all(dir / "covers");
  }
}

// ---- listening history ----

void add_session(Upkeep& t, const std::string& track, const std::string& started, double secs) {
  t.sql("INSERT INTO listen_sessions (track_id, started_at, duration_secs) VALUES ('" + track + "', '" + started + "', " +
        std::to_string(secs) + ")");
}

// Under the caller's lock, or with the library read through connections of the repair's own.
std::vector<RepairNotice> repair(Upkeep& t, bool held = true) {
  // The reader lives for the length of the call and the library stays unlocked.
  if (!held) {
    LibraryReader reader(*t.state->db);
    return repair_behavioral_history(t.dir.path(), reader);
  }
  auto guard = lock_db(t.state->db);
  EXPECT_TRUE(guard);
  return repair_behavioral_history(t.dir.path(), **guard);
}

// A brain that does not exist yet is not a damaged one: it is created, and there is nothing to
// tell the user.
TEST_F(Upkeep, HistoryRepairCreatesAMissingBrainWithoutNotice) {
  EXPECT_TRUE(repair(*this).empty());
  EXPECT_TRUE(fs::is_regular_file(dir / "vornix-brain.db"));
}

// The number in the notice counts rows, not tracks: gone1 and gone2 in skip_events and gone1 again
// in prefetch_cache make 3.
TEST_F(Upkeep, HistoryRepairPrunesBrainEntriesOfTracksThatLeft) {
  add_track("kept", "/m/kept.mp3");
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "under the caller's lock" : "through a reader of its own");
    {
      auto brain = open_brain_db(dir.path());
      ASSERT_TRUE(brain);
      // On the second turn "kept" may still be there from the first, so its insert is ignored
      // instead of failing.
      for (const char* id : {"kept", "gone1", "gone2"})
        ASSERT_TRUE(
            brain->conn.execute("INSERT OR IGNORE INTO skip_events (track_id, album_key) VALUES (?1, 'a')", std::string(id)));
      ASSERT_TRUE(brain->conn.execute("INSERT INTO prefetch_cache (track_id) VALUES ('gone1')"));
    }
    // The brain opened above is closed by the end of its block, before the repair opens it.
    const auto notices = repair(*this, held);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].action, "pruned_orphans");
    EXPECT_EQ(notices[0].message_en, "Vornix cleaned 3 stale references from the music brain.");
    EXPECT_EQ(notices[0].message_es, "Vornix limpió 3 referencias obsoletas del cerebro musical.");
  }
}

// Pages the library's own two connections asked for (from their caches or the file) since the last call.
std::int64_t library_pages_asked(Database& db) {
  // Adds cache hits and misses over both connections, so the number depends on the pages asked for
  // and not on what happened to be cached.
  std::int64_t total = 0;
  for (sql::Connection* c : {&db.writer, &db.reader})
    for (const int what : {SQLITE_DBSTATUS_CACHE_HIT, SQLITE_DBSTATUS_CACHE_MISS}) {
      int now = 0;
      int high = 0;
      // The last argument resets the counter, which is what makes a call report the pages since
      // the one before.
      EXPECT_EQ(sqlite3_db_status(c->raw(), what, &now, &high, 1), SQLITE_OK);
      total += now;
    }
  return total;
}

// At every start the repair looks up only the tracks the brain names, never every row of a large library.
TEST_F(Upkeep, HistoryRepairAsksTheLibraryOnlyForTheBrainsTracks) {
  {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE(seed_synthetic_tracks(**db, "big", 3000));
  }
  {
    auto brain = open_brain_db(dir.path());
    ASSERT_TRUE(brain);
    // Five rows name four tracks, two of them in the library. The rows of gone1 and gone2 are the
    // 2 stale references.
    for (const char* id : {"big-syn-7", "big-syn-2999", "gone1"})
      ASSERT_TRUE(brain->conn.execute("INSERT INTO skip_events (track_id, album_key) VALUES (?1, 'a')", std::string(id)));
    for (const char* id : {"big-syn-7", "gone2"})
      ASSERT_TRUE(brain->conn.execute("INSERT INTO prefetch_cache (track_id) VALUES (?1)", std::string(id)));
  }
  auto guard = lock_db(state->db);
  ASSERT_TRUE(guard);
  (void)library_pages_asked(**guard);
  const auto notices = repair_behavioral_history(dir.path(), **guard);
  // Read straight after the repair, so no other query adds to its number.
  const std::int64_t asked = library_pages_asked(**guard);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].message_en, "Vornix cleaned 2 stale references from the music brain.");
  auto brain = open_brain_db(dir.path());
  ASSERT_TRUE(brain);
  auto named = list_brain_track_ids(*brain);
  ASSERT_TRUE(named);
  std::sort(named->begin(), named->end());
  // Sorted as text, "big-syn-2999" stands before "big-syn-7". The second is named by two tables
  // and listed once.
  EXPECT_EQ(*named, (std::vector<std::string>{"big-syn-2999", "big-syn-7"}));

  // One listing of every track, for scale.
  ASSERT_TRUE(list_track_file_states(**guard));
  const std::int64_t scan = library_pages_asked(**guard);
  // Makes sure that the comparison below has something to measure; with a tiny scan it would say
  // little.
  EXPECT_GT(scan, 50);
  // The repair has to ask for less than a fifth of the pages of one full listing. A ratio holds
  // better than a fixed number if rows or pages change in size.
  EXPECT_LT(asked * 5, scan) << "asked " << asked << " pages, a listing asks " << scan;
}

TEST_F(Upkeep, DamagedBrainIsMovedAsideAndRebuiltFreshFromSessions) {
  testing::ScopedEnv env;
  // POSIX zones count westward, so the minus sign puts the zone east of UTC.
  env.set("TZ", "UTC-02:00"); // two hours east of UTC
  ::tzset();
  add_track("t1", "/m/1.mp3");
  sql("UPDATE tracks SET genre = 'Rock' WHERE id = 't1'");
  // 10:00 UTC is 12:00 in this zone, so these sessions give hour 12 a weight of 119. With the one
  // at 01:30 that makes 120 restored; the unreadable time and the 5-second session do not count.
  for (int i = 0; i < 119; ++i) add_session(*this, "t1", "2024-05-06T10:00:00Z", 60);
  add_session(*this, "t1", "2024-05-05 23:30:00+00:00", 60); // Monday 01:30 locally
  add_session(*this, "t1", "yesterday", 60);                 // not a time: skipped
  add_session(*this, "t1", "2024-05-06T10:00:00Z", 5);       // too short to count
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "under the caller's lock" : "through a reader of its own");
    // Clears the live brain and the copies set aside by the previous turn, so the search below
    // finds only what this repair moved.
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("vornix-brain")) fs::remove(e.path());
    write_file(dir / "vornix-brain.db", std::string(4096, 'x'));

    const auto notices = repair(*this, held);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(fields(notices[0]), fields(brain_recreated_notice(120)));
    EXPECT_EQ(notices[0].message_en,
              "Vornix repaired a behavioral history inconsistency (120 sessions restored). Everything is safe.");
    // The damaged bytes lie aside untouched; the live file is a fresh brain.
    bool aside = false;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("vornix-brain_corrupt_"))
        aside = aside || testing::read_file(e.path()) == std::string(4096, 'x');
    EXPECT_TRUE(aside);
    auto brain = open_brain_db(dir.path());
    ASSERT_TRUE(brain);
    // Day 1 and hour 1 are Monday 01:30 local time. Grouped by UTC, the session would have landed
    // on Sunday at 23.
    EXPECT_EQ(*brain->conn.query_int64("SELECT COUNT(*) FROM listening_patterns WHERE day_of_week = 1 AND hour_of_day = 1"), 1);
    EXPECT_EQ(*brain->conn.query_int64("SELECT CAST(weight AS INTEGER) FROM listening_patterns WHERE hour_of_day = 12"), 119);
  }
  ::tzset();
}

// The whole start: set-up finds the damaged brain before anything opens it (here a later step's brain
// open stands for the idle worker's), rebuilds it from the sessions, and the sentinel's boot, which
// runs once the page is there, announces what set-up repaired.
SetupOptions quiet_setup(const std::shared_ptr<Application>& app, const fs::path& data) {
  // Gives a set-up that depends on nothing around it: no environment variable is seen, and neither
  // audio nor background work is started.
  SetupOptions options{.app = app, .args = {"vornix"}, .data_dir = data};
  options.env = [](std::string_view) { return std::nullopt; };
  options.start_audio = false;
  options.start_background = false;
  return options;
}

TEST(HistoryRepairAtStart, DamagedBrainIsRebuiltBeforeItsOwnOpenAndAnnouncedAtBoot) {
  testing::TempHome home;
  TempDir data;
  fs::path workspace;
  {
    // The first start creates the workspace and its databases. The block closes them again, so the
    // brain can be overwritten below as it would be between two runs.
    auto first = run_setup(quiet_setup(std::make_shared<Application>(), data.path()));
    ASSERT_TRUE(first) << first.error().to_string();
    workspace = active_data_dir(**first);
    auto db = lock_db((*first)->db);
    ASSERT_TRUE(db);
    Track t;
    t.id = "t1";
    t.title = "Song";
    t.artist = "Artist";
    t.file_path = "/m/1.mp3";
    t.created_at = "2024-01-01T00:00:00Z";
    ASSERT_TRUE(upsert_track(**db, t));
    // Both sessions, 60 and 45 seconds, are long enough to count, hence the weight of 2 and the "2
    // sesiones" further down.
    ASSERT_TRUE((*db)->writer.execute_batch("INSERT INTO listen_sessions (track_id, started_at, duration_secs) VALUES "
                                            "('t1', '2024-05-06T10:00:00Z', 60), ('t1', '2024-05-07T10:00:00Z', 45)"));
  }
  write_file(workspace / "vornix-brain.db", std::string(4096, 'x'));
  EXPECT_TRUE(listening_databases_damaged(workspace));

  auto app = std::make_shared<Application>();
  auto sink = std::make_shared<RecordingEventSink>();
  app->events().add_sink(sink);
  // The step has to be registered before run_setup, which is where it runs.
  register_history_repair_step();
  std::optional<std::int64_t> weight_seen_by_later_open;
  // This worker starts after the repair step and reads the brain as a later user would. No value
  // means that the brain did not open, -1 that the query failed, 0 that it was opened but not
  // rebuilt.
  set_setup_worker("idle_worker", [&](const std::shared_ptr<Application>& a) {
    if (auto brain = open_brain_db(active_data_dir(*a->state())))
      weight_seen_by_later_open =
          brain->conn.query_int64("SELECT CAST(COALESCE(SUM(weight), 0) AS INTEGER) FROM listening_patterns").value_or(-1);
  });
  auto state = run_setup(quiet_setup(app, data.path()));
  // Both hooks belong to the process. They are taken away before the assertions, which may leave
  // the test early.
  set_setup_worker("idle_worker", {});
  set_history_repair({});
  ASSERT_TRUE(state) << state.error().to_string();
  ASSERT_EQ(active_data_dir(**state), workspace);

  EXPECT_EQ(weight_seen_by_later_open, 2);
  int aside = 0;
  for (const auto& e : fs::directory_iterator(workspace)) {
    const auto name = e.path().filename().string();
    // One copy set aside means that the damage was handled once and not again by the later open.
    if (name.starts_with("vornix-brain_corrupt_") && name.ends_with(".db.bak")) ++aside;
  }
  EXPECT_EQ(aside, 1);
  const auto healed = sink->payloads("db-auto-healed");
  ASSERT_EQ(healed.size(), 1u);
  EXPECT_NE(healed[0].find("recreated_from_sessions"), std::string::npos);

  int watchers = 0;
  // Marked as started, so the boot leaves the idle loop alone and no thread outlives the test.
  sentinel_idle_started().store(true);
  set_sentinel_boot_seams({.start_watcher = [&](const std::shared_ptr<Application>&) { ++watchers; }});
  run_sentinel_boot(app);
  // The second boot must not repeat the notice, since announcing what set-up repaired uses it up.
  run_sentinel_boot(app);
  set_sentinel_boot_seams({});
  sentinel_idle_started().store(false);
  const auto announced = sink->payloads("vornix-sentinel-repair");
  ASSERT_EQ(announced.size(), 1u); // once, not at every boot
  EXPECT_NE(announced[0].find("(2 sesiones restauradas)"), std::string::npos) << announced[0];
  EXPECT_EQ(watchers, 2);
}

// A kill -9 halfway through a tag edit, then a start whose page never asks for the sentinel (a window that fails to
// load, a start stopped before the page runs): set-up itself finishes the edit on the file and the row alike and takes
// the work folder out of the user's music folder.
TEST(TagRewritesAtStart, AnEditKilledMidWriteIsSettledBySetUpWithoutThePage) {
  testing::TempHome home;
  TempDir data;
  fs::path workspace;
  {
    auto first_app = std::make_shared<Application>();
    auto first = run_setup(quiet_setup(first_app, data.path()));
    ASSERT_TRUE(first) << first.error().to_string();
    workspace = active_data_dir(**first);
    // The threads of the first start have to end before its database is opened again by hand.
    first_app->stop_threads();
  }
  // Ten seconds of noise keep the FLAC large, as noise hardly compresses.
  const fs::path file = testing::make_audio(data / "music" / "album" / "song.flac", "anoisesrc=d=10:c=pink:r=44100:seed=3",
                                            {"-ac", "2", "-metadata", "title=Viejo"});
  {
    auto opened = open_database(workspace / "vornix.db");
    ASSERT_TRUE(opened) << opened.error().to_string();
    SharedDatabase db = share_database(std::move(*opened));
    {
      auto locked = lock_db(db);
      ASSERT_TRUE(locked);
      Track t;
      t.id = "t1";
      t.title = "Viejo";
      t.artist = "Artist";
      t.file_path = file.string();
      t.created_at = "2024-01-01T00:00:00Z";
      ASSERT_TRUE(upsert_track(**locked, t));
    }
    // Set before the child is forked, which inherits it and so records its edit in the workspace
    // where the next start will look.
    set_tag_rewrite_registry(workspace / std::string(kTagRewriteRegistryName));
    // In this style the child is forked and goes straight on with the statement, instead of
    // running the test again from its first line.
    GTEST_FLAG_SET(death_test_style, "fast");
    const auto doomed = [&] {
      // Halfway through writing the new bytes over the file, the process is killed.
      const testing::KilledHalfwayOps ops;
      (void)update_track_metadata(*db, "t1", TrackMetadataUpdate{.title = "Nuevo"}, {.ops = &ops});
      // Reached only if the kill did not happen. A normal exit then fails the expectation, which
      // asks for death by SIGKILL.
      std::exit(0);
    };
    // The edit runs in the child; the test goes on with the file and the database as the killed
    // process left them.
    EXPECT_EXIT(doomed(), ::testing::KilledBySignal(SIGKILL), "");
    set_tag_rewrite_registry(std::nullopt); // a new process knows no registry
  }
  ASSERT_TRUE(fs::exists(data / "music" / "album" / ".tag-work")); // what the kill left in the user's folder

  // Has to come before run_setup, which does the settling.
  install_sentinel_upkeep();
  auto app = std::make_shared<Application>();
  auto state = run_setup(quiet_setup(app, data.path()));
  set_history_repair({});
  ASSERT_TRUE(state) << state.error().to_string();
  // Nothing here asks for the sentinel: no ensure_sentinel_started, as from a page that never ran.
  ASSERT_EQ(active_data_dir(**state), workspace);
  {
    auto locked = lock_db((*state)->db);
    ASSERT_TRUE(locked);
    auto row = get_track_by_id(**locked, "t1");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->title, "Nuevo");
  }
  // The file and the row must agree on the new title. Settling just one of them would leave the
  // library showing something else than the file says.
  EXPECT_EQ(testing::probe_file_tags(file).at("title"), "Nuevo");
  EXPECT_FALSE(fs::exists(data / "music" / "album" / ".tag-work"));
  // The registry has no entry left, so the next start finds nothing to settle.
  EXPECT_TRUE(fs::is_empty(workspace / std::string(kTagRewriteRegistryName)));
  app->stop_threads();
}

// The insights can be computed again from the sessions, so damage costs nothing but the work: the
// file is replaced, a notice tells of it, and it opens normally afterwards.
TEST_F(Upkeep, DamagedInsightsAreMovedAsideAndRecomputed) {
  write_file(dir / "vornix-insights.db", std::string(4096, 'y'));
  const auto notices = repair(*this);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(fields(notices[0]), fields(insights_recomputed_notice()));
  EXPECT_EQ(notices[0].message_es, "Vornix reparó tu biografía musical y la reconstruyó desde las sesiones de escucha.");
  auto insights = open_insights_db(dir.path());
  EXPECT_TRUE(insights) << insights.error().to_string();
}

TEST_F(Upkeep, HistoryRepairSettlesTheCrossDatabaseJournalEveryRun) {
  // An affinity entry for session 7 that was not applied. The repair finishes it, moves the
  // brain's cursor to 7 and deletes the journal, without a notice because nothing was damaged.
  write_file(dir / "cross-db-journal.json", R"({"kind":"affinity","session_id":7,"applied":false})");
  EXPECT_TRUE(repair(*this).empty());
  EXPECT_FALSE(fs::exists(dir / "cross-db-journal.json"));
  auto brain = open_brain_db(dir.path());
  ASSERT_TRUE(brain);
  EXPECT_EQ(*brain->conn.query_text("SELECT value FROM brain_meta WHERE key = 'curator_session_cursor'"), "7");
}

// ---- integrity ----

TEST_F(Upkeep, IntegrityCheckSeesForeignKeyViolations) {
  // The healthy library is checked first, so the later failure can be put down to the orphan row
  // alone.
  add_track("t1", "/m/1.mp3");
  {
    auto guard = lock_db(state->db);
    auto ok = check_database_integrity(**guard);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(*ok);
  }
  // The foreign keys are switched off for one insert, as SQLite would refuse the row otherwise.
  // The check then succeeds as a call and answers false: a violation is a finding, not an error.
  sql("PRAGMA foreign_keys=OFF; INSERT INTO track_precompute (track_id, computed_at) VALUES ('nobody', 'x'); PRAGMA foreign_keys=ON;");
  auto guard = lock_db(state->db);
  auto ok = check_database_integrity(**guard);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(*ok);
}

// ---- semantic tags ----

TEST_F(Upkeep, BackfillWaitsForItsMinimumAndTagsOnDemand) {
  // Four waiting tracks are too few for the idle form, which reports them as pending and touches
  // none. The form on demand has no such minimum and tags all four.
  for (int i = 0; i < 4; ++i) add_track("t" + std::to_string(i), "/m/" + std::to_string(i) + ".mp3", std::nullopt, "chill song");
  RecordingEventSink events;
  auto idle = idle_semantic_backfill(events, dir.path(), *state->db, 0);
  ASSERT_TRUE(idle) << idle.error().to_string();
  EXPECT_EQ(*idle, (SemanticBackfillReport{.processed = 0, .tagged = 0, .pending = 4}));
  auto now = backfill_semantic_tags(events, dir.path(), *state->db, 50, 0);
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, (SemanticBackfillReport{.processed = 4, .tagged = 4, .pending = 0}));
  // One event for the whole batch, however many tracks it tagged.
  EXPECT_EQ(events.payloads("vornix-brain-updated").size(), 1u);
  auto brain = open_brain_db(dir.path());
  ASSERT_TRUE(brain);
  EXPECT_EQ(*brain->conn.query_int64("SELECT COUNT(*) FROM track_affinities"), 4);
}

// A title without any match still counts as processed. Storing empty tags takes the track off the
// pending list, 3 of 6 here; without that the same tracks would come up again in the next run. As
// the brain gains nothing, no event is sent.
TEST_F(Upkeep, BackfillWithoutMatchesStoresEmptyTagsAndTellsNoBrain) {
  for (int i = 0; i < 6; ++i) add_track("t" + std::to_string(i), "/m/" + std::to_string(i) + ".mp3", std::nullopt, "zzz");
  RecordingEventSink events;
  auto r = idle_semantic_backfill(events, dir.path(), *state->db, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (SemanticBackfillReport{.processed = 3, .tagged = 0, .pending = 3}));
  EXPECT_TRUE(events.payloads("vornix-brain-updated").empty());
}

// ---- seek indexes and integrity stamps ----

TEST_F(Upkeep, SeekIndexPassesOverFilesThatFailOrGiveOneEntry) {
  // Twelve seconds are enough for more than one entry, three seconds give just one, which is of no
  // use for seeking.
  testing::make_audio(dir / "music/good.mp3", "sine=frequency=440:sample_rate=44100:duration=12");
  testing::make_audio(dir / "music/short.mp3", "sine=frequency=440:sample_rate=44100:duration=3"); // one entry
  write_file(dir / "music/bad.mp3", std::string(2000, 'z'));
  add_track("bad", "bad.mp3"); // relative: inside the music root
  add_track("short", "short.mp3");
  add_track("good", "good.mp3");
  // The longest comes first.
  sql("UPDATE tracks SET duration_secs = 500 WHERE id = 'bad'; UPDATE tracks SET duration_secs = 400 WHERE id = 'short'");
  // Has to be the same object for all the calls, as it carries what was passed over from one to
  // the next.
  SeekIndexSkips skips;
  // One file decoded per call; what failed or gave a single entry is passed over afterwards.
  EXPECT_EQ(ensure_track_seek_index(*state->db, dir / "music", skips), 0u);
  EXPECT_TRUE(skips.contains("bad", 0, 0));
  EXPECT_EQ(ensure_track_seek_index(*state->db, dir / "music", skips), 0u);
  EXPECT_TRUE(skips.contains("short", 0, 0));
  EXPECT_EQ(ensure_track_seek_index(*state->db, dir / "music", skips), 1u);
  // All three files are settled by now, one indexed and two skipped, so nothing is left to do.
  EXPECT_EQ(ensure_track_seek_index(*state->db, dir / "music", skips), 0u);
  auto guard = lock_db(state->db);
  auto index = load_track_seek_index(**guard, "good");
  ASSERT_TRUE(index);
  EXPECT_GE(index->entries.size(), 2u);
  EXPECT_FALSE(load_track_seek_index(**guard, "bad"));
  EXPECT_FALSE(load_track_seek_index(**guard, "short"));
}

// Stored text that does not parse counts as no index at all; the loader neither throws nor returns
// half of one.
TEST_F(Upkeep, SeekIndexOfCorruptStoredTextIsNone) {
  add_track("t1", "/m/1.wav");
  sql("INSERT INTO track_seek_index (track_id, file_size, file_mtime, index_json, built_at) VALUES ('t1', 0, 0, '{not json', 'x')");
  auto guard = lock_db(state->db);
  EXPECT_FALSE(load_track_seek_index(**guard, "t1"));
}

TEST_F(Upkeep, IntegrityStampFollowsTheDecodeProbe) {
  testing::make_audio(dir / "music/good.wav", "sine=frequency=440:sample_rate=44100:duration=1");
  write_file(dir / "music/bad.mp3", std::string(2000, 'z'));
  // The creation times set the order: bad is newest, then good, then gone. A run takes two, so the
  // first one stamps bad and good.
  add_track("good", "good.wav", std::nullopt, "Song", "2024-01-02T00:00:00Z");
  add_track("bad", (dir / "music/bad.mp3").string(), std::nullopt, "Song", "2024-01-03T00:00:00Z");
  add_track("gone", "gone.wav", std::nullopt, "Song", "2024-01-01T00:00:00Z");
  stamp_integrity_candidates(*state->db, dir / "music");
  // Both outcomes of the probe get a time stamp. The corrupt flag alone tells them apart, and the
  // stamp is what takes a track off the list.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks WHERE id = 'bad' AND audio_corrupt = 1 AND integrity_checked_at IS NOT NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks WHERE id = 'good' AND audio_corrupt = 0 AND integrity_checked_at IS NOT NULL"), 1);
  // Two per run, newest first: the missing one is reached next time and stays unstamped.
  stamp_integrity_candidates(*state->db, dir / "music");
  // A file that is absent could not be probed, so it gets neither a stamp nor the corrupt flag,
  // and remains a candidate for when it returns.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks WHERE id = 'gone' AND integrity_checked_at IS NULL AND audio_corrupt = 0"), 1);
}

} // namespace
} // namespace vornix
