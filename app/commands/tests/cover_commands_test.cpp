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
  // The size is above 1 once something follows the bracket, so the first number gets no comma.
  // Reading each byte as unsigned char keeps it in 0 to 255: "\xff\xd8" becomes [255,216], where a
  // signed char would give negatives. Empty input gives [].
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
    // The lock lives until this helper returns, so it is released before a test runs a command. A
    // failed ASSERT here leaves only the helper, and the calling test carries on.
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE(upsert_track(**db, t));
  }
  // A real picture made by ffmpeg, read back as the bytes the page sends.
  std::string picture(const std::string& name) {
    const fs::path file = home.home() / name;
    // EXPECT is used because the ASSERT macros need a function returning void. ffmpeg picks the
    // output format from the extension of name, so "x.jpg" gives a JPEG and "x.png" a PNG.
    EXPECT_EQ(testing::run_program(
                  {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=blue:s=24x16", "-frames:v", "1", file.string()}),
              0);
    return read_file(file);
  }
  // What the page does with a reference: resolve it, then load the file through the asset scheme (whose
  // decision the bridge's file route shares).
  std::optional<fs::path> shown(const std::string& reference) {
    auto resolved = run("resolve_vornix_uri_cmd", R"({"uri":)" + json::quote(reference) + "}");
    EXPECT_TRUE(resolved.ok) << resolved.json;
    if (!resolved.ok) return std::nullopt;
    // error() is read on a successful answer too: here its text is the resolved path, which
    // asset_url_path turns into the form page_asset_file takes.
    return page_asset_file(*state, testing::asset_url_path(resolved.error()));
  }
};

TEST_F(CoverCommands, ATrackCoverIsShownThroughItsTrackReference) {
  const auto audio = testing::make_audio(music_dir / "Album" / "a.mp3", "sine=duration=1");
  add_track("t1", audio);
  const std::string image = picture("portada.jpg");
  ASSERT_EQ(image.substr(0, 3), "\xff\xd8\xff");
  auto r = run("save_track_cover", R"({"trackId":"t1","imageBytes":)" + byte_array(image) + "}");
  ASSERT_TRUE(r.ok) << r.json;
  // The answer is a JSON string, so the expected path is quoted before comparing.
  EXPECT_EQ(r.json, json::quote((music_dir / "Album" / "cover.jpg").native()));

  const auto file = shown("vornix://track/t1/cover");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, fs::canonical(music_dir / "Album" / "cover.jpg"));
  // A picture that is already a JPEG must be stored byte for byte; encoding it again would break
  // this equality.
  EXPECT_EQ(read_file(*file), image);
}

