/*
 * Checks when an automatic identity backup is due, which file names count as backups, how old ones
 * are pruned and what a whole run leaves behind. The first two work on plain values; the others
 * use a temporary directory. The run test is one sequence in which each step depends on the
 * identity state left by the one before.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "vornix/base/time.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/profile_store.hpp"
#include "vornix/identity/auto_backup.hpp"
#include "vornix/identity/keys.hpp"
#include "vornix/identity/store.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

TEST(IdentityAutoBackup, DueRules) {
  // One instant serves both the stamps and the call, so the cases one second apart do not depend
  // on how fast the test runs.
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::string_view name;
    std::uint64_t counter;
    std::optional<std::string> last;
    AutoBackupOptions options;
    bool due;
  };
  // Either rule is enough: the counter reaching the threshold, as 100 does and 99 does not, or the
  // daily rule. Without an earlier backup the daily rule wants at least one change; with one, 24
  // hours suffice even at counter 0. A future stamp is not due, and one that cannot be read is.
  const Case cases[] = {
      {"threshold 0", 0, std::nullopt, {.change_threshold = 0, .daily = false}, true},
      {"99 below 100, not daily", 99, std::nullopt, {.daily = false}, false},
      {"100 at threshold", 100, std::nullopt, {.daily = false}, true},
      {"daily, no backup yet, no change", 0, std::nullopt, {}, false},
      {"daily, no backup yet, one change", 1, std::nullopt, {}, true},
      {"23:59:59 ago", 0, rfc3339(now - 24h + 1s), {}, false},
      {"24 hours ago", 0, rfc3339(now - 24h), {}, true},
      {"space separator",
       0,
       [&] {
         // The date fills positions 0 to 9, so position 10 is the T between date and time.
         auto t = rfc3339(now - 25h);
         t[10] = ' ';
         return t;
       }(),
       {},
       true},
      {"in the future", 0, rfc3339(now + 48h), {}, false},
      {"not a time", 0, std::string("ayer"), {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VornixIdentityDocument d;
    d.change_counter = c.counter;
    d.last_auto_backup_at = c.last;
    EXPECT_EQ(identity_backup_due(d, c.options, now), c.due);
  }
}

TEST(IdentityAutoBackup, BackupNames) {
  for (std::string_view ok : {"backup-2025-03-07.quob", "backup-2025-03-07.quob.meta.json"})
    EXPECT_TRUE(is_identity_backup_name(ok));
  // The whole name has to match: extra endings, a one-digit month, a capital letter and another
  // extension all fail.
  for (std::string_view no : {"backup-notes.txt", "backup-2025-03-07.quob.bak", "backup-2025-3-07.quob", "Backup-2025-03-07.quob",
                              "backup-2025-03-07.vornix-account"})
    EXPECT_FALSE(is_identity_backup_name(no)) << no;
}

TEST(IdentityAutoBackup, PruneKeepsFourteenNewestOfItsOwnFiles) {
  TempDir dir;
  const auto base = fs::file_time_type::clock::now() - 100h;
  // Nine days with two files each make 18. Keeping 14 removes the four oldest, which are both
  // files of days 1 and 2.
  for (int day = 1; day <= 9; ++day) {
    for (std::string_view ext : {".quob", ".quob.meta.json"}) {
      const fs::path p = dir / ("backup-2025-03-0" + std::to_string(day) + std::string(ext));
      testing::write_file(p, "x");
      // Set by hand, as files written in one loop would have nearly equal times. Both files of a
      // day share one time.
      fs::last_write_time(p, base + std::chrono::hours(day));
    }
  }
  testing::write_file(dir / "backup-notes.txt", "mine");
  // Older than every backup, so it would be the first to go if pruning counted files that are not
  // its own.
  fs::last_write_time(dir / "backup-notes.txt", base - 1000h);
  ASSERT_TRUE(prune_identity_backups(dir.path()));
  EXPECT_FALSE(fs::exists(dir / "backup-2025-03-01.quob"));
  EXPECT_FALSE(fs::exists(dir / "backup-2025-03-02.quob.meta.json"));
  EXPECT_TRUE(fs::exists(dir / "backup-2025-03-03.quob"));
  EXPECT_TRUE(fs::exists(dir / "backup-2025-03-09.quob.meta.json"));
  EXPECT_TRUE(fs::exists(dir / "backup-notes.txt"));
  EXPECT_TRUE(prune_identity_backups(dir / "missing"));
}

TEST(IdentityAutoBackup, RunWritesBackupMetaAndStamps) {
  TempDir dir;
  auto opened = open_database(dir / "vornix.db");
  ASSERT_TRUE(opened);
  auto db = share_database(std::move(*opened));
  EXPECT_EQ(run_identity_auto_backup(dir.path(), db, {}).error().message(), "identidad no encontrada");
  {
    auto g = lock_db(db);
    ASSERT_TRUE(create_local_profile(**g, CreateProfileInput{.display_name = "Ana"}));
  }
  ASSERT_TRUE(ensure_identity(dir.path(), "Ana"));
  ASSERT_TRUE(mark_identity_changed(dir.path(), IdentityChangeReason::PlaylistModified));
  // Off: nothing, whatever the counter.
  auto off = run_identity_auto_backup(dir.path(), db, {.change_threshold = 0});
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  EXPECT_FALSE(fs::exists(dir / "identity-backups"));

  ASSERT_TRUE(update_identity(dir.path(), [](VornixIdentityDocument& d) -> Status {
    d.auto_backup = true;
    // A folder name of spaces alone counts as none, and the backup goes to identity-backups in the
    // data directory.
    d.sync_folder = "   ";
    return {};
  }));
  auto made = run_identity_auto_backup(dir.path(), db, {});
  ASSERT_TRUE(made) << made.error().to_string();
  ASSERT_TRUE(*made);
  EXPECT_EQ((*made)->parent_path(), dir / "identity-backups");
  EXPECT_TRUE(is_identity_backup_name((*made)->filename().string()));
  EXPECT_TRUE(testing::read_file(**made).starts_with("PK"));
  const std::string meta = testing::read_file((**made).string() + ".meta.json");
  // The reason is the one recorded by the earlier change. The run then clears it from the
  // document, together with the counter.
  EXPECT_NE(meta.find("\"reason\": \"playlist_modified\""), std::string::npos);
  EXPECT_FALSE(meta.ends_with("\n"));
  auto doc = **load_identity(dir.path());
  EXPECT_EQ(doc.change_counter, 0u);
  EXPECT_EQ(doc.last_auto_backup_reason, "playlist_modified");
  EXPECT_TRUE(doc.last_auto_backup_at);
  EXPECT_EQ(doc.last_exported_at, doc.last_synced_at);
  EXPECT_FALSE(doc.last_change_reason);
  // Just made: not due again today.
  auto again = run_identity_auto_backup(dir.path(), db, {});
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // A sync folder that does not exist yet is made and used; the reason defaults.
  ASSERT_TRUE(update_identity(dir.path(), [&](VornixIdentityDocument& d) -> Status {
    d.sync_folder = (dir / "sync" / "nuevo").string();
    return {};
  }));
  // A threshold of 0 makes a backup due again right after the last one. No change has been
  // recorded since, hence the default reason in the metadata.
  auto into_sync = run_identity_auto_backup(dir.path(), db, {.change_threshold = 0});
  ASSERT_TRUE(into_sync && *into_sync);
  EXPECT_EQ((*into_sync)->parent_path(), dir / "sync" / "nuevo");
  EXPECT_NE(testing::read_file((**into_sync).string() + ".meta.json").find("settings_changed"), std::string::npos);
}

} // namespace
} // namespace vornix
