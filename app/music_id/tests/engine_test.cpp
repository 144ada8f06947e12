/*
 * Runs identify_track end to end against a temporary library, a local HTTP server in place of
 * AcoustID, and either no fpcalc, a scripted one or the real one. The tests follow the stages in
 * which an answer can be found: the stored identification, the file on disk, a match within the
 * library, then the service. Budget and playback state can stop background calls on the way. The
 * source and message of the result tell which stage ended the call, so most checks rest on that
 * pair. The helpers take and release the database guard themselves, and no test holds one across
 * an identification.
 */
#include "vornix/music_id/engine.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "music_id_fixture.hpp"
#include "vornix/analysis/chromaprint.hpp"
#include "vornix/db/identity_store.hpp"
#include "vornix/governor/budget.hpp"
#include "vornix/music_id/pipeline_metrics.hpp"
#include "vornix/music_id/scoring.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/http_stand_in.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using music_id_test::TrackSeed;
using testing::HttpResponse;

// One recording with a score of 0.95 and a length of 30 s, the same length as the noise file
// generated in the test that serves this reply.
constexpr std::string_view kReply =
    R"({"status":"ok","results":[{"score":0.95,"recordings":[{"id":"mb-42","title":"Noise Song","duration":30,)"
    R"("artists":[{"name":"Noise Artist"}],"releasegroups":[{"title":"Noise LP"}]}]}]})";

class EngineTest : public music_id_test::LibraryTest {
protected:
  // The playback flag and the budget override outlive a test object. The deferral table ends with
  // playback still active, so without this reset later tests in the same process could see their
  // background work deferred.
  void TearDown() override {
    set_window_playback_active(false);
    set_budget_override(std::nullopt);
  }
  // A library track whose file exists (a few bytes: only the fake fpcalc reads it).
  void add_with_file(TrackSeed s) {
    // The name must equal the path that track_of picks for an empty file_path, which is the id
    // plus ".flac". A seed with its own file_path would therefore point elsewhere.
    testing::write_file(music / (s.id + ".flac"), "not audio");
    add(s);
  }
  // A confirmed identification of "Known" by "Someone", changed by `change`.
  void store_identity(const std::string& track_id, const std::function<void(TrackIdentity&)>& change = {}) {
    auto g = guard();
    TrackIdentity row{.track_id = track_id,
                      .composition_id = "comp_x",
                      .confidence = 0.8,
                      .confidence_tier = "confirmed",
                      .composition_confidence = 0.8,
                      .composition_tier = "confirmed"};
    // The change runs before anything is written, so a test can alter each field of the row,
    // including the hash and the tiers.
    if (change) change(row);
    ASSERT_TRUE(upsert_composition(g->writer, Composition{.id = "comp_x", .title = "Known", .artist_credit = "Someone"}));
    ASSERT_TRUE(upsert_track_identity_map(g->writer, row));
    // The user's mark goes through its own writer after the row exists, because it acts on the
    // stored identification of that track.
    if (row.user_marked_incorrect) {
      ASSERT_TRUE(mark_track_identity_incorrect(g->writer, track_id));
    }
  }
  Result<IdentificationResult> identify(const std::string& id, IdentifyOptions o, const SidecarLookup& programs) {
    // The service address is that of the local server, so no lookup leaves the machine. The
    // environment is rebuilt for each call, which lets one test switch programs between calls.
    IdentifyEnv env{.programs = programs, .settings = music_id_test::test_settings(server.url(""))};
    return identify_track(env, state->db, music, id, o);
  }
  static SidecarLookup no_programs() { return SidecarLookup{}; }
  static SidecarLookup real_programs() { return SidecarLookup::for_this_process(); }

  testing::HttpStandIn server;
  // Only a path at this point: the folder appears when write_fake_fpcalc creates it. The home it
  // builds on is a base class member and so already exists when this initializer runs.
  fs::path fake = home.home() / "bin";
};

