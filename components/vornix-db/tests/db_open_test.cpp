// Opening library files: the SQL layer, the schema steps, auto-heal, old-shape upgrades and the lock.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "vornix/base/clock.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/thread.hpp"
#include "vornix/base/time.hpp"
#include "vornix/db/check_repair.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/health.hpp"
#include "vornix/db/library_compaction.hpp"
#include "vornix/db/rows.hpp"
#include "vornix/db/schema.hpp"
#include "vornix/db/search.hpp"
#include "vornix/db/sql.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/testing/eventually.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Every table and index with its SQL, and every table's columns: the shape of a file.
std::set<std::string> schema_shape(sql::Connection& c) {
  std::set<std::string> out;
  // Leaves out SQLite's own tables and the shadow tables that fts5 creates behind tracks_fts;
  // tracks_fts itself stays in.
  auto st = c.prepare("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND name NOT LIKE 'tracks_fts_%'");
  EXPECT_TRUE(st);
  std::vector<std::pair<std::string, std::string>> objects;
  while (*st->step()) objects.emplace_back(*st->text(0), *st->text(1));
  for (const auto& [type, name] : objects) {
    out.insert(type + ":" + name);
    if (type != "table") continue;
    auto cols = table_column_names(c, name);
    EXPECT_TRUE(cols) << name;
    std::vector<std::string> sorted = *cols;
    std::sort(sorted.begin(), sorted.end());
    // Columns enter by name and without their place in the table. A column added later by ALTER
    // TABLE sits at the end, so an upgraded file can still equal a new one.
    for (const auto& col : sorted) out.insert(name + "." + col);
  }
  return out;
}

// Throws instead of asserting, because a gtest ASSERT cannot be used in a function that returns a
// value. The exception ends the calling test and is reported with the text of the error.
Database open_ok(const fs::path& p, const OpenOptions& o = {}) {
  auto db = open_database(p, o);
  if (!db) throw std::runtime_error("open_database: " + db.error().to_string());
  return std::move(*db);
}

// Two text members declared in the opposite order of the table still land by name; a lenient column
// reads a damaged value as none; a converted column goes through its function; a failing strict column
// fails the row.
TEST(DbSql, RowReadsEachMemberFromItsNamedColumn) {
  // The two text members have the same type, so a mix-up of columns would compile and run. The
  // crossed order below is what makes such a mix-up visible.
  struct Rec {
    std::string first;
    std::string second;
    std::optional<double> loose;
    std::int64_t twice = 0;
  };
  using sql::col;
  // One list serves for both the select text and the reader, so the place of an entry here is the
  // column index its read uses. The conversion function receives that index and must read from it,
  // not from a fixed number.
  const sql::Row<Rec> row{
      col("b", &Rec::second),
      col("a", &Rec::first),
      col("c", &Rec::loose, sql::lenient),
      col("n", &Rec::twice, [](const sql::Statement& st, int i) -> Result<std::int64_t> { return *st.int64(i) * 2; }),
  };
  EXPECT_EQ(row.select_list(), "b, a, c, n");
  // The prefix goes before each name, for queries that join or alias the table.
  EXPECT_EQ(row.select_list("t."), "t.b, t.a, t.c, t.n");

  TempDir dir;
  auto c = sql::Connection::open(dir / "t.db", sql::OpenMode::ReadWriteCreate);
  ASSERT_TRUE(c) << c.error().to_string();
  ASSERT_TRUE(c->execute_batch("CREATE TABLE t (a, b, c, n); INSERT INTO t VALUES ('A', 'B', 'not a number', 21);"
                               "INSERT INTO t VALUES ('A', NULL, 1.5, 1);"));
  auto st = c->prepare("SELECT " + row.select_list() + " FROM t ORDER BY rowid");
  ASSERT_TRUE(st);
  // Collecting stops at a row that cannot be read and gives the error, not the rows read so far.
  // The index in the message counts within the select list, where b is 0, although b is the second
  // column of the table.
  auto rows = collect_rows(*st, row.reader());
  ASSERT_FALSE(rows); // the second row's "b" is NULL and read strictly
  EXPECT_EQ(rows.error().message(), "Invalid column type Null at index: 0, name: b");

  // The first row alone is readable: its text in c becomes none through the lenient read, and 21
  // comes back doubled as 42.
  auto first = c->prepare("SELECT " + row.select_list() + " FROM t WHERE rowid = 1");
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first->step());
  auto rec = row.read(*first);
  ASSERT_TRUE(rec) << rec.error().to_string();
  EXPECT_EQ(rec->first, "A");
  EXPECT_EQ(rec->second, "B");
  EXPECT_FALSE(rec->loose);
  EXPECT_EQ(rec->twice, 42);
}

TEST(DbSql, TypedReadsBindsAndTransactions) {
  TempDir dir;
  auto c = sql::Connection::open(dir / "t.db", sql::OpenMode::ReadWriteCreate);
  ASSERT_TRUE(c) << c.error().to_string();
  // 3000000000 lies above 2147483647, the largest signed 32-bit value, but fits easily in 64 bits.
  // The columns have no declared type, so each value keeps the type it was inserted with.
  ASSERT_TRUE(c->execute_batch("CREATE TABLE t (a, b); INSERT INTO t VALUES (NULL, 3000000000); INSERT INTO t VALUES ('x', 2.5);"));

  auto st = c->prepare("SELECT a, b FROM t ORDER BY rowid");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  // A strict read of NULL is an error that names both the index and the column, which is how a
  // failing row can be traced to its query.
  EXPECT_EQ(st->text(0).error().message(), "Invalid column type Null at index: 0, name: a");
  EXPECT_FALSE(st->int32(1)); // out of 32-bit range
  EXPECT_EQ(*st->int64(1), 3000000000);
  // A lenient read turns the same range error into none, where the strict read two lines up fails.
  EXPECT_FALSE(st->lenient_int32(1));
  // The optional read has two layers: the outer one says whether the read worked, the inner one
  // whether there was a value. NULL is a successful read with nothing inside.
  EXPECT_FALSE(st->opt_text(0)->has_value());
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->text(0), "x");
  EXPECT_DOUBLE_EQ(*st->real(1), 2.5);
  // 2.5 is refused as an integer and not cut down to 2.
  EXPECT_FALSE(st->int64(1));
  // False marks the end of the rows; an error would make the dereference itself fail.
  EXPECT_FALSE(*st->step());

  // A parameter count that does not match is refused before anything runs.
  EXPECT_FALSE(c->execute("INSERT INTO t VALUES (?1, ?2)", 1));
  // A second statement in one prepare is refused rather than ignored.
  EXPECT_FALSE(c->prepare("SELECT 1; DELETE FROM t"));

  {
    // The transaction is tied to this block. Leaving it without commit must roll back, which is
    // what protects callers that return early after an error.
    auto tx = sql::Transaction::begin(*c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c->execute("INSERT INTO t VALUES (?1, ?2)", "rolled", 1));
  } // dropped without commit
  EXPECT_EQ(*c->query_int64("SELECT COUNT(*) FROM t WHERE a = 'rolled'"), 0);
  {
    // An immediate transaction takes the write lock at its start, not at the first write.
    auto tx = sql::Transaction::begin(*c, sql::TxMode::Immediate);
    ASSERT_TRUE(tx);
    // An empty optional binds NULL, as the count after the block confirms.
    ASSERT_TRUE(c->execute("INSERT INTO t VALUES (?1, ?2)", "kept", std::optional<int>{}));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(*c->query_int64("SELECT COUNT(*) FROM t WHERE a = 'kept' AND b IS NULL"), 1);
  // A query for one value treats the absence of rows as an error, so callers cannot mistake it for
  // an empty text.
  EXPECT_EQ(c->query_text("SELECT a FROM t WHERE 0").error().message(), "Query returned no rows");
}

TEST(DbSql, NonUtf8PathFailsWithoutTouchingTheDisk) {
  TempDir dir;
  // The bytes FF and FE do not occur in UTF-8. The open mode would create the file, so the check
  // that none exists shows that the path was refused before SQLite saw it.
  fs::path bad = dir.path() / std::string("\xff\xfe.db");
  EXPECT_FALSE(sql::Connection::open(bad, sql::OpenMode::ReadWriteCreate));
  EXPECT_FALSE(fs::exists(bad));
}

// The statistics would take one lock of the whole process around every allocation of every connection.
TEST(DbSql, SQLiteKeepsNoMemoryStatisticsForAnyConnection) {
  TempDir dir;
  auto db = open_database(dir.path() / "vornix.db");
  ASSERT_TRUE(db) << db.error().to_string();
  ASSERT_TRUE(seed_synthetic_tracks(*db, "stats", 50));
  EXPECT_EQ(*db->reader.query_int64("SELECT COUNT(*) FROM tracks"), 50);
  // A plain connection is tried beside the library because the setting belongs to the whole
  // process. SQLite accepts it only before it is initialised, so it has to be in force whichever
  // kind of connection is opened first.
  auto other = sql::Connection::open(dir.path() / "other.db", sql::OpenMode::ReadWriteCreate);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->execute_batch("CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('x');"));
  // Two connections are open and have allocated memory, so a zero here means that nothing is being
  // counted, not that nothing is in use.
  EXPECT_EQ(sqlite3_memory_used(), 0);
  EXPECT_EQ(sqlite3_memory_highwater(0), 0);
}

