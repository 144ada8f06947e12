/*
 * Runs the updater's record keeping against a temporary data folder and reads the resulting files
 * back. One UpdateJournal is handed through successive record_install_phase calls, which change it
 * in memory and write it out before the logs, so a call that cannot store the journal leaves the
 * logs alone. The outcome functions then work on what lies in the same folder: flags, a success
 * record and the saved update state.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "vornix/base/time.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/update/journal.hpp"
#include "vornix/update/update_state.hpp"

using namespace vornix;
using namespace vornix::update;
using vornix::testing::read_file;
using vornix::testing::TempDir;
using vornix::testing::write_file;
namespace fs = std::filesystem;

TEST(Journal, RecordWritesJournalProgressAndBothLogs) {
  TempDir dir;
  UpdateJournal j = new_update_journal("0.1.87", "/stage/v0.1.87");
  ASSERT_TRUE(record_install_phase(dir.path(), j, InstallPhase::Started, "Vornix Updater delta", 5));
  // The percentage is limited on the way to disk: 150 goes in here and the progress file holds
  // 100.
  ASSERT_TRUE(record_install_phase(dir.path(), j, InstallPhase::Installing, "Swap atomico", 150));
  auto journal = json::from_text<UpdateJournal>(read_file(dir / "vornix-updates" / "update-journal.json"));
  ASSERT_TRUE(journal);
  // The call changes the caller's journal in place, so the copy in memory and the one on disk must
  // agree after it.
  EXPECT_EQ(*journal, j);
  EXPECT_EQ(j.phase, "installing");
  EXPECT_FALSE(j.backup_exe);
  EXPECT_FALSE(j.error);
  const std::string progress_text = read_file(dir / "vornix-updates" / "external-update-progress.json");
  EXPECT_TRUE(progress_text.starts_with("{\n  \"phase\": \"installing\",\n  \"percent\": 100,\n"));
  // The progress file ends at its closing brace, while the logs below end every message with a
  // newline.
  EXPECT_FALSE(progress_text.ends_with("\n"));
  auto progress = json::from_text<ExternalUpdateProgress>(progress_text);
  ASSERT_TRUE(progress);
  EXPECT_TRUE(parse_rfc3339(progress->updated_at));
  EXPECT_EQ(read_file(dir / "update-install.log"), "Vornix Updater delta\nSwap atomico\n");
  EXPECT_EQ(read_file(dir / "updater.log"), "Vornix Updater delta\nSwap atomico\n");
}

TEST(Journal, AFailedJournalWriteStopsTheRecord) {
  TempDir dir;
  // A plain file under the folder's name makes creating the folder fail whatever rights the test
  // runs with, which taking away permissions would not do for root.
  write_file(dir / "vornix-updates", "a file where the folder should be");
  UpdateJournal j = new_update_journal("0.1.87", std::nullopt);
  EXPECT_FALSE(record_install_phase(dir.path(), j, InstallPhase::Started, "m", 5));
  EXPECT_FALSE(fs::exists(dir / "update-install.log"));
  EXPECT_FALSE(fs::exists(dir / "updater.log"));
}

TEST(Journal, SuccessClearsTheFailureFlagAndMarksTheState) {
  TempDir dir;
  ASSERT_TRUE(write_install_failed_flags(dir.path(), "La instalación falló"));
  EXPECT_EQ(read_file(dir / "vornix-updates" / "install-failed.flag"), "La instalación falló");
  EXPECT_EQ(read_file(dir / "safe-mode.flag"), "La instalación falló");
  ASSERT_TRUE(write_install_success(dir.path(), "0.1.87", "delta"));
  EXPECT_FALSE(fs::exists(dir / "vornix-updates" / "install-failed.flag"));
  // Success withdraws only the flag inside the updates folder; the safe-mode flag written by the
  // same failure stays.
  EXPECT_TRUE(fs::exists(dir / "safe-mode.flag"));
  auto success = json::from_text<InstallSuccess>(read_file(dir / "vornix-updates" / "install-success.json"));
  ASSERT_TRUE(success);
  EXPECT_EQ(success->installer_kind, "delta");

  // Fills the state as a finished download would leave it, plus a channel that is not part of the
  // installation, so that clearing too much shows as well as clearing too little.
  ASSERT_TRUE(update_update_state(dir.path(), [](VornixUpdateState& s) {
    s.pending_version = "0.1.87";
    s.pending_sha256 = std::string(64, 'a');
    s.pending_install_boot_skips = 3;
    s.phase = UpdatePhase::Ready;
    s.channel = UpdateChannel::Beta;
  }));
  ASSERT_TRUE(mark_update_installed(dir.path(), "0.1.87"));
  const auto s = *load_update_state(dir.path());
  EXPECT_FALSE(s.pending_version || s.pending_sha256);
  EXPECT_EQ(s.pending_install_boot_skips, 0u);
  EXPECT_EQ(s.phase, UpdatePhase::Idle);
  // The installed version moves from pending to the one whose changelog is still to be shown.
  EXPECT_EQ(s.changelog_pending_version, "0.1.87");
  EXPECT_TRUE(s.last_successful_update_at && parse_rfc3339(*s.last_successful_update_at));
  EXPECT_EQ(s.channel, UpdateChannel::Beta); // untouched
}

// The updates folder, with its stage and pending downloads, is the user's alone whatever the umask,
// also when an older version left it open to others.
TEST(Journal, TheUpdatesFoldersAreTheUsersAlone) {
  TempDir dir;
  // With this mask a folder made with default rights would come out as 0755, so finding exactly
  // 0700 shows the rights are set on purpose. The mask belongs to the whole process and is put
  // back at the end.
  const mode_t old_mask = ::umask(022);
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  UpdateJournal j = new_update_journal("0.1.87", "/stage/v0.1.87");
  ASSERT_TRUE(record_install_phase(dir.path(), j, InstallPhase::Started, "Vornix Updater delta", 5));
  EXPECT_EQ(mode(dir / "vornix-updates"), fs::perms::owner_all);
  // Opens the existing folder to 0755; the next record must narrow it again, not just set rights
  // when it creates the folder.
  fs::permissions(dir / "vornix-updates", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
  ASSERT_TRUE(record_install_phase(dir.path(), j, InstallPhase::Installing, "Swap atomico", 150));
  EXPECT_EQ(mode(dir / "vornix-updates"), fs::perms::owner_all);
  ::umask(old_mask);
}