TEST_F(EngineTest, AValidStoredIdentificationAnswersUnlessForced) {
  add_with_file({.id = "t", .fingerprint = music_id_test::cp_text(0x10000)});
  // The hash covers the whole "cp:" text, prefix included, and has to equal the hash of the
  // track's current fingerprint for the row to be served.
  store_identity("t", [](TrackIdentity& r) { r.fingerprint_hash = stable_hash_hex(music_id_test::cp_text(0x10000)); });
  auto cached = identify("t", {}, no_programs());
  ASSERT_TRUE(cached) << cached.error().to_string();
  EXPECT_TRUE(cached->from_cache);
  EXPECT_EQ(cached->source, "cache");
  EXPECT_EQ(cached->message, "«Known» · Someone");

  // Served before the file is looked at: a deleted file still has its identification.
  fs::remove(music / "t.flac");
  auto gone = identify("t", {}, no_programs());
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->source, "cache");

  // Force skips the stored row, so this call reaches the check for the file removed above. The
  // same track thus gives "cache" or "file_missing" depending on this option alone.
  auto forced = identify("t", {.force = true, .interactive = true}, no_programs());
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->source, "file_missing");
  EXPECT_EQ(forced->message, "Archivo no encontrado en disco");
  EXPECT_FALSE(forced->from_cache);
}

// Checks the rules for serving a stored row through two entries, identify_track and
// load_cached_identity, which have to agree in each case.
TEST_F(EngineTest, StoredIdentificationsThatMayNoLongerBeServed) {
  struct Case {
    std::string name;
    std::function<void(TrackIdentity&)> change;
    bool fingerprint;
    bool served;
  };
  // A hash rejects the row only when there is something to compare it with. A differing hash on a
  // fingerprinted track is refused, while a row without a hash, or a track without a fingerprint,
  // is still served.
  const std::vector<Case> cases{
      {"marked incorrect", [](TrackIdentity& r) { r.user_marked_incorrect = true; }, true, false},
      {"another engine version", [](TrackIdentity& r) { r.engine_version = "2"; }, true, false},
      {"made for another fingerprint", [](TrackIdentity& r) { r.fingerprint_hash = stable_hash_hex("cp:9"); }, true, false},
      {"no identity",
       [](TrackIdentity& r) {
         r.confidence = r.composition_confidence = 0.1;
         r.confidence_tier = r.composition_tier = "unknown";
       },
       true, false},
      {"no fingerprint hash", [](TrackIdentity& r) { r.fingerprint_hash.reset(); }, true, true},
      {"the current fingerprint's hash", {}, true, true},
      {"a track without fingerprint", [](TrackIdentity& r) { r.fingerprint_hash = stable_hash_hex("cp:9"); }, false, true},
  };
  std::uint32_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter moves on here, before the fingerprint is built. The first case gets id "t0" and
    // words of 2 << 16, the second "t1" and 3 << 16.
    const std::string id = "t" + std::to_string(n++);
    // Each track in a bucket of its own, so that none is the others' local match.
    const std::string fp = music_id_test::cp_text((n + 1) << 16);
    add_with_file({.id = id, .fingerprint = c.fingerprint ? std::optional(fp) : std::nullopt});
    store_identity(id, [&](TrackIdentity& r) {
      // The matching hash is set first and the case's change comes after it, so a case without a
      // change tests the plain valid row.
      r.fingerprint_hash = stable_hash_hex(fp);
      if (c.change) c.change(r);
    });
    // Interactive keeps the budget out of the outcome, and the file exists. A refused row
    // therefore runs on until fpcalc is needed and ends as "no_fingerprint", which is how refusal
    // shows here.
    auto r = identify(id, {.interactive = true}, no_programs());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->source, c.served ? "cache" : "no_fingerprint");
    auto g = guard();
    auto via_command = load_cached_identity(*g, id);
    ASSERT_TRUE(via_command);
    EXPECT_EQ(via_command->has_value(), c.served);
  }
  auto unknown = identify("nobody", {}, no_programs());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "track not found");
}

TEST_F(EngineTest, APoisonedLibraryLockIsTheIdentificationsError) {
  add_with_file({.id = "t"});
  try {
    // The exception unwinds while the guard is still held, and that is what poisons the lock. The
    // track has to be added before this, since the fixture's own guard() expects a lock that can
    // be taken.
    auto g = state->db->lock();
    throw std::runtime_error("a holder died");
  } catch (const std::runtime_error&) {
  }
  // Both values matter: one call would consult the stored row and the other skips it, yet each
  // must return the lock error instead of a result.
  for (bool force : {false, true}) {
    SCOPED_TRACE(force);
    auto r = identify("t", {.force = force, .interactive = true}, no_programs());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "poisoned lock: another task failed inside");
  }
}

