// The background pass, the idle loop and the boot check over a real library, real moves and real
// decoding; only the machine's readings (optimizer, user activity, power) are seams.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "vornix/analysis/acoustic_fingerprint.hpp"
#include "vornix/analysis/chromaprint.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/time.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/history_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/emit/recording_sink.hpp"
#include "vornix/hardware/hardware.hpp"
#include "vornix/sentinel/boot_check.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/sidecar/sidecar.hpp"
#include "vornix/testing/app_state.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The cases mark out two limits for the processor load. In the foreground 19 % passes and 30 %
// does not; minimised or in the background 35 % passes and 36 % does not. The minimised flag wins
// over the foreground one, as the 30 % case with both set shows. Stressed frames refuse the pass
// even at 1 %. No sample at all counts as quiet, while a sample that is not a number counts as
// busy; comparisons with such a value come out false, so a plain test for "above the limit" would
// let it through.
TEST(SentinelPass, MayRunOnlyWhenTheMachineIsQuiet) {
  struct Case {
    const char* name;
    std::optional<PassOptimizerSample> sample;
    bool runs;
  };
  const Case cases[] = {
      {"no optimizer", std::nullopt, true},
      {"30 % in the foreground", PassOptimizerSample{.cpu_percent = 30, .vornix_foreground = true}, false},
      {"19 % in the foreground", PassOptimizerSample{.cpu_percent = 19, .vornix_foreground = true}, true},
      {"30 % minimised", PassOptimizerSample{.cpu_percent = 30, .vornix_foreground = true, .vornix_minimized = true}, true},
      {"30 % in the background", PassOptimizerSample{.cpu_percent = 30}, true},
      {"36 % minimised", PassOptimizerSample{.cpu_percent = 36, .vornix_minimized = true}, false},
      {"35 % in the background", PassOptimizerSample{.cpu_percent = 35}, true},
      {"frames stressed", PassOptimizerSample{.cpu_percent = 1, .frame_stressed = true}, false},
      {"not a number", PassOptimizerSample{.cpu_percent = std::nanf("")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pass_may_run(c.sample), c.runs);
  }
}

// Tiers 0, 1 and 2 give 30, 60 and 120 seconds. Recovery doubles the tier's own interval, so tier
// 2 goes from 120 to 240.
TEST(SentinelPass, IntervalFollowsTheTierAndDoublesInRecovery) {
  EXPECT_EQ(sentinel_pass_interval(0, false), std::chrono::seconds{30});
  EXPECT_EQ(sentinel_pass_interval(1, false), std::chrono::seconds{60});
  EXPECT_EQ(sentinel_pass_interval(2, false), std::chrono::seconds{120});
  EXPECT_EQ(sentinel_pass_interval(2, true), std::chrono::seconds{240});
}

// A made-up power supply tree stands under a temporary root, which is what lets ac_line_offline be
// checked on a machine with other supplies. The line counts as off when a mains supply says 0 and
// none says 1. Without a mains supply, or with one that cannot be read, the answer is "not
// offline", so missing knowledge does not pass for a power cut.
TEST(SentinelPass, AcLineIsReadFromPowerSupplies) {
  struct Supply {
    const char* name;
    const char* type;
    // Null means that no "online" file is written, as for a battery or a mains supply whose state
    // cannot be read.
    const char* online;
  };
  struct Case {
    const char* name;
    std::vector<Supply> supplies;
    bool offline;
  };
  const Case cases[] = {
      {"no supplies", {}, false},
      {"battery only", {{"BAT0", "Battery", nullptr}}, false},
      {"mains off", {{"AC", "Mains", "0"}, {"BAT0", "Battery", nullptr}}, true},
      {"mains on", {{"AC", "Mains", "1"}}, false},
      {"one of two mains on", {{"AC0", "Mains", "0"}, {"AC1", "Mains", "1"}}, false},
      {"mains unreadable", {{"AC", "Mains", nullptr}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root per case keeps supplies of an earlier case from being counted in the next.
    TempDir root;
    for (const auto& s : c.supplies) {
      const fs::path dir = root / "sys/class/power_supply" / s.name;
      fs::create_directories(dir);
      // The line feed is part of the test: sysfs attributes end with one, so the reader has to
      // match "Mains" and "0" despite it.
      write_file(dir / "type", std::string(s.type) + "\n");
      if (s.online != nullptr) write_file(dir / "online", std::string(s.online) + "\n");
    }
    EXPECT_EQ(ac_line_offline(root.path()), c.offline);
  }
}

// Runs passes against a real state in a temporary folder, records the events they send and puts
// the machine's readings under the test's control. A test changes a member such as battery or
// last_activity between two passes and the next pass sees the new value.
class Pass : public ::testing::Test {
public:
  // The state has to be managed by the application before a pass or a boot runs, since
  // run_sentinel_boot is given nothing but the application.
  void SetUp() override {
    state = testing::make_app_state(dir.path());
    fs::create_directories(dir / "music");
    app->manage(state);
    app->events().add_sink(events);
    // This flag belongs to the process, not to the fixture. Left set by an earlier test, it would
    // keep the compaction test from seeing its one compaction.
    sentinel_vacuum_done().store(false);
    // Capturing the fixture instead of a value makes the pass read the member anew, so tests can
    // switch between battery and mains.
    seams.sources.on_battery = [this] { return battery; };
    seams.sources.tier = [] { return 0; };
    seams.sources.recovery_active = [] { return false; };
    seams.sources.last_user_activity_ms = [this] { return last_activity; };
    // With no Chromaprint text to compare, most tests here do without fpcalc. The test that needs
    // real texts empties this function again.
    seams.chromaprint_text = [](const fs::path&) { return std::optional<std::string>{}; };
    // The skips live in the fixture, so what one pass passes over stays known to the later passes
    // of the same test.
    seams.seek_skips = &skips;
  }

  // Stores a row and leaves the disk alone: whether the file exists is up to the test, and a path
  // without a file is how a missing track is made. It takes the database lock itself, so callers
  // hold none at that moment.
  Track add_track(const std::string& id, const fs::path& file, std::optional<std::string> fingerprint = std::nullopt,
                  std::string title = "Song") {
    Track t;
    t.id = id;
    t.title = std::move(title);
    t.artist = "Artist";
    t.album = "Album";
    t.file_path = file.string();
    t.acoustic_fingerprint = std::move(fingerprint);
    t.created_at = "2024-01-01T00:00:00Z";
    t.duration_secs = 3;
    auto db = lock_db(state->db);
    EXPECT_TRUE(db);
    EXPECT_TRUE(upsert_track(**db, t));
    // The fingerprint goes in with a statement of its own, after the upsert, because it updates a
    // row that must already be there.
    if (t.acoustic_fingerprint) {
      EXPECT_TRUE(set_track_acoustic_fingerprint(**db, id, *t.acoustic_fingerprint));
    }
    return t;
  }
  // A failed read and an absent row both come back as nullopt; tests assert on the result before
  // they look into it.
  std::optional<Track> track(const std::string& id) {
    auto db = lock_db(state->db);
    auto t = get_track_by_id(**db, id);
    return t ? *t : std::nullopt;
  }
  // Names keep the order in which the events were recorded, so a test can compare positions to
  // check what was sent first.
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : events->events()) out.push_back(e.name);
    return out;
  }

  // Declared first and therefore destroyed last: the folder outlives the state whose database lies
  // in it.
  TempDir dir;
  std::shared_ptr<Application> app = std::make_shared<Application>();
  std::shared_ptr<AppState> state;
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  SentinelPassSeams seams;
  SeekIndexSkips skips;
  bool battery = true;
  std::uint64_t last_activity = 0;
};

// A file is renamed into another folder, and the pass has to find it by sound. Size, name and path
// are not what is checked: the second file, an 880 Hz tone beside the 523 Hz one, is there so that
// taking any file found would fail.
TEST_F(Pass, MovedFileIsFoundAgainByItsInternalFingerprint) {
  const fs::path original = dir / "music/song.mp3";
  testing::make_audio(original, "sine=frequency=523:sample_rate=44100:duration=4");
  // internal_only gives the "ac:" kind of text. A stored text of that kind is compared with
  // internal fingerprints, so the stubbed Chromaprint function does not matter here.
  auto print = fingerprint_audio_file(SidecarLookup::for_this_process(), original, {.internal_only = true});
  ASSERT_TRUE(print && print->starts_with("ac:"));
  // The row keeps the old path, and the rename below makes it stale.
  add_track("moved", original, print);
  const fs::path other = dir / "music/Other/other.mp3";
  fs::create_directories(other.parent_path());
  testing::make_audio(other, "sine=frequency=880:sample_rate=44100:duration=4");
  fs::create_directories(dir / "music/Artist/Album");
  const fs::path moved = dir / "music/Artist/Album/song.mp3";
  fs::rename(original, moved);

  auto report = run_sentinel_pass(*app, *state, seams);
  ASSERT_TRUE(report) << report.error().to_string();
  // The track counts as missing for this pass although it is found again in it, and that count is
  // enough to turn the shield yellow.
  EXPECT_EQ(report->missing_files, 1u);
  EXPECT_EQ(report->shield_level, "yellow");
  auto t = track("moved");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->file_path, moved.string());
  EXPECT_FALSE(t->file_missing.value_or(false));
  const auto syncs = events->payloads("vornix-sentinel-sync");
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_NE(syncs[0].find("\"fingerprint_remap\""), std::string::npos);
  // Found again in the same pass: nothing lets go of it.
  EXPECT_TRUE(events->payloads("vornix-sentinel-track-deleted").empty());
  EXPECT_EQ(events->payloads("vornix-sentinel-health").size(), 1u);
}

