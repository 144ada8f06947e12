/*
 * Runs the duplicate and archive commands by name with JSON arguments, then checks the reply text,
 * the database rows and the files on disk. One test takes generated audio through probe, scan,
 * list and dismiss; the tests on resolving and optimizing need no audio and put their groups
 * straight into the database. The helpers and the commands work on the same application state, so
 * rows added by a helper are what the next command sees.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "vornix/commands/page_access.hpp"
#include "vornix/db/duplicates_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/testing/audio_fixtures.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;

class AcousticCommands : public testing::CommandFixture {
protected:
  // The path is stored as given, relative to music_dir or absolute. The ASSERT macros return from
  // this helper alone, so a calling test goes on after a failure here.
  void add_track(const std::string& id, const std::string& file_path, std::optional<std::string> format = std::nullopt) {
    Track t;
    t.id = id;
    t.title = "Song " + id;
    t.artist = "Artist";
    t.album = "Album";
    t.file_path = file_path;
    t.format = std::move(format);
    t.created_at = "2024-01-01 00:00:00";
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE(upsert_track(**db, t));
  }
  // ASSERT macros need a void function, so a failed insert is recorded with EXPECT and answered
  // with 0. The ids need no matching track rows, which the tests use to make groups with missing
  // tracks.
  std::int64_t add_group(std::vector<std::string> ids) {
    auto db = lock_db(state->db);
    auto id = upsert_library_duplicate_group(**db, "cp:1,2", ids, 0.97);
    EXPECT_TRUE(id);
    return id ? *id : 0;
  }
  // The seed sets how fast the pitches change: the first voice steps through 220, 330, 440, 550
  // and 660 Hz, 3 steps a second for seed 1 and 4 for seed 2. The single quotes keep the commas of
  // the expression from splitting the ffmpeg filter.
  std::string tune(int seed) {
    return "aevalsrc='0.4*sin(2*PI*t*(220+110*mod(floor(t*(2+" + std::to_string(seed) +
           ")),5)))+0.2*sin(2*PI*t*(660+55*mod(floor(t*3*" + std::to_string(seed) + "),7)))':d=15:s=44100";
  }
};

TEST_F(AcousticCommands, ProbeThenScanFindsCopiesOfOneRecording) {
  testing::make_audio(music_dir / "a" / "one.flac", tune(1));
  // The same tune in a lossy format: the bytes differ from the FLAC, so a match has to come from
  // the sound.
  testing::make_audio(music_dir / "b" / "one.mp3", tune(1), {"-b:a", "160k"});
  testing::make_audio(music_dir / "other.flac", tune(2));
  add_track("t1", "a/one.flac", "flac");
  add_track("t2", (music_dir / "b" / "one.mp3").string(), "mp3"); // absolute paths are read where they are
  add_track("t3", "other.flac", "flac");

  EXPECT_EQ(run("fpcalc_available_cmd").json, "true");
  for (const auto* id : {"t1", "t2", "t3"}) {
    auto probe = run("probe_track_acoustic_fingerprint_cmd", std::string(R"({"trackId":")") + id + "\"}");
    ASSERT_TRUE(probe.ok) << probe.json;
    // The reply is a JSON string, so its opening quote is part of the compared text.
    EXPECT_TRUE(probe.json.starts_with("\"cp:")) << probe.json;
  }
  EXPECT_EQ(run("probe_track_acoustic_fingerprint_cmd", R"({"trackId":"nobody"})").json, "null");

  auto scan = run("scan_library_duplicates_cmd");
  ASSERT_TRUE(scan.ok) << scan.json;
  // t1 and t2 share seed 1 and form the one group; t3 is counted as processed but matches neither.
  EXPECT_EQ(scan.json, R"({"processed":3,"duplicatesFound":1,"pendingGroups":1})");
  auto groups = json::parse(run("get_library_duplicates_cmd").json);
  ASSERT_TRUE(groups && groups->is_array());
  ASSERT_EQ(groups->items.size(), 1u);
  EXPECT_EQ(json::to_text(*groups->items[0].find("trackIds")), R"(["t1","t2"])");
  EXPECT_EQ(json::to_text(*groups->items[0].find("suggestedKeeperId")), "\"t1\""); // flac before mp3

  // The id is kept as JSON text so that it can be spliced unchanged into the next arguments.
  const auto group_id = json::to_text(*groups->items[0].find("id"));
  EXPECT_EQ(run("dismiss_library_duplicate_cmd", R"({"groupId":)" + group_id + "}").json, "null");
  EXPECT_EQ(run("get_library_duplicates_cmd").json, "[]");
  // Both files are where they were.
  EXPECT_TRUE(fs::exists(music_dir / "a" / "one.flac"));
  EXPECT_TRUE(fs::exists(music_dir / "b" / "one.mp3"));
}

// A file that cannot be decoded gives a null reply, as an unknown track does, and the row is read
// directly to show that its fingerprint stays unset.
TEST_F(AcousticCommands, ProbeOfUnreadableFileStoresNothing) {
  testing::write_file(music_dir / "junk.flac", "not audio");
  add_track("j", "junk.flac");
  EXPECT_EQ(run("probe_track_acoustic_fingerprint_cmd", R"({"trackId":"j"})").json, "null");
  auto db = lock_db(state->db);
  auto t = get_track_by_id(**db, "j");
  ASSERT_TRUE(t && *t);
  EXPECT_EQ((*t)->acoustic_fingerprint, std::nullopt);
}

TEST_F(AcousticCommands, ResolveRefusalsLeaveTheGroupOpen) {
  add_track("k1", "/m/k1.flac", "flac");
  add_track("k2", "/m/k2.mp3", "mp3");
  // The live group has two tracks with rows and one id without; no id of the dead group has a row,
  // so it has nothing to suggest as keeper.
  const auto live = add_group({"k1", "k2", "ghost"});
  const auto dead = add_group({"d1", "d2"});
  struct Case {
    std::string args;
    std::string error;
  };
  // In order: an unknown group, a track outside the group, an empty choice, which is not taken as
  // no choice, an id differing only in case, and a group without a keeper.
  const std::vector<Case> cases{
      {R"({"groupId":999})", "Grupo de duplicados no encontrado"},
      {"{\"groupId\":" + std::to_string(live) + R"(,"keepTrackId":"x"})", "La pista a conservar no pertenece al grupo"},
      {"{\"groupId\":" + std::to_string(live) + R"(,"keepTrackId":""})", "La pista a conservar no pertenece al grupo"},
      {"{\"groupId\":" + std::to_string(live) + R"(,"keepTrackId":"K1"})", "La pista a conservar no pertenece al grupo"},
      {"{\"groupId\":" + std::to_string(dead) + "}", "No hay pista a conservar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = run("resolve_library_duplicate_cmd", c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error(), c.error);
  }
  // The last number is 2^63, one more than a signed 64-bit integer can hold. The exact wording is
  // left open; the error has to name the field.
  for (const std::string bad : {R"({"groupId":1.5})", R"({"groupId":"1"})", R"({})", R"({"groupId":9223372036854775808})"}) {
    SCOPED_TRACE(bad);
    auto r = run("resolve_library_duplicate_cmd", bad);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error().find("groupId"), std::string::npos) << r.error();
  }
  auto open = json::parse(run("get_library_duplicates_cmd").json);
  ASSERT_TRUE(open);
  // Both groups are still listed after the nine refused calls.
  EXPECT_EQ(open->items.size(), 2u);

  // A stored id whose track is gone may still be kept.
  auto kept = run("resolve_library_duplicate_cmd", "{\"groupId\":" + std::to_string(dead) + R"(,"keepTrackId":"d2"})");
  ASSERT_TRUE(kept.ok) << kept.json;
  EXPECT_NE(kept.json.find(R"("suggestedKeeperId":"d2")"), std::string::npos) << kept.json;
  // Without a choice the suggested keeper is kept; a closed group is not found again.
  auto resolved = run("resolve_library_duplicate_cmd", "{\"groupId\":" + std::to_string(live) + "}");
  ASSERT_TRUE(resolved.ok) << resolved.json;
  EXPECT_NE(resolved.json.find(R"("suggestedKeeperId":"k1")"), std::string::npos) << resolved.json;
  EXPECT_EQ(run("resolve_library_duplicate_cmd", "{\"groupId\":" + std::to_string(live) + "}").error(),
            "Grupo de duplicados no encontrado");
  // Dismissing a group that does not exist gives the same null as a dismissal that closes one.
  EXPECT_EQ(run("dismiss_library_duplicate_cmd", R"({"groupId":424242})").json, "null");
}

// Closing a group keeps the rows of the tracks that were not chosen: a2 is still found at the end.
// The group whose tracks have no rows has no keeper, so it stays open with an empty track list.
TEST_F(AcousticCommands, OptimizeClosesGroupsWithAKeeper) {
  EXPECT_EQ(run("optimize_library_duplicates_cmd").json, R"({"resolvedGroups":0,"keptTracks":[]})");
  add_track("a1", "/m/a1.flac", "flac");
  add_track("a2", "/m/a2.mp3", "mp3");
  add_group({"a1", "a2"});
  add_group({"gone1", "gone2"});
  EXPECT_EQ(run("optimize_library_duplicates_cmd").json, R"({"resolvedGroups":1,"keptTracks":["a1"]})");
  auto open = json::parse(run("get_library_duplicates_cmd").json);
  ASSERT_TRUE(open);
  ASSERT_EQ(open->items.size(), 1u);
  EXPECT_EQ(json::to_text(*open->items[0].find("tracks")), "[]");
  auto db = lock_db(state->db);
  EXPECT_TRUE(*get_track_by_id(**db, "a2"));
}

// Files move only into a folder the user chose in the folder dialog: a path a script names is refused and nothing
// moves, not even a folder of the user's that already exists.
TEST_F(AcousticCommands, ArchiveMovesFilesOnlyIntoAFolderChosenInTheDialog) {
  // Plain text is enough content, since the move expected below does not depend on decodable
  // audio.
  testing::write_file(music_dir / "old.flac", "flac");
  add_track("t1", "old.flac", "flac");
  const fs::path cold = home.home() / "Frio";
  fs::create_directories(cold);
  struct Case {
    std::string_view name;
    std::string cold_path;
  };
  const Case refused[] = {
      {"an existing folder not chosen", cold.string()},
      {"a folder yet to be made", (home.home() / "nuevo" / "x").string()},
      {"the data folder", data_dir.string()},
      {"a system folder", "/tmp"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = run("archive_stale_tracks_cmd", json::to_text(json::Value::object({{"coldPath", c.cold_path}})));
    EXPECT_EQ(r.error(), kProtectedWriteText);
    EXPECT_TRUE(fs::exists(music_dir / "old.flac"));
  }
  // The refusal has to come before any folder is made, so the parent of the second path must not
  // exist either.
  EXPECT_FALSE(fs::exists(home.home() / "nuevo"));
  // A blank path counts as no folder configured and gets its own message, not the one for a
  // protected place.
  EXPECT_EQ(run("archive_stale_tracks_cmd", R"({"coldPath":"  "})").error(), "Configura una carpeta de cold storage");

  // This is the same folder as in the first refused case; what differs is that the path now comes
  // from pick.
  auto r = run("archive_stale_tracks_cmd", json::to_text(json::Value::object({{"coldPath", pick(cold, PickKind::Folder)}})));
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"({"archived":1,"skipped":0,"errors":[]})");
  EXPECT_FALSE(fs::exists(music_dir / "old.flac"));
  // The target is built from the row's artist, album and title, with the extension of the file.
  EXPECT_TRUE(fs::exists(cold / "Artist" / "Album" / "Song t1.flac"));
}

} // namespace
} // namespace vornix
