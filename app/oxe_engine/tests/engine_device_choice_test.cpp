// The output device the listener chose holds: across the output's idle close, a new engine that starts
// from the saved choice, and the playback-delta watch's rounds (which give devices their profiles); while
// the chosen device is unplugged the default sounds and the choice stays, and when it is back the engine
// goes back to it by itself.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "engine_test_rig.hpp"
#include "vornix/oxe_engine/delta_watch_thread.hpp"
#include "vornix/oxe_engine/device_commands_api.hpp"
#include "vornix/oxe_engine/play.hpp"
#include "vornix/testing/eventually.hpp"

namespace vornix {
namespace {

using namespace std::chrono_literals;
using oxetest::EngineRig;
using oxetest::RigOptions;

constexpr auto kIdleClose = 8s;

struct DeviceChoice : ::testing::Test {
  testing::TempHome home;
  testing::TempDir data;
  testing::TempDir root; // no power supplies: mains
  OxeOutputBackend backend;
  // "Speakers" is the system's default; the listener picks "Headset" by its name, as the picker does.
  EngineRig rig{RigOptions{.devices = {VirtualDeviceInfo{.name = "Speakers"}, VirtualDeviceInfo{.name = "Headset"}}},
                [](OxeEngineOptions& o) { o.output_idle_close = kIdleClose; }};
  std::filesystem::path track = rig.make_wav("half.wav", "0.5", 30.0);

  // The watch as set-up runs it, on this data folder and engine; its lights stay off (eco tier).
  PlaybackDeltaWatch watch() {
    DeltaWatchHooks h;
    h.active_data_dir = [this] { return std::optional<std::filesystem::path>(data.path()); };
    h.effective_tier = [] { return kEcoTier; };
    h.status = [] { return OxeStatusReport{}; };
    h.profiles = {.system_root = root.path(), .engine = rig.engine.get()};
    return PlaybackDeltaWatch(std::move(h));
  }
  // Two seconds of the program: the watch's eighth round looks at the devices' profiles.
  void watch_rounds() {
    auto w = watch();
    for (int i = 0; i < 8; ++i) w.run_round();
  }

  // The device id saved in the configuration, as set-up reads it at start.
  std::optional<std::string> saved_choice() {
    auto v = json::parse(testing::read_file(data / "vornix_config.json"));
    if (!v) return std::nullopt;
    const auto* id = v->find("ui")->find("oxe_output_device_id");
    return id->is_null() ? std::nullopt : std::optional<std::string>(id->text);
  }

  // A new process: nothing in memory, the engine made anew, and set-up's start from the saved choice.
  void restart() {
    rig.engine.reset();
    set_preferred_output_device(std::nullopt);
    set_preferred_output_device(saved_choice());
    OxeEngineOptions e;
    e.clock = &rig.clock;
    e.realtime_placement = false;
    e.output_idle_close = kIdleClose;
    e.blackbox = [](const OxeFailureRecord&) {};
    rig.engine = std::make_unique<OxeEngine>(std::move(e));
    rig.engine->spawn();
  }

  void play() {
    auto played = oxe_play(*rig.engine, track, 0, 0.0, 1.0f);
    ASSERT_TRUE(played) << played.error().to_string();
    rig.host->pump(480);
  }

  // Stop, and the output rests after the idle time of the thread's clock (no real waiting).
  void stop_and_rest() {
    rig.send(OxeCommand::Stop{});
    ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return !s.active; }));
    rig.clock.advance(kIdleClose + 1s);
    ASSERT_TRUE(testing::eventually([&] { return rig.host->streams_open() == 0; }));
  }

  // Where the engine sounds: the device of the stream open now, and what the engine's status names.
  void expect_on(const std::string& device, const std::optional<std::string>& status_id, const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(rig.host->streams_open(), 1u);
    EXPECT_EQ(rig.host->last_opened_device(), device);
    EXPECT_EQ(rig.engine->snapshot().output_device_id, status_id);
  }
};

TEST_F(DeviceChoice, TheChosenDeviceHoldsAcrossIdleCloseRestartAndItsAbsence) {
  rig.engine->spawn();
  ASSERT_TRUE(testing::eventually([&] { return rig.host->streams_open() == 1; }));
  rig.engine->status_cell()->update([](OxeStatus& s) { s.device_switching = true; });
  auto chosen = switch_audio_device_cmd(backend, data.path(), "Headset",
                                        DeviceCommandEnv{.engine = rig.engine.get(), .system_root = root.path()});
  ASSERT_TRUE(chosen && chosen->success) << (chosen ? chosen->error.value_or("") : chosen.error().to_string());
  EXPECT_EQ(saved_choice(), "Headset");

  play();
  expect_on("Headset", "Headset", "played after the choice");
  watch_rounds();
  EXPECT_EQ(backend.output_status().output_device_id, "Headset") << "the watch's rounds keep the choice";

  stop_and_rest();
  play();
  expect_on("Headset", "Headset", "played again after the idle close");

  // A track handed ahead at another rate, and a crossfade into another: the same output carries them.
  const auto other_rate = testing::make_audio(rig.dir / "other.wav", "aevalsrc=exprs='0.25|0.25':s=44100:d=4",
                                              {"-c:a", "pcm_f32le"});
  const auto opened = rig.host->streams_opened();
  rig.send(OxeCommand::QueueNext{.path = other_rate.native(), .tag = "b"});
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.next_tag == "b"; }));
  rig.send(OxeCommand::Crossfade{.path = other_rate.native(), .fade_ms = 200, .tag = "c"});
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.current_tag == "c"; }));
  rig.host->pump(48000);
  EXPECT_EQ(rig.host->streams_opened(), opened);
  expect_on("Headset", "Headset", "a hand-ahead and a crossfade at another rate");

  restart();
  watch_rounds();
  stop_and_rest();
  play();
  expect_on("Headset", "Headset", "played after a restart and the idle close");

  // Pulled out while it plays: the default takes the sound, the choice stays, and the picker can say so.
  rig.host->unplug("Headset");
  rig.clock.advance(1s);
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return !s.output_device_id.has_value(); }));
  expect_on("Speakers", std::nullopt, "the chosen device unplugged while it played");
  watch_rounds();
  EXPECT_EQ(backend.output_status().output_device_id, "Headset");
  EXPECT_FALSE(rig.engine->snapshot().last_error);

  // Still away at the next start: the default sounds, and the choice is still the one saved.
  restart();
  watch_rounds();
  play();
  expect_on("Speakers", std::nullopt, "a start while the chosen device is away");
  EXPECT_EQ(saved_choice(), "Headset");
  EXPECT_EQ(backend.output_status().output_device_id, "Headset");

  // Back while the default plays: the engine goes back to it and the track plays on there.
  rig.host->plug(VirtualDeviceInfo{.name = "Headset"});
  rig.clock.advance(1s);
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.output_device_id == "Headset"; }));
  expect_on("Headset", "Headset", "the chosen device plugged in again");
  EXPECT_TRUE(rig.engine->snapshot().active);
  rig.host->pump(480);
  const auto captures = rig.host->captures();
  const auto heard = rig.close_and_capture(captures.size() - 1);
  ASSERT_GE(heard.size(), 960u);
  EXPECT_NEAR(heard[2 * 479], 0.5f, 1e-6) << "the track sounds on the device it came back to";
}

} // namespace
} // namespace vornix
