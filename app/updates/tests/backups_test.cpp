/*
 * Tests backups made before an update: how many are kept, which files pruning and rollback may
 * touch, and which versions are refused. Most tests install PortScope, which replaces the full
 * backup with small text files and records the restores, so they exercise the bookkeeping alone.
 * The last test runs without it and takes a real database through backup and restore.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "vornix/db/database.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/update/update_state.hpp"
#include "vornix/updates/backups.hpp"

namespace vornix::updates {
namespace {
namespace fs = std::filesystem;

// Stands in for the full backup: the archive holds the settings text (or "-"), the restore reads it back.
struct PortScope {
  // Archives passed to the restore, in call order. A rollback refused beforehand leaves no entry
  // here.
  std::vector<fs::path> restored;
  PortScope() {
    set_full_backup_port(
        {.export_backup = [](const fs::path&, const fs::path& archive, const std::optional<std::string>& settings) -> Status {
           std::ofstream(archive, std::ios::binary) << settings.value_or("-");
           return {};
         },
         .restore_backup = [this](const fs::path&, const fs::path& archive) -> Result<RestoreResult> {
           restored.push_back(archive);
           return RestoreResult{.settings_json = "{}", .requires_restart = true, .restored_files = {"data/vornix.db"}};
         }});
  }
  // The restore callback holds `this`, so the port must be emptied before the object is gone.
  ~PortScope() { set_full_backup_port({}); }
};

TEST(PreUpdateBackups, NinthBackupDropsTheOldestArchive) {
  testing::TempDir dir;
  PortScope port;
  std::vector<update::UpdateBackupEntry> made;
  // Nine backups are one more than the list keeps. Only the first carries settings, which makes
  // its archive recognisable by size.
  for (int i = 0; i < 9; ++i) {
    auto entry = create_pre_update_backup(dir.path(), "0.1.86", i == 0 ? std::optional<std::string>("{\"a\":1}") : std::nullopt);
    ASSERT_TRUE(entry) << entry.error().to_string();
    EXPECT_EQ(entry->app_version, "0.1.86");
    EXPECT_EQ(entry->id.size(), 36u);
    const auto name = fs::path(entry->path).filename().string();
    EXPECT_TRUE(name.starts_with("vornix-pre-update-")) << name;
    EXPECT_TRUE(name.ends_with("-0.1.86-" + entry->id + ".zip")) << name;
    made.push_back(*entry);
  }
  EXPECT_EQ(made[0].size_bytes, 7u);
  auto listed = list_update_backups(dir.path());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 8u);
  // After nine backups the list runs from made[8] at the front to made[1] at the back, and the
  // file of made[0] is gone from disk.
  EXPECT_EQ(listed->front().id, made.back().id); // newest first
  EXPECT_EQ(listed->back().id, made[1].id);
  EXPECT_FALSE(fs::exists(made[0].path));
  EXPECT_TRUE(fs::exists(made[1].path));
}

TEST(PreUpdateBackups, PruningAndRollbackTouchOnlyArchivesInTheBackupsFolder) {
  testing::TempDir dir;
  PortScope port;
  const auto outside = dir / "precious.txt";
  std::ofstream(outside) << "keep me";
  // Hand-edited entries: one names a file outside the folder (it falls off the list next), one
  // climbs out of it with "..".
  auto state = update::default_update_state();
  // Fills the list to its limit of eight, so the next backup must push one entry out. The list is
  // newest first, so index 7 is the one to go.
  for (int i = 0; i < 8; ++i) {
    state.backups.push_back({.id = "id-" + std::to_string(i),
                             .path = (dir / "vornix-backups" / "gone.zip").string(),
                             .created_at = "2025-01-01T00:00:00+00:00",
                             .app_version = "0.1.85",
                             .size_bytes = 1});
  }
  state.backups[6].id = "escape";
  // As text this path begins with the backups folder, yet it leads to precious.txt beside it.
  // Comparing the beginning of the path alone would let it through.
  state.backups[6].path = (dir / "vornix-backups" / ".." / "precious.txt").string();
  state.backups[7].path = outside.string();
  ASSERT_TRUE(update::save_update_state(dir.path(), state));

  // Makes the ninth entry, which drops the one at index 7. The entry named "escape" moves down to
  // the last place and is still there for the rollback cases.
  auto entry = create_pre_update_backup(dir.path(), "0.1.86", std::nullopt);
  ASSERT_TRUE(entry) << entry.error().to_string();
  EXPECT_TRUE(fs::exists(outside)); // the dropped entry named a file outside vornix-backups

  struct Case {
    std::string_view name;
    std::string id;
    std::optional<std::string_view> error;
  };
  // The second id keeps the first 35 of 36 characters and ends in a capital letter, so it must not
  // match the real one.
  const Case cases[] = {
      {"unknown id", "nope", kBackupNotFound},
      {"other letter case", entry->id.substr(0, 35) + (entry->id.back() == 'a' ? "A" : "B"), kBackupNotFound},
      {"path leaves the folder", "escape", kBackupOutsideFolder},
      {"listed backup", entry->id, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rollback_to_backup(dir.path(), c.id);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_TRUE(r->requires_restart);
      EXPECT_EQ(json::to_text(*r),
                R"({"settings_json":"{}","requires_restart":true,"restored_files":["data/vornix.db"],"replaced_kept_in":null})");
    }
  }
  // Four rollbacks were tried and one reached the restore, so the refusals came before any archive
  // was opened.
  ASSERT_EQ(port.restored.size(), 1u);
  EXPECT_EQ(port.restored[0], fs::path(entry->path));
}

TEST(PreUpdateBackups, RefusalsLeaveNoEntry) {
  testing::TempDir dir;
  PortScope port;
  // The version becomes part of the archive's file name, so one that is empty, holds a slash or is
  // ".." must be refused.
  for (std::string_view version : {"../x", "a/b", "", ".."}) {
    SCOPED_TRACE(version);
    EXPECT_FALSE(create_pre_update_backup(dir.path(), version, std::nullopt));
  }
  // A refused backup must not stay behind in the saved list either.
  auto listed = list_update_backups(dir.path());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

} // namespace
} // namespace vornix::updates

namespace vornix::updates {
namespace {

TEST(PreUpdateBackups, RealFullBackupRoundTrip) {
  testing::TempDir dir;
  {
    // The inner block ends the life of the database object before the backup starts.
    auto db = open_database(dir / "vornix.db");
    ASSERT_TRUE(db) << db.error().to_string();
  }
  auto entry = create_pre_update_backup(dir.path(), "0.1.86", std::optional<std::string>(R"({"theme":"dark"})"));
  ASSERT_TRUE(entry) << entry.error().to_string();
  EXPECT_GT(entry->size_bytes, 0u);
  auto restored = rollback_to_backup(dir.path(), entry->id);
  ASSERT_TRUE(restored) << restored.error().to_string();
  EXPECT_EQ(restored->settings_json, R"({"theme":"dark"})");
  EXPECT_TRUE(restored->requires_restart);
}

} // namespace
} // namespace vornix::updates
