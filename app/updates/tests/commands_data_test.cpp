#include <gtest/gtest.h>

#include "update_fixtures.hpp"
#include "vornix/base/json.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/update/update_state.hpp"
#include "vornix/updates/commands_data.hpp"

namespace vornix::updates {
namespace {
namespace fs = std::filesystem;

using vornix::testing::write_file;

using vornix::updates::testing::load;

TEST(UpdateCommandsData, ChannelChoice) {
  struct Case {
    std::string_view given;
    update::UpdateChannel expected;
  };
  const Case cases[] = {{"BETA", update::UpdateChannel::Beta},     {"beta", update::UpdateChannel::Beta},
                        {" beta", update::UpdateChannel::Stable},  {"nightly", update::UpdateChannel::Stable},
                        {"stable", update::UpdateChannel::Stable}, {"BÉTA", update::UpdateChannel::Stable}};
  vornix::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    ASSERT_TRUE(set_update_channel(dir.path(), c.given));
    EXPECT_EQ(load(dir.path()).channel, c.expected);
  }
}

TEST(UpdateCommandsData, ChangelogCycle) {
  vornix::testing::TempDir dir;
  auto state = update::default_update_state();
  // A first installation, whose start-up wrote no version yet, has nothing to announce.
  state.last_run_version = "";
  ASSERT_TRUE(update::save_update_state(dir.path(), state));
  EXPECT_EQ(*should_show_changelog(dir.path()), std::nullopt);
  state.last_run_version = "0.1.85";
  ASSERT_TRUE(update::save_update_state(dir.path(), state));
  EXPECT_EQ(*should_show_changelog(dir.path()), "0.1.86"); // first run of this version
  ASSERT_TRUE(acknowledge_version_run(dir.path()));
  EXPECT_EQ(load(dir.path()).last_run_version, "0.1.86");
  EXPECT_TRUE(load(dir.path()).last_successful_update_at);
  EXPECT_EQ(*should_show_changelog(dir.path()), std::nullopt);

  // Pending mark of the running version: shown, and the file is not written.
  state = load(dir.path());
  state.changelog_pending_version = "0.1.86";
  ASSERT_TRUE(update::save_update_state(dir.path(), state));
  const auto before = fs::last_write_time(dir / update::kUpdateStateFile) - std::chrono::hours(1);
  fs::last_write_time(dir / update::kUpdateStateFile, before);
  EXPECT_EQ(*should_show_changelog(dir.path()), "0.1.86");
  EXPECT_EQ(fs::last_write_time(dir / update::kUpdateStateFile), before);

  // Dismissed twice: one entry, mark cleared, nothing to show.
  ASSERT_TRUE(dismiss_changelog(dir.path(), "0.1.86"));
  ASSERT_TRUE(dismiss_changelog(dir.path(), "0.1.86"));
  EXPECT_EQ(load(dir.path()).changelog_dismissed, (std::vector<std::string>{"0.1.86"}));
  EXPECT_FALSE(load(dir.path()).changelog_pending_version);
  EXPECT_EQ(*should_show_changelog(dir.path()), std::nullopt);

  // A foreign mark is cleared and saved; a newer ready update hides the changelog.
  vornix::testing::TempDir other;
  auto s = update::default_update_state();
  s.changelog_pending_version = "0.1.85";
  s.last_run_version = "0.1.80";
  s.pending_version = "0.1.90";
  s.phase = update::UpdatePhase::Ready;
  ASSERT_TRUE(update::save_update_state(other.path(), s));
  EXPECT_EQ(*should_show_changelog(other.path()), std::nullopt);
  EXPECT_FALSE(load(other.path()).changelog_pending_version);
}

TEST(UpdateCommandsData, HealthWhilePaused) {
  vornix::testing::TempDir dir;
  auto state = update::default_update_state();
  state.update_paused_until = "2099-01-01T00:00:00+00:00";
  state.backups.push_back({.id = "a", .path = "/x", .created_at = "t", .app_version = "0.1.86", .size_bytes = 1});
  ASSERT_TRUE(update::save_update_state(dir.path(), state));
  auto health = read_update_health(dir.path());
  ASSERT_TRUE(health);
  EXPECT_TRUE(health->update_blocked);
  EXPECT_FALSE(health->up_to_date);
  EXPECT_FALSE(health->ready_to_install);
  EXPECT_EQ(health->backup_count, 1u);
  const auto text = json::to_text(*health);
  EXPECT_TRUE(text.starts_with(R"({"current_version":"0.1.86","channel":"stable","up_to_date":false,"last_check_at":null,)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"("last_download_error":null,"restart_on_quit_version":null})")) << text;
}

TEST(UpdateCommandsData, RecoveryFacts) {
  vornix::testing::TempDir dir;
  EXPECT_EQ(
      json::to_text(read_update_recovery(dir.path())),
      R"({"safeMode":false,"installFailed":false,"bootFailures":0,"failureMessage":null,"logTail":null,"externalProgress":null})");

  std::string log;
  for (int i = 1; i <= 20; ++i) log += "line " + std::to_string(i) + "\r\n";
  write_file(dir / "update-install.log", log);
  write_file(dir / "vornix-updates" / "install-failed.flag", "falló la instalación");
  write_file(dir / "vornix-updates" / "boot_failure_count.json", R"({"consecutive_failures": 2, "last_failure_at": null})");
  write_file(dir / "vornix-updates" / "external-update-progress.json",
             R"({"phase": "swap", "percent": 60, "message": "Swap atomico", "updated_at": "t", "other": 1})");
  auto r = read_update_recovery(dir.path());
  EXPECT_TRUE(r.safe_mode); // the count alone
  EXPECT_TRUE(r.install_failed);
  EXPECT_EQ(r.boot_failures, 2u);
  EXPECT_EQ(r.failure_message, "falló la instalación");
  std::string expected;
  for (int i = 9; i <= 20; ++i) expected += (i == 9 ? "" : "\n") + std::string("line ") + std::to_string(i);
  EXPECT_EQ(r.log_tail, expected);
  ASSERT_TRUE(r.external_progress);
  EXPECT_EQ(r.external_progress->percent, 60);

  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case progress[] = {
      {R"(["swap", 60, "m", "t"])", true},
      {R"({"phase": "swap", "percent": 150.5, "message": "m", "updated_at": "t"})", false},
      {R"({"phase": "swap", "percent": 256, "message": "m", "updated_at": "t"})", false},
      {R"({"phase": "swap", "percent": 6, "message": "m"})", false},
      {R"({"phase": "a", "phase": "b", "percent": 6, "message": "m", "updated_at": "t"})", false},
      {R"({"phase": "swap", "percent": 6, "message": "m", "updated_at": "t"} x)", false},
  };
  for (const auto& c : progress) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_external_progress(c.text).has_value(), c.valid);
  }
  EXPECT_EQ(log_tail(""), "");
  EXPECT_EQ(log_tail("a\nb\n"), "a\nb");
}

} // namespace
} // namespace vornix::updates
