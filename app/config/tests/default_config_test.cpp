// The configuration used when none can be read, and the music-root refusals that callers check
// before they change anything else.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "vornix/base/faulty_file_ops.hpp"
#include "vornix/config/config.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// The default root goes into the Music folder if there is one and directly into the home folder if
// not. The call also creates it, so asking for the defaults touches the disk.
TEST(DefaultConfig, MusicRootIsTheCreatedVornixFolderOfMusicOrHome) {
  struct Case {
    std::string name;
    bool music_folder;
  };
  for (const Case& c : {Case{"Music folder", true}, Case{"no Music folder: the home folder", false}}) {
    SCOPED_TRACE(c.name);
    // A fresh home for each case keeps the first case's Music folder out of the second.
    testing::TempHome home;
    if (c.music_folder) fs::create_directories(home.home() / "Music");
    const fs::path expected = (c.music_folder ? home.home() / "Music" : home.home()) / "Vornix";
    const VornixConfig config = default_config();
    EXPECT_EQ(config.music_root, expected.string());
    EXPECT_TRUE(fs::is_directory(expected));
  }
}

// When neither place can be used the result is a relative name instead of an error, so
// default_config still returns a usable record.
TEST(DefaultConfig, MusicRootIsPlainVornixWhenNoFolderCanBeMade) {
  testing::TempHome home;
  write_file(home.home() / "file", "not a folder");
  testing::ScopedEnv env;
  // The home now lies beneath a plain file, so no folder can be created there, whatever the user's
  // rights.
  env.set("HOME", (home.home() / "file" / "home").string());
  EXPECT_EQ(default_config().music_root, "Vornix");
}

TEST(DefaultConfig, EveryOtherFieldHasItsDefault) {
  testing::TempHome home;
  const VornixConfig c = default_config();
  EXPECT_EQ(c.organize_template, "{artist}/{album}/{track}.{ext}");
  EXPECT_EQ(c.profile.name, std::nullopt);
  EXPECT_EQ(c.profile.avatar_path, std::nullopt);
  EXPECT_EQ(c.profile.status, std::nullopt);
  EXPECT_EQ(c.theme, VornixThemeConfig{});
  // The comparison above would still pass if a member got a new default, since both sides would
  // change. Naming the members pins them as unset.
  EXPECT_FALSE(c.theme.mode || c.theme.accent_color || c.theme.glass_intensity || c.theme.font_family || c.theme.grid_density ||
               c.theme.wallpaper_path);
  EXPECT_FALSE(c.party.password || c.party.password_hash);
  EXPECT_TRUE(c.party.lan_enabled);
  EXPECT_EQ(c.ui, VornixUiConfig{});
  EXPECT_FALSE(c.ui.home_layout || c.ui.show_stats_on_home || c.ui.home_page || c.ui.language || c.ui.volume ||
               c.ui.wallpaper_history || c.ui.oxe_output_device_id || c.ui.queue_action_remember || c.ui.queue_default_action);
  EXPECT_FALSE(c.post_ingest_script);
  EXPECT_TRUE(c.ingest_rules.empty());
  EXPECT_TRUE(c.watched_playlists.empty());
  EXPECT_TRUE(c.telemetry_enabled);
  EXPECT_TRUE(c.playlist_watch_scheduler.enabled);
  EXPECT_EQ(c.playlist_watch_scheduler.interval_min, 15u);
  EXPECT_FALSE(c.playlist_watch_scheduler.last_run_at);

  // The file lists the fields in this order.
  auto v = json::parse(config_to_text(c));
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (const auto& m : v->members) keys.push_back(m.key);
  // The comparison covers order as well as names, so moving a field in the writer fails here.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"music_root", "organize_template", "profile", "theme", "party", "ui", "post_ingest_script",
                                      "ingest_rules", "watched_playlists", "telemetry_enabled", "playlist_watch_scheduler"}));
}

// A caller can ask first and change other things only if the root will be accepted.
TEST(MusicRootRefusal, RefusesWhatTheSaveWouldRefuseAndWritesNothing) {
  testing::TempHome home;
  const fs::path data = home.home() / "data";
  const fs::path file = data / kConfigFileName;
  fs::create_directories(data);
  // Despite the name, a result that holds a value means the folder is allowed; a refusal is the
  // error. The folder need not exist.
  EXPECT_TRUE(music_root_refusal(data, home.home() / "Music"));
  // The home folder contains the data folder, so it is refused.
  auto held = music_root_refusal(data, home.home());
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().to_string().starts_with(kMusicRootRefused));

  write_file(file, R"({"music_root": "/precious"})");
  FaultyFileOps unreadable;
  unreadable.fail(FileOp::Read, EACCES, -1);
  // This folder was accepted above, so the refusal comes only from the settings file that cannot
  // be read. A save would fail for the same reason.
  auto denied = music_root_refusal(data, home.home() / "Music", FileEnv{.ops = &unreadable});
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().to_string().starts_with(kConfigUnreadableNotReplaced)) << denied.error().to_string();
  EXPECT_EQ(testing::read_file(file), R"({"music_root": "/precious"})");
}

} // namespace
} // namespace vornix
