/*
 * Checks how application preferences are parsed, saved and read back, using two folders: a
 * profile's active folder for the preferences and the base folder for the party password. Input
 * goes through the JSON reader as a real request would, then through the save with a callback that
 * records changes to the running party. Reading the preferences afterwards shows which rule each
 * member followed.
 */
#include "vornix/config/config_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vornix/config/config.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

class Preferences : public ::testing::Test {
protected:
  testing::TempHome home;
  fs::path base = home.home() / "data";
  fs::path active = base / "profiles" / "p1";
  // An empty vector means the callback was not called, while an entry of nullopt means the
  // password was cleared.
  std::vector<std::optional<std::string>> running; // what the running party password was set to

  Status save(const SaveAppPreferencesInput &input) {
    return save_app_preferences(
        {.active_dir = active, .base_dir = base, .set_running_party_password = [this](const auto &p) { running.push_back(p); }},
        input);
  }
  // A parse failure returns from here through TRY, so a failed status can come from the parser or
  // from the save.
  Status save_text(std::string_view text) {
    auto input = TRY(json::from_text<SaveAppPreferencesInput>(text));
    return save(input);
  }
};

TEST_F(Preferences, FreshInstallationShowsOnlyTheTemplate) {
  EXPECT_EQ(json::to_text(get_app_preferences(active)),
            R"({"accent_color":null,"mode":null,"glass_intensity":null,"font_family":null,"grid_density":null,)"
            R"("wallpaper_path":null,"home_layout":null,"show_stats_on_home":null,"home_page":null,"language":null,)"
            R"("volume":null,"party_password":null,"organize_template":"{artist}/{album}/{track}.{ext}",)"
            R"("queue_action_remember":null,"queue_default_action":null,"wallpaper_width":null,)"
            R"("wallpaper_height":null,"wallpaper_media_type":null,"oxe_output_device_id":null})");
}

TEST_F(Preferences, InputArgumentErrors) {
  // Glass intensity takes whole numbers up to 255, so 256 fails, and so does 5.0 although it has
  // no fraction. The layout entry lacks visible, and the last text repeats a key.
  for (std::string_view bad : {R"({"glass_intensity": 256})", R"({"glass_intensity": 0.5})", R"({"glass_intensity": 5.0})",
                               R"({"volume": "1"})", R"({"home_layout": [{"id": "a"}]})", R"({"mode": "a", "mode": "b"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(json::from_text<SaveAppPreferencesInput>(bad));
  }
  auto arr = json::from_text<SaveAppPreferencesInput>("[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]");
  ASSERT_FALSE(arr);
  auto wrong = json::from_text<SaveAppPreferencesInput>("true");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().to_string().find("struct SaveAppPreferencesInput"), std::string::npos);
}

TEST_F(Preferences, SaveAppliesEachMemberByItsRule) {
  // Covers the limits: volume 1.7 is cut to 1.0, 255 is the largest intensity accepted, and an
  // empty layout is stored as an empty list rather than as unset.
  ASSERT_TRUE(save_text(R"({"mode": "dark", "volume": 1.7, "queue_default_action": "addToEnd",
                            "home_layout": [], "organize_template": "  {artist}/{track}  ", "glass_intensity": 255})"));
  auto p = get_app_preferences(active);
  EXPECT_EQ(p.mode, "dark");
  EXPECT_EQ(p.volume, 1.0F);
  EXPECT_EQ(p.queue_default_action, "addToEnd");
  EXPECT_EQ(p.home_layout, std::vector<HomeLayoutItemConfig>{});
  EXPECT_EQ(p.organize_template, "{artist}/{track}");
  EXPECT_EQ(p.glass_intensity, 255);
  // Without a password member in the input the running party is not touched.
  EXPECT_TRUE(running.empty());

  // Volume is cut at the lower end too, and a blank template goes back to the default. The layout
  // mixes the object and array shapes and keeps both entries although their ids are equal.
  ASSERT_TRUE(save_text(R"({"volume": -0.2, "queue_default_action": "AddToEnd", "organize_template": "   ",
                            "home_layout": [{"id": "a", "visible": false}, ["a", true]]})"));
  p = get_app_preferences(active);
  EXPECT_EQ(p.volume, 0.0F);
  EXPECT_EQ(p.queue_default_action, "addToEnd");
  EXPECT_EQ(p.organize_template, "{artist}/{album}/{track}.{ext}");
  EXPECT_EQ(p.home_layout, (std::vector<HomeLayoutItemConfig>{{"a", false}, {"a", true}}));
  // This save did not mention mode, so the value from the first one must remain.
  EXPECT_EQ(p.mode, "dark");

  // An empty object succeeds and changes nothing. The saves so far had no password, so the base
  // folder still has no file.
  ASSERT_TRUE(save_text("{}"));
  EXPECT_EQ(json::to_text(get_app_preferences(active)), json::to_text(p));
  EXPECT_FALSE(fs::exists(base / "vornix_config.json"));
}