// A rewrite's copy holds the track's sound, yet it is no place of the track: a track whose file is
// gone is never pointed at one.
TEST_F(Pass, ARewritesCopyIsNeverTakenForAMovedFile) {
  // The three copies below are byte for byte the lost file, so a search by sound alone would
  // accept any of them. What rules them out is the place or the name: a hidden ".rg-" file, a
  // ".tag-work" folder and a ".cover-work" folder.
  const fs::path original = dir / "music/Band/song.mp3";
  testing::make_audio(original, "sine=frequency=523:sample_rate=44100:duration=4");
  auto print = fingerprint_audio_file(SidecarLookup::for_this_process(), original, {.internal_only = true});
  ASSERT_TRUE(print && print->starts_with("ac:"));
  add_track("lost", original, print);
  const fs::path replaygain = dir / "music/Band/.song.rg-0f8d2c1e-5a4b-4c3d-9e8f-7a6b5c4d3e2f.mp3";
  const fs::path tagged = dir / "music/Band/.tag-work/1b2c3d4e-5f60-4718-8293-a4b5c6d7e8f9/tagged.mp3";
  const fs::path covered = dir / "music/Band/.cover-work/tagged.mp3";
  for (const fs::path& copy : {replaygain, tagged, covered}) {
    fs::create_directories(copy.parent_path());
    fs::copy_file(original, copy);
  }
  // The original goes last, since the copies are made from it.
  fs::remove(original);

  ASSERT_TRUE(run_sentinel_pass(*app, *state, seams));
  auto t = track("lost");
  ASSERT_TRUE(t);
  // Nothing acceptable was found, so the row keeps its old path and carries the missing flag.
  EXPECT_EQ(t->file_path, original.string());
  EXPECT_TRUE(t->file_missing.value_or(false));
  EXPECT_TRUE(events->payloads("vornix-sentinel-sync").empty() ||
              events->payloads("vornix-sentinel-sync")[0].find("fingerprint_remap") == std::string::npos);
}

