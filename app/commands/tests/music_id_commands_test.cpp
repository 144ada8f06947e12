/*
 * Checks the song identification commands against an identity stored beforehand, then the link
 * from the page's playback event to the background budget. The seeded track has a stored answer
 * but no audio file, so the `source` in a reply tells two paths apart: "cache" for the stored
 * identity, "file_missing" for a real run. The last test uses no fixture and registers an
 * Application itself, because the event is delivered through it.
 */
#include <string>

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "vornix/commands/invocation.hpp"
#include "vornix/db/identity_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/governor/budget.hpp"

namespace vornix {
namespace {

class MusicIdCommands : public testing::CommandFixture {
protected:
  // A track whose file does not exist, identified earlier as "Known" by "Someone".
  void add_identified(const std::string& id) {
    Track t;
    t.id = id;
    t.title = "Track 01";
    t.file_path = id + ".flac";
    t.created_at = "2024-01-01T00:00:00Z";
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE(upsert_track(**db, t));
    // The composition is stored before the identity row that refers to it by comp_k.
    ASSERT_TRUE(upsert_composition((**db).writer, Composition{.id = "comp_k", .title = "Known", .artist_credit = "Someone"}));
    ASSERT_TRUE(upsert_track_identity_map((**db).writer, TrackIdentity{.track_id = id,
                                                                       .composition_id = "comp_k",
                                                                       .confidence = 0.8,
                                                                       .confidence_tier = "confirmed",
                                                                       .composition_confidence = 0.8,
                                                                       .composition_tier = "confirmed"}));
  }
  // Gives an empty string when there is no source, so the caller's comparison fails with a message
  // instead of reading through a null pointer.
  std::string source_of(const testing::Reply& r) {
    auto v = json::parse(r.json);
    EXPECT_TRUE(v && v->is_object()) << r.json;
    return v && v->find("source") ? v->find("source")->text : std::string();
  }
};

TEST_F(MusicIdCommands, StoredAnswersForceAndTheUsersVerdict) {
  add_identified("t1");
  for (const std::string args :
       {R"({"trackId":"t1"})", R"({"trackId":"t1","force":null})", R"({"trackId":"t1","force":false})"}) {
    SCOPED_TRACE(args);
    auto r = run("identify_song_cmd", args);
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(source_of(r), "cache");
    EXPECT_NE(r.json.find(R"("fromCache":true)"), std::string::npos) << r.json;
  }
  // Forced, the identification runs and finds the file gone: a result, not an error.
  auto forced = run("identify_song_cmd", R"({"trackId":"t1","force":true})");
  ASSERT_TRUE(forced.ok) << forced.json;
  EXPECT_EQ(source_of(forced), "file_missing");

  // The forced run ended in file_missing without replacing the stored identity, which is still
  // served.
  auto stored = run("get_track_identity_cmd", R"({"trackId":"t1"})");
  ASSERT_TRUE(stored.ok) << stored.json;
  EXPECT_EQ(source_of(stored), "cache");

  auto marked = run("mark_identity_incorrect_cmd", R"({"trackId":"t1"})");
  ASSERT_TRUE(marked.ok) << marked.json;
  EXPECT_EQ(marked.json, "null");
  EXPECT_EQ(run("get_track_identity_cmd", R"({"trackId":"t1"})").json, "null");
  // With the stored answer rejected, even an unforced call has to run the identification, and so
  // ends at the absent file.
  auto afresh = run("identify_song_cmd", R"({"trackId":"t1"})");
  ASSERT_TRUE(afresh.ok) << afresh.json;
  EXPECT_EQ(source_of(afresh), "file_missing");

  // Marking an id that has no track succeeds and stores nothing that can be read back; identifying
  // the same id is an error.
  auto unknown = run("mark_identity_incorrect_cmd", R"({"trackId":"nobody"})");
  EXPECT_TRUE(unknown.ok);
  EXPECT_EQ(run("get_track_identity_cmd", R"({"trackId":"nobody"})").json, "null");
  auto missing = run("identify_song_cmd", R"({"trackId":"nobody"})");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error(), "track not found");
}

TEST_F(MusicIdCommands, ArgumentsAreCheckedBeforeTheBody) {
  for (const std::string name : {"identify_song_cmd", "get_track_identity_cmd", "mark_identity_incorrect_cmd"}) {
    SCOPED_TRACE(name);
    auto r = run(name, "{}");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error(), invalid_args_text("trackId", name, missing_key_text(name, "trackId")));
  }
  auto wrong = run("scan_acoustic_metadata_cmd", R"({"limit":-1})");
  EXPECT_FALSE(wrong.ok);
}

TEST_F(MusicIdCommands, FiguresAndTheMetadataScanAnswerInTheirShapes) {
  auto figures = run("get_music_pipeline_metrics_cmd");
  ASSERT_TRUE(figures.ok) << figures.json;
  // Only the opening key and one later key are checked, not the figures themselves.
  EXPECT_TRUE(figures.json.starts_with(R"({"idMs":)")) << figures.json;
  EXPECT_NE(figures.json.find(R"("lastCalibrate":)"), std::string::npos);

  auto scan = run("scan_acoustic_metadata_cmd", R"({"limit":null})");
  ASSERT_TRUE(scan.ok) << scan.json;
  // No track was added, so the scan finds nothing to do and still answers with every count at zero
  // and an empty list.
  EXPECT_EQ(scan.json, R"({"scanned":0,"matched":0,"repairs":[]})");
}

} // namespace
} // namespace vornix

namespace vornix {
namespace {

TEST(AudioPlayingSources, ThePagesPlayerStateIsTheWindowsPlaybackFlag) {
  auto app = std::make_shared<Application>();
  set_command_application(app);
  app->events().deliver_from_frontend("vornix-playback-state-updated", R"({"trackId":"t","isPlaying":true})");
  EXPECT_TRUE(is_audio_playing());
  EXPECT_EQ(background_budget().budget_class, BudgetClass::playback_protected);
  app->events().deliver_from_frontend("vornix-playback-state-updated", R"({"trackId":"t","isPlaying":false})");
  EXPECT_FALSE(is_audio_playing());
  // The registration would otherwise outlast this test. The checks above are EXPECTs, which do not
  // end the test, so this line is reached even when one of them fails.
  set_command_application(nullptr);
}

} // namespace
} // namespace vornix
