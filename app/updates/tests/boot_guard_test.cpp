#include <gtest/gtest.h>

#include <unistd.h>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/database.hpp"
#include "vornix/shell/safe_mode.hpp"
#include "vornix/testing/app_state.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/updates/boot_guard.hpp"

namespace vornix::updates {
namespace {
namespace fs = std::filesystem;

using testing::write_file;

using testing::read_file;

TEST(BootBeacon, EveryBeaconButPidZeroCountsAsAFailedStart) {
  // A dead pid counts too: a start that crashed leaves exactly that beacon.
  const std::string dead_pid = std::to_string(INT32_MAX - 7);
  struct Case {
    std::string_view name;
    std::optional<std::string> beacon; // none: no beacon at all
    bool folder = false;
    std::uint32_t expected_failures;
  };
  const Case cases[] = {
      {"no beacon", std::nullopt, false, 0},
      {"beacon is a folder", std::nullopt, true, 0},
      {"pid 0", R"({"pid": 0, "started_at_unix_ms": 1, "version": "0.1.86"})", false, 0},
      {"pid of a running process",
       "{\"pid\": " + std::to_string(::getpid()) + R"(, "started_at_unix_ms": 1, "version": "0.1.86"})", false, 1},
      {"pid no longer running", "{\"pid\": " + dead_pid + R"(, "started_at_unix_ms": 1, "version": "0.1.86"})", false, 1},
      {"not JSON", "garbage", false, 1},
      {"no version", R"({"pid": 12, "started_at_unix_ms": 1})", false, 1},
      {"not UTF-8", std::string("\xff\xfe"), false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    if (c.beacon) write_file(dir / "session_heartbeat.flag", *c.beacon);
    if (c.folder) fs::create_directories(dir / "session_heartbeat.flag");
    auto st = run_boot_beacon(dir.path(), {.pid = 4242});
    if (c.folder) {
      EXPECT_FALSE(st); // the new beacon cannot replace a folder
    } else {
      ASSERT_TRUE(st) << st.error().to_string();
      auto beacon = json::from_text<SessionHeartbeat>(read_file(dir / "session_heartbeat.flag"));
      ASSERT_TRUE(beacon);
      EXPECT_EQ(beacon->pid, 4242u);
      EXPECT_EQ(beacon->version, "0.1.86");
    }
    EXPECT_EQ(read_boot_failure_state(dir.path()).consecutive_failures, c.expected_failures);
    EXPECT_FALSE(is_update_safe_mode(dir.path()));
    if (c.expected_failures > 0) {
      EXPECT_EQ(read_file(dir / "update-install.log"), "Beacon: arranque previo no cerró limpio (fallos consecutivos: 1)\n");
      EXPECT_EQ(read_file(dir / "updater.log"), "Beacon: arranque previo no cerró limpio (fallos consecutivos: 1)\n");
    }
  }
}

TEST(BootBeacon, TwoKilledStartsReachSafeModeAndAHealthyEndClearsIt) {
  testing::TempDir dir;
  ASSERT_TRUE(run_boot_beacon(dir.path())); // first start ever: nothing counted
  EXPECT_FALSE(fs::exists(dir / "vornix-updates" / "boot_failure_count.json"));
  ASSERT_TRUE(run_boot_beacon(dir.path())); // the first start never ended
  EXPECT_FALSE(is_update_safe_mode(dir.path()));
  ASSERT_TRUE(run_boot_beacon(dir.path())); // nor the second
  EXPECT_TRUE(is_update_safe_mode(dir.path()));
  const std::string message = "Vornix no pudo arrancar correctamente 2 veces seguidas. Modo seguro activo.";
  EXPECT_EQ(read_file(dir / "safe-mode.flag"), message);
  EXPECT_EQ(read_file(dir / "vornix-updates" / "install-failed.flag"), message);
  const auto counter = read_boot_failure_state(dir.path());
  EXPECT_EQ(counter.consecutive_failures, 2u);
  EXPECT_TRUE(counter.last_failure_at.has_value());

  end_session_heartbeat(dir.path());
  EXPECT_FALSE(is_update_safe_mode(dir.path()));
  EXPECT_FALSE(fs::exists(dir / "session_heartbeat.flag"));
  EXPECT_FALSE(fs::exists(dir / "safe-mode.flag"));
  EXPECT_FALSE(fs::exists(dir / "vornix-updates" / "install-failed.flag"));
  EXPECT_EQ(read_file(dir / "vornix-updates" / "boot_failure_count.json"),
            "{\n  \"consecutive_failures\": 0,\n  \"last_failure_at\": null\n}");
}

TEST(BootBeacon, CounterRulesAndAnUnsavableCounter) {
  testing::TempDir dir;
  // A counter that is not JSON, or lacks its count, is no failure; the next counted one writes 1.
  for (std::string_view text : {"not json", R"({"last_failure_at": null})"}) {
    SCOPED_TRACE(text);
    write_file(dir / "vornix-updates" / "boot_failure_count.json", text);
    EXPECT_EQ(read_boot_failure_state(dir.path()).consecutive_failures, 0u);
  }
  write_file(dir / "vornix-updates" / "boot_failure_count.json", R"({"consecutive_failures": 2, "extra": 1}  )");
  EXPECT_TRUE(is_update_safe_mode(dir.path())); // no flag needed
  write_file(dir / "vornix-updates" / "boot_failure_count.json", R"({"consecutive_failures": 4294967295})");
  write_file(dir / "session_heartbeat.flag", "x");
  ASSERT_TRUE(run_boot_beacon(dir.path()));
  EXPECT_EQ(read_boot_failure_state(dir.path()).consecutive_failures, 4294967295u); // stops at the maximum

  // vornix-updates is a file: the count cannot be saved, so no new beacon and no flags.
  testing::TempDir broken;
  write_file(broken / "vornix-updates", "in the way");
  write_file(broken / "session_heartbeat.flag", "x");
  EXPECT_FALSE(run_boot_beacon(broken.path()));
  EXPECT_EQ(read_file(broken / "session_heartbeat.flag"), "x");
  EXPECT_FALSE(fs::exists(broken / "safe-mode.flag"));
}

TEST(ExecutableBackup, CopyRestoreAndATamperedCopy) {
  testing::TempDir dir;
  const auto exe = dir / "install" / "vornix";
  write_file(exe, "program 0.1.86");
  auto copy = backup_current_exe(dir / "data", exe);
  ASSERT_TRUE(copy) << copy.error().to_string();
  EXPECT_EQ(*copy, dir / "data" / "vornix-updates" / "vornix.bak");
  write_file(exe, "program 0.1.87");
  auto restored = schedule_bak_restore(dir / "data", exe);
  ASSERT_TRUE(restored);
  EXPECT_TRUE(*restored);
  EXPECT_EQ(read_file(exe), "program 0.1.86");

  write_file(*copy, "something else");
  EXPECT_FALSE(schedule_bak_restore(dir / "data", exe)); // does not match its record
  EXPECT_EQ(read_file(exe), "program 0.1.86");

  testing::TempDir empty;
  auto none = schedule_bak_restore(empty.path(), exe);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(backup_current_exe(empty.path(), empty / "missing"));
}

TEST(PostUpdateValidation, VerdictsAndTruthfulRollbackText) {
  struct Case {
    std::string_view name;
    bool break_library;
    bool with_copy;
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {"healthy", false, true, std::nullopt},
      {"broken, copy restored", true, true, kValidationRolledBack},
      {"broken, no copy", true, false, kValidationNoCopy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto exe = dir / "install" / "vornix";
    write_file(exe, "old program");
    if (c.with_copy) {
      ASSERT_TRUE(backup_current_exe(dir / "data", exe));
    }
    write_file(exe, "new program");
    auto state = testing::make_app_state(dir / "data");
    if (c.break_library) {
      auto db = lock_db(state->db);
      ASSERT_TRUE(db);
      ASSERT_TRUE((*db)->writer.execute_batch("PRAGMA foreign_keys=OFF; DROP TABLE tracks;"));
    }
    mark_post_update_validation_pending(state->data_dir);
    ASSERT_TRUE(post_update_validation_pending(state->data_dir));
    EXPECT_EQ(run_post_update_validation(*state, exe), c.expected);
    EXPECT_FALSE(post_update_validation_pending(state->data_dir));
    EXPECT_EQ(read_file(exe), c.break_library && c.with_copy ? "old program" : "new program");
  }
}

} // namespace
} // namespace vornix::updates