// Two missing folder levels are made on the way. The names checked are a sample from across the
// schema steps, early and late, and not the full shape.
TEST(DbOpen, NewFileInMissingFolderGetsTheFullSchema) {
  TempDir dir;
  auto path = dir / "a" / "b" / "vornix.db";
  auto db = open_ok(path);
  auto shape = schema_shape(db.writer);
  for (std::string name : {"table:tracks", "table:playback_state", "table:ingest_jobs", "table:local_profile", "table:playlists",
                           "table:play_history", "table:pinned_tracks", "table:track_lyrics", "table:listen_sessions",
                           "table:tracks_fts", "table:track_precompute", "table:album_settings", "table:track_seek_index",
                           "table:pinned_albums", "table:user_sort_order", "table:ingest_cache", "table:_vornix_migrations",
                           "table:track_metadata_links", "index:idx_tracks_artist_album", "index:idx_ingest_jobs_status_track",
                           "index:idx_tracks_source_url", "index:idx_track_seek_index_built", "tracks.semantic_tags",
                           "tracks.fp_bucket", "track_lyrics.lyrics_confidence", "playback_state.is_playing"})
    EXPECT_TRUE(shape.contains(name)) << name;
  // The journal mode is stored in the file, but foreign_keys and query_only belong to a connection
  // and must be set at each open. SQLite leaves foreign keys unenforced unless told otherwise.
  EXPECT_EQ(*db.writer.query_text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(*db.writer.query_int64("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(*db.reader.query_int64("PRAGMA query_only"), 1);
  // The single playback row exists from the first open on, with its defaults filled in, so later
  // code can update it without inserting.
  EXPECT_EQ(*db.writer.query_int64("SELECT COUNT(*) FROM playback_state WHERE id = 1 AND queue_json = '[]' AND repeat_mode = 'off'"), 1);
  EXPECT_FALSE(db.writer.execute("INSERT INTO playback_state (id) VALUES (2)")); // CHECK (id = 1)
  EXPECT_FALSE(db.reader.execute("DELETE FROM tracks"));                         // read-only reader
}

// The mask drops the file type bits that stat returns along with the permissions, so the result
// compares directly with 0600.
std::uint32_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A library and its -wal and -shm are the user's alone: made so, or narrowed when an older version
// made them readable by everyone.
TEST(DbOpen, TheLibraryAndItsSideFilesArePrivate) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> before;
  };
  const Case cases[] = {
      {"new file", [](const fs::path&) {}},
      {"older file open to everyone",
       [](const fs::path& db) {
         { auto first = open_ok(db); }
         // A clean close normally removes the -wal and -shm files, so their permissions are
         // changed only where they exist.
         for (const char* suffix : {"", "-wal", "-shm"}) {
           const fs::path f = db.string() + suffix;
           if (fs::exists(f)) fs::permissions(f, fs::perms(0644));
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "vornix.db";
    c.before(path);
    auto db = open_ok(path);
    // The write brings the -wal and -shm files into being. The handle has to stay open through the
    // loop below, since closing the last connection would remove them before they are looked at.
    ASSERT_TRUE(db.writer.execute_batch("CREATE TABLE IF NOT EXISTS probe (x); INSERT INTO probe VALUES (1);"));
    for (const char* suffix : {"", "-wal", "-shm"}) {
      SCOPED_TRACE(suffix);
      EXPECT_EQ(mode_of(path.string() + suffix), 0600u);
    }
  }
}

// SQLite's locks are this process's fcntl locks, which any close of the file drops: a second open in the
// same process must leave the first connection's write lock in place, or another program writes beside
// it and the file is damaged.
TEST(DbOpen, OpeningAgainKeepsTheLocksOfAnOpenConnection) {
  // The two modes keep their locks in different files: with a write-ahead log they are taken on
  // the -shm file, with a rollback journal on the database file itself. Both have to survive.
  for (const char* journal : {"WAL", "DELETE"}) {
    SCOPED_TRACE(journal);
    TempDir dir;
    const auto path = dir / "brain.db";
    auto first = sql::Connection::open(path, sql::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->execute_batch(std::string("PRAGMA journal_mode=") + journal + "; CREATE TABLE t (x);"));
    // Leaves a write transaction open, which holds the write lock until the COMMIT at the end of
    // the round.
    ASSERT_TRUE(first->execute_batch("BEGIN IMMEDIATE; INSERT INTO t VALUES (1);"));
    {
      // The end of this block matters as much as the open. If the second connection closed a
      // descriptor of the file in the plain way, the system would drop the first connection's
      // locks as well.
      auto second = sql::Connection::open(path, sql::OpenMode::ReadWriteCreate);
      ASSERT_TRUE(second);
    }
    // A separate process is needed, since fcntl locks do not conflict inside one process. The
    // sqlite3 shell must be on the path; its error output is joined to the pipe so the message can
    // be read. Without the shell the test fails, as the text would lack the word locked.
    const std::string command = "sqlite3 '" + path.string() + "' 'INSERT INTO t VALUES (2);' 2>&1";
    FILE* program = ::popen(command.c_str(), "r");
    ASSERT_NE(program, nullptr);
    std::string said;
    char buf[256];
    while (std::fgets(buf, sizeof buf, program) != nullptr) said += buf;
    const int status = ::pclose(program);
    // The other program must have run to its end and reported failure. The text is checked too, so
    // that a failure for some other reason does not pass for a lock.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "the other program wrote: " << said;
    EXPECT_NE(said.find("locked"), std::string::npos) << said;
    ASSERT_TRUE(first->execute_batch("COMMIT;"));
  }
}

// Looking into another profile's library writes nothing beside it, not even an empty -wal or -shm.
// The log is folded into the file once it holds a thousand pages, whether or not anyone writes again, and the
// handle's end waits for a fold under way.
TEST(DbOpen, ALongLogIsFoldedIntoTheFile) {
  TempDir dir;
  const auto path = dir / "vornix.db";
  auto db = open_database(path);
  ASSERT_TRUE(db) << db.error().to_string();
  // Emptying the log first makes the size taken next a true starting point, with the schema's own
  // pages already in the file.
  ASSERT_TRUE(db->writer.execute_batch("PRAGMA wal_checkpoint(TRUNCATE); CREATE TABLE filler (x BLOB);"));
  const auto before = fs::file_size(path);
  // Pages that only the log holds until a fold: 300 commits of four pages each.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(db->writer.execute("INSERT INTO filler VALUES (zeroblob(12000))"));
  // The fold runs in a detached task, so the file size means nothing until that task has ended.
  // The 300 blobs hold 3.6 million bytes, and the bound of 2 million leaves room for the last
  // pages, which may still wait in the log.
  ASSERT_TRUE(wait_for_detached_tasks(std::chrono::seconds(30)));
  EXPECT_GT(fs::file_size(path), before + 2'000'000);
  // Assigning an error destroys the open handle held by the result. The wait after it shows that
  // no fold is left running once the handle is gone.
  db = fail("closed");
  ASSERT_TRUE(wait_for_detached_tasks(std::chrono::seconds(30)));
}

TEST(DbOpen, AnUntouchedLookLeavesNothingBesideTheFile) {
  TempDir dir;
  const auto path = dir / "other" / "vornix.db";
  {
    auto db = open_ok(path);
    ASSERT_TRUE(db.writer.execute_batch("CREATE TABLE probe (x); INSERT INTO probe VALUES (1);"));
  }
  // Closing the last connection folds the log and removes it. This has to hold before the look, or
  // a leftover could be blamed on it.
  ASSERT_FALSE(fs::exists(path.string() + "-wal"));
  const auto before = fs::last_write_time(path);
  {
    // The block closes the look before the folder is inspected, so files that appear only at the
    // close would be caught as well.
    auto look = open_database_untouched(path);
    ASSERT_TRUE(look) << look.error().to_string();
    EXPECT_EQ(*look->reader.query_int64("SELECT COUNT(*) FROM probe"), 1);
    // The handle has a writer like any other, but that one refuses to write too.
    EXPECT_FALSE(look->writer.execute("DELETE FROM probe"));
  }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(path.string() + suffix)) << suffix;
  EXPECT_EQ(fs::last_write_time(path), before);
  // A name SQLite would read as a query string is still the file itself.
  const auto odd = dir / "a?b#c%d" / "vornix.db";
  // In a file URI a question mark starts the query, a hash the fragment and a percent sign an
  // escape. Were the path passed on as it is, SQLite would open a different name.
  fs::create_directories(odd.parent_path());
  fs::copy_file(path, odd);
  auto odd_look = open_database_untouched(odd);
  ASSERT_TRUE(odd_look) << odd_look.error().to_string();
  EXPECT_EQ(*odd_look->reader.query_int64("SELECT COUNT(*) FROM probe"), 1);
  // A look never creates a library: a missing file is an error, and the folder stays as it was.
  EXPECT_FALSE(open_database_untouched(dir / "missing.db"));
  EXPECT_FALSE(fs::exists(dir / "missing.db"));
}

// Another profile's library is looked at as it lies: nothing appears beside a closed one, and rows a
// run left only in its write-ahead log (it never closed the file) are read too.
TEST(DbOpen, ALookAtRestLeavesNothingAndReadsWhatALeftLogHolds) {
  TempDir dir;
  const auto closed = dir / "closed" / "vornix.db";
  {
    auto db = open_ok(closed);
    ASSERT_TRUE(db.writer.execute_batch("CREATE TABLE probe (x); INSERT INTO probe VALUES (1);"));
  }
  {
    // Scoped so that the look is closed before the side files are searched for.
    auto look = open_database_at_rest(closed);
    ASSERT_TRUE(look) << look.error().to_string();
    EXPECT_EQ(*look->reader.query_int64("SELECT COUNT(*) FROM probe"), 1);
  }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(closed.string() + suffix)) << suffix;

  // The files as a run cut off left them: the last rows only in the log.
  const auto left = dir / "left" / "vornix.db";
  {
    auto db = open_ok(dir / "live" / "vornix.db");
    // With automatic checkpoints off, nothing moves from the log to the file unless asked.
    ASSERT_TRUE(db.writer.execute_batch("PRAGMA wal_autocheckpoint = 0; CREATE TABLE probe (x); INSERT INTO probe VALUES (1);"));
    // The checkpoint puts row 1 in the file and empties the log; rows 2 and 3 then exist in the
    // log alone.
    ASSERT_TRUE(db.writer.execute_batch("PRAGMA wal_checkpoint(TRUNCATE); INSERT INTO probe VALUES (2), (3);"));
    fs::create_directories(left.parent_path());
    // The copy is taken while the live handle is still open. A close would fold the log into the
    // file, and the copy would no longer look like a run that was cut off.
    for (const char* suffix : {"", "-wal", "-shm"})
      fs::copy_file(dir / "live" / ("vornix.db" + std::string(suffix)), left.string() + suffix);
  }
  // Guards the fixture: with an empty log the count below could not tell whether the log was read.
  ASSERT_GT(fs::file_size(left.string() + "-wal"), 0u);
  auto look = open_database_at_rest(left);
  ASSERT_TRUE(look) << look.error().to_string();
  // One row from the file and two from the log.
  EXPECT_EQ(*look->reader.query_int64("SELECT COUNT(*) FROM probe"), 3);
  EXPECT_FALSE(open_database_at_rest(dir / "missing.db"));
  EXPECT_FALSE(fs::exists(dir / "missing.db"));
}

TEST(DbOpen, StepOrderIsDataWithPlaceholdersVisible) {
  auto steps = schema_steps();
  // Ids count from 1 and the list from 0, so steps[21] is S22. A step added, removed or moved
  // changes this test on purpose, as the order of the steps is part of what it fixes.
  ASSERT_EQ(steps.size(), 56u);
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].id, "S" + std::to_string(i + 1));
  EXPECT_EQ(steps[21].name, "ensure_user_sort_order_table");
  EXPECT_EQ(steps[33].name, "ensure_track_metadata_links_table");
  EXPECT_EQ(steps[23].name, "create_library_duplicates_table");
  EXPECT_EQ(steps[23].state, StepState::Built);
  // A step lacks a function exactly when its state says NotBuilt, so code that runs the list can
  // rely on either one.
  for (const auto& s : steps) EXPECT_EQ(s.run == nullptr, s.state == StepState::NotBuilt) << s.id;
}

