// The real engine over the File and Null backends: what it pulls, sample by sample, and what it
// reports, for play, seek, gain and preset, fade, crossfade, the end of a track and device switches.

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>

#include "engine_test_rig.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/oxe/decoder.hpp"
#include "vornix/oxe_engine/dsp_presets.hpp"
#include "vornix/oxe_engine/play.hpp"

namespace vornix {
namespace {

using namespace std::chrono_literals;
using oxetest::EngineRig;
using oxetest::RigOptions;

using oxetest::decode_all;

std::size_t first_nonzero(const std::vector<float>& v) {
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[i] != 0.0f) return i;
  return v.size();
}

// Left channel of frame `f`.
float frame(const std::vector<float>& v, std::size_t f) { return f * 2 < v.size() ? v[f * 2] : NAN; }

TEST(OxeEnginePlayback, FileBackendRecordsEveryDecodedSampleTimesTheGainAndTheEndShowsWithoutAMessage) {
  // The thread runs on the real clock; the output renders only when the test pumps it.
  EngineRig rig(RigOptions{.pumping_clock = false});
  const auto file = rig.make_wav("tone.wav", "0.6*sin(2*PI*440*t)+0.1", 0.5);

  ASSERT_TRUE(oxe_play(*rig.engine, file, 0, 0.0, 0.5));
  const OxeStatus playing = rig.engine->snapshot();
  EXPECT_TRUE(playing.active);
  EXPECT_EQ(playing.current_path, path_to_text(file));
  EXPECT_FLOAT_EQ(playing.gain_linear, 0.5f);
  EXPECT_NEAR(playing.duration_secs, 0.5, 1e-9);
  EXPECT_FALSE(playing.last_error);

  rig.host->pump(24000 + 960);
  // No message follows: the thread's own refresh must notice the end of the track.
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return !s.active; }));
  const OxeStatus ended = rig.engine->snapshot();
  EXPECT_NEAR(ended.position_secs, 0.5, 0.001);
  EXPECT_EQ(ended.current_path, path_to_text(file)); // kept until the next message
  // A finished track no longer counts as playback activity, though the thread keeps refreshing.
  const std::uint64_t last_activity = playback_activity_ms().load();
  EXPECT_GT(last_activity, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(playback_activity_ms().load(), last_activity);

  const std::vector<float> decoded = decode_all(file);
  const std::vector<float> captured = rig.close_and_capture();
  ASSERT_EQ(decoded.size(), 48000u);
  const std::size_t start = first_nonzero(captured);
  EXPECT_EQ(start, 0u);
  ASSERT_LE(start + decoded.size(), captured.size());
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    if (std::fabs(captured[start + i] - decoded[i] * 0.5f) > 1e-6f) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0u);
  for (std::size_t i = start + decoded.size(); i < captured.size(); ++i) ASSERT_EQ(captured[i], 0.0f);
}

TEST(OxeEnginePlayback, SeeksInsideAndOutsideTheBufferedRunPlayTheTargetPosition) {
  EngineRig rig;
  // Each sample tells its own time: t / 8.
  const auto file = rig.make_wav("ramp.wav", "t/8", 4.0);
  rig.play(file);
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.active; }));
  rig.host->pump(4800);

  const auto now_ns = [&] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(rig.clock.now().time_since_epoch()).count());
  };
  rig.send(OxeCommand::Seek{.secs = 2.0, .requested_at_unix_ns = now_ns()});
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.position_secs == 2.0; }));
  rig.host->pump(4800);
  rig.send(OxeCommand::Seek{.secs = 0.5, .requested_at_unix_ns = now_ns()}); // backwards: the decoder seeks
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.position_secs == 0.5; }));
  rig.host->pump(4800);

  // Nothing more arrives: a refresh once the thread's clock moves on reports the ring's position.
  rig.clock.advance(60ms);
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return std::fabs(s.position_secs - 0.6) < 0.011; }));
  EXPECT_TRUE(rig.engine->snapshot().active);

  const auto captured = rig.close_and_capture();
  struct Case {
    const char* name;
    std::size_t frame;
    double secs;
  };
  const Case cases[] = {{"start", 0, 0.0},         {"before first seek", 4799, 4799 / 48000.0},
                        {"after seek to 2 s", 4800, 2.0}, {"end of that run", 9599, 2.0 + 4799 / 48000.0},
                        {"after seek back", 9600, 0.5},   {"last", 14399, 0.5 + 4799 / 48000.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(frame(captured, c.frame), c.secs / 8.0, 1e-6);
  }
}

