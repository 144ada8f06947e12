// The playback commands against a real library file and a real engine on a virtual output.

#include <gtest/gtest.h>

#include <cmath>

#include "engine_test_rig.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/oxe_engine/commands.hpp"

namespace vornix {
namespace {

using oxetest::EngineRig;

class OxeCommands : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = open_database(rig.dir / "vornix.db");
    ASSERT_TRUE(opened) << opened.error().to_string();
    db = share_database(std::move(*opened));
    song = rig.make_wav("song.wav", "0.5", 2.0);
    other = rig.make_wav("other.wav", "0.25", 2.0);
    std::filesystem::create_directory(rig.dir / "folder.wav");
    add("song", song, [](Track& t) { t.replaygain_lufs = -8.0; });
    add("other", other, {});
    add("gone", rig.dir / "deleted.wav", {});
    add("folder", rig.dir / "folder.wav", {});
    add("flagged", song.parent_path() / "flagged.wav", [](Track& t) { t.file_missing = true; });
  }

  void add(const std::string& id, const std::filesystem::path& p, const std::function<void(Track&)>& tweak) {
    Track t;
    t.id = id;
    t.title = id;
    t.file_path = p.string();
    t.created_at = "2024-01-01T00:00:00+00:00";
    if (tweak) tweak(t);
    auto guard = lock_db(db);
    ASSERT_TRUE(guard);
    ASSERT_TRUE(upsert_track(**guard, t));
  }

  EngineRig rig;
  SharedDatabase db;
  std::filesystem::path song, other;
};

TEST_F(OxeCommands, ArgumentAndTrackErrorsComeBeforeTheEngineIsTouched) {
  struct Case {
    const char* name;
    OxePlayTrackArgs args;
    const char* error;
  };
  const std::string long_id(129, 'a');
  const Case cases[] = {
      {"blank id", {.track_id = "  "}, "IPC: track_id vacío"},
      {"long id", {.track_id = long_id}, "IPC: track_id demasiado largo"},
      {"slash", {.track_id = "a/b"}, "IPC: track_id inválido"},
      {"accent", {.track_id = "canción"}, "IPC: track_id contiene caracteres no permitidos"},
      {"id before start", {.track_id = "a/b", .start_secs = -1.0}, "IPC: track_id inválido"},
      {"negative start", {.track_id = "song", .start_secs = -0.5}, "IPC: start_secs no puede ser negativo"},
      {"start past a day", {.track_id = "song", .start_secs = 86400.5}, "IPC: start_secs fuera de rango"},
      {"start not finite", {.track_id = "song", .start_secs = INFINITY}, "IPC: start_secs no es un número finito"},
      {"unknown track", {.track_id = "nope"}, "Pista no encontrada"},
      {"flagged missing", {.track_id = "flagged"}, "Archivo de audio no encontrado en disco"},
      {"deleted file", {.track_id = "gone"}, "Archivo de audio no encontrado en disco"},
      {"folder in its place", {.track_id = " folder "}, "Archivo de audio no encontrado en disco"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = oxe_play_track_cmd(*rig.engine, *db, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
    auto x = oxe_crossfade_track_cmd(*rig.engine, *db,
                                     {.track_id = c.args.track_id, .start_secs = c.args.start_secs});
    ASSERT_FALSE(x);
    EXPECT_EQ(x.error().to_string(), c.error);
    auto q = oxe_queue_next_track_cmd(*rig.engine, *db, {.track_id = c.args.track_id, .start_secs = c.args.start_secs});
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().to_string(), c.error);
  }
  auto end = oxe_queue_next_track_cmd(*rig.engine, *db, {.track_id = "song", .end_secs = -1.0});
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().to_string(), "IPC: end_secs no puede ser negativo");
  EXPECT_FALSE(rig.engine->started());
  EXPECT_TRUE(check_command_secs(0.0, "secs"));
  EXPECT_TRUE(check_command_secs(86400.0, "secs"));
}