TEST_F(Pass, MovedFileIsFoundAgainByItsChromaprintText) {
  ASSERT_TRUE(locate_fpcalc(SidecarLookup::for_this_process())) << "fpcalc no está instalado: scripts/setup.sh lo instala";
  // Emptying the function takes the fixture's stub away, so texts are computed for real, which is
  // why fpcalc was asserted first.
  seams.chromaprint_text = {};
  const fs::path original = dir / "music/song.flac";
  testing::make_audio(original, "sine=frequency=440:sample_rate=44100:duration=8,aecho=0.8:0.9:40:0.5", {"-ac", "2"});
  battery = false;                                     // step 5 stores the track's "cp:" text
  ASSERT_TRUE(run_sentinel_pass(*app, *state, seams)); // empty library: nothing to do
  add_track("moved", original);
  ASSERT_TRUE(run_sentinel_pass(*app, *state, seams));
  auto stored = track("moved");
  // The match further down rests on this text. It has to be stored while the file still exists,
  // because nothing could be computed from it afterwards.
  ASSERT_TRUE(stored && stored->acoustic_fingerprint && stored->acoustic_fingerprint->starts_with("cp:"));
  // Re-encoded on the way: not the same bytes, the same music.
  testing::make_audio(dir / "music/moved.mp3", "amovie=" + original.string(), {"-b:a", "192k"});
  // The original can go now: the re-encoding above reads it, so removing it earlier would leave
  // nothing to encode.
  fs::remove(original);
  // On battery again, the last pass has to work with the text the previous one stored.
  battery = true;
  ASSERT_TRUE(run_sentinel_pass(*app, *state, seams));
  auto t = track("moved");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->file_path, (dir / "music/moved.mp3").string());
}