TEST(OxeEnginePlayback, GainAndPresetActOnceAndGainChangesTakeEffectWhilePlaying) {
  EngineRig rig;
  const auto file = rig.make_wav("half.wav", "0.5", 2.0);
  rig.play(file, 1.0f, kPresetStudioDry);
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.active; }));
  EXPECT_EQ(rig.engine->snapshot().preset, kPresetStudioDry);
  rig.host->pump(960);

  struct Step {
    const char* name;
    float sent;
    float applied;
  };
  const Step steps[] = {{"half", 0.5f, 0.5f}, {"NaN reads as unity", NAN, 1.0f}, {"above 4", 10.0f, 4.0f}, {"negative", -1.0f, 0.0f}};
  for (const auto& s : steps) {
    rig.send(OxeCommand::SetGain{.gain_linear = s.sent});
    ASSERT_TRUE(rig.wait_for([&](const OxeStatus& st) { return st.gain_linear == s.applied; })) << s.name;
    rig.host->pump(960);
  }
  const auto captured = rig.close_and_capture();
  const float dry = 0.5f * 0.98f;
  EXPECT_NEAR(frame(captured, 959), soft_limit(dry), 1e-6) << "unity gain, studio_dry";
  const float expected[] = {soft_limit(0.5f * dry), soft_limit(dry), soft_limit(4.0f * dry), 0.0f};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(steps[i].name);
    EXPECT_NEAR(frame(captured, 960 * (i + 2) - 1), expected[i], 1e-6);
  }
}

TEST(OxeEnginePlayback, FadeOutStopLowersTheVolumeInElevenStepsThenStops) {
  EngineRig rig;
  const auto file = rig.make_wav("half.wav", "0.5", 2.0);
  rig.play(file, 0.8f);
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.active; }));
  rig.host->pump(480);
  const int sleeps_before = rig.clock.sleeps();
  rig.send(OxeCommand::FadeOutStop{.fade_ms = 100}); // steps of 10 ms: 480 frames each
  // The output plays the fade as it pulls: the track stays active until all of it was pulled.
  ASSERT_TRUE(rig.wait_for([&](const OxeStatus& s) {
    if (s.active) rig.host->pump(240);
    return !s.active && !s.current_path;
  }));
  EXPECT_EQ(rig.clock.sleeps(), sleeps_before) << "the audio thread does not sleep through the fade";
  const OxeStatus stopped = rig.engine->snapshot();
  EXPECT_EQ(stopped.gain_linear, 0.0f);
  EXPECT_EQ(stopped.position_secs, 0.0);

  const auto captured = rig.close_and_capture();
  EXPECT_NEAR(frame(captured, 240), 0.4f, 1e-6);
  // The fade began with whichever block the output pulled after the message; its last step is silence.
  std::size_t silent = 480;
  while (silent * 2 < captured.size() && frame(captured, silent) != 0.0f) ++silent;
  ASSERT_GE(silent, 480u + 10 * 480) << "ten audible steps after the first pump";
  for (int k = 10; k >= 1; --k) {
    SCOPED_TRACE(k);
    const std::size_t step_start = silent - 480 * static_cast<std::size_t>(k);
    const float level = 0.4f * static_cast<float>(k) / 10.0f;
    EXPECT_NEAR(frame(captured, step_start), level, 1e-6);
    EXPECT_NEAR(frame(captured, step_start + 479), level, 1e-6);
  }
  for (std::size_t i = silent * 2; i < captured.size(); ++i) ASSERT_EQ(captured[i], 0.0f) << "frame " << i / 2;
}

