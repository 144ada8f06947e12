#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "vornix/commands/app_commands.hpp"
#include "vornix/commands/page_access.hpp"
#include "vornix/db/database.hpp"
#include "vornix/testing/protected_files.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class PageAccess : public testing::CommandFixture {
protected:
  void add_track(const fs::path& file, const fs::path& cover) {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE((**db).writer.execute(
        "INSERT INTO tracks (id, title, artist, album, file_path, cover_path, created_at) VALUES (?1,'t','a','b',?2,?3,'now')",
        file.filename().string(), file.string(), cover.string()));
  }
};

// One table of state and secret files against every door: the asset scheme's decision (which the bridge's file
// route shares), the text-file commands by vornix:// reference and by plain relative path, and vornix:// resolution.
TEST_F(PageAccess, NoDoorOpensAStateOrSecretFile) {
  testing::write_protected_data_files(data_dir);
  for (std::string_view name : testing::kProtectedDataFiles) {
    SCOPED_TRACE(name);
    const fs::path file = data_dir / name;
    const std::string before = read_file(file);
    const std::string link = "vornix://data/" + std::string(name);
    EXPECT_FALSE(page_asset_file(*state, testing::asset_url_path(file)).has_value());
    for (const std::string& ref : {link, std::string(name)}) {
      const std::string path = json::quote(ref);
      EXPECT_EQ(run("read_text_file_cmd", R"({"path":)" + path + "}").error(), kProtectedReadText);
      EXPECT_EQ(run("write_text_file_cmd", R"({"path":)" + path + R"(,"contents":""})").error(), kProtectedWriteText);
    }
    EXPECT_EQ(run("resolve_vornix_uri_cmd", R"({"uri":)" + json::quote(link) + "}").error(), kProtectedReadText);
    EXPECT_EQ(read_file(file), before);
  }
}

TEST_F(PageAccess, TheDoorsOpenWhatThePageNeedsAndNothingBeside) {
  write_file(data_dir / "profile" / "avatar.png", "png");
  write_file(data_dir / "wallpaper" / "w.jpg", "jpg");
  write_file(data_dir / "playlists" / "p1.jpg", "jpg");
  write_file(data_dir / "themes" / "neon" / "style.css", "a{}");
  write_file(data_dir / "notas" / "a.txt", "uno");
  write_file(music_dir / "a.flac", "flac");
  write_file(music_dir / "b.flac", "flac");
  write_file(data_dir / "covers" / "a.jpg", "jpg");
  write_file(music_dir / "picked.m3u", "#EXTM3U");
  add_track(music_dir / "a.flac", data_dir / "covers" / "a.jpg");
  {
    auto guard = state->path_guard.lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE((**guard).register_path_token("dialog", music_dir / "picked.m3u").has_value());
  }
  struct Case {
    fs::path file;
    bool viewed;
  };
  const Case cases[] = {
      {data_dir / "profile" / "avatar.png", true},
      {data_dir / "wallpaper" / "w.jpg", true},
      {data_dir / "playlists" / "p1.jpg", true},
      {data_dir / "themes" / "neon" / "style.css", true},
      {music_dir / "a.flac", true},
      {data_dir / "covers" / "a.jpg", true},
      {music_dir / "picked.m3u", true},
      {music_dir / "b.flac", false},
      {data_dir / "notas" / "a.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    EXPECT_EQ(page_asset_file(*state, testing::asset_url_path(c.file)).has_value(), c.viewed);
  }
  // The pictures the profile views resolve, as before.
  EXPECT_EQ(run("resolve_vornix_uri_cmd", R"({"uri":"vornix://data/profile/avatar.png"})").json,
            json::quote(fs::canonical(data_dir / "profile" / "avatar.png").string()));
  // Text: a theme's style sheet and a picked list; not any file of the data folder.
  EXPECT_EQ(run("read_text_file_cmd", R"({"path":"vornix://data/themes/neon/style.css"})").json, "\"a{}\"");
  EXPECT_EQ(run("write_text_file_cmd", R"({"path":"themes/neon/nuevo.css","contents":"b{}"})").json, "null");
  EXPECT_EQ(read_file(data_dir / "themes" / "neon" / "nuevo.css"), "b{}");
  EXPECT_EQ(run("read_text_file_cmd", R"({"path":"vornix://data/notas/a.txt"})").error(), kProtectedReadText);
  EXPECT_EQ(run("write_text_file_cmd", R"({"path":"notas/a.txt","contents":"x"})").error(), kProtectedWriteText);
  EXPECT_EQ(run("read_text_file_cmd", R"({"path":"vornix://track/a.flac"})").error(), kProtectedReadText);
  EXPECT_EQ(read_file(data_dir / "notas" / "a.txt"), "uno");
}

// The page cannot know the process's working folder: a relative path names a file of the data folder.
TEST_F(PageAccess, RelativePathsAreTakenFromTheDataFolder) {
  write_file(data_dir / "themes" / "neon" / "style.css", "datos");
  write_file(music_dir / "themes" / "neon" / "style.css", "carpeta de trabajo");
  const fs::path old_cwd = fs::current_path();
  fs::current_path(music_dir);
  const auto read = run("read_text_file_cmd", R"({"path":"themes/neon/style.css"})");
  const auto written = run("write_text_file_cmd", R"({"path":"themes/neon/otro.css","contents":"x"})");
  fs::current_path(old_cwd);
  EXPECT_EQ(read.json, "\"datos\"");
  EXPECT_EQ(written.json, "null");
  EXPECT_TRUE(fs::exists(data_dir / "themes" / "neon" / "otro.css"));
  EXPECT_FALSE(fs::exists(music_dir / "themes" / "neon" / "otro.css"));
}

} // namespace
} // namespace vornix
