// The tag and organise commands through the dispatcher, on a real library database and real files.

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/testing/audio_fixtures.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;

class LibraryTagsCommands : public testing::CommandFixture {
protected:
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
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_NE(r.json.find(R"("album":"Disco")"), std::string::npos) << r.json;

  struct Case {
    std::string_view name;
    std::string args;
    std::string_view error_part;
  };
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

} // namespace
} // namespace vornix