// A clock whose sleeps last until the test lets them go, as a long fade would on a real clock.
class HeldClock final : public Clock {
public:
  std::chrono::system_clock::time_point now() const override { return manual_.now(); }
  std::chrono::steady_clock::time_point steady() const override { return manual_.steady(); }
  void sleep_for(std::chrono::nanoseconds) const override {
    std::unique_lock lock(mutex_);
    released_cv_.wait(lock, [&] { return released_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
  }

private:
  ManualClock manual_;
  mutable std::mutex mutex_;
  mutable std::condition_variable released_cv_;
  bool released_ = false;
};

TEST(OxeEnginePlayback, AMessageSentDuringAFadeIsHandledAtOnceAndCutsTheFadeShort) {
  HeldClock held;
  EngineRig rig(RigOptions{.pumping_clock = false}, [&](OxeEngineOptions& e) { e.clock = &held; });
  // Let go before the rig closes the engine, so that a thread caught in a sleep can end.
  struct Release {
    HeldClock& clock;
    ~Release() { clock.release(); }
  } release{held};
  const auto a = rig.make_wav("a.wav", "0.5", 4.0);
  const auto b = rig.make_wav("b.wav", "-0.5", 4.0);
  rig.play(a);
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.active; }));
  rig.host->pump(480);

  rig.send(OxeCommand::FadeOutStop{.fade_ms = 2000});
  // Nothing is pumped: the fade has not been heard when the next track is asked for.
  rig.play(b);
  ASSERT_TRUE(rig.wait_for([&](const OxeStatus& s) { return s.active && s.current_path == path_to_text(b); }));
  rig.host->pump(480);

  const auto captured = rig.close_and_capture();
  EXPECT_NEAR(frame(captured, 240), 0.5f, 1e-6);
  EXPECT_NEAR(frame(captured, 480), -0.5f, 1e-6) << "the next track straight after, nothing of the fade left";
  EXPECT_NEAR(frame(captured, 959), -0.5f, 1e-6);
}

TEST(OxeEnginePlayback, AFadeTheOutputNeverPullsStillStopsOnTheThreadsClock) {
  EngineRig rig;
  const auto file = rig.make_wav("half.wav", "0.5", 2.0);
  rig.play(file);
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.active; }));
  rig.send(OxeCommand::FadeOutStop{.fade_ms = 100});
  // The output is never pumped; only the thread's clock moves on.
  ASSERT_TRUE(rig.wait_for([&](const OxeStatus& s) {
    if (s.active) rig.clock.advance(10ms);
    return !s.active && !s.current_path;
  }));
}

TEST(OxeEnginePlayback, CrossfadeRampsWithEqualPowerAndEndsTheCrossfadeOnItsOwn) {
  EngineRig rig;
  const auto a = rig.make_wav("a.wav", "0.5", 2.0);
  const auto b = rig.make_wav("b.wav", "-0.5", 2.0);
  rig.play(a);
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.active; }));
  rig.host->pump(480);
  rig.send(OxeCommand::Crossfade{.path = b.native(), .start_secs = 0.0, .fade_ms = 20, .gain_linear = 1.0f, .preset = kPresetStudioDry});
  ASSERT_TRUE(rig.wait_for([&](const OxeStatus& s) { return s.current_path == path_to_text(b); }));
  OxeStatus s = rig.engine->snapshot();
  EXPECT_TRUE(s.active);
  EXPECT_TRUE(s.crossfading);
  EXPECT_EQ(s.preset, kPresetStudioDry);
  // The mixer goes on with whichever side has samples, so the incoming decode-ahead thread gets a
  // moment to run ahead of this hand-pumped output (a sound card would never outrun it).
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  rig.host->pump(4800); // 20 ms is bounded to 100 ms: 4800 frames
  rig.host->pump(480 + 512);
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& st) { return !st.crossfading; }));
  EXPECT_TRUE(rig.engine->snapshot().active);

  const auto captured = rig.close_and_capture();
  EXPECT_NEAR(frame(captured, 479), 0.5f, 1e-6);
  // The outgoing track plays on while the incoming one opens; the fade begins with the output's next block.
  const std::size_t start = EngineRig::first_change(captured, 480, 0.5f);
  EXPECT_LE(start, 480u + 512u);
  // Frame j of the fade is weighted at t = (j + 1) / 4800: 0.5 cos(tπ/2) − 0.49 sin(tπ/2).
  const auto mix = [](double t) { return 0.5 * std::cos(t * M_PI / 2) - 0.49 * std::sin(t * M_PI / 2); };
  struct Case {
    const char* name;
    std::size_t j;
  };
  for (const Case c : {Case{"first", 0}, Case{"quarter", 1199}, Case{"half", 2399}, Case{"last", 4799}}) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(frame(captured, start + c.j), mix(static_cast<double>(c.j + 1) / 4800.0), 2e-3);
  }
  EXPECT_NEAR(frame(captured, start + 4800 + 100), -0.49f, 1e-6) << "the incoming track alone after the fade";
}

