/*
 * Exercises the precompute functions on a database in a temporary folder, with generated tones as
 * audio and a recording sink in place of the page. The worker tests call cycle directly with one
 * fixed time, so no thread or sleep is involved and no rest expires between cycles. The budget
 * rules are checked separately as a table of snapshots.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "vornix/brain/idle.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/quality_store.hpp"
#include "vornix/db/track_data.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/emit/emit.hpp"
#include "vornix/emit/recording_sink.hpp"
#include "vornix/precompute/precompute.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/sidecar/sidecar.hpp"
#include "vornix/testing/app_state.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;

class Precompute : public ::testing::Test {
protected:
  void SetUp() override { state = testing::make_app_state(dir.path()); }
  // Tracks share one creation time by default; tests that depend on pick order pass their own.
  Track add(const std::string& id, std::string file, std::string created_at = "2024-01-01T00:00:00Z") {
    Track t;
    t.id = id;
    t.title = "T";
    t.artist = "A";
    t.album = "Album";
    t.file_path = std::move(file);
    t.created_at = std::move(created_at);
    put(t);
    return t;
  }
  // A separate void function because ASSERT_TRUE returns without a value on failure, which add
  // could not do while returning a Track.
  void put(const Track& t) {
    auto db = lock_db(state->db);
    ASSERT_TRUE(upsert_track(**db, t));
  }
  std::optional<TrackPrecompute> row(std::string_view id) {
    auto db = lock_db(state->db);
    return *read_track_precompute_row(**db, id);
  }
  std::optional<Track> track(std::string_view id) {
    auto db = lock_db(state->db);
    return *get_track_by_id(**db, id);
  }
  // Declared before state, so state is destroyed first, while its folder object still exists.
  testing::TempDir dir;
  std::shared_ptr<AppState> state;
};

TEST_F(Precompute, ReplayGainTagsSeedWithoutMeasuring) {
  // The file does not exist, so the levels expected below can only come from the tags.
  add("rg", (dir / "music" / "absent.flac").string());
  {
    // Scoped so the lock is released before ensure_track_audio_precompute takes it.
    auto db = lock_db(state->db);
    ASSERT_TRUE((**db).writer.execute("UPDATE tracks SET replaygain_track_peak = 0.5, replaygain_lufs = -9 WHERE id = 'rg'"));
  }
  ASSERT_TRUE(ensure_track_audio_precompute(*state, "rg"));
  auto r = row("rg");
  ASSERT_TRUE(r);
  // A linear peak of 0.5 is 20 * log10(0.5) = -6.0206 dB.
  EXPECT_NEAR(*r->audio_peak_db, -6.0206f, 1e-3);
  // The seeded RMS lies 18 below the tagged loudness: -9 - 18 = -27.
  EXPECT_FLOAT_EQ(*r->audio_rms, -27.0f);
  // With the ReplayGain reference of -18 LUFS the gain is -18 - (-9) = -9 dB; it equals the
  // loudness only because -9 is half of the reference.
  EXPECT_DOUBLE_EQ(*track("rg")->replaygain_track_gain_db, -9.0);
}

TEST_F(Precompute, UnknownTikTokAndMeasuredTracks) {
  auto missing = ensure_track_audio_precompute(*state, "nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Pista no encontrada");

  Track tiktok = add("tt", (dir / "music" / "x.m4a").string());
  tiktok.album = "TikTok";
  // Upserts the same id again, now with the changed album.
  put(tiktok);
  ASSERT_TRUE(ensure_track_audio_precompute(*state, "tt"));
  // Success without a row shows that the call returned before seeding or storing.
  EXPECT_FALSE(row("tt"));

  // A relative path is found inside the music root, never the working directory.
  testing::make_audio(dir / "music" / "tone.flac", "sine=frequency=440:sample_rate=44100:duration=3");
  add("tone", "tone.flac");
  ASSERT_TRUE(ensure_track_audio_precompute(*state, "tone"));
  auto r = row("tone");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->audio_peak_db);
  // 20 * log10(1/8) is about -18.06 dB; the half-decibel tolerance leaves room for the
  // measurement.
  EXPECT_NEAR(*r->audio_peak_db, -18.06f, 0.5f); // the default sine peaks at 1/8
  // The measurement also fills the loudness on the track row itself, not just the precompute row.
  EXPECT_TRUE(track("tone")->replaygain_lufs);
  // Taken only now, because row() and track() each lock the database themselves.
  auto db = lock_db(state->db);
  EXPECT_TRUE(*get_track_audio_quality(**db, "tone"));
}

TEST_F(Precompute, ATrackWithoutItsFileRestsWhileTheNextIsServedThenPalettesAreAskedFor) {
  testing::make_audio(dir / "music" / "ok.flac", "sine=frequency=440:sample_rate=44100:duration=3");
  add("gone", (dir / "music" / "gone.flac").string(), "2024-06-01T00:00:00Z"); // newest: picked first
  add("ok", "ok.flac", "2024-01-01T00:00:00Z");
  RecordingEventSink sink;
  PrecomputeIdleWorker worker;
  const auto now = std::chrono::system_clock::now();
  // No levels can be stored without the file, so this cycle returns its pick and also puts it to
  // rest for 24 hours.
  auto first = worker.cycle(*state, sink, now);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->track_id, "gone");
  // The same now keeps that rest active, which lets the older track through.
  auto second = worker.cycle(*state, sink, now);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->track_id, "ok");
  EXPECT_EQ(second->need, PrecomputeNeed::Audio);
  EXPECT_TRUE(row("ok")->audio_rms);
  // Both handled or resting: the quality query serves "gone"? It is resting, so the palette comes next.
  auto third = worker.cycle(*state, sink, now);
  ASSERT_TRUE(third);
  // Getting a palette pick also shows that "ok" received its quality row along with its levels;
  // otherwise the second query would have named it here.
  EXPECT_EQ(third->need, PrecomputeNeed::Palette);
  ASSERT_EQ(sink.lines().size(), 1u);
  // "gone" is still resting, but the palette query ignores rests and takes the newest track.
  EXPECT_EQ(sink.lines()[0], R"(vornix-precompute-idle {"trackId":"gone"})");
}

TEST_F(Precompute, EachTrackPaletteIsAskedForOnce) {
  // Both measured already: only their palettes are missing.
  for (const auto& [id, created] : {std::pair{"new", "2024-06-01T00:00:00Z"}, std::pair{"old", "2024-01-01T00:00:00Z"}}) {
    add(id, (dir / "music" / (std::string(id) + ".flac")).string(), created);
    // Locked after add(), which takes the lock itself, and released at the end of each pass.
    auto db = lock_db(state->db);
    // Both levels are set, so the first pick query does not match.
    ASSERT_TRUE((**db).writer.execute(
        "INSERT INTO track_precompute (track_id, audio_peak_db, audio_rms, computed_at) VALUES (?1, -6, -20, 'x')", id));
    // Version 2 is not below the query's limit, so no quality pick comes before the palettes.
    ASSERT_TRUE((**db).writer.execute("INSERT INTO track_audio_quality (track_id, source_quality, dsp_profile, engine_version, "
                                      "analyzed_at) VALUES (?1, 'good', 'clean', 2, 'x')",
                                      id));
  }
  RecordingEventSink sink;
  PrecomputeIdleWorker worker;
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> served;
  // Four cycles for two tracks: the last two must return no pick and emit nothing.
  for (int cycle = 0; cycle < 4; ++cycle) {
    if (auto pick = worker.cycle(*state, sink, now)) served.push_back(pick->track_id);
  }
  EXPECT_EQ(served, (std::vector<std::string>{"new", "old"})) << "a cycle with nothing new to ask for serves nothing";
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{R"(vornix-precompute-idle {"trackId":"new"})",
                                                    R"(vornix-precompute-idle {"trackId":"old"})"}));
}

TEST(PrecomputeBudget, Rules) {
  struct Case {
    MachineSnapshot s;
    bool playing, want;
  };
  // Fields left out keep the snapshot's defaults, and the results rely on them: the first case
  // needs idle_precompute on, and the 40 % case needs the window neither minimised nor in front.
  // The 56 % case shows that being minimised does not lift the upper CPU limit.
  const Case cases[] = {
      {{.cpu_percent = 10, .ram_available_gb = 4}, false, true},
      {{.cpu_percent = 10, .ram_available_gb = 4}, true, false},
      {{.cpu_percent = 40, .ram_available_gb = 4}, false, false},
      {{.cpu_percent = 35, .ram_available_gb = 4}, false, true},
      {{.cpu_percent = 40, .ram_available_gb = 4, .minimized = true}, false, true},
      {{.cpu_percent = 56, .ram_available_gb = 4, .minimized = true}, false, false},
      {{.cpu_percent = 10, .ram_available_gb = 1.4}, false, false},
      {{.cpu_percent = 10, .ram_available_gb = 4, .idle_precompute = false}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.s.cpu_percent << " " << c.s.ram_available_gb << " " << c.playing);
    EXPECT_EQ(precompute_allows(c.s, c.playing), c.want);
  }
}

} // namespace
} // namespace vornix