TEST_F(OxeCommands, OnlyTheTrackCommandsStartTheEngine) {
  const PlaybackTransport idle = get_playback_transport_cmd(*rig.engine);
  EXPECT_EQ(idle, (PlaybackTransport{.kind = "idle", .playing = false, .position_secs = 0.0, .duration_secs = 0.0}));
  for (const Status& r : {oxe_seek_cmd(*rig.engine, {.secs = 3.0}), playback_transport_seek_cmd(*rig.engine, {.secs = 3.0}),
                          oxe_stop_cmd(*rig.engine), playback_transport_pause_cmd(*rig.engine),
                          oxe_set_gain_cmd(*rig.engine, {.gain_linear = 1.0})}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "OXE no inicializado");
  }
  auto bad = oxe_seek_cmd(*rig.engine, {.secs = -1.0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "IPC: secs no puede ser negativo");
}

TEST_F(OxeCommands, PlayGainSeekCrossfadeAndStop) {
  // ReplayGain −8 LUFS: −10 dB, no peak.
  auto played = oxe_play_track_cmd(*rig.engine, *db, {.track_id = " song ", .preset = "loud"});
  ASSERT_TRUE(played) << played.error().to_string();
  OxeStatus s = rig.engine->snapshot();
  EXPECT_TRUE(s.active);
  EXPECT_NEAR(s.gain_linear, 0.31622776f, 1e-6);
  EXPECT_EQ(s.preset, kPresetTransparent);
  EXPECT_EQ(get_playback_transport_cmd(*rig.engine).kind, "oxe");
  EXPECT_TRUE(get_playback_transport_cmd(*rig.engine).playing);
  EXPECT_NEAR(get_playback_transport_cmd(*rig.engine).duration_secs, 2.0, 1e-9);

  struct Case {
    double sent;
    float applied;
  };
  for (const Case c : {Case{7.5, 4.0f}, Case{-1.0, 0.0f}, Case{NAN, 1.0f}, Case{0.75, 0.75f}}) {
    SCOPED_TRACE(c.sent);
    ASSERT_TRUE(oxe_set_gain_cmd(*rig.engine, {.gain_linear = c.sent}));
    ASSERT_TRUE(rig.wait_for([&](const OxeStatus& st) { return st.gain_linear == c.applied; }));
  }
  ASSERT_TRUE(oxe_seek_cmd(*rig.engine, {.secs = 1.25}));
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& st) { return st.position_secs == 1.25; }));

  // The track handed ahead is named by its id once the engine has it; taken back without one.
  EXPECT_EQ(rig.engine->snapshot().current_tag, "song");
  ASSERT_TRUE(oxe_queue_next_track_cmd(*rig.engine, *db, {.track_id = "other", .fade_ms = 280}));
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& st) { return st.next_tag == "other"; }));
  ASSERT_TRUE(oxe_queue_next_track_cmd(*rig.engine, *db, {}));
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& st) { return !st.next_tag; }));

  // A caller gain wins over ReplayGain; the crossfade is only queued, and while it runs the
  // transport is not "playing".
  auto crossed = oxe_crossfade_track_cmd(*rig.engine, *db, {.track_id = "other", .preset = "vinyl_warmth", .gain_linear = 2.5});
  ASSERT_TRUE(crossed) << crossed.error().to_string();
  ASSERT_TRUE(rig.wait_for([&](const OxeStatus& st) { return st.current_path == other.string(); }));
  s = rig.engine->snapshot();
  EXPECT_TRUE(s.crossfading);
  EXPECT_EQ(s.gain_linear, 2.5f);
  EXPECT_EQ(s.preset, kPresetVinylWarmth);
  const PlaybackTransport fading = get_playback_transport_cmd(*rig.engine);
  EXPECT_EQ(fading.kind, "oxe");
  EXPECT_FALSE(fading.playing);

  ASSERT_TRUE(playback_transport_pause_cmd(*rig.engine));
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& st) { return !st.active && !st.current_path; }));
  s = rig.engine->snapshot();
  EXPECT_EQ(s.gain_linear, 0.0f);
  EXPECT_FALSE(s.crossfading);
  EXPECT_EQ(get_playback_transport_cmd(*rig.engine).kind, "idle");
}