TEST(OxeEnginePlayback, TimeToAudioIsMeasuredFromTheRequest) {
  EngineRig rig;
  const auto file = rig.make_wav("half.wav", "0.5", 1.0);
  rig.send(OxeCommand::Play{.path = file.native(), .requested_at = rig.clock.steady() - 7ms, .start_secs = 0.25, .gain_linear = 1.0f});
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.active; }));
  const OxeStatus s = rig.engine->snapshot();
  EXPECT_NEAR(s.last_tta_ms, 7.0f, 1e-3);
  EXPECT_EQ(s.position_secs, 0.25);
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(rig.clock.now().time_since_epoch()).count();
  EXPECT_EQ(playback_activity_ms().load(), static_cast<std::uint64_t>(now_ms));
}

// The page times a click to the sound on the wall clock: the request's instant, and the instant the
// output took the new track's first samples, which a seek or a later block never moves and the next
// Play clears until its own first block.
TEST(OxeEnginePlayback, PlayReportsWhenItWasRequestedAndWhenTheOutputTookItsFirstSamples) {
  EngineRig rig;
  const auto file = rig.make_wav("half.wav", "0.5", 2.0);
  const auto wall_ms = [&] {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(rig.clock.now().time_since_epoch()).count()) /
           1e6;
  };
  const auto wall_ns = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(rig.clock.now().time_since_epoch()).count());
  };
  const double requested = wall_ms();
  rig.send(OxeCommand::Play{.path = file.native(), .requested_at = rig.clock.steady(), .requested_at_unix_ns = wall_ns()});
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.active; }));
  EXPECT_EQ(rig.engine->snapshot().play_requested_at_ms, requested);
  EXPECT_FALSE(rig.engine->snapshot().first_audio_at_ms) << "nothing was pulled yet";

  rig.clock.advance(30ms);
  const double first_pull = wall_ms();
  rig.host->pump(960);
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.first_audio_at_ms.has_value(); }));
  EXPECT_DOUBLE_EQ(*rig.engine->snapshot().first_audio_at_ms, first_pull);

  rig.clock.advance(30ms);
  rig.host->pump(960);
  rig.send(OxeCommand::Seek{.secs = 1.0, .requested_at_unix_ns = wall_ns()});
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.position_secs == 1.0; }));
  rig.host->pump(960);
  rig.clock.advance(60ms);
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.position_secs > 1.0; }));
  EXPECT_DOUBLE_EQ(*rig.engine->snapshot().first_audio_at_ms, first_pull) << "later blocks and a seek keep the instant";

  rig.clock.advance(1s);
  const double second = wall_ms();
  rig.send(OxeCommand::Play{.path = file.native(), .requested_at = rig.clock.steady(), .requested_at_unix_ns = wall_ns()});
  // The request's instant is set as the Play is taken, before its output starts: wait for both.
  ASSERT_TRUE(rig.wait_for([&](const OxeStatus& s) { return s.play_requested_at_ms == second && s.active; }));
  EXPECT_FALSE(rig.engine->snapshot().first_audio_at_ms) << "the new track has not been pulled";
  rig.host->pump(960);
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.first_audio_at_ms.has_value(); }));
  EXPECT_DOUBLE_EQ(*rig.engine->snapshot().first_audio_at_ms, second);

  // A request without its wall-clock instant reports none.
  rig.send(OxeCommand::Play{.path = file.native(), .requested_at = rig.clock.steady()});
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.active && !s.play_requested_at_ms; }));
}