TEST(DbOpen, LibraryPageAndEveryOpenResetsAreServedByIndexes) {
  TempDir dir;
  auto db = open_database(dir / "vornix.db");
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  // The default accepts an index of any name. SQLite writes USING COVERING INDEX when the index
  // alone answers the query, and that does not contain the default text, so such cases spell out
  // what they expect.
  struct Case {
    std::string_view name;
    std::string_view query;
    std::string_view index = "USING INDEX";
  };
  // Some queries compare a column twice, with NOCASE and plainly. The first comparison lets an
  // index in NOCASE order narrow the rows; the second then keeps exact spellings only. Dropping
  // the first would lose the index, dropping the second would merge names that differ in case.
  const Case cases[] = {
      {"library page", "SELECT id FROM tracks ORDER BY created_at DESC, rowid DESC LIMIT 200 OFFSET 4000"},
      {"library total", "SELECT COUNT(*) FROM tracks", "USING COVERING INDEX idx_tracks_count"},
      {"missing tracks counted", "SELECT COUNT(*) FROM tracks WHERE file_missing = 1", "idx_tracks_missing"},
      // The resets run on every open: they read the rows they may change, not the table.
      {"trims reset",
       "UPDATE tracks SET lead_trim_secs = NULL, tail_trim_secs = NULL WHERE (lead_trim_secs IS NOT NULL OR "
       "tail_trim_secs IS NOT NULL) AND (album = 'TikTok' OR (source_url IS NOT NULL AND lower(source_url) LIKE '%tiktok%'))"},
      {"corrupt flags reset", "UPDATE tracks SET audio_corrupt = 0 WHERE audio_corrupt = 1"},
      // Every fingerprint text is kilobytes: the buckets filled at each open read only the rows without one.
      {"fingerprint buckets filled",
       "UPDATE tracks SET fp_bucket = 1 WHERE fp_bucket IS NULL AND acoustic_fingerprint IS NOT NULL AND "
       "acoustic_fingerprint LIKE 'cp:%'",
       "USING INDEX idx_tracks_fp_unbucketed"},
      // The summaries' cover per artist or album, and an artist's tracks, read their group's rows only.
      {"artist cover",
       "SELECT cover_path FROM tracks t2 WHERE t2.artist = 'a' COLLATE NOCASE AND t2.artist = 'a' AND "
       "t2.cover_path IS NOT NULL LIMIT 1",
       "USING INDEX idx_tracks_group_cover"},
      {"album cover",
       "SELECT id FROM tracks t2 WHERE t2.artist = 'a' COLLATE NOCASE AND t2.album = 'b' COLLATE NOCASE AND "
       "t2.artist = 'a' AND t2.album = 'b' AND t2.cover_path IS NOT NULL LIMIT 1",
       "USING INDEX idx_tracks_group_cover"},
      {"artist's tracks", "SELECT id FROM tracks WHERE artist COLLATE NOCASE IN ('a', 'b') AND artist IN ('a', 'b')",
       "USING INDEX idx_tracks_artist_"},
      {"artist's first tracks",
       "SELECT id, cover_path FROM tracks WHERE artist = 'a' COLLATE NOCASE AND artist = 'a' "
       "ORDER BY album COLLATE NOCASE, title COLLATE NOCASE LIMIT 24",
       "USING INDEX idx_tracks_artist_order"},
      // A shared crate's tracks, found by title and artist.
      {"title and artist look-up",
       "SELECT id FROM tracks WHERE LOWER(TRIM(title)) = LOWER(TRIM('a')) AND LOWER(TRIM(artist)) = LOWER(TRIM('b')) "
       "AND COALESCE(file_missing, 0) = 0 LIMIT 1",
       "USING INDEX idx_tracks_title_artist_key"},
      // The album summaries: their groups, counts and newest times in the order of one index, and each group's
      // cover from the rows that have one.
      {"album groups",
       "SELECT t.artist, t.album, t.album_artist, IFNULL(t.compilation, 0) != 0, COUNT(*), MAX(t.created_at) FROM tracks t "
       "GROUP BY t.artist COLLATE NOCASE, t.album COLLATE NOCASE, t.album_artist, t.compilation",
       "USING COVERING INDEX idx_tracks_album_group"},
      {"album cover of an album artist's group",
       "SELECT id FROM tracks t2 INDEXED BY idx_tracks_group_cover WHERE t2.artist = 'a' COLLATE NOCASE AND t2.album = 'b' "
       "COLLATE NOCASE AND t2.artist = 'a' AND t2.album = 'b' AND t2.album_artist IS 'c' AND IFNULL(t2.compilation, 0) = 1 "
       "AND t2.cover_path IS NOT NULL LIMIT 1",
       "USING INDEX idx_tracks_group_cover"},
      {"album counts",
       "SELECT artist, album, COUNT(*), MAX(created_at) FROM tracks GROUP BY artist COLLATE NOCASE, album COLLATE NOCASE",
       "USING COVERING INDEX idx_tracks_artist_order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPLAIN QUERY PLAN describes the query without running it, so the UPDATE cases change
    // nothing. Column 3 of each row holds the readable description.
    auto plan = db->writer.prepare("EXPLAIN QUERY PLAN " + std::string(c.query));
    ASSERT_TRUE(plan.has_value());
    std::string text;
    while (plan->step().value_or(false)) text += plan->lenient_text(3).value_or("") + "\n";
    EXPECT_NE(text.find(c.index), std::string::npos) << text;
    // A temporary b-tree means SQLite sorts or groups the rows itself. With the right index they
    // already arrive in order, and the first page need not wait for the whole table.
    EXPECT_EQ(text.find("TEMP B-TREE"), std::string::npos) << text;
  }
}

// The page's file rule asks this for every local file it serves: both halves must be index look-ups.
TEST(DbOpen, LibraryFileLookupIsIndexedAndExact) {
  TempDir dir;
  auto db = open_database(dir / "vornix.db");
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  ASSERT_TRUE(db->writer.execute("INSERT INTO tracks (id, title, artist, album, file_path, cover_path, created_at) "
                                 "VALUES ('t1','a','b','c','/m/a.flac','/d/covers/t1.jpg','now')"));
  struct Case {
    std::string_view path;
    bool named;
  };
  // The match is on the exact text: another case, a trailing space and a folder that merely
  // contains the cover are not files the library names.
  for (const Case& c : {Case{"/m/a.flac", true}, Case{"/d/covers/t1.jpg", true}, Case{"/m/A.flac", false},
                        Case{"/m/a.flac ", false}, Case{"/d/covers", false}}) {
    SCOPED_TRACE(c.path);
    auto named = library_names_file(*db, c.path);
    ASSERT_TRUE(named.has_value()) << named.error().to_string();
    EXPECT_EQ(*named, c.named);
  }
  // Both halves use the same parameter, so one path is looked up first as an audio file and then
  // as a cover.
  auto plan = db->reader.prepare("EXPLAIN QUERY PLAN SELECT EXISTS(SELECT 1 FROM tracks WHERE file_path = ?1) OR "
                                 "EXISTS(SELECT 1 FROM tracks WHERE cover_path = ?1)");
  ASSERT_TRUE(plan.has_value());
  std::string text;
  while (plan->step().value_or(false)) text += plan->lenient_text(3).value_or("") + "\n";
  EXPECT_EQ(text.find("SCAN tracks"), std::string::npos) << text;
  // The file path half is recognised by its column and leaves the name of the index open; the
  // cover half must use the named index.
  EXPECT_NE(text.find("(file_path=?)"), std::string::npos) << text;
  EXPECT_NE(text.find("idx_tracks_cover_path (cover_path=?)"), std::string::npos) << text;
}

TEST(DbOpen, ReopeningChangesNothingAndSeesOtherHandles) {
  TempDir dir;
  auto path = dir / "vornix.db";
  // Stays open during the second open, so the steps also run beside a live connection.
  auto first = open_ok(path);
  auto before = schema_shape(first.writer);
  // Raw SQL skips the search table on purpose. The track is therefore absent from tracks_fts, and
  // a refill by the second open would show as a row there.
  ASSERT_TRUE(first.writer.execute("INSERT INTO tracks (id, title, artist, album, file_path, created_at) VALUES ('t1','a','b','c','/x','now')"));
  auto second = open_ok(path);
  EXPECT_EQ(schema_shape(second.writer), before);
  EXPECT_EQ(*second.reader.query_int64("SELECT COUNT(*) FROM tracks"), 1);
  // tracks_fts is neither recreated nor refilled when present.
  EXPECT_EQ(*second.writer.query_int64("SELECT COUNT(*) FROM tracks_fts"), 0);
  // The ledger holds one entry for each step that runs once; a second open must not add to it.
  EXPECT_EQ(*second.writer.query_int64("SELECT COUNT(*) FROM _vornix_migrations"), 3);
}

TEST(DbOpen, DroppedSearchTableIsRecreatedAndFilled) {
  TempDir dir;
  auto path = dir / "vornix.db";
  {
    auto db = open_ok(path);
    ASSERT_TRUE(db.writer.execute_batch(
        "INSERT INTO tracks (id, title, artist, album, file_path, created_at) VALUES ('t1','Luna','Roja','Mar','/x','now');"
        "DROP TABLE tracks_fts;"));
  }
  auto db = open_ok(path);
  // That a row comes back at all shows the refill. The track has no genre, and the search table
  // stores that as an empty text, not as NULL.
  EXPECT_EQ(*db.writer.query_text("SELECT genre FROM tracks_fts WHERE track_id = 't1'"), "");
}

// A file in the shape the first versions wrote: only the base tables, no later columns.
void write_old_shape(const fs::path& path) {
  auto c = sql::Connection::open(path, sql::OpenMode::ReadWriteCreate);
  ASSERT_TRUE(c);
  // Made through a plain connection, so that none of the schema steps run. The rows are chosen for
  // the upgrade test: a job for the defaults of added columns, a track in the TikTok album for the
  // trims reset, and one sort order in each of two sections, of which one is to be cleared.
  ASSERT_TRUE(c->execute_batch(R"(
    CREATE TABLE tracks (id TEXT PRIMARY KEY, title TEXT NOT NULL, artist TEXT NOT NULL, album TEXT NOT NULL, year INTEGER,
      genre TEXT, duration_secs REAL NOT NULL DEFAULT 0, file_path TEXT NOT NULL UNIQUE, cover_path TEXT, bitrate INTEGER,
      format TEXT, created_at TEXT NOT NULL);
    CREATE TABLE playback_state (id INTEGER PRIMARY KEY CHECK (id = 1), track_id TEXT, position_secs REAL NOT NULL DEFAULT 0,
      queue_json TEXT NOT NULL DEFAULT '[]', shuffle INTEGER NOT NULL DEFAULT 0, repeat_mode TEXT NOT NULL DEFAULT 'off');
    CREATE TABLE ingest_jobs (id TEXT PRIMARY KEY, url TEXT NOT NULL, status TEXT NOT NULL, stage TEXT NOT NULL,
      progress REAL NOT NULL DEFAULT 0, title TEXT, artist TEXT, error TEXT, track_id TEXT, created_at TEXT NOT NULL);
    INSERT INTO playback_state (id) VALUES (1);
    CREATE TABLE local_profile (id TEXT PRIMARY KEY, display_name TEXT NOT NULL, accent_color TEXT NOT NULL DEFAULT '#e91429',
      created_at TEXT NOT NULL);
    CREATE TABLE playlists (id TEXT PRIMARY KEY, name TEXT NOT NULL, track_ids_json TEXT NOT NULL DEFAULT '[]', created_at TEXT NOT NULL);
    CREATE TABLE play_history (id INTEGER PRIMARY KEY AUTOINCREMENT, track_id TEXT NOT NULL, played_at TEXT NOT NULL);
    CREATE TABLE pinned_tracks (track_id TEXT PRIMARY KEY, position INTEGER NOT NULL DEFAULT 0);
    CREATE TABLE track_lyrics (track_id TEXT PRIMARY KEY, plain_lyrics TEXT, synced_lyrics TEXT, source TEXT NOT NULL DEFAULT 'none',
      synced INTEGER NOT NULL DEFAULT 0, fetched_at TEXT NOT NULL);
    CREATE TABLE user_sort_order (section_id TEXT NOT NULL, track_id TEXT NOT NULL, position REAL NOT NULL,
      PRIMARY KEY (section_id, track_id));
    INSERT INTO tracks (id, title, artist, album, file_path, created_at) VALUES ('old1', 'Canción', 'Luna', 'Mar', '/m/1.flac', '2020-01-01T00:00:00+00:00');
    INSERT INTO tracks (id, title, artist, album, file_path, created_at) VALUES ('tt', 'Clip', 'X', 'TikTok', '/m/2.m4a', '2020-01-02T00:00:00+00:00');
    INSERT INTO ingest_jobs (id, url, status, stage, created_at) VALUES ('j1', 'https://e/1', 'complete', 'complete', '2020');
    INSERT INTO user_sort_order VALUES ('vornix:section:recent', 'old1', 1000), ('vornix:section:library', 'old1', 1000);
  )")) << "fixture";
}

TEST(DbMigrate, OldShapeFileUpgradesToTheFreshShape) {
  TempDir dir;
  auto old_path = dir / "old" / "vornix.db";
  fs::create_directories(old_path.parent_path());
  write_old_shape(old_path);

  // Comparing with a file made now, and not with a written list, keeps the test valid as steps are
  // added: a step that reaches new files but not old ones shows up as a difference.
  auto fresh = open_ok(dir / "fresh" / "vornix.db");
  auto upgraded = open_ok(old_path);
  EXPECT_EQ(schema_shape(upgraded.writer), schema_shape(fresh.writer));

  auto& w = upgraded.writer;
  // The old job was stored without these columns, so the values come from the defaults given when
  // they were added.
  EXPECT_EQ(*w.query_int64("SELECT COUNT(*) FROM ingest_jobs WHERE normalize_on_ingest = 1 AND ingest_quality = 'efficient' AND "
                           "analyze_on_ingest = 1 AND retry_count = 0"),
            1);
  EXPECT_EQ(*w.query_int64("SELECT COUNT(*) FROM tracks WHERE file_missing = 0 AND audio_corrupt = 0"), 2);
  EXPECT_EQ(*w.query_int64("SELECT is_playing FROM playback_state"), 0);
  // The search table is created and filled from the existing tracks.
  EXPECT_EQ(*w.query_int64("SELECT COUNT(*) FROM tracks_fts"), 2);
  // What the tags will say of the album is unknown for tracks imported before it was kept.
  EXPECT_EQ(*w.query_int64("SELECT COUNT(*) FROM tracks WHERE album_artist IS NULL AND compilation IS NULL"), 2);
  // The recent section's order goes once; the library's stays.
  EXPECT_EQ(*w.query_int64("SELECT COUNT(*) FROM user_sort_order WHERE section_id = 'vornix:section:recent'"), 0);
  EXPECT_EQ(*w.query_int64("SELECT COUNT(*) FROM user_sort_order WHERE section_id = 'vornix:section:library'"), 1);
  // The ledger entry is what keeps the reset from running again. Its time is written with a UTC
  // offset.
  auto stamp = w.query_text("SELECT applied_at FROM _vornix_migrations WHERE id = 'v29_reset_recent_sort'");
  ASSERT_TRUE(stamp);
  EXPECT_TRUE(stamp->ends_with("+00:00")) << *stamp;

  // A later recent order survives later opens; trims and corrupt flags are reset at every open.
  ASSERT_TRUE(w.execute_batch("INSERT INTO user_sort_order VALUES ('vornix:section:recent', 'old1', 1000);"
                              "UPDATE tracks SET lead_trim_secs = 1.5, audio_corrupt = 1;"
                              "UPDATE tracks SET source_url = 'https://www.TikTok.com/v' WHERE id = 'old1';"));
  // Opened while the upgraded handle is still in use. The ledger now has the entry, so the recent
  // order stored above is left alone.
  auto again = open_ok(old_path);
  EXPECT_EQ(*again.writer.query_int64("SELECT COUNT(*) FROM user_sort_order WHERE section_id = 'vornix:section:recent'"), 1);
  // Both tracks lose their trims, but for different reasons: tt by its album TikTok, old1 by its
  // source address, which is compared in lower case and so matches in spite of its capitals.
  EXPECT_EQ(*again.writer.query_int64("SELECT COUNT(*) FROM tracks WHERE lead_trim_secs IS NOT NULL OR audio_corrupt != 0"), 0);
}

// Loudness stored before tracks were measured whole: ffmpeg's -70 LUFS floor and the +52 dB gain it gave. It is
// mended once; what is stored afterwards stays.
// The look-ups of a whole fingerprint text go through an index of the texts' heads; a file that still holds the
// index of the whole texts (a second copy of every fingerprint) loses it.
TEST(DbMigrate, FingerprintLookupsUseTheHeadIndexAndTheWholeTextIndexGoes) {
  TempDir dir;
  auto path = dir / "vornix.db";
  // 63 characters, longer than the 48 that the index key takes. Texts that differ only after this
  // head therefore share one key, which is the case the look-up has to sort out.
  const std::string head = "cp:" + std::string(60, '1');
  {
    auto db = open_ok(path);
    // Puts the old index back by hand, since a file made now does not have it. The next open has
    // to remove it.
    ASSERT_TRUE(db.writer.execute_batch(
        "CREATE INDEX idx_tracks_acoustic_fp ON tracks(acoustic_fingerprint) WHERE acoustic_fingerprint IS NOT NULL;"));
    // The id is used for the file path as well, which keeps the paths distinct.
    for (const auto* id : {"a", "b", "c"})
      ASSERT_TRUE(db.writer.execute("INSERT INTO tracks (id, title, artist, album, file_path, created_at) VALUES "
                                    "(?1, 't', 'a', 'b', ?1, 'now')",
                                    std::string(id)));
    // Same head, other texts: the head narrows, the whole text decides.
    ASSERT_TRUE(set_track_acoustic_fingerprint(db, "a", head + ",2"));
    ASSERT_TRUE(set_track_acoustic_fingerprint(db, "b", head + ",3"));
    ASSERT_TRUE(set_track_acoustic_fingerprint(db, "c", head + ",3"));
  }
  auto db = open_ok(path);
  // The pattern also matches idx_tracks_acoustic_fp, so the exact list below proves that it is
  // gone as well as that the three others are there.
  const auto index_names = [&] {
    auto st = db.writer.prepare("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'tracks' AND name LIKE "
                                "'%fp%' ORDER BY name");
    return *collect_text_rows(*st);
  };
  EXPECT_EQ(index_names(), (std::vector<std::string>{"idx_tracks_fp_bucket", "idx_tracks_fp_head", "idx_tracks_fp_unbucketed"}));

  auto found = get_track_by_fingerprint(db, head + ",2");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, "a");
  // The bare head has the same index key as all three tracks but equals none of their texts, so
  // nothing is found.
  EXPECT_FALSE(*get_track_by_fingerprint(db, head));
  // The last argument is the track to leave out: b and c share the text, and asking on behalf of b
  // returns c.
  auto others = find_tracks_with_fingerprint(db, head + ",3", "b");
  ASSERT_TRUE(others);
  ASSERT_EQ(others->size(), 1u);
  EXPECT_EQ((*others)[0].id, "c");
  // Both conditions are needed in the query: the substr comparison has to match the indexed
  // expression to use the index, and the full comparison gives the answer.
  auto plan = db.writer.prepare("EXPLAIN QUERY PLAN SELECT id FROM tracks WHERE substr(acoustic_fingerprint, 1, 48) = "
                                "substr(?1, 1, 48) AND acoustic_fingerprint = ?1");
  ASSERT_TRUE(plan);
  std::string text;
  while (plan->step().value_or(false)) text += plan->lenient_text(3).value_or("") + "\n";
  EXPECT_NE(text.find("USING INDEX idx_tracks_fp_head"), std::string::npos) << text;
}

TEST(DbMigrate, LoudnessFloorsOfEarlierMeasurementsAreMendedOnce) {
  TempDir dir;
  auto path = dir / "vornix.db";
  {
    auto db = open_ok(path);
    // The shape before: no flag column, no ledger entry.
    ASSERT_TRUE(db.writer.execute_batch(R"(
      ALTER TABLE tracks DROP COLUMN loudness_absent;
      DELETE FROM _vornix_migrations WHERE id = 'v45_whole_file_levels';
      INSERT INTO tracks (id, title, artist, album, file_path, created_at, replaygain_lufs, replaygain_track_peak,
        replaygain_track_gain_db, replaygain_album_lufs, replaygain_album_peak, replaygain_album_gain_db)
        VALUES ('silent', 'a', 'b', 'c', '/m/s.flac', 'now', -70.0, 0.0001, 52.0, -12.0, 0.5, -6.0),
               ('loud', 'a', 'b', 'c', '/m/l.flac', 'now', -12.0, 0.0006, -6.0, -12.0, 0.5, -6.0),
               ('quiet album', 'a', 'b', 'q', '/m/q.flac', 'now', -70.0, 0.0001, 52.0, -70.0, 0.0001, 52.0);
    )"));
  }
  // The mend happens inside this open, because the missing ledger entry makes the step due again.
  auto mended = open_ok(path);
  auto& w = mended.writer;
  struct Case {
    std::string_view id;
    std::string_view sql;
    std::int64_t expected;
  };
  // A track at the floor loses its own loudness and its album values too, even when, as for
  // silent, the album values are not at the floor. The loud track of the same album keeps
  // everything, its low peak included, so it is the loudness that decides.
  const Case cases[] = {
      {"silent", "replaygain_lufs IS NULL AND replaygain_track_gain_db IS NULL AND loudness_absent = 1", 1},
      {"silent", "replaygain_album_lufs IS NULL AND replaygain_album_gain_db IS NULL AND replaygain_album_peak IS NULL", 1},
      {"loud", "replaygain_lufs = -12.0 AND replaygain_track_gain_db = -6.0 AND loudness_absent IS NULL", 1},
      {"loud", "replaygain_album_lufs = -12.0 AND replaygain_album_gain_db = -6.0", 1},
      {"loud", "replaygain_track_peak = 0.0006 AND replaygain_album_peak = 0.5", 1},
      {"quiet album", "replaygain_album_lufs IS NULL AND replaygain_album_gain_db IS NULL AND loudness_absent = 1", 1},
  };
  // The condition is part of the query, so a count of 1 means that the named track exists and
  // meets it.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + ": " + std::string(c.sql));
    auto n = w.query_int64("SELECT COUNT(*) FROM tracks WHERE id = '" + std::string(c.id) + "' AND " + std::string(c.sql));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.expected);
  }
  // What is stored after the mend stays through later opens.
  ASSERT_TRUE(w.execute_batch("UPDATE tracks SET replaygain_lufs = -70.0, loudness_absent = NULL WHERE id = 'loud';"));
  auto again = open_ok(path);
  // The mend set the loudness of the other two to NULL, so the one row at the floor is the loud
  // track as changed above. A second mend would bring the count to 0.
  EXPECT_EQ(*again.writer.query_int64("SELECT COUNT(*) FROM tracks WHERE replaygain_lufs = -70.0"), 1);
}