// The folder's cover.jpg is a JPEG whatever the picture came as, and reads like the folder's music does.
TEST_F(CoverCommands, APngCoverBecomesAJpegCoverFileWithTheFoldersMode) {
  const auto audio = testing::make_audio(music_dir / "Disco" / "a.flac", "sine=duration=1");
  // Setting the mode to 0644 explicitly makes the expected value below independent of the umask
  // the test runs under.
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
  // Masking with perms::all leaves the nine rwx bits, so a setgid or sticky bit cannot affect the
  // comparison.
  EXPECT_EQ(fs::status(music_dir / "Disco" / "cover.jpg").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(CoverCommands, APlaylistCoverIsShownThroughItsDataReference) {
  std::string id;
  {
    // The block drops the database lock before the command runs; only the id outlives it.
    auto db = lock_db(state->db);
    auto p = insert_playlist(**db, {.name = "Mix"});
    ASSERT_TRUE(p);
    id = p->id;
  }
  const std::string jpeg = picture("lista.jpg");
  auto r = run("save_playlist_cover", fmt::format(R"({{"playlistId":"{}","imageBytes":{}}})", id, byte_array(jpeg)));
  ASSERT_TRUE(r.ok) << r.json;
  auto playlist = json::parse(r.json);
  ASSERT_TRUE(playlist);
  const std::string reference = playlist->find("cover_path")->text;
  EXPECT_EQ(reference, "vornix://data/playlists/" + id + ".jpg");
  const auto file = shown(reference);
  ASSERT_TRUE(file);
  EXPECT_EQ(read_file(*file), jpeg);
}

// Bytes that only look like a picture by their first bytes are refused with a clear message, and
// nothing is stored in their place.
TEST_F(CoverCommands, BytesThatAreNoPictureAreRefused) {
  const auto audio = testing::make_audio(music_dir / "Album" / "a.flac", "sine=duration=1");
  add_track("t1", audio);
  std::string playlist;
  {
    auto db = lock_db(state->db);
    auto p = insert_playlist(**db, {.name = "Mix"});
    ASSERT_TRUE(p);
    playlist = p->id;
  }
  ASSERT_TRUE(run("create_profile", R"({"input":{"display_name":"Ana"}})").ok);
  const std::string png = picture("foto.png");
  // A PNG starts with an 8-byte signature and a 25-byte IHDR chunk, 33 bytes in all. Forty bytes
  // therefore keep a valid header with the picture's size but stop inside the next chunk's header,
  // so no pixels remain.
  std::string cut_png = png.substr(0, 40);
  struct Bad {
    std::string name;
    std::string bytes;
  };
  const std::vector<Bad> bad = {{"text", "hola, esto no es una foto"},
                                {"JPEG signature over text", "\xff\xd8\xff\xe0 not really a picture"},
                                {"PNG signature over text", "\x89PNG\r\n\x1a\n and then nothing"},
                                {"PNG cut before its pixels", cut_png}};
  struct Command {
    std::string name;
    // The start of the JSON object up to the imageBytes key, with its trailing comma if another
    // key comes first. The loop appends the key, the array and the closing brace.
    std::string args_head;
    std::string error;
  };
  const std::vector<Command> commands = {
      {"save_profile_avatar_cmd", "{", "La imagen del avatar no es una imagen PNG, JPEG, GIF, WebP o BMP que se pueda abrir"},
      {"save_profile_banner_cmd", "{", "La imagen del banner no es una imagen PNG, JPEG, GIF, WebP o BMP que se pueda abrir"},
      {"save_track_cover", R"({"trackId":"t1",)", "No se pudo leer la portada"},
      {"save_playlist_cover", R"({"playlistId":")" + playlist + "\",", "No se pudo leer la portada"},
  };
  for (const auto& c : commands) {
    for (const auto& b : bad) {
      SCOPED_TRACE(c.name + ": " + b.name);
      auto r = run(c.name, c.args_head + R"("imageBytes":)" + byte_array(b.bytes) + "}");
      EXPECT_FALSE(r.ok) << r.json;
      EXPECT_EQ(r.error(), c.error);
    }
    SCOPED_TRACE(c.name + ": a real picture");
    // These checks come before the real picture is saved, so a file found here was left by a
    // refused attempt.
    EXPECT_FALSE(fs::exists(music_dir / "Album" / "cover.jpg"));
    EXPECT_FALSE(fs::exists(data_dir / "profile" / "avatar.png"));
    EXPECT_FALSE(fs::exists(data_dir / "profile" / "banner.png"));
    // The same command and arguments must succeed with a whole PNG, which shows that the refusals
    // above came from the bytes alone.
    auto r = run(c.name, c.args_head + R"("imageBytes":)" + byte_array(png) + "}");
    EXPECT_TRUE(r.ok) << r.json;
    // What the real picture stored is removed so that the next command's absence checks start
    // clean; a leftover avatar.png, for instance, would fail the banner round.
    if (c.name == "save_track_cover") fs::remove(music_dir / "Album" / "cover.jpg");
    if (c.name.starts_with("save_profile")) fs::remove_all(data_dir / "profile");
  }
}

TEST_F(CoverCommands, ArgumentsAreCheckedBeforeAnythingRuns) {
  struct Case {
    std::string command;
    std::string args;
    std::string error_start;
  };
  // This test adds no track or playlist, so an argument error for "t1" or "p" shows that the
  // arguments are checked before the lookup. 256 and -1 sit just outside the byte range. The
  // "nobody" rows send an empty image and still expect the not-found message, so the id is looked
  // up before the picture is judged.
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
    // Only the start is compared, which lets a row such as "IPC: " leave the rest of the message
    // open.
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
  }
  EXPECT_FALSE(fs::exists(data_dir / "playlists"));
}

// The engine's status report counts the cover thumbnails with the other in-memory caches once the entry point has
// installed the application.
TEST_F(CoverCommands, TheEngineStatusCountsCoverThumbnails) {
  // Emptying the cache first keeps thumbnails from earlier tests out of the starting count.
  invalidate_cover_thumb_cache();
  set_command_application(nullptr);
  const auto before = oxe_status_snapshot().cache_entries;
  testing::write_file(data_dir / "a.png", "tiny");
  testing::write_file(data_dir / "b.png", "tiny");
  // Two different paths are needed for two new entries. The content is not a real picture, yet
  // cover_data_url must still succeed.
  ASSERT_TRUE(cover_data_url((data_dir / "a.png").native()));
  ASSERT_TRUE(cover_data_url((data_dir / "b.png").native()));
  // The count is compared with the starting figure, since other caches may already hold entries.
  EXPECT_EQ(oxe_status_snapshot().cache_entries, before + 2);
  invalidate_cover_thumb_cache();
  EXPECT_EQ(oxe_status_snapshot().cache_entries, before);
  // The figures source outlives this test, so it is replaced with an empty one at the end.
  set_oxe_cache_figures_source({});
}

} // namespace
} // namespace vornix