TEST(OxeEnginePlayback, FailedRequestsLeaveTheRightStatus) {
  EngineRig rig;
  const auto good = rig.make_wav("good.wav", "0.5", 1.0);
  rig.play(good);
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.active; }));

  // A file that cannot be opened: the decoder's text, active false, the old path kept.
  const auto missing = rig.dir / "missing.flac";
  auto r = oxe_play(*rig.engine, missing, 0, 0.0, 1.0f);
  ASSERT_FALSE(r);
  OxeStatus s = rig.engine->snapshot();
  EXPECT_FALSE(s.active);
  EXPECT_EQ(s.last_error, r.error().to_string());
  EXPECT_EQ(s.current_path, path_to_text(good));
  auto records = rig.failure_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].code, "decoder_open");
  EXPECT_EQ(records[0].codec_error, records[0].message);

  // A refused format is recorded in the status only.
  rig.send(OxeCommand::Play{.path = (rig.dir / "x.m3u8").native()});
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& st) { return st.last_error == "oxe_unsupported_format: .m3u8"; }));
  EXPECT_EQ(rig.failure_records().size(), 1u);

  // A crossfade with nothing playing.
  rig.send(OxeCommand::Crossfade{.path = good.native()});
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& st) { return st.last_error == "Crossfade sin pista activa"; }));
  EXPECT_FALSE(rig.engine->snapshot().crossfading);

  // A crossfade into a file that cannot be opened keeps the old track held.
  rig.play(good);
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& st) { return st.active; }));
  rig.send(OxeCommand::Crossfade{.path = missing.native(), .fade_ms = 500});
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& st) { return st.last_error.has_value(); }));
  s = rig.engine->snapshot();
  EXPECT_FALSE(s.crossfading);
  EXPECT_EQ(rig.failure_records().back().code, "decoder_crossfade");
  // The held track still answers a seek, which plays it again.
  rig.send(OxeCommand::Seek{.secs = 0.5});
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& st) { return st.position_secs == 0.5; }));
}

TEST(OxeEnginePlayback, SeekWithNothingLoadedChangesNothing) {
  EngineRig rig;
  rig.engine->spawn();
  auto cell = rig.engine->status_cell();
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.gain_linear == 1.0f; }));
  const OxeStatus before = rig.engine->snapshot();
  rig.send(OxeCommand::Seek{.secs = 12.0});
  rig.send(OxeCommand::SetGain{.gain_linear = 1.0f}); // unchanged value; handled after the seek
  rig.engine.reset();                                 // waits for the thread to finish both
  EXPECT_EQ(cell->snapshot(), before);
}

// With nothing to play the engine lets its device go (a sound card can then rest), and opens it again
// for the next play; while a track plays, or is held at its end for a seek, within the idle time, the
// device stays open.
TEST(OxeEngineDevices, TheOutputClosesAfterAWhileWithNothingToPlayAndOpensAgainToPlay) {
  struct Case {
    std::string_view name;
    bool stop; // else the track plays to its end
  };
  for (const Case c : {Case{"stopped", true}, Case{"played to its end", false}}) {
    SCOPED_TRACE(c.name);
    EngineRig rig(RigOptions{.pumping_clock = false}, [](OxeEngineOptions& o) { o.output_idle_close = 150ms; });
    const auto file = rig.make_wav("half.wav", "0.5", 0.5);
    rig.play(file);
    ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.active; }));
    EXPECT_EQ(rig.host->streams_open(), 1u);
    if (c.stop) {
      rig.send(OxeCommand::Stop{});
    } else {
      rig.host->pump(48'000);
      ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return !s.active; }));
    }
    ASSERT_TRUE(rig.wait_for([&](const OxeStatus&) { return rig.host->streams_open() == 0; }));
    EXPECT_EQ(rig.host->streams_opened(), 1u);
    rig.play(file);
    ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.active; }));
    EXPECT_EQ(rig.host->streams_open(), 1u);
    rig.host->pump(480);
    rig.engine.reset();
    const auto played = read_float_wav(rig.host->captures().back());
    ASSERT_TRUE(played.has_value());
    EXPECT_NEAR(played->samples.at(2 * 100), 0.5f, 1e-6) << "the reopened device plays";
  }
  // A track that plays holds its device, however long it lasts.
  EngineRig rig(RigOptions{.pumping_clock = false}, [](OxeEngineOptions& o) { o.output_idle_close = 50ms; });
  rig.play(rig.make_wav("long.wav", "0.5", 2.0));
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.active; }));
  const auto until = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < until) {
    rig.host->pump(480);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(rig.host->streams_opened(), 1u);
  EXPECT_EQ(rig.host->streams_open(), 1u);
}

