/*
 * Covers the profile pictures and the wallpaper setting. Saving an avatar or banner writes a fixed
 * file under data/profile, and the avatar also records its path in the configuration. Wallpaper
 * references arrive as app links, bare names or paths; resolve_wallpaper_reference turns them into
 * existing files inside authorised folders, and comparing, setting and theme changes follow the
 * same resolution. The fixture builds one small tree with good files, a folder named like a
 * picture and a link that leads outside.
 */
#include "vornix/config/pictures.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vornix/config/config.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Converting a char to an unsigned byte wraps modulo 256, so "\x89" gives 0x89 even where char is
// signed.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

class Pictures : public ::testing::Test {
protected:
  testing::TempHome home;
  testing::TempDir outside;
  // Members are initialised in the order of declaration: home must come before data, and data
  // before wall, because each initializer uses the one above.
  fs::path data = home.home() / "data";
  fs::path wall = data / "wallpaper";

  void SetUp() override {
    // Creates the wallpaper folder as well as a folder with a picture's name, which must never be
    // taken for a file.
    fs::create_directories(wall / "folder.png");
    write_file(wall / "a.png", "A");
    write_file(data / "top.png", "T");
    write_file(outside / "b.png", "B");
    fs::create_symlink(outside / "b.png", wall / "link.png");
  }
};

TEST_F(Pictures, AvatarReplacesTheFileAndRecordsItsPath) {
  auto first = save_profile_avatar_file(data, bytes_of("\x89PNG one"));
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = save_profile_avatar_file(data, bytes_of("two"));
  ASSERT_TRUE(second);
  // Both saves return the same path, so a path recorded earlier stays valid and simply shows the
  // new content.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(*second, (data / "profile" / "avatar.png").string());
  EXPECT_EQ(read_file(*second), "two");
  EXPECT_EQ(load_config(data).profile.avatar_path, *second);
}

TEST_F(Pictures, BannerLeavesTheConfigurationAlone) {
  // An empty picture is accepted and leaves an empty file.
  auto banner = save_profile_banner_file(data, bytes_of(""));
  ASSERT_TRUE(banner);
  EXPECT_EQ(*banner, (data / "profile" / "banner.png").string());
  EXPECT_TRUE(fs::is_regular_file(*banner));
  EXPECT_FALSE(fs::exists(data / "vornix_config.json"));

  // A regular file now holds the name that the pictures' folder needs, so the folder cannot be
  // created and both saves must report failure.
  write_file(home.home() / "blocked" / "profile", "a file where the folder goes");
  EXPECT_FALSE(save_profile_banner_file(home.home() / "blocked", bytes_of("x")));
  EXPECT_FALSE(save_profile_avatar_file(home.home() / "blocked", bytes_of("x")));
}

