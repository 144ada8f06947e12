// The polling and cleaning commands through the dispatcher, with a fake yt-dlp first on PATH.

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "command_fixture.hpp"
#include "vornix/config/watched_playlists.hpp"
#include "vornix/db/track_store.hpp"

namespace vornix {
namespace {

class PlaylistWatchCommands : public testing::CommandFixture {
protected:
  void SetUp() override {
    CommandFixture::SetUp();
    const std::filesystem::path bin = home.home() / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream script(bin / "yt-dlp");
    script << "#!/bin/sh\nprintf 'https://n.test/1\\r\\nNA\\nhttps://n.test/2\\n'\n";
    script.close();
    ::chmod((bin / "yt-dlp").c_str(), 0755);
    const char* path = std::getenv("PATH");
    env.set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  }
  testing::ScopedEnv env;
};

TEST_F(PlaylistWatchCommands, PollOneAndAll) {
  ASSERT_TRUE(save_watched_playlists(data_dir, {WatchedPlaylist{.id = "w", .label = "L", .url = "https://list.test/p"}}));

  const auto missing = run("poll_watched_playlist_cmd", "{}");
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.error(), "invalid args `playlistId` for command `poll_watched_playlist_cmd`: command "
                             "poll_watched_playlist_cmd missing required key playlistId");
  const auto unknown = run("poll_watched_playlist_cmd", R"({"playlistId":"nope"})");
  ASSERT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.error(), "Playlist vigilada no encontrada");

  const auto one = run("poll_watched_playlist_cmd", R"({"playlistId":"w"})");
  ASSERT_TRUE(one.ok) << one.json;
  EXPECT_EQ(one.json, R"({"playlistId":"w","newUrls":["https://n.test/1","https://n.test/2"],"queued":2})");
  EXPECT_FALSE(load_playlist_watch_scheduler(data_dir).last_run_at); // polling one does not stamp the run

  const auto all = run("poll_all_watched_playlists_cmd");
  ASSERT_TRUE(all.ok) << all.json;
  EXPECT_EQ(all.json, R"({"playlists":[{"playlistId":"w","newUrls":[],"queued":0}],"totalQueued":0})");
  EXPECT_TRUE(load_playlist_watch_scheduler(data_dir).last_run_at);
}

TEST_F(PlaylistWatchCommands, BatchCleanMetadata) {
  Track t;
  t.id = "t1";
  t.title = "song   title [Official Video]";
  t.artist = "ACDC";
  t.album = "B";
  t.file_path = "/music/t1.mp3";
  t.created_at = "2024-01-01T00:00:00Z";
  {
    auto db = state->db->lock();
    ASSERT_TRUE(db);
    ASSERT_TRUE(upsert_track(**db, t));
  }
  const auto plain = run("batch_clean_metadata_cmd", R"({"titleCase":false})");
  ASSERT_TRUE(plain.ok) << plain.json;
  EXPECT_EQ(plain.json, R"({"tracksUpdated":1,"titlesCleaned":1,"artistsCleaned":0})");
  const auto cased = run("batch_clean_metadata_cmd", R"({"titleCase":null})");
  ASSERT_TRUE(cased.ok) << cased.json;
  EXPECT_EQ(cased.json, R"({"tracksUpdated":1,"titlesCleaned":1,"artistsCleaned":1})");
  const auto wrong = run("batch_clean_metadata_cmd", R"({"titleCase":"yes"})");
  EXPECT_FALSE(wrong.ok);
}

} // namespace
} // namespace vornix
