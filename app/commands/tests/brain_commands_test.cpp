// The brain commands through the dispatcher on a real library and the brain file beside it.

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include <future>

#include "vornix/brain/brain_db.hpp"
#include "vornix/brain/similar.hpp"
#include "vornix/brain/store.hpp"
#include "vornix/commands/dispatcher.hpp"
#include "vornix/db/track_data.hpp"
#include "vornix/db/track_store.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;
using testing::CommandFixture;

// Sends brain commands by name with JSON arguments to a library in a temporary home, then compares
// the answers with what the brain file holds. Tracks enter the library through add, under its
// lock; run sends a command and waits for its answer, async ones included; brain opens the brain
// file of a given data folder, so that a test can seed it before a call or read it after. Blocks
// that lock the library or open the brain end before the next command is sent.
class BrainCommands : public CommandFixture {
protected:
  void add(const std::string& id, std::string artist = "Nova") {
    Track t;
    t.id = id;
    t.title = "T";
    t.artist = std::move(artist);
    t.album = "A";
    t.file_path = (music_dir / (id + ".flac")).string();
    t.created_at = "2024-01-01T00:00:00Z";
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE(upsert_track(**db, t));
  }
  BrainDb brain(const fs::path& dir) {
    auto b = open_brain_db(dir);
    EXPECT_TRUE(b);
    return std::move(*b);
  }
};

TEST_F(BrainCommands, CrossfadePlanReportsStoredLevelsAndArgumentErrors) {
  auto r = run("get_crossfade_dj_duration_cmd", R"({"fromTrackId":"a","toTrackId":"b","fallbackMs":1000})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"({"duration_ms":6000,"tail_rms":null,"attack_rms":null})");
  {
    auto b = brain(data_dir);
    // Each track gets two levels, and the plan takes the first of the track that ends (0.1) and
    // the second of the one that starts (0.5). The two 0.9s would show in the answer if a side
    // were swapped.
    ASSERT_TRUE(upsert_crossfade_analysis(b, "a", 0.1, 0.9, "x"));
    ASSERT_TRUE(upsert_crossfade_analysis(b, "b", 0.9, 0.5, "x"));
  }
  r = run("get_crossfade_dj_duration_cmd", R"({"fromTrackId":"a","toTrackId":"b","fallbackMs":1000})");
  EXPECT_EQ(r.json, R"({"duration_ms":800,"tail_rms":0.1,"attack_rms":0.5})");
  r = run("get_crossfade_dj_duration_cmd", R"({"fromTrackId":"a","toTrackId":"b","fallbackMs":-1})");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error().find("fallbackMs"), std::string::npos) << r.error();
}

TEST_F(BrainCommands, PrefetchRegistrationSkipsUnknownIdsAndKeepsTheHigherPriority) {
  add("t1");
  // No priority is given here, and the entry is queued at 5; the later request for 2 must neither
  // lower it nor add a second row.
  ASSERT_TRUE(run("register_brain_prefetch_tracks_cmd", R"({"trackIds":["nobody","t1"]})").ok);
  ASSERT_TRUE(run("register_brain_prefetch_tracks_cmd", R"({"trackIds":["t1"],"priority":2})").ok);
  auto b = brain(data_dir);
  auto queue = *list_prefetch_queue(b, 10);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].priority, 5);
  EXPECT_EQ(queue[0].file_path, (music_dir / "t1.flac").string());
}

TEST_F(BrainCommands, ShuffleBumpImportAndSummary) {
  EXPECT_EQ(run("get_shuffle_affinity_cmd").json, R"({"tracks":[],"artists":[]})");
  add("t1");
  ASSERT_TRUE(run("bump_shuffle_affinity_cmd", R"({"trackId":"t1","delta":3})").ok);
  // An id the library does not hold is answered as a success but leaves no row, as the single row
  // read below proves.
  ASSERT_TRUE(run("bump_shuffle_affinity_cmd", R"({"trackId":"ghost","delta":3})").ok);
  // One bump raises two scores: the track's, and that of the artist its library row names.
  EXPECT_EQ(run("get_shuffle_affinity_cmd").json,
            R"({"tracks":[{"id":"t1","score":3.0}],"artists":[{"id":"Nova","score":3.0}]})");
  {
    auto b = brain(data_dir);
    auto rows = *get_track_affinities(b, {"t1", "ghost"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_DOUBLE_EQ(rows[0].completion_weight, 0.5);
  }
  // Entries may be pairs or objects, and both forms count towards the 2 answered. The row t1
  // already has from the bump does not stop this import, but the import itself stops the next one,
  // which answers 0 and stores no t3.
  auto first = run("import_shuffle_affinity_cmd",
                   R"({"payload":{"trackAffinity":[["t2",40],{"id":"t1","score":1}],"artistAffinity":[]}})");
  ASSERT_TRUE(first.ok) << first.json;
  EXPECT_EQ(first.json, "2");
  EXPECT_EQ(run("import_shuffle_affinity_cmd", R"({"payload":{"trackAffinity":[["t3",1]],"artistAffinity":[]}})").json, "0");
  auto b = brain(data_dir);
  auto rows = *get_track_affinities(b, {"t1", "t2", "t3"});
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    if (r.track_id == "t2") {
      EXPECT_EQ(r.artist, "unknown");
      // The imported 40 is kept as 24.
      EXPECT_DOUBLE_EQ(r.affinity_score, 24);
    } else {
      EXPECT_DOUBLE_EQ(r.affinity_score, 3); // the larger score stays
    }
  }
}

TEST_F(BrainCommands, CommandsUseTheBrainOfTheProfileActiveAtTheCall) {
  add("t1");
  const fs::path other = data_dir / "profiles" / "b";
  fs::create_directories(other);
  **state->current_data_dir.lock() = other;
  // Only the current data folder was switched; the library is the same, so t1 still resolves while
  // its score goes to the other folder's brain.
  ASSERT_TRUE(run("bump_shuffle_affinity_cmd", R"({"trackId":"t1","delta":2})").ok);
  // The unique_ptr turns the temporary brain into an lvalue that lives until the end of the
  // statement.
  EXPECT_TRUE(get_track_affinities(*std::make_unique<BrainDb>(brain(data_dir)), {"t1"})->empty());
  EXPECT_EQ(get_track_affinities(*std::make_unique<BrainDb>(brain(other)), {"t1"})->size(), 1u);
}

TEST_F(BrainCommands, EventIntakeAndSimilarTracksErrors) {
  EXPECT_TRUE(
      run("emit_brain_event_cmd", R"({"event":{"kind":"skip","track_id":"t","artist":"a","album":"b","position_secs":3}})").ok);
  auto bad = run("emit_brain_event_cmd", R"({"event":{"kind":"Play"}})");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error().find("unknown variant `Play`"), std::string::npos) << bad.error();
  auto missing = run("get_similar_tracks_cmd", R"({"trackId":"nobody"})");
  EXPECT_EQ(missing.error(), "pista no encontrada");
  add("t1");
  // A known track without a feature vector gives an empty list, where an unknown id gives an
  // error.
  EXPECT_EQ(run("get_similar_tracks_cmd", R"({"trackId":"t1"})").json, "[]");
}