// The pictures' folder is the user's alone, also when an older version left it open to others.
TEST_F(Pictures, ThePicturesFolderIsTheUsersAlone) {
  // Under mask 022 a folder created with the usual mode 0777 ends up as 0755. Finding 0700 below
  // therefore shows that the save narrows the mode itself. The mask belongs to the whole process,
  // hence the old value is kept and put back.
  const mode_t old_mask = ::umask(022);
  const auto folder_mode = [&] { return fs::status(data / "profile").permissions() & fs::perms::all; };
  ASSERT_TRUE(save_profile_banner_file(data, bytes_of("b")));
  EXPECT_EQ(folder_mode(), fs::perms::owner_all);
  // Widens the existing folder to 0755; the next save has to narrow it again, not only set the
  // mode when it creates the folder.
  fs::permissions(data / "profile", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
  ASSERT_TRUE(save_profile_avatar_file(data, bytes_of("a")));
  EXPECT_EQ(folder_mode(), fs::perms::owner_all);
  ::umask(old_mask);
}

TEST_F(Pictures, ReferencesResolveToExistingFilesInsideAuthorisedFolders) {
  struct Case {
    std::string_view name;
    std::string reference;
    std::optional<fs::path> expected;
  };
  // When a reference does not lead to a usable file directly, its last component is looked up in
  // the wallpaper folder. "data/x/../a.png" thus gives wallpaper/a.png, and so does a path in a
  // foreign folder. The result must be a regular file, and a link is judged by its target:
  // link.png sits in the wallpaper folder but leads outside, so nothing is returned.
  const std::vector<Case> cases = {
      {"data uri", "vornix://data/wallpaper/a.png", data / "wallpaper/a.png"},
      {"data uri with backslashes", "vornix://data\\wallpaper\\a.png", data / "wallpaper/a.png"},
      {"data uri, extra slashes", "  vornix://data///top.png ", data / "top.png"},
      {"data uri with .. falls to the file name", "vornix://data/x/../a.png", wall / "a.png"},
      {"data uri naming a folder falls to the file name", "vornix://data/wallpaper/folder.png", std::nullopt},
      {"bare file name", "a.png", wall / "a.png"},
      {"foreign folder, known name", "/nowhere/else/a.png", wall / "a.png"},
      {"absolute path inside", (data / "top.png").string(), data / "top.png"},
      {"blanks", "   ", std::nullopt},
      {"missing", "vornix://data/none.png", std::nullopt},
      {"file outside the authorised folders", (outside / "b.png").string(), std::nullopt},
      {"link leading outside", "vornix://data/wallpaper/link.png", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_wallpaper_reference(data, c.reference), c.expected);
  }

  // The configured music folder is authorised too.
  const auto music = home.home() / "Music" / "lib";
  write_file(music / "cover.jpg", "C");
  // Recording this folder as the music root is what authorises it; cover.jpg lies outside the data
  // folder.
  ASSERT_TRUE(set_config_music_root(data, music));
  EXPECT_EQ(resolve_wallpaper_reference(data, (music / "cover.jpg").string()), music / "cover.jpg");
}

TEST_F(Pictures, SameReferenceComparesResolvedFiles) {
  EXPECT_TRUE(same_wallpaper_reference(data, "vornix://data/wallpaper/a.png", (wall / "a.png").string()));
  EXPECT_TRUE(same_wallpaper_reference(data, "a.png", (data.string() + "//wallpaper/a.png")));
  // Neither side resolves here, so the texts themselves decide: equal texts are the same
  // reference, and two different missing names are not, although both resolve to nothing.
  EXPECT_TRUE(same_wallpaper_reference(data, "gone.png", "gone.png"));
  EXPECT_FALSE(same_wallpaper_reference(data, "gone.png", "also-gone.png"));
  EXPECT_FALSE(same_wallpaper_reference(data, "a.png", "top.png"));
}

TEST_F(Pictures, SetWallpaperStoresTheResolvedPath) {
  auto missing = set_wallpaper_reference(data, "vornix://data/none.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "imagen no encontrada");
  // A refused reference writes nothing, so no configuration file has come into being.
  EXPECT_FALSE(fs::exists(data / "vornix_config.json"));
  EXPECT_FALSE(set_wallpaper_reference(data, (outside / "b.png").string()));

  ASSERT_TRUE(set_wallpaper_reference(data, "vornix://data/wallpaper/a.png"));
  EXPECT_EQ(load_config(data).theme.wallpaper_path, (data / "wallpaper/a.png").string());
}

TEST_F(Pictures, ThemeChangeRules) {
  // Sets mode and glass_intensity once. The inputs in the loop leave them unset, and the checks
  // there show that unset members keep their stored values.
  ASSERT_TRUE(apply_theme_config(data, {.accent_color = "#fff", .mode = "dark", .glass_intensity = 7}));
  struct Case {
    std::string_view name;
    SaveThemeConfigInput input;
    std::optional<std::string> wallpaper_after;
  };
  const std::string start = (wall / "a.png").string();
  // Text that does not resolve is stored only if it looks like neither an app link nor a path; it
  // is then kept exactly, blanks included. Failed links and paths leave the old wallpaper in
  // place, and only empty text clears it.
  const std::vector<Case> cases = {
      {"resolving text stores the file", {.wallpaper_path = "vornix://data/top.png"}, (data / "top.png").string()},
      {"unknown plain text is stored as it is", {.wallpaper_path = " gradient:sunset "}, " gradient:sunset "},
      {"unresolved app link keeps the stored value", {.wallpaper_path = "vornix://data/none.png"}, start},
      {"file outside keeps the stored value", {.wallpaper_path = (outside / "b.png").string()}, start},
      {"missing absolute path keeps the stored value", {.wallpaper_path = "/tmp/none/x.png"}, start},
      {"empty text clears", {.wallpaper_path = ""}, std::nullopt},
      {"no value keeps it", {}, start},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Restores a.png before each case; otherwise "keeps the stored value" would be measured
    // against what the previous case left.
    ASSERT_TRUE(apply_theme_config(data, {.wallpaper_path = "vornix://data/wallpaper/a.png"}));
    ASSERT_TRUE(apply_theme_config(data, c.input));
    const auto theme = load_config(data).theme;
    EXPECT_EQ(theme.wallpaper_path, c.wallpaper_after);
    EXPECT_EQ(theme.mode, "dark");
    EXPECT_EQ(theme.glass_intensity, 7);
  }
  ASSERT_TRUE(apply_theme_config(data, {.accent_color = "", .font_family = "Inter"}));
  const auto theme = load_config(data).theme;
  // Unlike the wallpaper, an accent colour given as empty text is stored as empty text and not
  // cleared to no value.
  EXPECT_EQ(theme.accent_color, "");
  EXPECT_EQ(theme.font_family, "Inter");
  EXPECT_EQ(theme.mode, "dark");
}

} // namespace
} // namespace vornix