TEST_F(Pass, ComparesLikeWithLikeAndStopsAfterTheCandidateLimit) {
  // The missing track's text is internal; a 130-file tree without a match is walked 120 files deep.
  const fs::path original = dir / "music/lost.wav";
  // No file is ever written at this path, so the pass sees the track as missing and starts
  // searching.
  add_track("lost", original, std::string("ac:0000000000000001"));
  fs::create_directories(dir / "music/many");
  // One byte of content will do, because the function below supplies the fingerprints and no
  // decoding takes place.
  for (int i = 0; i < 130; ++i) write_file(dir / "music/many" / (std::to_string(i) + ".mp3"), "x");
  int computed = 0;
  // The text given for each candidate differs from the stored one in 63 of its 64 bits. No
  // candidate matches, so nothing but the limit can end the search.
  seams.internal_text = [&](const fs::path&) {
    ++computed;
    return std::optional<std::string>("ac:ffffffffffffffff");
  };
  seams.chromaprint_text = [](const fs::path&) -> std::optional<std::string> {
    ADD_FAILURE() << "a Chromaprint text was computed for an internal fingerprint";
    return std::nullopt;
  };
  ASSERT_TRUE(run_sentinel_pass(*app, *state, seams));
  // Of 130 candidates 120 are fingerprinted and 10 are left alone. The exact count matters, as a
  // higher one would mean decoding that much more in a large library.
  EXPECT_EQ(computed, 120);
}

// The saved playback state names "now" as playing with "next" behind it, and then the file of
// "now" disappears. The pass must tell the page about the deletion before it reports health, send
// a command to the player and drop the vanished track from the stored queue.
TEST_F(Pass, PlayingTrackThatVanishedStopsAndIsAnnouncedBeforeTheSyncEvents) {
  const fs::path file = dir / "music/now.mp3";
  testing::make_audio(file, "sine=frequency=440:sample_rate=44100:duration=1");
  add_track("now", file);
  add_track("next", dir / "music/next.mp3");
  write_file(dir / "music/next.mp3", "not checked");
  {
    // The block gives the lock back before the pass runs, which needs the database itself.
    auto db = lock_db(state->db);
    ASSERT_TRUE(save_playback_state_row(**db, {.track_id = "now", .queue = {"now", "next"}, .is_playing = true}));
  }
  fs::remove(file);
  auto report = run_sentinel_pass(*app, *state, seams);
  ASSERT_TRUE(report) << report.error().to_string();
  const auto names = event_names();
  const auto deleted = std::find(names.begin(), names.end(), "vornix-sentinel-track-deleted");
  const auto health = std::find(names.begin(), names.end(), "vornix-sentinel-health");
  ASSERT_NE(deleted, names.end());
  // Positions in the recorded order are compared: the deletion stands before the health report.
  EXPECT_LT(deleted, health);
  EXPECT_NE(std::find(names.begin(), names.end(), "party-command"), names.end());
  auto db = lock_db(state->db);
  auto saved = read_playback_state_row(**db);
  ASSERT_TRUE(saved);
  // The vanished track leaves the queue while the one whose file is still there stays.
  EXPECT_EQ(saved->queue, std::vector<std::string>{"next"});
}