TEST(DbMigrate, OlderSearchRowsAreRekeyedOnceSoEditsAndRepairsKeepOneRow) {
  TempDir dir;
  auto path = dir / "vornix.db";
  write_old_shape(path);
  {
    // The search table as older versions filled it: rows under plain rowids.
    auto c = sql::Connection::open(path, sql::OpenMode::ReadWriteCreate);
    // Made without the prefix option and without chosen rowids, which is how the step can tell
    // that the table is old. The rows are already there, so a mere check for missing tracks would
    // find nothing to do.
    ASSERT_TRUE(c->execute_batch(
        "CREATE VIRTUAL TABLE tracks_fts USING fts5( track_id UNINDEXED, title, artist, album, genre, tokenize='unicode61' );"
        "INSERT INTO tracks_fts(track_id, title, artist, album, genre) SELECT id, title, artist, album, '' FROM tracks;"));
  }
  auto db = open_ok(path);
  EXPECT_EQ(*db.writer.query_int64("SELECT COUNT(*) FROM _vornix_migrations WHERE id = 'fts_keyed_rowids'"), 1);
  EXPECT_EQ(*db.writer.query_int64("SELECT COUNT(*) FROM tracks_fts"), 2);
  // The table is made again with its short-prefix index, its rows kept.
  EXPECT_NE(db.writer.query_text("SELECT sql FROM sqlite_master WHERE name = 'tracks_fts'")->find("prefix='1 2 3'"),
            std::string::npos);
  // The prefix search finds both tracks, Canción and Clip, the tokenizer having folded the case.
  EXPECT_EQ(*db.writer.query_int64("SELECT COUNT(*) FROM tracks_fts WHERE tracks_fts MATCH 'c*'"), 2);

  auto old = get_track_by_id(db, "old1");
  ASSERT_TRUE(old && *old);
  Track edited = **old;
  edited.title = "Nocturno";
  // An edit replaces the search row it finds under the track's own rowid. Had the row kept its old
  // number, the edit would have added a second one and the old title would still be found.
  ASSERT_TRUE(upsert_track(db, edited));
  EXPECT_EQ(*db.writer.query_int64("SELECT COUNT(*) FROM tracks_fts WHERE track_id = 'old1'"), 1);
  auto found = search_tracks_fts_page(db, "Nocturno", 0, 50);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->total, 1u);
  EXPECT_EQ(search_tracks_fts_page(db, "Canción", 0, 50)->total, 0u);

  // The repair must agree with the count: nothing is missing, so it rebuilds nothing and adds no
  // duplicates.
  EXPECT_EQ(*count_tracks_missing_from_fts(db), 0);
  auto report = check_and_repair_database(db, {});
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->fts_rebuilt, 0u);
  EXPECT_EQ(*db.writer.query_int64("SELECT COUNT(*) FROM tracks_fts"), 2);

  // The step runs once: a later open keeps the rows as they are.
  ASSERT_TRUE(db.writer.execute_batch(
      "INSERT INTO tracks_fts(track_id, title, artist, album, genre) VALUES ('stray', 's', 's', 's', '');"));
  auto again = open_ok(path);
  // Two tracks and the stray row. A repeated rebuild from the tracks would have dropped the stray.
  EXPECT_EQ(*again.writer.query_int64("SELECT COUNT(*) FROM tracks_fts"), 3);
}

