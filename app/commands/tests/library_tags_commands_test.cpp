// The tag and organise commands through the dispatcher, on a real library database and real files.

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/testing/audio_fixtures.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;

// Puts the track row in directly, apart from any file. Each test makes its own file, so the row's
// tags and the file's tags can differ on purpose.
class LibraryTagsCommands : public testing::CommandFixture {
protected:
  // The database lock lives until the end of this call, so the command run next finds it free. A
  // failed ASSERT here ends this helper only, not the test that called it.
  void add_track(const std::string& id, const fs::path& file, const std::string& album = "Album") {
    Track t;
    t.id = id;
    t.title = "Title";
    t.artist = "Artist";
    t.album = album;
    t.file_path = file.string();
    t.created_at = "2026-01-01T00:00:00Z";
    auto locked = state->db->lock();
    ASSERT_TRUE(locked);
    ASSERT_TRUE(upsert_track(**locked, t));
  }
};

TEST_F(LibraryTagsCommands, UpdateTrackMetadataAnswersTheStoredTrack) {
  const auto file = testing::make_audio(music_dir / "a.mp3", "sine=frequency=440:duration=0.3");
  add_track("t1", file);
  auto r = run("update_track_metadata", R"({"id":"t1","fields":{"title":"Nuevo","year":2001,"genre":null}})");
  ASSERT_TRUE(r.ok) << r.json;
  auto v = json::parse(r.json);
  ASSERT_TRUE(v);
  EXPECT_NE(r.json.find(R"("title":"Nuevo")"), std::string::npos) << r.json;
  EXPECT_NE(r.json.find(R"("year":2001)"), std::string::npos) << r.json;

  // The array form of the fields, in declaration order.
  r = run("update_track_metadata", R"({"id":"t1","fields":["Otro", null, "Disco"]})");
  // The three values fall on title, artist and album, which is why "Disco" turns up as the album.
  // The array stops before the later fields and is still accepted.
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_NE(r.json.find(R"("album":"Disco")"), std::string::npos) << r.json;

  struct Case {
    std::string_view name;
    std::string args;
    std::string_view error_part;
  };
  // The first case lies one below the lowest year, 1900. The next gets past its empty fields and
  // fails on the id; the last two fail on the shape of the arguments.
  const Case cases[] = {
      {"bad year", R"({"id":"t1","fields":{"year":1899}})", "año inválido (usa 1900–2100)"},
      {"unknown track", R"({"id":"zz","fields":{}})", "Pista no encontrada"},
      {"fields of a wrong type", R"({"id":"t1","fields":"x"})", "expected struct TrackMetadataUpdate"},
      {"no fields", R"({"id":"t1"})", "fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = run("update_track_metadata", c.args);
    ASSERT_TRUE(bad.answered);
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.error().find(c.error_part), std::string::npos) << bad.error();
  }
}

// A file that cannot take the edit keeps its tags, the row keeps them too, and the page hears why; the
// user's own lyrics file beside an edited track stays whatever the edit.
TEST_F(LibraryTagsCommands, TheRowFollowsTheFileAndTheUsersLyricsFileStays) {
  // The file says "Viejo" and the row says "Title", so the checks below can tell which of the two
  // an edit has touched.
  const auto locked = testing::make_audio(music_dir / "ro.mp3", "sine=frequency=440:duration=0.5", {"-metadata", "title=Viejo"});
  add_track("ro", locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  auto r = run("update_track_metadata", R"({"id":"ro","fields":{"title":"Nuevo"}})");
  // Write permission comes back before the first assertion, so a failing check can't end the test
  // with the file still read-only.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(r.answered);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error(), "no se pudo escribir en el archivo: el archivo es de solo lectura");
  EXPECT_EQ(testing::probe_file_tags(locked).at("title"), "Viejo");
  {
    // The block ends the lock before add_track below asks for the same database.
    auto db = lock_db(state->db);
    EXPECT_EQ((**get_track_by_id(**db, "ro")).title, "Title");
  }

  const auto file = testing::make_audio(music_dir / "song.mp3", "sine=frequency=440:duration=0.5");
  add_track("t2", file);
  // It shares the stem of song.mp3 and exists before the edit, so any rewrite by the command would
  // show in the exact comparison below.
  testing::write_file(music_dir / "song.lrc", "[00:01.00]mi letra");
  r = run("update_track_metadata", R"({"id":"t2","fields":{"title":"Otro título","artist":"Otra"}})");
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_EQ(testing::read_file(music_dir / "song.lrc"), "[00:01.00]mi letra");
}

// The steps build on each other: the template stored first is the one the preview falls back on,
// and the preview must leave the file in place for the apply that follows.
TEST_F(LibraryTagsCommands, OrganiseTemplatePreviewAndApply) {
  // Replies are JSON texts, hence the quotes inside the expected strings. This read comes before
  // any set, so it shows the default.
  EXPECT_EQ(run("get_organize_template").json, R"("{artist}/{album}/{track}.{ext}")");
  EXPECT_EQ(run("set_organize_template", R"({"template":"  {album}/{title}.{ext} "})").json, R"("{album}/{title}.{ext}")");
  EXPECT_EQ(run("get_organize_template").json, R"("{album}/{title}.{ext}")");
  EXPECT_FALSE(run("set_organize_template", "{}").ok);

  // Plain bytes are enough here: album and title in the target path come from the row, and only
  // the extension comes from the file name.
  const auto file = music_dir / "loose.mp3";
  testing::write_file(file, "bytes");
  add_track("t1", file, "Disco");
  // Without a template the configured one is used and answered.
  auto preview = run("preview_organize_cmd", R"({"template":null})");
  ASSERT_TRUE(preview.ok) << preview.json;
  // With album "Disco" and title "Title", {album}/{title}.{ext} gives Disco/Title.mp3 below the
  // music folder.
  const auto target = (music_dir / "Disco" / "Title.mp3").string();
  EXPECT_NE(preview.json.find(R"("to_path":")" + target + R"(","action":"move","reason":null)"), std::string::npos)
      << preview.json;
  EXPECT_NE(preview.json.find(
                R"("would_move":1,"duplicates":0,"already_organized":0,"skipped":0,"template":"{album}/{title}.{ext}"})"),
            std::string::npos)
      << preview.json;
  EXPECT_TRUE(fs::exists(file));

  // A template in the call wins over the stored one: the file lands in Artist/Title.mp3, not in
  // Disco/Title.mp3.
  auto applied = run("apply_organize_cmd", R"({"template":"{artist}/{title}.{ext}"})");
  ASSERT_TRUE(applied.ok) << applied.json;
  EXPECT_EQ(applied.json, R"({"moved":1,"skipped_duplicates":0,"skipped_other":0,"skipped_busy":0})");
  EXPECT_TRUE(fs::exists(music_dir / "Artist" / "Title.mp3"));
  EXPECT_FALSE(fs::exists(file));
}

} // namespace
} // namespace vornix