// The flags are written in turns of a few hundred rows: every file that went or came back is counted
// once, whichever turn it falls in, and every vanished track is handed over.
TEST_F(Pass, ManyFilesThatWentOrCameBackAreFlaggedAcrossTurns) {
  // Together 903 rows, more than one turn of a few hundred can hold, so the counts have to add up
  // over several turns.
  constexpr int kGone = 601, kBack = 302;
  for (int i = 0; i < kGone; ++i) add_track("gone" + std::to_string(i), dir / "music" / ("gone" + std::to_string(i) + ".mp3"));
  for (int i = 0; i < kBack; ++i) {
    const fs::path file = dir / "music" / ("back" + std::to_string(i) + ".mp3");
    write_file(file, "present");
    add_track("back" + std::to_string(i), file);
  }
  {
    auto db = lock_db(state->db);
    // Flags the rows whose files do exist, so the pass has to notice them as come back. The
    // pattern leaves the "gone" rows unflagged, for the pass to discover.
    ASSERT_TRUE((*db)->writer.execute_batch("UPDATE tracks SET file_missing = 1 WHERE id LIKE 'back%'"));
  }
  // The files hold plain text, not audio, so the probe is made to accept them.
  seams.probe = [](const fs::path&) { return true; };
  auto report = run_sentinel_pass(*app, *state, seams);
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->missing_files, static_cast<std::uint32_t>(kGone));
  EXPECT_EQ(report->remapped_files, static_cast<std::uint32_t>(kBack));
  // Handed over in slices, each slice told to the page in one message.
  EXPECT_TRUE(events->payloads("vornix-sentinel-track-deleted").empty());
  // A set ignores repeats, so reaching 601 entries proves that each vanished track was told at
  // least once.
  std::set<std::string> deleted;
  for (const auto& payload : events->payloads("vornix-sentinel-tracks-deleted")) {
    auto told = json::parse(payload);
    ASSERT_TRUE(told);
    for (const auto& t : told->find("tracks")->items) deleted.insert(t.find("trackId")->text);
  }
  EXPECT_EQ(deleted.size(), static_cast<std::size_t>(kGone));
  EXPECT_TRUE(deleted.contains("gone0") && deleted.contains("gone600"));
  auto db = lock_db(state->db);
  EXPECT_EQ(*(*db)->writer.query_int64("SELECT COUNT(*) FROM tracks WHERE file_missing = 1"), kGone);
  // Equal to the count over all rows, which shows that the flagged rows are the vanished ones and
  // no "back" row kept its flag.
  EXPECT_EQ(*(*db)->writer.query_int64("SELECT COUNT(*) FROM tracks WHERE file_missing = 1 AND id LIKE 'gone%'"), kGone);
}