// Similar tracks run off the command thread, and their ranking holds no library lock: another thread takes it
// while the vectors are scored. A write between two calls shows in the second.
TEST_F(BrainCommands, SimilarTracksRankOffTheCommandThreadWithoutTheLibraryLock) {
  EXPECT_EQ(command_kind("get_similar_tracks_cmd"), CommandKind::Async);
  for (const std::string id : {"t1", "t2", "t3"}) add(id);
  {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    // t2 points almost the same way as t1, and t3 at a right angle to it, so the first call must
    // list t2 alone.
    ASSERT_TRUE(set_track_feature_vector(**db, "t1", {1, 0}));
    ASSERT_TRUE(set_track_feature_vector(**db, "t2", {1, 0.1F}));
    ASSERT_TRUE(set_track_feature_vector(**db, "t3", {0, 1}));
  }
  int rankings = 0;
  bool free_every_time = true;
  set_similar_ranking_hook([&] {
    ++rankings;
    // The probe runs on a thread of its own because a thread that already held the lock could not
    // test it by trying again. What it takes is released as the lambda returns, and one failure
    // keeps the flag false.
    free_every_time = free_every_time && std::async(std::launch::async, [&] { return state->db->try_lock().has_value(); }).get();
  });
  const auto first = run("get_similar_tracks_cmd", R"({"trackId":"t1"})");
  {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE(set_track_feature_vector(**db, "t3", {1, 0.05F}));
  }
  const auto second = run("get_similar_tracks_cmd", R"({"trackId":"t1"})");
  // The hook holds references to this test's locals, so it is removed before they go.
  set_similar_ranking_hook({});
  EXPECT_EQ(rankings, 2);
  EXPECT_TRUE(free_every_time);
  ASSERT_TRUE(first.ok) << first.json;
  ASSERT_TRUE(second.ok) << second.json;
  EXPECT_NE(first.json.find(R"("id":"t2")"), std::string::npos);
  EXPECT_EQ(first.json.find(R"("id":"t3")"), std::string::npos);
  // With 0.05 against t2's 0.1, t3 is now the nearer and must come first. Were it absent, find
  // would give npos, the largest value, and the check would fail.
  EXPECT_LT(second.json.find(R"("id":"t3")"), second.json.find(R"("id":"t2")"));
}

TEST_F(BrainCommands, SuggestionsAreListedKeptOnceAndThePassReportsItsCounters) {
  for (int i = 0; i < 5; ++i) add("h" + std::to_string(i));
  auto pass = run("run_auto_crates_pass_cmd");
  ASSERT_TRUE(pass.ok) << pass.json;
  EXPECT_NE(pass.json.find(R"("skippedWeakSignal":0)"), std::string::npos) << pass.json;
  auto list = json::parse(run("list_suggested_smart_crates_cmd").json);
  ASSERT_TRUE(list);
  ASSERT_FALSE(list->items.empty());
  // The parser keeps a number in one of two members depending on its kind; the sum reads whichever
  // was filled, as the other stays zero.
  EXPECT_EQ(list->items[0].find("trackCount")->uinteger + list->items[0].find("trackCount")->integer, 5u);
  EXPECT_TRUE(run("accept_smart_crate_cmd", R"({"id":"suggested:hygiene_replaygain"})").ok);
  EXPECT_EQ(run("accept_smart_crate_cmd", R"({"id":"suggested:hygiene_replaygain"})").error(),
            "Sugerencia no encontrada o ya guardada");
}

} // namespace
} // namespace vornix
