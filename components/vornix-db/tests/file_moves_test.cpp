// A track's file move written down before the file moves, and its settling at the next start, on a real
// library file and real files in a temporary folder.

#include "vornix/db/file_moves.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vornix/db/database.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Where a kill left the file (and a copy's source) and the row, and how the start ends them: the row
// names the place the file is at, and only a second copy of the same bytes is ever removed.
TEST(FileMoves, AKilledMoveIsFinishedOrUndoneByWhereTheFileIs) {
  struct Case {
    std::string_view name;
    std::string at_old, at_new; // the bytes there; empty: nothing
    bool row_at_new;
    bool finished; // the row ends at the new place (else at the old)
    std::string old_after, new_after;
  };
  const Case cases[] = {
      {"renamed, row not yet written", "", "song", false, true, "", "song"},
      {"noted, file not yet moved", "song", "", false, false, "song", ""},
      {"row written first (the ingest), file not moved", "song", "", true, false, "song", ""},
      {"copied, row not yet written: the copy goes", "song", "song", false, false, "song", ""},
      {"copied and recorded, source still there: the source goes", "song", "song", true, true, "", "song"},
      {"two different files: both stay", "song", "other!", false, false, "song", "other!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto opened = open_database(dir / "vornix.db");
    ASSERT_TRUE(opened) << opened.error().to_string();
    Database& db = *opened;
    const fs::path from = dir / "music" / "a.mp3";
    const fs::path to = dir / "music" / "Artist" / "Album" / "A.mp3";
    if (!c.at_old.empty()) write(from, c.at_old);
    if (!c.at_new.empty()) write(to, c.at_new);
    Track t;
    t.id = "t1";
    t.title = "A";
    t.file_path = c.row_at_new ? to.string() : from.string();
    t.cover_path = "/covers/old.jpg";
    t.created_at = "2026-01-01T00:00:00+00:00";
    ASSERT_TRUE(upsert_track(db, t));
    ASSERT_TRUE(set_track_file_missing(db, "t1", true));
    ASSERT_TRUE(note_file_move(db, {.track_id = "t1",
                                    .from_path = from.string(),
                                    .to_path = to.string(),
                                    .from_cover = "/covers/old.jpg",
                                    .to_cover = "/covers/new.jpg"}));

    const auto settled = settle_interrupted_file_moves(db);
    EXPECT_EQ(settled.finished, c.finished ? 1u : 0u);
    EXPECT_EQ(settled.undone, c.finished ? 0u : 1u);
    const auto row = get_track_by_id(db, "t1").value();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->file_path, c.finished ? to.string() : from.string());
    EXPECT_EQ(row->cover_path, c.finished ? "/covers/new.jpg" : "/covers/old.jpg");
    if (c.finished) {
      EXPECT_FALSE(row->file_missing.value_or(true));
    }
    const auto bytes = [](const fs::path& p) {
      std::ifstream in(p, std::ios::binary);
      return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string();
    };
    EXPECT_EQ(fs::exists(from), !c.old_after.empty());
    EXPECT_EQ(fs::exists(to), !c.new_after.empty());
    EXPECT_EQ(bytes(from), c.old_after);
    EXPECT_EQ(bytes(to), c.new_after);
    EXPECT_TRUE(list_file_moves(db).value().empty());
    // Settled once: a second start finds nothing.
    const auto again = settle_interrupted_file_moves(db);
    EXPECT_EQ(again.finished + again.undone, 0u);
  }
}

TEST(FileMoves, ANoteIsNeverWrittenInsideATransactionAndARecordIsWhole) {
  testing::TempDir dir;
  auto opened = open_database(dir / "vornix.db");
  ASSERT_TRUE(opened) << opened.error().to_string();
  Database& db = *opened;
  Track t;
  t.id = "t1";
  t.title = "A";
  t.file_path = "/m/a.mp3";
  t.created_at = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(upsert_track(db, t));
  const FileMoveNote note{.track_id = "t1", .from_path = "/m/a.mp3", .to_path = "/m/b.mp3"};
  {
    ASSERT_TRUE(db.writer.execute_batch("BEGIN"));
    auto refused = note_file_move(db, note);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), kFileMoveInTransaction);
    ASSERT_TRUE(db.writer.execute_batch("ROLLBACK"));
  }
  ASSERT_TRUE(note_file_move(db, note));
  ASSERT_EQ(list_file_moves(db).value().size(), 1u);
  // The row cannot change: the note stays with it.
  ASSERT_TRUE(db.writer.execute_batch(
      "CREATE TRIGGER refuse BEFORE UPDATE OF file_path ON tracks BEGIN SELECT RAISE(ABORT, 'lleno'); END;"));
  EXPECT_FALSE(record_file_move(db, note));
  EXPECT_EQ(list_file_moves(db).value().size(), 1u);
  ASSERT_TRUE(db.writer.execute_batch("DROP TRIGGER refuse;"));
  ASSERT_TRUE(record_file_move(db, note));
  EXPECT_TRUE(list_file_moves(db).value().empty());
  EXPECT_EQ(get_track_by_id(db, "t1").value()->file_path, "/m/b.mp3");
}

} // namespace
} // namespace vornix