TEST(OxeCommandArgs, ReadFromTheFrontEndsJson) {
  auto x = json::from_text<OxeCrossfadeTrackArgs>(R"({"trackId":"a","startSecs":1.5,"fadeMs":280})");
  ASSERT_TRUE(x) << x.error().to_string();
  EXPECT_EQ(x->fade_ms, 280u);
  EXPECT_EQ(x->start_secs, 1.5);
  EXPECT_FALSE(x->gain_linear);
  // fadeMs has no default: the front-end always says how long the fade is.
  for (const char* bad : {R"({"trackId":"a","fadeMs":-1})", R"({"trackId":"a","fadeMs":2.5})", R"({"fadeMs":0})",
                          R"({"trackId":"a","startSecs":1.5})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(json::from_text<OxeCrossfadeTrackArgs>(bad));
  }
  auto next = json::from_text<OxeQueueNextTrackArgs>(R"({"trackId":"b","endSecs":181.5,"fadeMs":280,"afterTrackId":"a"})");
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(next->end_secs, 181.5);
  EXPECT_EQ(next->after_track_id, "a");
  auto take_back = json::from_text<OxeQueueNextTrackArgs>(R"({"trackId":null})");
  ASSERT_TRUE(take_back);
  EXPECT_FALSE(take_back->track_id);
  auto zero = json::from_text<OxeCrossfadeTrackArgs>(R"({"trackId":"a","fadeMs":0,"preset":null})");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->fade_ms, 0u);
  EXPECT_EQ(json::to_text(PlaybackTransport{.kind = "idle"}), R"({"kind":"idle","playing":false,"position_secs":0.0,"duration_secs":0.0})");
}

} // namespace
} // namespace vornix

namespace vornix {
namespace {

TEST_F(OxeCommands, TheTrackCommandsCarryTheirProfileAndTheSetCommandChangesOnlyTheTrackPlayingNow) {
  const auto preamp = [](double gain_db) {
    return SoundProfileArgs{.preamp_db = gain_db, .eq_gains_db = std::vector<double>(10, 0.0), .limiter = "off", .ceiling_db = 0};
  };
  ASSERT_TRUE(oxe_play_track_cmd(*rig.engine, *db, {.track_id = "song", .gain_linear = 1.0, .sound_profile = preamp(-6)}));
  rig.host->pump(4800);
  // Handed ahead with a profile of its own; then the playing track's profile is taken away.
  ASSERT_TRUE(oxe_queue_next_track_cmd(*rig.engine, *db, {.track_id = "other", .gain_linear = 1.0, .sound_profile = preamp(6)}));
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& st) { return st.next_tag == "other"; }));
  ASSERT_TRUE(oxe_set_sound_profile_cmd(*rig.engine, {}));
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& st) { return st.sound_profile_serial == 1; }));
  rig.host->pump(96000 + 48000);
  const std::vector<float> played = rig.close_and_capture();
  ASSERT_GE(played.size(), 2u * 144000u);
  struct Window {
    const char* name;
    std::size_t from, to;
    float level;
  };
  const Window windows[] = {
      {"song at -6 dB", 100, 4700, 0.5f * static_cast<float>(std::pow(10.0, -6.0 / 20.0))},
      {"song without a profile", 4800 + 2048 + 960, 95000, 0.5f},
      {"other at its own +6 dB", 96000 + 2048, 143000, 0.25f * static_cast<float>(std::pow(10.0, 6.0 / 20.0))},
  };
  for (const auto& w : windows) {
    SCOPED_TRACE(w.name);
    for (std::size_t f = w.from; f < w.to; ++f) ASSERT_NEAR(played[2 * f], w.level, 1e-6f) << f;
  }
}

} // namespace
} // namespace vornix
