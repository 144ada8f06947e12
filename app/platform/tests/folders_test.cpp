#include "vornix/platform/folders.hpp"

#include <gtest/gtest.h>

#include "vornix/testing/temp_dir.hpp"

namespace vornix::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempHome;
using testing::write_file;

TEST(Folders, DataAndStateFollowXdgAndFallBackToHome) {
  TempHome home;
  EXPECT_EQ(data_dir().value(), home.home() / ".local/share/com.lumdo.vornix");
  EXPECT_EQ(local_state_dir().value(), home.home() / ".local/state/com.lumdo.vornix");

  ScopedEnv env;
  env.set("XDG_DATA_HOME", "relative/ignored");
  env.unset("XDG_STATE_HOME");
  EXPECT_EQ(data_dir().value(), home.home() / ".local/share/com.lumdo.vornix");
  EXPECT_EQ(local_state_dir().value(), home.home() / ".local/state/com.lumdo.vornix");
  env.set("XDG_DATA_HOME", "/srv/data");
  EXPECT_EQ(data_dir().value(), fs::path("/srv/data/com.lumdo.vornix"));
  EXPECT_EQ(core_dir("/srv/data/com.lumdo.vornix"), fs::path("/srv/data/com.lumdo.vornix/core"));
}

TEST(Folders, MusicFolderOrder) {
  TempHome home;
  ScopedEnv env;
  EXPECT_EQ(music_dir().value(), home.home()) << "no Music folder: the home folder";

  fs::create_directories(home.home() / "Music");
  EXPECT_EQ(music_dir().value(), home.home() / "Music");

  write_file(home.home() / ".config/user-dirs.dirs", "# comment\nXDG_MUSIC_DIR=\"$HOME/Música\"\n");
  EXPECT_EQ(music_dir().value(), home.home() / "Música");

  env.set("XDG_MUSIC_DIR", (home.home() / "env-music").string());
  EXPECT_EQ(music_dir().value(), home.home() / "env-music");
}

TEST(Folders, UserDirsParsing) {
  struct Case {
    const char *name;
    const char *text;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {"home relative", "XDG_MUSIC_DIR=\"$HOME/Music\"", fs::path("/h/Music")},
      {"absolute", "  XDG_MUSIC_DIR=\"/mnt/música\"\r", fs::path("/mnt/música")},
      {"home itself", "XDG_MUSIC_DIR=\"$HOME/\"", fs::path("/h")},
      {"escaped quote", "XDG_MUSIC_DIR=\"$HOME/a\\\"b\"", fs::path("/h/a\"b")},
      {"relative refused", "XDG_MUSIC_DIR=\"Music\"", std::nullopt},
      {"unquoted refused", "XDG_MUSIC_DIR=$HOME/Music", std::nullopt},
      {"other keys", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n#XDG_MUSIC_DIR=\"/x\"", std::nullopt},
      {"last wins", "XDG_MUSIC_DIR=\"/a\"\nXDG_MUSIC_DIR=\"/b\"", fs::path("/b")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_user_dirs_music(c.text, "/h"), c.want);
  }
}

TEST(Folders, DefaultMusicRootIsCreated) {
  TempHome home;
  fs::create_directories(home.home() / "Music");
  auto root = default_music_root();
  ASSERT_TRUE(root) << root.error().to_string();
  EXPECT_EQ(*root, home.home() / "Music/Vornix");
  EXPECT_TRUE(fs::is_directory(*root));

  ScopedEnv env;
  write_file(home.home() / "blocker", "a file where the folder should be");
  env.set("XDG_MUSIC_DIR", (home.home() / "blocker").string());
  auto blocked = default_music_root();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().code()) << "the creation error keeps its code";
}

} // namespace
} // namespace vornix::platform
