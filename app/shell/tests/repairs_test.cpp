#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "vornix/base/clock.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/db/database.hpp"
#include "vornix/shell/repairs.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

struct Crumbs {
  std::vector<std::string> lines;
  BreadcrumbWriter writer() {
    return [this](std::string_view tag, std::string_view message) { lines.push_back(std::string(tag) + "|" + std::string(message)); };
  }
};

TEST(ShellRepairs, UnreadableStateFilesAreSalvagedOrRemoved) {
  struct Case {
    std::string_view name;
    std::string file;
    std::string content;
    std::optional<std::string> left;   // content under the file's own name afterwards
    std::optional<std::string> backup; // content of the stamped copy kept aside
    std::vector<std::string> crumbs;
  };
  const Case cases[] = {
      {"valid JSON stays", "vornix-runtime.json", "{\"cleanShutdown\":true}", "{\"cleanShutdown\":true}", std::nullopt, {}},
      {"stray bytes after the object", "vornix-health.json", "{\"a\":1}\nXX", "{\"a\":1}", "{\"a\":1}\nXX",
       {"startup_repair|vornix-health.json reparado automáticamente tras JSON corrupto"}},
      {"no closing brace at all", "telemetry-state.json", "[1, 2", std::nullopt, "[1, 2", {}},
      {"brace but still invalid", "vornix-update-state.json", "{\"a\": }", std::nullopt, "{\"a\": }",
       {}},
      {"other files are not looked at", "vornix_config.json", "{oops", "{oops", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    write_file(dir / c.file, c.content);
    Crumbs crumbs;
    repair_unreadable_state_files(dir.path(), crumbs.writer());
    const auto file = dir / c.file;
    const auto copies = damaged_file_copies(file);
    EXPECT_EQ(fs::exists(file), c.left.has_value());
    if (c.left) {
      EXPECT_EQ(read_file(file), *c.left);
    }
    EXPECT_EQ(copies.size(), c.backup ? 1u : 0u);
    if (c.backup && !copies.empty()) {
      EXPECT_EQ(read_file(copies.back()), *c.backup);
    }
    EXPECT_EQ(crumbs.lines, c.crumbs);
  }
}

// A second damage at a later start keeps the first damaged copy too.
TEST(ShellRepairs, EachRepairKeepsItsOwnCopy) {
  testing::TempDir dir;
  const auto file = dir / "vornix-health.json";
  write_file(file, "{\"first\":1}XX");
  repair_unreadable_state_files(dir.path(), {});
  write_file(file, "{\"second\":2}YY");
  repair_unreadable_state_files(dir.path(), {});
  const auto copies = damaged_file_copies(file);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(read_file(copies[0]), "{\"first\":1}XX");
  EXPECT_EQ(read_file(copies[1]), "{\"second\":2}YY");
  EXPECT_EQ(read_file(file), "{\"second\":2}");
}

TEST(ShellRepairs, UnreadableFileIsReportedAndKept) {
  testing::TempDir dir;
  write_file(dir / "vornix-health.json", std::string("{\"a\":\"\xff\"}"));
  Crumbs crumbs;
  repair_unreadable_state_files(dir.path(), crumbs.writer());
  ASSERT_EQ(crumbs.lines.size(), 1u);
  EXPECT_TRUE(crumbs.lines[0].starts_with("startup_repair|vornix-health.json: no se pudo leer ")) << crumbs.lines[0];
  EXPECT_TRUE(fs::exists(dir / "vornix-health.json"));
}

// The staged database takes its place with its own companions; the old one leaves with its log and shared memory,
// kept together in one dated folder, so that no old log ever meets the new file and nothing of the old is lost.
TEST(ShellRepairs, PendingRestoreReplacesTheLibraryFilesAndKeepsTheOldOnes) {
  struct Case {
    std::string_view name;
    std::vector<std::string> before;
    std::vector<std::pair<std::string, std::string>> after; // file → content; others must be gone
    std::vector<std::string> kept;                          // the old files, in the keeping folder
  };
  const Case cases[] = {
      {"restore without companions drops the old wal and shm",
       {"vornix.db.restore", "vornix.db", "vornix.db-wal", "vornix.db-shm"},
       {{"vornix.db", "vornix.db.restore"}},
       {"vornix.db", "vornix.db-wal", "vornix.db-shm"}},
      {"all three pairs",
       {"vornix.db.restore", "vornix.db.restore-wal", "vornix.db.restore-shm", "vornix.db"},
       {{"vornix.db", "vornix.db.restore"},
        {"vornix.db-wal", "vornix.db.restore-wal"},
        {"vornix.db-shm", "vornix.db.restore-shm"}},
       {"vornix.db"}},
      {"companions without the marker change nothing",
       {"vornix.db.restore-wal", "vornix.db", "vornix.db-wal"},
       {{"vornix.db.restore-wal", "vornix.db.restore-wal"}, {"vornix.db", "vornix.db"}, {"vornix.db-wal", "vornix.db-wal"}},
       {}},
      {"the listening databases, each by its own marker",
       {"vornix-brain.db.restore", "vornix-brain.db", "vornix-brain.db-wal", "vornix-insights.db.restore", "vornix.db"},
       {{"vornix-brain.db", "vornix-brain.db.restore"},
        {"vornix-insights.db", "vornix-insights.db.restore"},
        {"vornix.db", "vornix.db"}},
       {"vornix-brain.db", "vornix-brain.db-wal"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    for (const auto& f : c.before) write_file(dir / f, f);
    ASSERT_TRUE(apply_pending_database_restore(dir.path()));
    std::size_t files = 0;
    std::vector<fs::path> keeping;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path().filename().string().starts_with(kRestoreKeptPrefix)) keeping.push_back(e.path());
      else ++files;
    }
    EXPECT_EQ(files, c.after.size());
    for (const auto& [file, content] : c.after) EXPECT_EQ(read_file(dir / file), content) << file;
    std::size_t kept = 0;
    for (const auto& k : keeping)
      for (const auto& e : fs::directory_iterator(k)) {
        ++kept;
        EXPECT_EQ(read_file(e.path()), e.path().filename().string()) << e.path(); // the old file as it was
      }
    EXPECT_EQ(kept, c.kept.size());
    EXPECT_EQ(keeping.size(), c.kept.empty() ? 0u : 1u); // one folder for the whole apply
    EXPECT_FALSE(fs::exists(dir / "vornix.db.restore-apply.json"));
  }
}

// A rename that fails stops the start with its error, the staged database still there for the next try.
TEST(ShellRepairs, FailedRestoreRenameStopsWithItsError) {
  testing::TempDir dir;
  write_file(dir / "vornix.db.restore", "x");
  write_file(dir / "vornix.db", "the old library");
  write_file(dir / "a-file", "x");
  // The keeping folder cannot be made: a file stands where its folder would.
  write_file(dir / "vornix.db.restore-apply.json", R"({"phase":"aside","keep":")" + (dir / "a-file" / "keep").string() + R"("})");
  auto st = apply_pending_database_restore(dir.path());
  ASSERT_FALSE(st);
  EXPECT_TRUE(fs::exists(dir / "vornix.db.restore"));
  EXPECT_EQ(read_file(dir / "vornix.db"), "the old library");
}

TEST(ShellRepairs, StaleCorruptMarksAreCleared) {
  testing::TempDir dir;
  auto db = open_database(dir / "vornix.db");
  ASSERT_TRUE(db) << db.error().to_string();
  auto insert = [&](std::string id, int corrupt) {
    auto r = db->writer.execute(
        "INSERT INTO tracks (id, title, artist, album, duration_secs, file_path, created_at, audio_corrupt) "
        "VALUES (?1, 't', 'a', 'b', 1.0, ?2, '2024-01-01T00:00:00+00:00', ?3)",
        id, "/m/" + id + ".mp3", corrupt);
    ASSERT_TRUE(r) << r.error().to_string();
  };
  insert("a", 1);
  insert("b", 0);
  insert("c", 1);
  ::testing::internal::CaptureStderr();
  auto cleared = clear_stale_corrupt_marks(*db);
  auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(cleared) << cleared.error().to_string();
  EXPECT_EQ(*cleared, 2u);
  EXPECT_EQ(err, "Vornix: se limpiaron 2 marcas «corrupto» obsoletas de la biblioteca\n");
  EXPECT_EQ(*db->writer.query_int64("SELECT COUNT(*) FROM tracks WHERE audio_corrupt = 1"), 0);

  ::testing::internal::CaptureStderr();
  cleared = clear_stale_corrupt_marks(*db);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(*cleared, 0u);
}

} // namespace
} // namespace vornix
