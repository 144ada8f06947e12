#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "vornix/commands/page_access.hpp"
#include "vornix/cover/thumbs.hpp"
#include "vornix/db/playlists_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/oxe_engine/status.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/protected_files.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// The bytes as the page sends them: a JSON array of integers.
std::string byte_array(std::string_view bytes) {
  std::string out = "[";
  for (unsigned char c : bytes) out += fmt::format("{}{}", out.size() > 1 ? "," : "", static_cast<int>(c));
  return out + "]";
}

class CoverCommands : public testing::CommandFixture {
protected:
  void add_track(const std::string& id, const fs::path& file) {
    Track t;
    t.id = id;
    t.title = "t";
    t.artist = "a";
    t.album = "b";
    t.file_path = file.native();
    t.created_at = "2024-01-01T00:00:00Z";
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE(upsert_track(**db, t));
  }
  // What the page does with a reference: resolve it, then load the file through the asset scheme (whose
  // decision the bridge's file route shares).
  std::optional<fs::path> shown(const std::string& reference) {
    auto resolved = run("resolve_vornix_uri_cmd", R"({"uri":)" + json::quote(reference) + "}");
    EXPECT_TRUE(resolved.ok) << resolved.json;
    if (!resolved.ok) return std::nullopt;
    return page_asset_file(*state, testing::asset_url_path(resolved.error()));
  }
};

TEST_F(CoverCommands, ATrackCoverIsShownThroughItsTrackReference) {
  const auto audio = testing::make_audio(music_dir / "Album" / "a.mp3", "sine=duration=1");
  add_track("t1", audio);
  const std::string image = "\xff\xd8\xff\xe0 not really a picture";
  auto r = run("save_track_cover", R"({"trackId":"t1","imageBytes":)" + byte_array(image) + "}");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, json::quote((music_dir / "Album" / "cover.jpg").native()));

  const auto file = shown("vornix://track/t1/cover");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, fs::canonical(music_dir / "Album" / "cover.jpg"));
  EXPECT_EQ(read_file(*file), image);
}

// The folder's cover.jpg is a JPEG whatever the picture came as, and reads like the folder's music does.
TEST_F(CoverCommands, APngCoverBecomesAJpegCoverFileWithTheFoldersMode) {
  const auto audio = testing::make_audio(music_dir / "Disco" / "a.flac", "sine=duration=1");
  fs::permissions(audio, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  add_track("t1", audio);
  const fs::path png = home.home() / "portada.png";
  ASSERT_EQ(testing::run_program(
                {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=32x24", "-frames:v", "1", png.string()}),
            0);
  auto r = run("save_track_cover", R"({"trackId":"t1","imageBytes":)" + byte_array(read_file(png)) + "}");
  ASSERT_TRUE(r.ok) << r.json;
  const std::string cover = read_file(music_dir / "Disco" / "cover.jpg");
  ASSERT_GE(cover.size(), 3u);
  EXPECT_EQ(cover.substr(0, 3), "\xff\xd8\xff") << "cover.jpg holds no JPEG";
  EXPECT_EQ(fs::status(music_dir / "Disco" / "cover.jpg").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(CoverCommands, APlaylistCoverIsShownThroughItsDataReference) {
  std::string id;
  {
    auto db = lock_db(state->db);
    auto p = insert_playlist(**db, {.name = "Mix"});
    ASSERT_TRUE(p);
    id = p->id;
  }
  auto r = run("save_playlist_cover", fmt::format(R"({{"playlistId":"{}","imageBytes":{}}})", id, byte_array("\xff\xd8\xff!")));
  ASSERT_TRUE(r.ok) << r.json;
  auto playlist = json::parse(r.json);
  ASSERT_TRUE(playlist);
  const std::string reference = playlist->find("cover_path")->text;
  EXPECT_EQ(reference, "vornix://data/playlists/" + id + ".jpg");
  const auto file = shown(reference);
  ASSERT_TRUE(file);
  EXPECT_EQ(read_file(*file), "\xff\xd8\xff!");
}

TEST_F(CoverCommands, ArgumentsAreCheckedBeforeAnythingRuns) {
  struct Case {
    std::string command;
    std::string args;
    std::string error_start;
  };
  const Case cases[] = {
      {"save_track_cover", R"({"trackId":"t1","imageBytes":[1,256]})",
       "invalid args `imageBytes` for command `save_track_cover`"},
      {"save_track_cover", R"({"trackId":"t1","imageBytes":[-1]})", "invalid args `imageBytes` for command `save_track_cover`"},
      {"save_track_cover", R"({"trackId":7,"imageBytes":[]})", "invalid args `trackId` for command `save_track_cover`"},
      {"save_track_cover", R"({"imageBytes":[]})",
       "invalid args `trackId` for command `save_track_cover`: command save_track_cover missing required key trackId"},
      {"save_track_cover", R"({"trackId":"nobody","imageBytes":[]})", "Pista no encontrada"},
      {"save_playlist_cover", R"({"playlistId":"p","imageBytes":[300]})",
       "invalid args `imageBytes` for command `save_playlist_cover`"},
      {"save_playlist_cover", R"({"playlistId":"nobody","imageBytes":[]})", "Playlist no encontrada"},
      {"save_playlist_cover", R"({"playlistId":"../x","imageBytes":[]})", "IPC: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = run(c.command, c.args);
    ASSERT_TRUE(r.answered);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
  }
  EXPECT_FALSE(fs::exists(data_dir / "playlists"));
}

// The engine's status report counts the cover thumbnails with the other in-memory caches once the entry point has
// installed the application.
TEST_F(CoverCommands, TheEngineStatusCountsCoverThumbnails) {
  invalidate_cover_thumb_cache();
  set_command_application(nullptr);
  const auto before = oxe_status_snapshot().cache_entries;
  testing::write_file(data_dir / "a.png", "tiny");
  testing::write_file(data_dir / "b.png", "tiny");
  ASSERT_TRUE(cover_data_url((data_dir / "a.png").native()));
  ASSERT_TRUE(cover_data_url((data_dir / "b.png").native()));
  EXPECT_EQ(oxe_status_snapshot().cache_entries, before + 2);
  invalidate_cover_thumb_cache();
  EXPECT_EQ(oxe_status_snapshot().cache_entries, before);
  set_oxe_cache_figures_source({});
}

} // namespace
} // namespace vornix