// A search table made before it held the joined words is made again once, filled from the tracks, so that an older
// library finds "acdc" and "dont" too.
TEST(DbMigrate, SearchTableWithoutJoinedWordsIsReindexedOnce) {
  TempDir dir;
  auto path = dir / "vornix.db";
  {
    auto db = open_ok(path);
    Track t;
    t.id = "acdc";
    t.title = "Don't Stop";
    t.artist = std::string("AC/DC");
    t.album = std::string("Live");
    t.file_path = "/music/acdc.flac";
    t.created_at = "2024-01-01T00:00:00+00:00";
    ASSERT_TRUE(upsert_track(db, t));
    // The table as the previous version made it.
    ASSERT_TRUE(db.writer.execute_batch(
        "DROP TABLE tracks_fts; CREATE VIRTUAL TABLE tracks_fts USING fts5( track_id UNINDEXED, title, artist, album, genre, "
        "tokenize='unicode61', prefix='1 2 3' ); INSERT INTO tracks_fts(track_id, title, artist, album, genre) VALUES "
        "('acdc', 'Don''t Stop', 'AC/DC', 'Live', '');"));
  }
  // A failed query gives -1, so a syntax error in the match expression cannot be taken for a
  // search without results.
  const auto matches = [](Database& db, std::string_view expr) {
    return db.writer.query_int64("SELECT COUNT(*) FROM tracks_fts WHERE tracks_fts MATCH ?1", expr).value_or(-1);
  };
  {
    // A plain connection shows the starting state; opening the library the usual way would already
    // have upgraded it. The tokenizer splits AC/DC into ac and dc, so the joined word is unknown.
    auto db = sql::Connection::open(path, sql::OpenMode::ReadWriteCreate);
    EXPECT_EQ(*db->query_int64("SELECT COUNT(*) FROM tracks_fts WHERE tracks_fts MATCH 'acdc'"), 0);
  }
  auto db = open_ok(path);
  EXPECT_NE(db.writer.query_text("SELECT sql FROM sqlite_master WHERE name = 'tracks_fts'")->find(" joined,"), std::string::npos);
  // The title and the artist have marks inside their words and enter without them. The album Live
  // has none and does not appear, as its own column already finds it.
  EXPECT_EQ(db.writer.query_text("SELECT joined FROM tracks_fts WHERE track_id = 'acdc'").value_or("no column"),
            "Dont Stop ACDC");
  EXPECT_EQ(*count_tracks_missing_from_fts(db), 0);
  // Both spellings must work: the joined form through the new column, and the form with its marks
  // through the words they separate.
  for (const std::string q : {"acdc", "dont", "ac/dc", "don't stop"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(matches(db, fts_match_expression(q, true)), 1);
  }
  // Once: a later open keeps the rows as they are.
  ASSERT_TRUE(db.writer.execute_batch(
      "INSERT INTO tracks_fts(track_id, title, artist, album, genre) VALUES ('stray', 's', 's', 's', '');"));
  auto again = open_ok(path);
  // The one track and the stray row, which a second rebuild would have removed.
  EXPECT_EQ(*again.writer.query_int64("SELECT COUNT(*) FROM tracks_fts"), 2);
}

TEST(DbMigrate, FailingStepEndsTheOpenAndTheNextOpenCompletes) {
  TempDir dir;
  auto path = dir / "vornix.db";
  write_old_shape(path);
  // A view under the name of a table that S3 creates makes that step fail.
  {
    auto c = sql::Connection::open(path, sql::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(c->execute_batch("CREATE VIEW listen_sessions AS SELECT 1 AS x; CREATE INDEX idx_listen_sessions_track_blocker ON tracks(id);"));
  }
  auto failed = open_database(path);
  // A step that fails on sound pages makes the open fail. It is not a reason to move the library
  // aside, as the block below finds the tracks table still in place.
  ASSERT_FALSE(failed);
  {
    // Looks in through a plain connection, which does not run the steps again and so shows the
    // file exactly as the failed open left it.
    auto c = sql::Connection::open(path, sql::OpenMode::ReadWriteCreate);
    // S2 ran before the failure and stays.
    auto cols = table_column_names(*c, "tracks");
    EXPECT_NE(std::find(cols->begin(), cols->end(), "bpm"), cols->end());
    ASSERT_TRUE(c->execute_batch("DROP VIEW listen_sessions;"));
  }
  auto ok = open_ok(path);
  // The column comes from a later step than the one that failed, so finding it shows that the run
  // got past that point this time.
  auto cols = table_column_names(ok.writer, "tracks");
  EXPECT_NE(std::find(cols->begin(), cols->end(), "fp_bucket"), cols->end());
}

TEST(DbHeal, DamagedFileIsMovedAsideWithCompanionsAndReplaced) {
  TempDir dir;
  auto path = dir / "vornix.db";
  testing::write_file(path, std::string(8192, 'x')); // not a database at all
  testing::write_file(dir / "vornix.db-wal", "wal");
  testing::write_file(dir / "vornix.db-shm", "shm");
  // The fixed time makes the name of the backup predictable: 2024-01-31 at 23:59:59 becomes
  // 20240131_235959.
  ManualClock clock(*parse_rfc3339("2024-01-31T23:59:59+00:00"));

  auto db = open_ok(path, {.clock = &clock});
  // The open succeeds with a new, empty library in place of the damaged file.
  EXPECT_EQ(*db.writer.query_int64("SELECT COUNT(*) FROM tracks"), 0);
  auto backup = dir / "vornix_corrupt_20240131_235959.db.bak";
  EXPECT_EQ(testing::read_file(backup), std::string(8192, 'x'));

  // The marker lies beside the library and tells whoever reads it later where the old file went,
  // in a message and as a plain path, and when it was moved.
  auto marker = json::parse(testing::read_file(dir / ".db-auto-healed.json"));
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->find("backup")->text, backup.string());
  EXPECT_EQ(marker->find("message")->text, "DB cuarentena: " + backup.string());
  EXPECT_EQ(marker->find("at")->text, "2024-01-31T23:59:59+00:00");
}

// A damaged file with a write-ahead log of a few real pages beside it is kept aside exactly as found:
// the check writes none of the log into it.
TEST(DbHeal, DamagedFileIsKeptAsideAsFoundWhateverItsLogHolds) {
  // The same fixture goes through two ways of dealing with a damaged file; check performs one of
  // them on the given path.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> check;
  };
  const Case cases[] = {
      {"the library's open", [](const fs::path& p) { (void)open_ok(p); }},
      {"the listening databases' rule",
       [](const fs::path& p) {
         // The order is that of a caller: first establish the damage, then move the file. The
         // first step opens the file for checking and is the one that could fold the log into it.
         ASSERT_TRUE(db_file_damaged(p));
         ASSERT_TRUE(backup_db_file(p));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "vornix.db";
    {
      // The source connection must still be open when its log is copied, since closing it would
      // remove the log. The truncating checkpoint empties the log first, so what it holds at the
      // copy comes from the last small insert.
      auto writer = sql::Connection::open(dir / "source.db", sql::OpenMode::ReadWriteCreate);
      ASSERT_TRUE(writer);
      ASSERT_TRUE(writer->execute_batch("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t (x);"
                                        "INSERT INTO t VALUES (randomblob(20000)); PRAGMA wal_checkpoint(TRUNCATE);"
                                        "INSERT INTO t VALUES (1);"));
      fs::copy_file(dir / "source.db-wal", dir / "vornix.db-wal");
    }
    const std::string damaged(4096, 'x');
    testing::write_file(path, damaged);
    c.check(path);
    std::vector<fs::path> aside;
    // The name of the backup contains the real time here, so it is found by its ending. There must
    // be exactly one.
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().ends_with(".db.bak")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    // Compared as a plain condition, so that a failure does not print thousands of bytes.
    EXPECT_TRUE(testing::read_file(aside[0]) == damaged) << "the file kept aside was written into";
  }
}

// Overwrites part of the file's b-tree pages with junk; the header stays valid.
void damage_pages(const fs::path& path) {
  // Opened for writing without truncation, so the size of the file stays the same and only the
  // bytes in the range change.
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::string junk(16384, '\x5a');
  // Writes bytes 8192 to 24575. With pages of 4096 bytes these are pages 3 to 6; page 1, which
  // holds the header and the root of the schema table, is not touched.
  ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 8192), static_cast<ssize_t>(junk.size()));
  ::close(fd);
}

