#include <gtest/gtest.h>

#include "update_fixtures.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/shell/safe_mode.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/update/journal.hpp"
#include "vornix/update/stage.hpp"
#include "vornix/update/update_state.hpp"
#include "vornix/updates/boot_guard.hpp"
#include "vornix/updates/finalize.hpp"

namespace vornix::updates {
namespace {
namespace fs = std::filesystem;
using update::UpdatePhase;
using update::VornixUpdateState;

using vornix::testing::write_file;

using vornix::updates::testing::load;

std::optional<fs::file_time_type> written_at(const fs::path& dir) {
  std::error_code ec;
  auto t = fs::last_write_time(dir / update::kUpdateStateFile, ec);
  if (ec) return std::nullopt;
  return t;
}

TEST(StartupFinalize, InstalledUpdateIsConfirmed) {
  for (std::string_view pending : {"0.1.86", "v0.1.86"}) {
    SCOPED_TRACE(pending);
    vornix::testing::TempDir dir;
    auto state = update::default_update_state();
    state.pending_version = std::string(pending);
    state.pending_installer_path = (dir / "vornix-updates" / "stage" / "0.1.86").string();
    state.pending_sha256 = std::string(64, 'a');
    state.phase = UpdatePhase::Ready;
    state.restart_on_quit_version = "0.1.86";
    state.pending_install_boot_skips = 2;
    state.integrity_score = 40;
    ASSERT_TRUE(update::save_update_state(dir.path(), state));
    write_file(dir / "vornix-updates" / "install-success.json", "{}");
    write_file(dir / "safe-mode.flag", "x");
    write_file(dir / "session_heartbeat.flag", "x");

    ASSERT_TRUE(reconcile_update_state_at_boot(dir.path(), {}));
    const auto after = load(dir.path());
    EXPECT_EQ(after.changelog_pending_version, std::string(pending));
    EXPECT_FALSE(after.pending_version);
    EXPECT_FALSE(after.pending_installer_path);
    EXPECT_FALSE(after.pending_sha256);
    EXPECT_FALSE(after.restart_on_quit_version);
    EXPECT_EQ(after.phase, UpdatePhase::Idle);
    EXPECT_EQ(after.pending_install_boot_skips, 0u);
    EXPECT_EQ(after.integrity_score, 100);
    EXPECT_TRUE(after.last_successful_update_at);
    EXPECT_FALSE(fs::exists(dir / "vornix-updates" / "install-success.json"));
    EXPECT_FALSE(fs::exists(dir / "safe-mode.flag"));
    EXPECT_FALSE(fs::exists(dir / "session_heartbeat.flag"));
    EXPECT_TRUE(post_update_validation_pending(dir.path()));
  }
}

TEST(StartupFinalize, StaleAndWaitingUpdates) {
  for (std::string_view pending : {"0.1.80", "not a version"}) {
    SCOPED_TRACE(pending);
    vornix::testing::TempDir dir;
    auto state = update::default_update_state();
    state.pending_version = std::string(pending);
    state.phase = UpdatePhase::Ready;
    state.changelog_pending_version = "0.1.86";
    ASSERT_TRUE(update::save_update_state(dir.path(), state));
    ASSERT_TRUE(reconcile_update_state_at_boot(dir.path(), {}));
    const auto after = load(dir.path());
    EXPECT_FALSE(after.pending_version);
    EXPECT_EQ(after.phase, UpdatePhase::Idle);
    EXPECT_EQ(after.last_download_error, std::string(kStaleMessage));
    EXPECT_EQ(after.changelog_pending_version, "0.1.86"); // the running version's mark stays
  }

  // A newer update that never finished downloading: nothing counted, nothing written.
  vornix::testing::TempDir waiting;
  auto state = update::default_update_state();
  state.pending_version = "0.2.0";
  state.phase = UpdatePhase::Downloading;
  ASSERT_TRUE(update::save_update_state(waiting.path(), state));
  const auto before = written_at(waiting.path());
  fs::last_write_time(waiting / update::kUpdateStateFile, *before - std::chrono::hours(1));
  ASSERT_TRUE(reconcile_update_state_at_boot(waiting.path(), {}));
  EXPECT_EQ(written_at(waiting.path()), *before - std::chrono::hours(1));
  EXPECT_EQ(load(waiting.path()).pending_install_boot_skips, 0u);

  // A foreign changelog mark is cleared and saved.
  vornix::testing::TempDir marked;
  auto m = update::default_update_state();
  m.changelog_pending_version = "0.1.85";
  ASSERT_TRUE(update::save_update_state(marked.path(), m));
  ASSERT_TRUE(reconcile_update_state_at_boot(marked.path(), {}));
  EXPECT_FALSE(load(marked.path()).changelog_pending_version);
}

TEST(StartupFinalize, AReadyUpdateNotInstalledIsGivenUpAtTheThirdStartWithoutRestoringAnything) {
  vornix::testing::TempDir dir;
  const auto exe = dir / "install" / "vornix";
  write_file(exe, "running program");
  ASSERT_TRUE(backup_current_exe(dir.path(), exe));
  write_file(exe, "running program, patched by hand");
  auto state = update::default_update_state();
  state.pending_version = "0.2.0";
  state.phase = UpdatePhase::Ready;
  state.pending_installer_path = (dir / "pending" / "pkg.zip").string();
  state.changelog_pending_version = "0.1.86";
  ASSERT_TRUE(update::save_update_state(dir.path(), state));
  for (std::uint32_t start = 1; start <= 2; ++start) {
    ASSERT_TRUE(reconcile_update_state_at_boot(dir.path(), {}));
    const auto after = load(dir.path());
    EXPECT_EQ(after.pending_install_boot_skips, start);
    EXPECT_EQ(after.pending_version, "0.2.0");
  }
  ASSERT_TRUE(reconcile_update_state_at_boot(dir.path(), {}));
  const auto after = load(dir.path());
  EXPECT_FALSE(after.pending_version);
  EXPECT_FALSE(after.pending_installer_path);
  EXPECT_EQ(after.pending_install_boot_skips, 0u);
  EXPECT_EQ(after.phase, UpdatePhase::Idle);
  EXPECT_EQ(after.last_download_error, std::string(kGivenUpMessage));
  EXPECT_EQ(after.changelog_pending_version, "0.1.86");
  // The update never installed, so the program in place is the one that runs: nothing restored.
  auto text = read_to_string_with_retry(exe);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "running program, patched by hand");
}

TEST(StartupFinalize, HooksRunFirstAndASanitizeErrorStops) {
  vornix::testing::TempDir dir;
  std::vector<std::string> calls;
  FinalizeHooks hooks;
  hooks.clear_stale_download_heartbeat = [&](const fs::path&) { calls.emplace_back("heartbeat"); };
  hooks.sanitize_pending_update_state = [&](const fs::path&) -> Status {
    calls.emplace_back("sanitize");
    return fail("estado roto");
  };
  auto st = reconcile_update_state_at_boot(dir.path(), hooks);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "estado roto");
  EXPECT_EQ(calls, (std::vector<std::string>{"heartbeat", "sanitize"}));
  EXPECT_FALSE(fs::exists(dir / update::kUpdateStateFile));
}

} // namespace
} // namespace vornix::updates