TEST_F(Preferences, PartyPasswordGoesToTheBaseFolderAsAHash) {
  ASSERT_TRUE(save_text(R"({"party_password": "  pw  "})"));
  ASSERT_EQ(running.size(), 1U);
  // The spaces are part of the password: the running party gets them, and the stored hash must
  // verify with them.
  EXPECT_EQ(running[0], "  pw  ");
  const auto hash = load_config(base).party.password_hash;
  ASSERT_TRUE(hash);
  EXPECT_TRUE(verify_party_password(*hash, "  pw  "));
  EXPECT_FALSE(load_config(active).party.password_hash);
  // Even when read from the folder that holds the hash, the preferences do not reveal that a
  // password is set.
  EXPECT_EQ(get_app_preferences(base).party_password, std::nullopt);

  // A blank password clears both the stored hash and the running one.
  ASSERT_TRUE(save_text(R"({"party_password": "   "})"));
  EXPECT_EQ(running.back(), std::nullopt);
  EXPECT_FALSE(load_config(base).party.password_hash);
}

// A password that could not be saved never reaches the running party: the next start would not know it.
TEST_F(Preferences, APasswordThatCannotBeSavedLeavesTheRunningPartyAsItWas) {
  ASSERT_TRUE(save_text(R"({"mode": "dark"})"));
  fs::remove_all(base / "vornix_config.json");
  // A directory in the file's place makes the base save fail, while the profile's folder stays
  // writable.
  fs::create_directories(base / "vornix_config.json"); // the base folder's settings cannot be written
  EXPECT_FALSE(save_text(R"({"party_password": "secreto"})"));
  EXPECT_TRUE(running.empty());
}

TEST_F(Preferences, WallpaperSizeComesFromTheMatchingHistoryEntry) {
  write_file(active / "wallpaper" / "w.png", "W");
  auto config = load_config(active);
  config.ui.wallpaper_history = std::vector<WallpaperHistoryEntry>{
      {.id = "1", .path = "/elsewhere/x.png", .width = 1, .height = 1, .media_type = "image"},
      {.id = "2", .path = "vornix://data/wallpaper/w.png", .width = 1920, .height = 1080, .media_type = "video"},
  };
  ASSERT_TRUE(save_config(active, config));
  ASSERT_TRUE(save_text(R"({"wallpaper_path": "w.png"})"));

  // The mapping function receives the resolved absolute path, not the short name that was saved.
  auto p = get_app_preferences(active, [](const std::string &stored) { return "shown:" + stored; });
  EXPECT_EQ(p.wallpaper_path, "shown:" + (active / "wallpaper" / "w.png").string());
  EXPECT_EQ(p.wallpaper_width, 1920U);
  EXPECT_EQ(p.wallpaper_height, 1080U);
  EXPECT_EQ(p.wallpaper_media_type, "video");

  // An empty path clears the wallpaper, and the size and media type go with it although the
  // history still has the entry.
  ASSERT_TRUE(save_text(R"({"wallpaper_path": ""})"));
  p = get_app_preferences(active);
  EXPECT_FALSE(p.wallpaper_path);
  EXPECT_FALSE(p.wallpaper_width || p.wallpaper_height || p.wallpaper_media_type);
}

} // namespace
} // namespace vornix