// The cases build on one another and their order matters: the third compacts the database, and the
// fourth, idle even longer, must not do it again.
TEST_F(Pass, CompactionWaitsForFiveIdleMinutesAndHappensOnce) {
  // The pass and now_ms read the same manual clock, so 299 999 ms and 300 000 ms can be told apart
  // without depending on how fast the test runs.
  const ManualClock clock;
  seams.clock = &clock;
  const auto now_ms = static_cast<std::uint64_t>(unix_millis(clock.now()));
  struct Case {
    const char* name;
    std::uint64_t last_activity;
    bool vacuum;
  };
  // A last activity of 0 means that none was seen. Taken as a time it would look like a very long
  // idle spell, so it needs its own rule. The limit itself counts: 300 000 ms, five minutes, is
  // enough.
  const Case cases[] = {
      {"never active", 0, false},
      {"299 999 ms idle", now_ms - 299'999, false},
      {"300 000 ms idle", now_ms - 300'000, true},
      {"idle again after one compaction", now_ms - 900'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case counts its own notices.
    events->clear();
    last_activity = c.last_activity;
    auto report = run_sentinel_pass(*app, *state, seams);
    ASSERT_TRUE(report);
    const auto notices = events->payloads("vornix-sentinel-repair");
    EXPECT_EQ(notices.size(), c.vacuum ? 1u : 0u);
    if (c.vacuum) {
      EXPECT_EQ(report->last_repair_action, "auto_vacuum");
      EXPECT_NE(notices[0].find("Vornix optimizó la base de datos mientras estabas inactivo."), std::string::npos);
    }
  }
}

TEST_F(Pass, BatteryLeavesSemanticTagsAlone) {
  // Six tracks, since the idle backfill holds back while just four are waiting.
  for (int i = 0; i < 6; ++i) {
    const fs::path file = dir / "music" / (std::to_string(i) + ".mp3");
    write_file(file, "present");
    add_track("t" + std::to_string(i), file, std::nullopt, "chill");
  }
  auto on_battery = run_sentinel_pass(*app, *state, seams);
  ASSERT_TRUE(on_battery);
  EXPECT_EQ(on_battery->pending_semantic_tags, 0u);
  battery = false;
  auto on_mains = run_sentinel_pass(*app, *state, seams);
  ASSERT_TRUE(on_mains);
  // Zero pending on mains means that the tags were written, as the count of six rows below
  // confirms; on battery it comes from a pass that leaves tags alone.
  EXPECT_EQ(on_mains->pending_semantic_tags, 0u);
  auto db = lock_db(state->db);
  EXPECT_EQ(*(*db)->writer.query_int64("SELECT COUNT(*) FROM tracks WHERE semantic_tags LIKE '%chill%'"), 6);
}

// An empty library has nothing missing, so the shield is green. The stored snapshot has to equal
// the returned one in all its fields, and a pass announces its health once.
TEST_F(Pass, ReportIsStoredAndAnnounced) {
  auto report = run_sentinel_pass(*app, *state, seams);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->shield_level, "green");
  EXPECT_TRUE(report->integrity_ok);
  EXPECT_EQ(read_sentinel_status(), *report);
  EXPECT_EQ(events->payloads("vornix-sentinel-health").size(), 1u);
}

// Tracks the watcher already flagged missing (deleted under it) are still missing after the pass: «Salud»
// counts them, though this pass found nothing new.
TEST_F(Pass, TracksTheWatcherFlaggedMissingAreCounted) {
  for (const char* id : {"w1", "w2"}) {
    add_track(id, dir / "music" / (std::string(id) + ".mp3"));
    // The lock lasts until the end of the loop body, so the next add_track can take it.
    auto db = lock_db(state->db);
    ASSERT_TRUE(set_track_file_missing(**db, id, true));
  }
  auto report = run_sentinel_pass(*app, *state, seams);
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->missing_files, 2u);
  EXPECT_EQ(report->shield_level, "yellow");
  // The status view must agree with the report, as it is built from the stored snapshot.
  EXPECT_EQ(build_sentinel_status().missing_files, 2u);
}

// The optimizer reading doubles as a turn counter. Turn 1 is busy at 90 %, turn 2 is quiet at 1 %
// and runs the one pass, turn 3 is busy and asks for shutdown, after which the loop has to return.
TEST_F(Pass, IdleLoopWaitsPassesOnlyWhenQuietAndEndsAtShutdown) {
  const ManualClock clock;
  std::atomic<bool> stopping{false};
  seams.clock = &clock;
  seams.shutting_down = &stopping;
  int asked = 0;
  seams.sources.optimizer = [&]() -> std::optional<PassOptimizerSample> {
    ++asked;
    if (asked == 3) stopping.store(true);
    // Only the second turn is quiet.
    return asked == 2 ? PassOptimizerSample{.cpu_percent = 1} : PassOptimizerSample{.cpu_percent = 90};
  };
  const auto start = clock.steady();
  // Set by hand because the loop is called directly; the loop clears it when it ends, so that it
  // could be started again.
  sentinel_idle_started().store(true);
  // Runs on the test's own thread and returns once shutdown is seen. The waits go by the manual
  // clock, so no real time passes.
  sentinel_idle_loop(app, seams);
  EXPECT_FALSE(sentinel_idle_started().load());
  EXPECT_EQ(events->payloads("vornix-sentinel-health").size(), 1u);
  // Three turns at tier 0, 30 seconds each, make 90.
  EXPECT_GE(clock.steady() - start, std::chrono::seconds{90});
}

TEST_F(Pass, BootRestoresRepairsAnnouncesAndStartsEachPartOnce) {
  // The stored report has an unknown key, another order and none of the later keys; the boot has
  // to accept it and write it back in full.
  write_file(dir / "sentinel-health.json",
             R"({"extra":1,"missingFiles":2,"shieldLevel":"yellow","remappedFiles":0,"cacheFlushed":0,"integrityOk":true})");
  // These bytes are no SQLite database, so the boot finds a damaged brain to rebuild.
  write_file(dir / "vornix-brain.db", std::string(4096, 'x'));
  int watchers = 0, idles = 0;
  sentinel_idle_started().store(false);
  set_sentinel_boot_seams({.start_watcher = [&](const std::shared_ptr<Application>&) { ++watchers; },
                           .start_idle = [&](const std::shared_ptr<Application>&) { ++idles; }});
  run_sentinel_boot(app);
  EXPECT_EQ(read_sentinel_status().missing_files, 2u);
  // The text written above lacks this key, so finding it proves that the file was rewritten.
  EXPECT_NE(testing::read_file(dir / "sentinel-health.json").find("\"lastRepairAction\""), std::string::npos);
  const auto notices = events->payloads("vornix-sentinel-repair");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("recreated_from_sessions"), std::string::npos);

  run_sentinel_boot(app);
  EXPECT_EQ(watchers, 2); // the watcher keeps itself to one
  // The counting function does not touch the started flag, so the single start shows that the boot
  // claims the flag itself.
  EXPECT_EQ(idles, 1);
  // The functions refer to local counters and the settings belong to the process, so both are put
  // back before the test returns.
  set_sentinel_boot_seams({});
  sentinel_idle_started().store(false);
}

} // namespace
} // namespace vornix
