/*
 * Exercises open_brain_db against real files in temporary folders: a first open, a reopen, a
 * folder blocking the path and a damaged file. The checks read both the SQLite schema and the
 * files left on disk, because a failed or repaired open is judged by what it moves as well as by
 * its result.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "vornix/base/clock.hpp"
#include "vornix/brain/brain_db.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Returns a set, so comparisons ignore schema order. The name filter drops SQLite's internal
// objects, such as the automatic indexes behind PRIMARY KEY and UNIQUE constraints.
std::set<std::string> names_of(BrainDb& b, std::string_view type) {
  auto st = b.conn.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'");
  EXPECT_TRUE(st);
  EXPECT_TRUE(st->bind_all(type));
  std::set<std::string> out;
  while (*st->step()) out.insert(*st->text(0));
  return out;
}

// Neither "profile" nor "data" exists beforehand, so the open has to create both levels.
TEST(BrainDb, FirstOpenCreatesFolderTablesAndIndexes) {
  TempDir dir;
  auto b = open_brain_db(dir / "profile" / "data");
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(names_of(*b, "table"), (std::set<std::string>{"brain_meta", "listening_patterns", "skip_events", "album_skip_stats",
                                                          "prefetch_cache", "track_crossfade_analysis", "track_affinities"}));
  EXPECT_EQ(names_of(*b, "index"),
            (std::set<std::string>{"idx_listening_patterns_slot", "idx_skip_events_album", "idx_prefetch_priority",
                                   "idx_track_affinities_score", "idx_track_affinities_artist"}));
  EXPECT_EQ(*b->conn.query_text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(*b->conn.query_int64("PRAGMA busy_timeout"), 15000);
}

TEST(BrainDb, ReopenKeepsRows) {
  TempDir dir;
  {
    // The inner scope closes the first connection, so the row is read back through a new one.
    auto b = open_brain_db(dir.path());
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->conn.execute("INSERT INTO brain_meta (key, value) VALUES ('k', 'v')"));
  }
  auto again = open_brain_db(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->conn.query_text("SELECT value FROM brain_meta WHERE key = 'k'"), "v");
  // A backup here would mean a healthy file had been quarantined.
  EXPECT_FALSE(fs::exists(dir / "vornix-brain.db.bak"));
}

TEST(BrainDb, DirectoryInPlaceOfTheFileFailsWithoutMovingIt) {
  TempDir dir;
  fs::create_directories(dir / "vornix-brain.db");
  auto b = open_brain_db(dir.path());
  EXPECT_FALSE(b);
  EXPECT_TRUE(fs::is_directory(dir / "vornix-brain.db"));
}

TEST(BrainDb, DamagedFileAndCompanionsAreQuarantinedAndAFreshOneOpens) {
  TempDir dir;
  // A run of 'x' lacks the SQLite header, so the file cannot be read as a database.
  write_file(dir / "vornix-brain.db", std::string(4096, 'x'));
  write_file(dir / "vornix-brain.db-wal", "wal");
  write_file(dir / "vornix-brain.db-shm", "shm");
  // The fixed clock makes the backup name predictable: 1 March 2025, 18:04:05 becomes
  // 20250301_180405.
  ManualClock clock(std::chrono::sys_days{std::chrono::March / 1 / 2025} + std::chrono::hours(18) + std::chrono::minutes(4) +
                    std::chrono::seconds(5));
  auto b = open_brain_db(dir.path(), {.clock = &clock});
  ASSERT_TRUE(b) << b.error().to_string();
  const fs::path backup = dir / "vornix-brain_corrupt_20250301_180405.db.bak";
  EXPECT_EQ(testing::read_file(backup), std::string(4096, 'x'));
  // SQLite's own check drops companions it cannot use; whatever is left goes with the file, never
  // beside the fresh one. The -shm is SQLite's scratch index of the log, which any reader may redo.
  for (std::string_view suffix : {"-wal", "-shm"}) {
    const fs::path moved(backup.string() + std::string(suffix));
    const fs::path live((dir / "vornix-brain.db").string() + std::string(suffix));
    // The fresh database may have companions of its own, so existence is fine and only the old
    // contents are a failure.
    if (fs::exists(live)) {
      EXPECT_NE(testing::read_file(live), suffix == "-wal" ? "wal" : "shm");
    }
    if (fs::exists(moved) && suffix == "-wal") {
      EXPECT_EQ(testing::read_file(moved), "wal");
    }
  }
  EXPECT_EQ(names_of(*b, "table").size(), 7u);
}

} // namespace
} // namespace vornix