// A library of a few hundred rows, closed cleanly and last written an hour ago.
void write_settled_library(const fs::path& path) {
  {
    // Closed at the end of this block, before the time stamp is set: the close folds the log into
    // the file and would otherwise overwrite the stamp.
    auto db = open_ok(path);
    // One transaction for all 400 rows avoids a commit for each. The titles of 200 characters make
    // the table span enough pages for the damage to strike it.
    auto tx = sql::Transaction::begin(db.writer);
    for (int i = 0; i < 400; ++i)
      ASSERT_TRUE(db.writer.execute("INSERT INTO tracks (id, title, artist, album, file_path, created_at) VALUES (?1, ?2, 'a', 'b', ?3, 'now')",
                                    "id" + std::to_string(i), std::string(200, 'x'), "/p/" + std::to_string(i)));
    ASSERT_TRUE(tx->commit());
  }
  // A stamp well in the past makes a later write show as a newer time, even where the file
  // system's clock is coarse.
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

TEST(DbHeal, CorruptPagesInARealLibraryTriggerTheRepair) {
  TempDir dir;
  auto path = dir / "vornix.db";
  write_settled_library(path);
  {
    auto c = sql::Connection::open(path, sql::OpenMode::ReadWriteCreate);
    // Leaving write-ahead mode folds the log and removes it, so no intact copy of a page can be
    // read from there in place of a damaged one.
    ASSERT_TRUE(c->execute_batch("PRAGMA journal_mode=DELETE;"));
  }
  damage_pages(path);
  // False is a finding: the check ran and the file is damaged. A check that could not run gives an
  // error instead.
  EXPECT_EQ(quick_check_db(path), CheckOutcome(false));
  auto db = open_ok(path);
  EXPECT_EQ(*db.writer.query_int64("SELECT COUNT(*) FROM tracks"), 0);
  EXPECT_TRUE(fs::exists(dir / ".db-auto-healed.json"));
}

// A b-tree page of a table no schema step reads: the steps pass over it, only a whole-file check meets it.
void damage_unread_table(const fs::path& path) {
  std::int64_t root = 0, page_size = 0;
  {
    auto db = open_ok(path);
    // The checkpoint matters here: the new page has to be in the file itself before it is
    // overwritten there.
    ASSERT_TRUE(db.writer.execute_batch("CREATE TABLE keepsake (x); INSERT INTO keepsake VALUES (randomblob(100));"
                                        "PRAGMA wal_checkpoint(TRUNCATE);"));
    root = *db.writer.query_int64("SELECT rootpage FROM sqlite_master WHERE name = 'keepsake'");
    page_size = *db.writer.query_int64("PRAGMA page_size");
  }
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::string junk(static_cast<std::size_t>(page_size), '\x5a');
  // SQLite counts pages from 1, so page 5 of 4096 bytes would begin at byte 16384. The root page
  // of a small table holds its rows as well, so this one page is enough.
  ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), (root - 1) * page_size), static_cast<ssize_t>(junk.size()));
  ::close(fd);
  // The stamp is set back last, since the write above renewed it.
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

// The check left to the caller: the open serves the file as it lies, and the check beside it moves the damaged
// file aside with its marker and puts a new library in the open handle, as an open would have.
TEST(DbHeal, ACheckBesideTheOpenQuarantinesTheOpenHandle) {
  TempDir dir;
  auto path = dir / "vornix.db";
  write_settled_library(path);
  damage_unread_table(path);
  ASSERT_EQ(quick_check_db(path), CheckOutcome(false));
  ManualClock clock(*parse_rfc3339("2024-01-31T23:59:59+00:00"));
  // With check_beside the open leaves the whole-file check to the caller, so the damage goes
  // unnoticed for now and the intact tracks table is served with its 400 rows.
  auto db = open_database(path, {.clock = &clock, .check_beside = true});
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_EQ(*db->reader.query_int64("SELECT COUNT(*) FROM tracks"), 400);
  EXPECT_FALSE(fs::exists(dir / ".db-auto-healed.json"));

  EXPECT_TRUE(library_file_damaged(path, {.clock = &clock}));
  // Works on the handle in place: both of its connections are exchanged, so code that holds the
  // handle goes on with the new library.
  ASSERT_TRUE(quarantine_open_library(*db, {.clock = &clock}));
  EXPECT_TRUE(fs::exists(dir / "vornix_corrupt_20240131_235959.db.bak"));
  EXPECT_TRUE(fs::exists(dir / ".db-auto-healed.json"));
  EXPECT_EQ(*db->writer.query_int64("SELECT COUNT(*) FROM tracks"), 0);
  EXPECT_EQ(*db->reader.query_int64("SELECT COUNT(*) FROM tracks"), 0);
  ASSERT_TRUE(db->writer.execute("INSERT INTO tracks (id, title, artist, album, file_path, created_at) VALUES "
                                 "('n', 't', 'a', 'b', '/n', 'now')"));
  // The reader sees what the writer has just stored, which shows that both now point at the same
  // new file and neither still holds the one moved aside.
  EXPECT_EQ(*db->reader.query_int64("SELECT COUNT(*) FROM tracks"), 1);
  EXPECT_FALSE(library_file_damaged(path, {.clock = &clock}));
}