TEST_F(EngineTest, TheBudgetAndPlaybackDeferBackgroundWork) {
  // The script logs its arguments before failing, so an empty log proves that fpcalc was not
  // started, not merely that it gave nothing.
  music_id_test::write_fake_fpcalc(fake, "exit 1");
  // The two tracks stop at different gates. The "ac:" text is not enough for matching and is held
  // at the fingerprinting budget, while the "cp:" text gets past that and is held before the
  // service.
  add_with_file({.id = "internal", .fingerprint = "ac:0123456789abcdef"});
  add_with_file({.id = "chroma", .fingerprint = music_id_test::cp_text(0x30000)});
  struct Case {
    std::string name;
    std::string id;
    BudgetClass budget;
    bool playing;
    bool interactive;
    std::string_view source, message;
  };
  // The two P5 rows share one message and differ only in source, which tells whether playback or
  // the budget was the cause. The last row has the strictest setting of the table and still runs
  // fpcalc, because the user asked for it.
  for (const Case& c : {
           Case{"no P4 for an internal fingerprint", "internal", BudgetClass::playback_protected, false, false, "deferred_budget",
                "Identificación diferida: sin presupuesto P4"},
           Case{"no P5 while playing", "chroma", BudgetClass::light_background, true, false, "deferred_playback",
                "Match local no hallado; AcoustID diferido por presupuesto"},
           Case{"no P5 while idle", "chroma", BudgetClass::light_background, false, false, "deferred_budget",
                "Match local no hallado; AcoustID diferido por presupuesto"},
           Case{"interactive is never deferred", "chroma", BudgetClass::kill_switch, true, true, "no_fingerprint",
                "No se pudo calcular fingerprint"},
       }) {
    SCOPED_TRACE(c.name);
    // The log is appended to, so calls left by one row would otherwise count against the next.
    // Removing a file that does not exist is no error.
    fs::remove(fake / "calls.log");
    ScopedBudgetOverride budget(budget_of_class(c.budget, c.playing, "test"));
    set_window_playback_active(c.playing);
    auto r = identify(c.id, {.interactive = c.interactive}, music_id_test::programs_in(fake));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->source, c.source);
    EXPECT_EQ(r->message, c.message);
    if (!c.interactive) {
      EXPECT_EQ(music_id_test::fake_calls(fake), "");
    }
  }
}

TEST_F(EngineTest, WithoutFpcalcOrItsPlainOutput) {
  add_with_file({.id = "t", .title = "Track 01"});
  // A missing program and a failing one share the source "no_fingerprint"; the message is what
  // separates them.
  auto none = identify("t", {.interactive = true}, no_programs());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->source, "no_fingerprint");
  EXPECT_EQ(none->message, "fpcalc no disponible");

  // The JSON route works, the plain one fails: the words are stored all the same.
  music_id_test::write_fake_fpcalc(fake, R"(if [ "$1" = "-json" ]; then echo '{"fingerprint":[65536,2,3]}'; else exit 1; fi)");
  auto plain_failed = identify("t", {.interactive = true}, music_id_test::programs_in(fake));
  ASSERT_TRUE(plain_failed);
  EXPECT_EQ(plain_failed->source, "no_fingerprint");
  EXPECT_EQ(plain_failed->message, "No se pudo calcular fingerprint");
  EXPECT_EQ(read("t")->acoustic_fingerprint, "cp:65536,2,3");
  const std::string calls = music_id_test::fake_calls(fake);
  EXPECT_NE(calls.find("-json -raw -length 20 "), std::string::npos) << calls;
  EXPECT_NE(calls.find("-json -raw -length 120 "), std::string::npos) << calls;
  // The leading newline ties the match to the start of a log line. Without it the "-json -raw
  // -length 120 " call would satisfy the search too, and the plain call would go unchecked.
  EXPECT_NE(calls.find("\n-length 120 "), std::string::npos) << calls;
}