TEST(OxeEngineDevices, SwitchMovesPlaybackToTheNewDeviceAndReportsRollbacksAndLoss) {
  EngineRig rig(RigOptions{.devices = {VirtualDeviceInfo{.name = "Speakers"}, VirtualDeviceInfo{.name = "Headset"}}});
  const auto file = rig.make_wav("half.wav", "0.5", 4.0);
  rig.play(file);
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.active; }));
  EXPECT_FALSE(rig.engine->snapshot().output_device_id);

  rig.send(OxeCommand::SwitchDevice{.device_id = "  out-1 "});
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return !s.device_switching && s.output_device_id == "out-1"; }));
  EXPECT_EQ(rig.host->streams_opened(), 2u);
  EXPECT_EQ(rig.host->streams_open(), 1u);
  EXPECT_EQ(rig.host->last_opened_device(), "Headset");
  EXPECT_FALSE(rig.engine->snapshot().last_error);
  rig.host->pump(480);

  // The default device refuses: the switch rolls back to the headset.
  rig.host->inject(Fault::OpenStream, "Speakers");
  rig.send(OxeCommand::SwitchDevice{.device_id = "   "});
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return !s.device_switching && s.last_error.has_value(); }));
  OxeStatus s = rig.engine->snapshot();
  EXPECT_EQ(s.output_device_id, "out-1");
  EXPECT_EQ(rig.failure_records().back().code, "device_switch_rollback");
  EXPECT_EQ(s.last_error, rig.failure_records().back().message);

  // Nothing opens any more: no output, and a later play says so.
  rig.host->inject(Fault::OpenStream, "Headset");
  rig.send(OxeCommand::SwitchDevice{.device_id = "out-0"});
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& st) {
    return !st.device_switching && st.last_error && st.last_error->ends_with("; sin salida de respaldo");
  }));
  EXPECT_EQ(rig.failure_records().back().code, "device_switch_fatal");
  auto r = oxe_play(*rig.engine, file, 0, 0.0, 1.0f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Salida de audio no disponible");
  EXPECT_EQ(rig.failure_records().back().code, "alsa_sink_error");

  const auto on_headset = rig.close_and_capture(1);
  EXPECT_NEAR(frame(on_headset, 479), 0.5f, 1e-6) << "playback went on on the new device";
}

} // namespace
} // namespace vornix

namespace vornix {
namespace {

using oxetest::EngineRig;
using oxetest::RigOptions;

TEST(OxeEngineDevices, AfterEveryOutputIsLostTheNextSwitchOrPlayOpensOneAgain) {
  RigOptions o{.devices = {VirtualDeviceInfo{.name = "Speakers"}, VirtualDeviceInfo{.name = "Headset"}}};
  EngineRig rig(o);
  const auto file = rig.make_wav("half.wav", "0.5", 4.0);
  rig.play(file);
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.active; }));

  const auto lose_everything = [&] {
    rig.host->inject(Fault::OpenStream);
    rig.send(OxeCommand::SwitchDevice{.device_id = "out-1"});
    ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) {
      return !s.device_switching && s.last_error && s.last_error->ends_with("; sin salida de respaldo");
    }));
    EXPECT_EQ(rig.host->streams_open(), 0u);
    EXPECT_EQ(rig.engine->snapshot().output_device_id, std::nullopt) << "no device is named while none is open";
    rig.host->heal_all();
  };

  lose_everything();
  // The switch itself brings the sound back, on its own target.
  rig.send(OxeCommand::SwitchDevice{.device_id = "out-1"});
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return !s.device_switching && !s.last_error; }));
  EXPECT_EQ(rig.engine->snapshot().output_device_id, "out-1");
  EXPECT_EQ(rig.host->streams_open(), 1u);
  EXPECT_EQ(rig.host->last_opened_device(), "Headset");

  lose_everything();
  // So does the next play, on the preferred device.
  set_preferred_output_device(std::string("out-0"));
  auto played = oxe_play(*rig.engine, file, 0, 0.0, 1.0f);
  ASSERT_TRUE(played) << played.error().to_string();
  EXPECT_EQ(rig.host->streams_open(), 1u);
  EXPECT_EQ(rig.host->last_opened_device(), "Speakers");
  EXPECT_EQ(rig.engine->snapshot().output_device_id, "out-0");
  rig.host->pump(480);
  const auto captures = rig.host->captures();
  const auto replayed = rig.close_and_capture(captures.size() - 1);
  EXPECT_NEAR(frame(replayed, 479), 0.5f, 1e-6) << "the reopened output plays";
}

} // namespace
} // namespace vornix