TEST(DbHeal, WholeFileCheckRunsOncePerStateOfTheFile) {
  TempDir dir;
  auto path = dir / "vornix.db";
  // A path without a file has no checked state to go by, so a check counts as due.
  EXPECT_TRUE(whole_file_check_due(path)); // nothing there yet
  write_settled_library(path);
  EXPECT_TRUE(whole_file_check_due(path)); // never checked in this process
  (void)open_ok(path);
  EXPECT_FALSE(whole_file_check_due(path)); // a session of reads leaves the file as it was checked
  (void)open_ok(path);
  EXPECT_FALSE(whole_file_check_due(path));

  // A state the check never saw is checked again.
  struct Case {
    std::string_view name;
    std::function<void()> change;
  };
  // The stamp of the settled library; one case below moves it forward by a second.
  const auto stamp = fs::last_write_time(path);
  // Each case leaves the file different in some way from what was recorded at its check: a log
  // beside it, another time, another size or another file under the same name.
  const Case cases[] = {
      {"write-ahead log waiting", [&] { testing::write_file(dir / "vornix.db-wal", "frames"); }},
      {"new time stamp", [&] { fs::last_write_time(path, stamp + std::chrono::seconds(1)); }},
      {"other size",
       [&] {
         auto c = sql::Connection::open(path, sql::OpenMode::ReadWriteCreate);
         ASSERT_TRUE(c);
         ASSERT_TRUE(
             c->execute_batch("PRAGMA journal_mode=DELETE; CREATE TABLE grow (x); INSERT INTO grow VALUES (randomblob(20000));"));
       }},
      {"another file under the name",
       [&] {
         fs::copy_file(path, dir / "copy.db");
         fs::rename(dir / "copy.db", path);
         fs::last_write_time(path, stamp);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts from a library of its own, built under another name and moved into place.
    // The open that follows checks it, and the assertion makes sure of that before the change is
    // applied.
    write_settled_library(dir / "base.db");
    fs::rename(dir / "base.db", path);
    fs::remove(dir / "vornix.db-wal");
    (void)open_ok(path);
    ASSERT_FALSE(whole_file_check_due(path));
    c.change();
    EXPECT_TRUE(whole_file_check_due(path));
    // Takes away the log that the first case writes, so that it cannot end up beside the library
    // of the next round.
    fs::remove(dir / "vornix.db-wal");
  }
}

TEST(DbHeal, DamageIsHealedWhetherOrNotTheCheckRuns) {
  struct Case {
    std::string_view name;
    bool checked_before;
    bool keep_time_stamp; // damage behind an unchanged stamp: the steps meet it instead of the check
  };
  const Case cases[] = {
      {"first open in the process", false, false},
      {"changed since its check", true, false},
      {"unchanged time stamp", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir / "vornix.db";
    write_settled_library(path);
    if (c.checked_before) {
      (void)open_ok(path);
      ASSERT_FALSE(whole_file_check_due(path));
    }
    // Read after the open and before the damage, so that it is the stamp the check recorded.
    const auto stamp = fs::last_write_time(path);
    damage_pages(path);
    if (c.keep_time_stamp) fs::last_write_time(path, stamp);
    // The damage changes neither size nor identity of the file, so once the stamp is put back
    // nothing gives it away and the check is skipped.
    EXPECT_EQ(whole_file_check_due(path), !c.keep_time_stamp);
    auto healed = open_database(path);
    ASSERT_TRUE(healed) << healed.error().to_string();
    // The result is the same in each case, an empty library with a marker beside it, whether the
    // check or a step met the damage.
    EXPECT_EQ(*healed->writer.query_int64("SELECT COUNT(*) FROM tracks"), 0);
    EXPECT_TRUE(fs::exists(dir / ".db-auto-healed.json"));
  }
}

TEST(DbOpen, ReadingOpenTouchesNothing) {
  TempDir dir;
  EXPECT_FALSE(open_database_for_reading(dir / "none" / "vornix.db"));
  // A reading open must not even create the folder of a library that does not exist.
  EXPECT_FALSE(fs::exists(dir / "none"));
  write_settled_library(dir / "vornix.db");
  const auto stamp = fs::last_write_time(dir / "vornix.db");
  auto db = open_database_for_reading(dir / "vornix.db");
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_EQ(*db->reader.query_int64("SELECT COUNT(*) FROM tracks"), 400);
  // Both connections can read, so code that queries through the writer works too; a write through
  // it is refused.
  EXPECT_EQ(*db->writer.query_int64("SELECT COUNT(*) FROM tracks"), 400);
  EXPECT_FALSE(db->writer.execute_batch("DELETE FROM tracks;"));
  EXPECT_EQ(fs::last_write_time(dir / "vornix.db"), stamp);
  // A reading open does not run the whole-file check and must not record the file as checked, or
  // the next full open would skip it.
  EXPECT_TRUE(whole_file_check_due(dir / "vornix.db"));
}

TEST(DbHeal, TwoRepairsInOneSecondKeepBothBackups) {
  TempDir dir;
  auto path = dir / "vornix.db";
  ManualClock clock(*parse_rfc3339("2024-01-31T23:59:59+00:00"));
  // The backup does not look at the content, so any text will do. It moves whatever lies under the
  // path.
  testing::write_file(path, "first damaged file, long enough to not be empty");
  auto a = backup_db_file(path, &clock);
  ASSERT_TRUE(a);
  testing::write_file(path, "second damaged file");
  // The clock has not moved, so the name built from the time is already taken. The second backup
  // has to find another one, since a rename over the first would destroy it.
  auto b = backup_db_file(path, &clock);
  ASSERT_TRUE(b);
  ASSERT_TRUE(a->backup && b->backup);
  EXPECT_NE(*a->backup, *b->backup);
  EXPECT_EQ(testing::read_file(*a->backup), "first damaged file, long enough to not be empty");
  EXPECT_EQ(testing::read_file(*b->backup), "second damaged file");
}

TEST(DbHeal, CompanionsMoveWithTheFile) {
  TempDir dir;
  auto path = dir / "vornix.db";
  testing::write_file(path, "db");
  testing::write_file(dir / "vornix.db-wal", "wal");
  testing::write_file(dir / "vornix.db-shm", "shm");
  ManualClock clock(*parse_rfc3339("2024-01-31T23:59:59+00:00"));
  auto outcome = backup_db_file(path, &clock);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->moved);
  // The endings go after .bak because SQLite looks for a log under the full database name plus
  // -wal. This way the backup can later be opened together with its log.
  EXPECT_EQ(testing::read_file(dir / "vornix_corrupt_20240131_235959.db.bak-wal"), "wal");
  EXPECT_EQ(testing::read_file(dir / "vornix_corrupt_20240131_235959.db.bak-shm"), "shm");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(dir / "vornix.db-wal"));
  EXPECT_FALSE(fs::exists(dir / "vornix.db-shm"));
}

TEST(DbHeal, NothingToMoveWritesNoMarker) {
  TempDir dir;
  // No file is not a failure: the outcome is a success that says nothing was moved.
  auto outcome = backup_db_file(dir / "missing.db");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->message, "no db file");
  EXPECT_FALSE(outcome->moved);
  // Writing the marker succeeds as well but leaves no file, so callers can pass on any outcome
  // without testing it first.
  ASSERT_TRUE(write_auto_heal_marker(dir.path(), *outcome));
  EXPECT_FALSE(fs::exists(dir / ".db-auto-healed.json"));
}

TEST(DbHealth, FileChecksAnswerHealthyForNothingToCheck) {
  TempDir dir;
  // A folder under a database name stands for a path that exists but is no file. It must be
  // answered like a missing one, since calling it damaged would have it moved aside.
  fs::create_directories(dir / "folder.db");
  for (const auto& p : {dir / "missing.db", dir / "folder.db"}) {
    EXPECT_EQ(quick_check_db(p), CheckOutcome(true));
    EXPECT_EQ(checkpoint_and_quick_check_db(p), CheckOutcome(true));
    EXPECT_EQ(integrity_check_db_file(p), CheckOutcome(true));
  }
  // The handle stays open during the checks, so they also have to work beside a live connection.
  auto db = open_ok(dir / "vornix.db");
  EXPECT_EQ(quick_check_db(db.path), CheckOutcome(true));
  EXPECT_EQ(integrity_check_db_file(db.path), CheckOutcome(true));
  EXPECT_EQ(integrity_check_db(db.writer), Result<bool>(true));
}

TEST(DbHealth, ForeignKeyViolationIsNotHealthy) {
  TempDir dir;
  auto db = open_ok(dir / "vornix.db");
  // With enforcement off the row can name a track that does not exist, and turning it on again
  // does not look at rows already stored. The pages are sound, so only a check of the foreign keys
  // finds it.
  ASSERT_TRUE(db.writer.execute_batch("PRAGMA foreign_keys=OFF; INSERT INTO track_precompute (track_id, computed_at) VALUES ('ghost', 'x');"
                                      "PRAGMA foreign_keys=ON;"));
  EXPECT_EQ(integrity_check_db(db.writer), Result<bool>(false));
  // The open handle keeps the row in its log for now, so the check by path has to read the log as
  // well.
  EXPECT_EQ(integrity_check_db_file(db.path), CheckOutcome(false));
}