TEST_F(EngineTest, AnAcoustIdFailureIsLoggedAndEndsWithoutMatch) {
  // The plain branch prints a usable fingerprint and then exits with 3. The request checked below
  // carries AQAB, so the output counts in spite of the exit status.
  music_id_test::write_fake_fpcalc(
      fake,
      R"(if [ "$1" = "-json" ]; then echo '{"fingerprint":[65536,2,3]}'; else printf 'DURATION=0\nFINGERPRINT=AQAB\n'; exit 3; fi)");
  server.route("POST", "/v2/lookup", HttpResponse{.status = 500, .body = "down"});
  add_with_file({.id = "t", .title = "Track 01"});
  ::testing::internal::CaptureStderr();
  auto r = identify("t", {.interactive = true}, music_id_test::programs_in(fake));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // A service failure is no error for the caller: the result is valid, says "no_match", and the
  // cause appears only on stderr.
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->source, "no_match");
  EXPECT_EQ(r->message, "Sin coincidencia AcoustID / biblioteca local");
  EXPECT_EQ(err, "[music_id] AcoustID: AcoustID HTTP 500 Internal Server Error: down\n");
  const auto requests = server.requests();
  // One identification asks the service twice when it answers 500, whereas the successful lookup
  // in the next test needs a single request.
  ASSERT_EQ(requests.size(), 2u);
  // A length of 0 s is sent as 1.
  EXPECT_NE(requests[0].body.find("&duration=1&fingerprint=AQAB"), std::string::npos) << requests[0].body;
}

TEST_F(EngineTest, RealFpcalcAgainstTheServiceStandIn) {
  // The fixed seed gives the same noise on each run. This test needs working ffmpeg and fpcalc
  // programs on the machine.
  testing::make_audio(music / "noise.flac", "anoisesrc=seed=9:duration=30:color=pink", {"-ac", "1"});
  add({.id = "t", .title = "Track 01", .artist = "", .file_path = "noise.flac", .duration_secs = 30});
  server.route("POST", "/v2/lookup", HttpResponse{.status = 200, .body = std::string(kReply)});
  // The counters are shared by the whole process, so only differences between two snapshots mean
  // anything.
  const auto before = snapshot_pipeline_metrics();

  auto r = identify("t", {.interactive = true}, real_programs());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->source, "acoustid");
  EXPECT_EQ(r->confidence_tier, IdentityConfidence::confirmed);
  EXPECT_EQ(r->composition_title, "Noise Song");
  EXPECT_EQ(r->musicbrainz_recording_id, "mb-42");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("&duration=30&fingerprint=AQA"), std::string::npos) << requests[0].body;
  const auto stored = read("t");
  ASSERT_TRUE(stored->acoustic_fingerprint);
  EXPECT_TRUE(stored->acoustic_fingerprint->starts_with("cp:"));
  EXPECT_EQ(stored->musicbrainz_id, "mb-42");

  auto again = identify("t", {}, real_programs());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->source, "cache");
  EXPECT_EQ(server.requests().size(), 1u);
  const auto after = snapshot_pipeline_metrics();
  // Calls answered from the store count as calls too: two identifications, one of them a hit.
  EXPECT_EQ(after.id_calls - before.id_calls, 2u);
  EXPECT_EQ(after.id_cache_hits - before.id_cache_hits, 1u);
  EXPECT_EQ(after.fp_calls - before.fp_calls, 2u);
}

TEST_F(EngineTest, TheSameAudioInTheLibraryAnswersBeforeTheService) {
  testing::make_audio(music / "orig.flac", "anoisesrc=seed=5:duration=40:color=pink", {"-ac", "2"});
  testing::make_audio(music / "copy.mp3", "anoisesrc=seed=5:duration=40:color=pink", {"-ac", "2", "-b:a", "192k"});
  // The witness is fingerprinted here from the lossless file, while the MP3 copy has no
  // fingerprint and gets one during identification. The match thus has to bear lossy encoding.
  const auto witness_fp = fpcalc_fingerprint_text(real_programs(), music / "orig.flac", "120");
  ASSERT_TRUE(witness_fp);
  add({.id = "orig",
       .title = "Pink Noise",
       .artist = "The Generators",
       .album = "Lab",
       .file_path = "orig.flac",
       .duration_secs = 40,
       .fingerprint = *witness_fp});
  add({.id = "copy", .title = "Track 01", .artist = "", .file_path = "copy.mp3", .duration_secs = 40});
  auto r = identify("copy", {.interactive = true}, real_programs());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->source, "local_library");
  EXPECT_EQ(r->composition_title, "Pink Noise");
  EXPECT_EQ(r->recording_artist, "The Generators");
  EXPECT_EQ(r->recording_album, "Lab");
  // No route was registered, and no request arrived either: the match within the library ended the
  // call before the service was tried.
  EXPECT_TRUE(server.requests().empty());
}

} // namespace
} // namespace vornix