namespace vornix::updates {
namespace {

// A start after an install was cut off midway puts the old set back before anything reads it,
// unless the install is still running.
TEST(StartupFinalize, AnInstallCutOffMidwayIsRolledBackAtStart) {
  for (const bool install_running : {false, true}) {
    SCOPED_TRACE(install_running ? "install still running" : "install cut off");
    vornix::testing::TempDir dir;
    const fs::path data = dir / "data", install = dir / "install", bin = data / "vornix-updates" / "stage" / "v0.1.87" / "bin";
    write_file(install / "vornix", "old program");
    write_file(install / "libvornix.so.1", "old lib");
    write_file(bin / "libvornix.so.1", "new lib");
    write_file(bin / "vornix", "new program");
    auto journal = update::new_update_journal("0.1.87", bin.parent_path().string());
    ASSERT_TRUE(update::record_install_phase(data, journal, update::InstallPhase::Installing, "Swap atomico", 50));
    // The library swapped, the program not yet.
    ASSERT_TRUE(update::swap_files_recorded({{bin / "libvornix.so.1", install / "libvornix.so.1"}},
                                            [&](const std::vector<update::SwapRecord>& records) {
                                              journal.swaps = records;
                                              return update::write_update_journal(data, journal);
                                            }));
    std::optional<update::InstallLock> held;
    if (install_running) held = std::move(*update::try_install_lock(data).value());

    ASSERT_TRUE(reconcile_update_state_at_boot(data, {}));
    const auto after = update::read_update_journal(data).value();
    if (install_running) {
      EXPECT_EQ(vornix::testing::read_file(install / "libvornix.so.1"), "new lib");
      EXPECT_EQ(after->phase, "installing");
    } else {
      EXPECT_EQ(vornix::testing::read_file(install / "libvornix.so.1"), "old lib");
      EXPECT_EQ(vornix::testing::read_file(install / "vornix"), "old program");
      EXPECT_EQ(after->phase, "rolled_back");
      EXPECT_EQ(vornix::testing::read_file(bin / "libvornix.so.1"), "new lib"); // back in the stage
    }
  }
}

// A safe-mode start (the flag a failed install leaves) also puts back the old set of an install cut
// off midway.
TEST(StartupFinalize, ASafeModeStartRollsBackAnInstallCutOffMidway) {
  vornix::testing::TempHome home;
  vornix::testing::TempDir dir;
  const fs::path data = dir / "data", install = dir / "install", bin = data / "vornix-updates" / "stage" / "v0.1.87" / "bin";
  write_file(install / "vornix", "old program");
  write_file(install / "libvornix.so.1", "old lib");
  write_file(bin / "libvornix.so.1", "new lib");
  write_file(data / "safe-mode.flag", "Modo seguro activo.");
  auto journal = update::new_update_journal("0.1.87", bin.parent_path().string());
  ASSERT_TRUE(update::record_install_phase(data, journal, update::InstallPhase::Installing, "Swap atomico", 50));
  ASSERT_TRUE(update::swap_files_recorded({{bin / "libvornix.so.1", install / "libvornix.so.1"}},
                                          [&](const std::vector<update::SwapRecord>& records) {
                                            journal.swaps = records;
                                            return update::write_update_journal(data, journal);
                                          }));
  ASSERT_EQ(vornix::testing::read_file(install / "libvornix.so.1"), "new lib");

  register_install_recovery_step();
  SetupOptions options;
  options.app = std::make_shared<Application>();
  options.args = {"vornix"};
  options.data_dir = data;
  options.env = [](std::string_view) { return std::nullopt; };
  options.start_audio = false;
  options.start_background = false;
  std::vector<std::string> crumbs;
  options.breadcrumb = [&](std::string_view tag, std::string_view message) {
    crumbs.push_back(std::string(tag) + "|" + std::string(message));
  };
  ::testing::internal::CaptureStderr();
  auto state = run_setup(options);
  (void)::testing::internal::GetCapturedStderr();
  set_setup_data_step(kInstallRecoveryStep, {});
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_TRUE((*state)->safe_mode);
  EXPECT_EQ(vornix::testing::read_file(install / "libvornix.so.1"), "old lib");
  EXPECT_EQ(update::read_update_journal(data).value()->phase, "rolled_back");
}

} // namespace
} // namespace vornix::updates