TEST(DbHealth, BusyTestAndSchedule) {
  struct Case {
    std::string_view name;
    Error error;
    bool busy;
  };
  // 5 and 6 are SQLite's codes for busy and locked. 6 with 1 in the next byte is an extended code,
  // 262, so the test has to look at the low byte. An error that carries no code is judged by its
  // text, in whatever case.
  const Case cases[] = {
      {"busy code", sql::make_error(5, "x"), true},
      {"locked code", sql::make_error(6 | (1 << 8), "x"), true},
      {"upper-case text", Error("DATABASE IS LOCKED"), true},
      {"other", sql::make_error(1, "no such table: t"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_db_busy_error(c.error), c.busy);
  }
  // The wait starts at 40 milliseconds and doubles: the fifth is 640, and the sixth would be 1280
  // but is capped at 1200.
  std::vector<long> waits;
  for (int n = 1; n <= 6; ++n) waits.push_back(static_cast<long>(busy_wait(n).count()));
  EXPECT_EQ(waits, (std::vector<long>{40, 80, 160, 320, 640, 1200}));
}

TEST(DbHealth, LockedFileGivesUpAfterSixAttemptsOnTheClock) {
  TempDir dir;
  auto path = dir / "vornix.db";
  (void)open_ok(path);
  // In rollback-journal mode an exclusive lock keeps even readers out.
  auto holder = sql::Connection::open(path, sql::OpenMode::ReadWriteCreate);
  // The journal mode has to change before the lock is taken. Under a write-ahead log readers would
  // still get in, and the check would succeed.
  ASSERT_TRUE(holder->execute_batch("PRAGMA journal_mode=DELETE; BEGIN EXCLUSIVE;"));
  ManualClock clock;
  auto before = clock.steady();
  // SQLite's own busy wait is taken out so that only the retry schedule runs, on the manual clock.
  auto outcome = quick_check_db(path, {.clock = &clock, .busy_timeout_ms = 0});
  // The outcome must be an error and not false, because false would lead a caller to move a
  // healthy library aside.
  EXPECT_FALSE(outcome) << "a locked file is no proof of damage";
  EXPECT_TRUE(is_db_busy_error(Error(outcome.error())));
  // The sum of the waits 40, 80, 160, 320, 640 and 1200. The time passes on the manual clock, so
  // the test itself does not wait.
  EXPECT_EQ(clock.steady() - before, std::chrono::milliseconds(2440));
}

TEST(DbLock, PoisonedLockFailsWithItsText) {
  TempDir dir;
  auto shared = share_database(open_ok(dir / "vornix.db"));
  {
    auto g = lock_db(shared);
    ASSERT_TRUE(g);
    // The first dereference opens the result, the second reaches the database through the guard.
    // The guard ends with the block, so the thread below can take the lock.
    EXPECT_EQ(*(*g)->reader.query_int64("SELECT COUNT(*) FROM tracks"), 0);
  }
  // The exception leaves the scope of the guard while the lock is held, and that is what poisons
  // it. It is caught inside the thread, since one that left the thread function would end the
  // process.
  std::thread([&] {
    try {
      auto g = lock_db(shared);
      throw std::runtime_error("boom");
    } catch (...) {
    }
  }).join();
  // The database may be half changed after such a failure, so later callers get an error and no
  // access.
  auto g = lock_db(shared);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().to_string(), "db lock: poisoned lock: another task failed inside");
  // The message is the outermost text alone; to_string adds the cause behind it.
  EXPECT_EQ(g.error().message(), "db lock");
  // The mutex was released: a second attempt does not block.
  EXPECT_FALSE(lock_db(shared));
}

TEST(DbSchema, FeatureVectorText) {
  const float values[] = {0.5f, 0.25f, 1.0f};
  // Whole numbers keep a decimal, so 1 is written as 1.0.
  EXPECT_EQ(encode_feature_vector(values), "[0.5,0.25,1.0]");
  EXPECT_EQ(encode_feature_vector({}), "[]");
  const float bad[] = {1.0f, std::numeric_limits<float>::infinity()};
  // JSON has no infinity, so null is written in its place. The reader refuses null, so a vector
  // with such a value is lost as a whole and does not come back with a gap.
  EXPECT_EQ(encode_feature_vector(bad), "[1.0,null]");
  EXPECT_FALSE(decode_feature_vector("[1.0,null]"));
  // Spaces and whole numbers are accepted, though the writer produces neither.
  EXPECT_EQ(*decode_feature_vector(" [1, 2.5] "), (std::vector<float>{1.0f, 2.5f}));
  EXPECT_FALSE(decode_feature_vector("[1] x"));
  EXPECT_FALSE(decode_feature_vector("{}"));
}

// Vectors in their stored shape skip the JSON tree; every text still reads as the JSON reader reads it, bit for
// bit, and what it refuses stays refused.
TEST(DbSchema, FeatureVectorTextsReadAsTheJsonReaderReadsThem) {
  // The slow but plain reading that the fast one is measured against. Nothing is returned when the
  // text is not JSON, not an array, or holds something other than a number.
  const auto by_json = [](std::string_view text) -> std::optional<std::vector<float>> {
    auto v = json::parse(text);
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<float> out;
    for (const auto& item : v->items) {
      // The kinds are converted separately because the path affects the rounding. An integer goes
      // straight to float, while a decimal has already been rounded to double and is rounded again
      // here; the fast reading has to repeat both steps.
      if (item.kind == json::Value::Kind::Int) out.push_back(static_cast<float>(item.integer));
      else if (item.kind == json::Value::Kind::UInt) out.push_back(static_cast<float>(item.uinteger));
      else if (item.kind == json::Value::Kind::Float) out.push_back(static_cast<float>(item.number));
      else return std::nullopt;
    }
    return out;
  };
  // First come numbers at the edges: negative zero, values too large or too small for a float,
  // integers beyond 64 bits, and decimals near a rounding boundary. 1.0000000596046447753906251
  // lies just above the middle between two floats; rounded to double first it falls on the middle
  // and ends at 1.0, while a direct reading would round up. After these come texts that break the
  // grammar in one place.
  const std::string_view texts[] = {"[]",
                                    "[0]",
                                    "[-0]",
                                    "[-0.0]",
                                    "[0.1,0.2,0.30000001192092896]",
                                    "[1e-3,2E+2,-7.5e-1]",
                                    "[3.4028235e38,3.5e38,1e39]",
                                    "[1e-46,1e-400,1e400]",
                                    "[123456789012345678,-123456789012345678]",
                                    "[1234567890123456789,18446744073709551616]",
                                    "[0.49999999999999994,16777217,16777217.0,1.0000000596046447753906251]",
                                    "[01]",
                                    "[1.]",
                                    "[.5]",
                                    "[+1]",
                                    "[1,]",
                                    "[,1]",
                                    "[1 ,2]",
                                    "[1,2] ",
                                    "[--1]",
                                    "[1e]",
                                    "[1e+]",
                                    "[0x10]",
                                    "[nan]",
                                    "[1,null]",
                                    "[\"1\"]",
                                    "[[1]]",
                                    "[1",
                                    "1]",
                                    ""};
  for (const std::string_view text : texts) {
    SCOPED_TRACE(std::string(text));
    const auto want = by_json(text);
    const auto got = decode_feature_vector(text);
    // Agreement on refusal comes first, so a text that only one of the two accepts fails here,
    // before any value is read.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) continue;
    ASSERT_EQ(got->size(), want->size());
    // The bits are compared because negative and positive zero are equal as numbers, and a lost
    // sign would go unnoticed.
    for (std::size_t i = 0; i < want->size(); ++i)
      EXPECT_EQ(std::bit_cast<std::uint32_t>((*got)[i]), std::bit_cast<std::uint32_t>((*want)[i])) << i;
  }
}

} // namespace
} // namespace vornix

namespace vornix {
namespace {

// Pages freed by a large deletion go back to the file system: in turns on a file made now, and after one rewrite
// beside the library's lock on a file of an earlier version, which gives them back in turns from then on.
TEST(DbCompaction, FreePagesGoBackInTurnsOnNewAndOlderFiles) {
  struct Case {
    std::string_view name;
    bool older_file;
  };
  for (const auto& c : {Case{"made now", false}, Case{"earlier version", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "vornix.db";
    if (c.older_file) {
      auto plain = sql::Connection::open(path, sql::OpenMode::ReadWriteCreate);
      ASSERT_TRUE(plain && plain->execute_batch("PRAGMA auto_vacuum=NONE; CREATE TABLE before_us (x);"));
    }
    auto library = share_database(open_ok(path));
    // Takes the lock for one query and lets it go on return, so it is called outside the blocks
    // that hold a guard of their own. A failed lock or query gives -1, which matches none of the
    // values expected below.
    const auto query = [&](std::string_view sql) {
      auto guard = lock_db(library);
      return guard ? (*guard)->writer.query_int64(sql).value_or(-1) : -1;
    };
    // 2 is the incremental mode, in which free pages can be given back a few at a time; 0 means
    // that they stay in the file.
    EXPECT_EQ(query("PRAGMA auto_vacuum"), c.older_file ? 0 : 2);
    {
      auto guard = lock_db(library);
      ASSERT_TRUE(guard);
      // 3000 rows of 8000 bytes make 24 million bytes. Dropping the table moves its pages to the
      // free list, but the file keeps its size. The blobs are random, so nothing about them is
      // compact.
      ASSERT_TRUE((*guard)->writer.execute_batch(
          "CREATE TABLE bulk (b); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
          "INSERT INTO bulk SELECT randomblob(8000) FROM n; DROP TABLE bulk;"));
    }
    // The log whole in the file (a fold of the handle's own may be under way at first).
    const auto fold = [&] { return testing::eventually([&] { return query("PRAGMA wal_checkpoint(TRUNCATE)") == 0; }); };
    ASSERT_TRUE(fold());
    const auto free_before = query("PRAGMA freelist_count");
    // More than two turns' worth of pages, so a compaction that stopped after its first turn would
    // leave some behind.
    ASSERT_GT(free_before, 2 * kCompactionTurnPages);
    const auto size_before = fs::file_size(path);
    ASSERT_GT(size_before, 20'000'000u);

    // Called with no guard held, since the compaction takes the library's lock itself and lets
    // other users in between its turns.
    auto report = compact_library(*library);
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_TRUE(report->incremental);
    EXPECT_EQ(query("PRAGMA freelist_count"), 0);
    EXPECT_EQ(query("PRAGMA auto_vacuum"), 2);
    EXPECT_EQ(query("SELECT COUNT(*) FROM sqlite_master WHERE name = 'bulk'"), 0);
    // The shrinking is itself written to the log first. The file becomes shorter when the log is
    // folded, so this has to come before the size is read.
    ASSERT_TRUE(fold());
    {
      auto guard = lock_db(library);
      ASSERT_TRUE(guard);
      // Moving pages about must leave a sound file, and SQLite answers with the single word ok
      // when it finds no problem.
      EXPECT_EQ((*guard)->writer.query_text("PRAGMA quick_check").value_or(""), "ok");
    }
    // The bulk table made up nearly the whole file, so what remains is far below a quarter of the
    // earlier size.
    EXPECT_LT(fs::file_size(path), size_before / 4);
    // The older file was rewritten once; its pages then come back in turns as well.
    if (c.older_file) EXPECT_EQ(report->pages_freed, 0u);
    else EXPECT_EQ(report->pages_freed, static_cast<std::uint64_t>(free_before));
  }
}

} // namespace
} // namespace vornix
