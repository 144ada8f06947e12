/*
 * Exercises the optimizer, scheduler and track precompute commands against a made-up machine. The
 * first fixture writes its own proc files and points the governor at them, so the results do not
 * hang on the load of the computer running the tests. Signals such as playback, frame stress and
 * recovery are shared by the whole process, so they are reset before and after each of its tests.
 * A raised signal reaches the scheduler's budget once apply_optimizer_profile() has published a
 * new state. The second fixture needs only tracks in the database.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/governor/optimizer_state.hpp"
#include "vornix/optimizer/governor.hpp"

namespace vornix {
namespace {

// Replaces the file if it exists and creates its folders if not. The stream is a temporary that
// closes at the end of the statement, so the text is on disk before a command reads it.
void write(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class OptimizerCommands : public testing::CommandFixture {
protected:
  // The base set-up comes first, then the signals left by an earlier test are cleared, and the
  // hooks go in last, once the files they lead to are written.
  void SetUp() override {
    CommandFixture::SetUp();
    reset_optimizer_signals();
    // A calm machine on mains: 8 GB free, the processors idle.
    write(machine / "proc/meminfo", "MemTotal: 16777216 kB\nMemAvailable: 8388608 kB\n");
    // The fourth figure is idle time; with the others at zero, all 1000 ticks count as idle.
    write(machine / "proc/stat", "cpu  0 0 0 1000 0 0 0 0 0 0\n");
    set_governor_hooks({.machine_root = machine});
  }
  // Undoes what the tests changed outside the fixture. The rules are loaded again from the machine
  // folder, which has the proc files but not the Quiet rules that the reload test writes to
  // data_dir. The base goes last.
  void TearDown() override {
    set_governor_hooks({});
    reset_optimizer_signals();
    load_optimizer_rules(machine);
    CommandFixture::TearDown();
  }
  std::filesystem::path machine = home.home() / "machine";
};

// SetUp applies no profile, so there is no state to report yet, and the command answers with an
// error instead of null.
TEST_F(OptimizerCommands, StateIsNotReadyBeforeTheFirstTick) {
  auto r = run("get_optimizer_state_cmd");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error(), "optimizer not ready");
}

TEST_F(OptimizerCommands, RecoveryShowsInTheStateWithALowerTier) {
  // Starting from ultra leaves room for a drop: recovery lowers the effective tier to balanced,
  // while the boot tier is still reported as ultra.
  set_boot_tier(kTierUltra);
  ASSERT_TRUE(run("trigger_main_thread_recovery_cmd").ok);
  auto r = run("get_optimizer_state_cmd");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_NE(r.json.find(R"("main_thread_recovery":true)"), std::string::npos) << r.json;
  EXPECT_NE(r.json.find(R"("tiv_boot_tier":"ultra","tiv_effective_tier":"balanced")"), std::string::npos) << r.json;
  EXPECT_TRUE(main_thread_recovery_active());
}

TEST_F(OptimizerCommands, PlaybackAndActivitySignals) {
  // Stopping playback does not count as user activity, so the time stays at 0; starting it does.
  ASSERT_TRUE(run("set_audio_playback_active_cmd", R"({"playing":false})").ok);
  EXPECT_EQ(last_user_activity_ms(), 0u);
  EXPECT_FALSE(is_audio_playing());
  ASSERT_TRUE(run("set_audio_playback_active_cmd", R"({"playing":true})").ok);
  EXPECT_NE(last_user_activity_ms(), 0u);
  EXPECT_TRUE(is_audio_playing());
  // The same texts serve both commands. For the frame stress command they all fail to give
  // `stressed`, whatever `playing` holds.
  for (const char* bad : {"{}", R"({"playing":1})", R"({"playing":null})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(run("set_audio_playback_active_cmd", bad).ok);
    EXPECT_FALSE(run("set_frame_budget_stress_cmd", bad).ok);
  }
  // The refused calls have left the playback flag as it was.
  EXPECT_TRUE(is_audio_playing());
  ASSERT_TRUE(run("set_frame_budget_stress_cmd", R"({"stressed":true})").ok);
  EXPECT_TRUE(frame_stressed());
  // Before the start-up sequence the flag waits for the next tick; the budget reads the published state.
  EXPECT_NE(run("get_scheduler_snapshot_cmd").json.find(R"("reason":"playback_no_margin")"), std::string::npos);
  apply_optimizer_profile();
  auto budget = run("get_scheduler_snapshot_cmd");
  ASSERT_TRUE(budget.ok);
  EXPECT_NE(budget.json.find(R"("budget":"kill_switch")"), std::string::npos) << budget.json;
  EXPECT_NE(budget.json.find(R"("reason":"underrun_cpu_ram_or_seek")"), std::string::npos) << budget.json;
}

TEST_F(OptimizerCommands, ReloadPicksUpAReplacedRulesFile) {
  // Quiet is the one profile in the resolution order and its trigger is the default, so finding it
  // active shows that the new file was read.
  write(
      data_dir / "optimizations.json",
      R"({"profiles":{"Quiet":{"max_cache_items":3000,"disable_blur":true,"disable_shadows":false,"fps_limit":50,)"
      R"("library_overscan":7,"library_preload_rows":14,"animation_rate":0.7,"audio_priority_boost":false,"idle_precompute":true}},)"
      R"("resolution_order":["Quiet"],"triggers":{"Quiet":{"default":true}}})");
  set_boot_tier(kTierBalanced);
  auto r = run("reload_optimizer_rules_cmd");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_NE(r.json.find(R"("active_profile":"Quiet")"), std::string::npos) << r.json;
  apply_optimizer_profile();
  EXPECT_EQ(optimizer_state_snapshot()->active_profile, "Quiet");
}

class PrecomputeCommands : public testing::CommandFixture {
protected:
  // With a peak given, a loudness is stored beside it; otherwise both are left unset.
  void add_track(const std::string& id, std::optional<double> rg_peak = std::nullopt) {
    Track t;
    t.id = id;
    t.title = "Song";
    t.file_path = id + ".flac";
    t.created_at = "2024-01-01T00:00:00Z";
    if (rg_peak) {
      t.replaygain_lufs = -12.0;
      t.replaygain_track_peak = rg_peak;
    }
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE(upsert_track(**db, t));
  }
};

TEST_F(PrecomputeCommands, SavedValuesMergeAndReadBack) {
  add_track("t1");
  EXPECT_EQ(run("get_track_precompute_cmd", R"({"trackId":"t1"})").json, "null");
  // A save with nothing but the id still creates a row, with nulls for the values and a
  // computed_at time.
  ASSERT_TRUE(run("save_track_precompute_cmd", R"({"trackId":"t1"})").ok);
  auto r = run("get_track_precompute_cmd", R"({"trackId":"t1"})");
  EXPECT_TRUE(
      r.json.starts_with(R"({"track_id":"t1","cover_palette":null,"audio_peak_db":null,"audio_rms":null,"computed_at":")"))
      << r.json;
  ASSERT_TRUE(run("save_track_precompute_cmd", R"({"trackId":"t1","audioPeakDb":-3.5,"audioRms":0.1})").ok);
  // An absent or null value leaves the stored one alone: this save omits the peak and sends a null
  // RMS, yet -3.5 and 0.1 are read back next to the new palette.
  ASSERT_TRUE(run("save_track_precompute_cmd", R"({"trackId":"t1","coverPalette":["#112233","#445566"],"audioRms":null})").ok);
  // The spaces around the id are trimmed before the lookup.
  r = run("get_track_precompute_cmd", R"({"trackId":" t1 "})");
  EXPECT_NE(r.json.find(R"("cover_palette":["#112233","#445566"],"audio_peak_db":-3.5,"audio_rms":0.1,)"), std::string::npos)
      << r.json;

  auto unknown = run("save_track_precompute_cmd", R"({"trackId":"nobody"})");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(run("get_track_precompute_cmd", R"({"trackId":"nobody"})").json, "null");
  EXPECT_FALSE(run("save_track_precompute_cmd", R"({"trackId":"t1","coverPalette":"red"})").ok);
}

TEST_F(PrecomputeCommands, IdentifiersAreCheckedFirst) {
  struct Case {
    std::string id;
    const char* error;
  };
  // Each id breaks a different rule, and the order of the rules shows: "a/b c" has both a slash
  // and a space but gets the slash's message, while "a b" gets the one for characters.
  const Case cases[] = {
      {"  ", "IPC: track_id vacío"},
      {std::string(129, 'a'), "IPC: track_id demasiado largo"},
      {"a/b c", "IPC: track_id inválido"},
      {"a b", "IPC: track_id contiene caracteres no permitidos"},
  };
  for (const Case& c : cases) {
    for (const char* name : {"get_track_precompute_cmd", "save_track_precompute_cmd", "ensure_track_audio_precompute_cmd"}) {
      // The id is cut to eight characters so that the one of 129 does not flood the trace.
      SCOPED_TRACE(std::string(name) + " " + c.id.substr(0, 8));
      auto r = run(name, R"({"trackId":")" + c.id + R"("})");
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(PrecomputeCommands, EnsureAnswersTheTrackOrTheMissingOne) {
  // No t2.flac is ever written, so the peak found below comes from the stored 0.5 and not from
  // decoding audio.
  add_track("t2", 0.5);
  auto r = run("ensure_track_audio_precompute_cmd", R"({"trackId":" t2 "})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_NE(r.json.find(R"("id":"t2")"), std::string::npos) << r.json;
  auto pre = run("get_track_precompute_cmd", R"({"trackId":"t2"})");
  EXPECT_EQ(pre.json.find(R"("audio_peak_db":null)"), std::string::npos) << pre.json;
  auto missing = run("ensure_track_audio_precompute_cmd", R"({"trackId":"gone"})");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error(), "Pista no encontrada");
}

} // namespace
} // namespace vornix
