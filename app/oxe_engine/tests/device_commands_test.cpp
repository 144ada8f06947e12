/*
 * Drives the output device commands against a running engine over a virtual host that can be told
 * to fail. A command goes to the engine, whose switch hook opens the stream, and the answer is
 * built from the engine's status. The tests then compare that answer with what the host opened,
 * what was written to the data folder and which device is preferred. The preferred device, the
 * output mode and the installed host live outside the fixture, so SetUp has to install the host
 * and clear the preference before the engine starts.
 */
#include "vornix/oxe_engine/device_commands_api.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "vornix/oxe/output_virtual.hpp"
#include "vornix/oxe_engine/engine.hpp"
#include "vornix/oxe_engine/spatial_stage.hpp"
#include "vornix/testing/eventually.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace fs = std::filesystem;

namespace vornix {
namespace {

using testing::read_file;

using vornix::testing::eventually;

// The engine over the faulty host: "Speakers" (default), "Studio DAC", "Headphones".
struct SwitchFixture : ::testing::Test {
  testing::TempHome home;
  testing::TempDir data;
  testing::TempDir root; // no power supplies: mains
  ManualClock engine_clock;
  std::shared_ptr<VirtualHost> host;
  std::unique_ptr<OxeEngine> engine;
  OxeOutputBackend backend;
  // Set to hold the engine inside its next switch until released.
  std::shared_ptr<std::promise<void>> hold;

  void SetUp() override {
    VirtualHostOptions o;
    o.devices = {VirtualDeviceInfo{.name = "Speakers"}, VirtualDeviceInfo{.name = "Studio DAC"},
                 VirtualDeviceInfo{.name = "Headphones"}};
    o.pacing = Pacing::Manual;
    host = make_faulty_host(o);
    install_audio_host(host);
    // The preference is reached through free functions and survives a test, so a device left by an
    // earlier one would otherwise be opened here.
    set_preferred_output_device(std::nullopt);
    OxeEngineOptions eo;
    eo.clock = &engine_clock;
    eo.realtime_placement = false;
    eo.backends.switch_output = [this](std::optional<OxeOutput> current, std::optional<std::string> target, bool ex,
                                       std::uint32_t rate, std::uint32_t frames) {
      // Blocks the caller of the hook before any device is touched, so a held switch leaves the
      // old stream as it was.
      if (hold) hold->get_future().wait();
      return switch_output_device(std::move(current), std::move(target), ex, rate, frames);
    };
    engine = std::make_unique<OxeEngine>(std::move(eo));
    engine->spawn();
  }
  // The hook captures this and the options point at engine_clock, so the engine has to be gone
  // before the fixture's members are destroyed.
  void TearDown() override { engine.reset(); }

  // Carries a raw engine pointer, so it is built anew for each command. After engine.reset() it
  // holds null, which is how the exclusive mode test below runs without an engine.
  DeviceCommandEnv env() { return {.engine = engine.get(), .system_root = root.path(), .switch_deadline = std::chrono::seconds(10)}; }

  // The command answers from the first snapshot that shows no switch; marking one as under way
  // before the send makes it wait for the engine's own end of the switch.
  Result<SwitchAudioDeviceResult> switch_to(std::string_view id) {
    engine->status_cell()->update([](OxeStatus &s) { s.device_switching = true; });
    return switch_audio_device_cmd(backend, data.path(), id, env());
  }

  // Gives nullopt both for a null id and for text that does not parse. When the text parses, both
  // keys must be there, as the find results are dereferenced directly.
  std::optional<std::string> configured_device() {
    auto v = json::parse(read_file(data / "vornix_config.json"));
    if (!v) return std::nullopt;
    const auto *id = v->find("ui")->find("oxe_output_device_id");
    return id->is_null() ? std::nullopt : std::optional<std::string>(id->text);
  }
};

TEST_F(SwitchFixture, SwitchPersistsAndAppliesThenRollsBackOverFaultyDevice) {
  // The engine opens its first stream some time after spawn(). Waiting for it gives the first
  // switch a previous device to leave.
  ASSERT_TRUE(eventually([&] { return host->streams_open() == 1; }));

  auto ok = switch_to(" out-2 ");
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(json::to_text(*ok), R"({"success":true,"active_device_id":"out-2","rolled_back":false,"drain_ms":0,"error":null})");
  // Ids count the host's devices from zero, so out-2 is the third one listed, Headphones. The
  // blanks around the id were dropped before the lookup.
  EXPECT_EQ(host->last_opened_device(), "Headphones");
  EXPECT_EQ(configured_device(), "out-2");
  EXPECT_TRUE(load_output_profiles(data.path()).contains("out-2"));
  EXPECT_EQ(preferred_output_device(), "out-2");

  // A blank id selects the default device and clears the configured one.
  auto back = switch_to("   ");
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->success);
  // The default device is reported without an id, and the settings hold null for it.
  EXPECT_EQ(back->active_device_id, std::nullopt);
  EXPECT_EQ(configured_device(), std::nullopt);
  EXPECT_TRUE(load_output_profiles(data.path()).contains(""));
  EXPECT_EQ(preferred_output_device(), "");

  // Back on a named device, so that the previous device of the next switches has an id.
  ASSERT_TRUE(switch_to("out-2").value().success);

  // The fault is tied to Studio DAC, which is out-1. Headphones can still be opened, and that is
  // what makes the rollback possible.
  host->inject(Fault::OpenStream, "Studio DAC");
  auto failed = switch_to("out-1");
  // A switch that fails is still an answer with a value: success, rolled_back and error tell what
  // happened, and the Result's own error is not used for it.
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->success);
  EXPECT_TRUE(failed->rolled_back);
  EXPECT_EQ(failed->active_device_id, "out-2");
  ASSERT_TRUE(failed->error.has_value());
  EXPECT_EQ(failed->error, output_device_state().last_switch_error);
  EXPECT_EQ(host->last_opened_device(), "Headphones"); // reopened
  EXPECT_EQ(configured_device(), "out-2");             // nothing persisted
  EXPECT_FALSE(load_output_profiles(data.path()).contains("out-1"));

  // Both the target and the previous device fail: nothing was rolled back.
  host->inject(Fault::OpenStream);
  auto lost = switch_to("out-1");
  ASSERT_TRUE(lost.has_value());
  EXPECT_FALSE(lost->success);
  // rolled_back tells that the previous device plays again, not merely that going back was tried.
  EXPECT_FALSE(lost->rolled_back);
  ASSERT_TRUE(lost->error.has_value());
  EXPECT_TRUE(lost->error->starts_with("Apertura fallida (")) << *lost->error;

}

// The device plays, but the settings could not keep the choice: the answer says so instead of a plain success.
TEST_F(SwitchFixture, AChoiceTheSettingsCannotKeepIsSaid) {
  ASSERT_TRUE(eventually([&] { return host->streams_open() == 1; }));
  // A folder where the settings file goes: no write can replace it, root or not.
  fs::create_directories(data / "vornix_config.json" / "ocupado");
  auto r = switch_to("out-2");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // success speaks for the sound alone. The error can be filled beside it, so a caller has to read
  // both.
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->active_device_id, "out-2");
  ASSERT_TRUE(r->error.has_value());
  EXPECT_TRUE(r->error->starts_with(kDeviceChoiceNotSaved)) << *r->error;
}

TEST_F(SwitchFixture, ASwitchWithNoOutputAnswersItsOwnErrorAndKeepsThePreference) {
  ASSERT_TRUE(eventually([&] { return host->streams_open() == 1; }));
  // Sets the preference and the stored id to out-2, the values the failures below must leave in
  // place.
  ASSERT_TRUE(switch_to("out-2").value().success);
  // Every device fails: the engine is left without output.
  host->inject(Fault::OpenStream);
  auto lost = switch_to("out-1");
  ASSERT_TRUE(lost.has_value());
  EXPECT_FALSE(lost->success);
  EXPECT_EQ(lost->active_device_id, std::nullopt);
  EXPECT_EQ(preferred_output_device(), "out-2") << "a failed switch keeps the preference";
  EXPECT_EQ(configured_device(), "out-2");

  // A switch to a device that does not exist answers that, not the earlier loss.
  auto unknown = switch_to("out-9");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->success);
  ASSERT_TRUE(unknown->error.has_value());
  // The open fault is still injected at this point, so the text shows that the id is looked up
  // before a device is opened. The fixture lists three devices, out-0 to out-2.
  EXPECT_TRUE(unknown->error->starts_with("Dispositivo no encontrado: out-9")) << *unknown->error;
  EXPECT_EQ(preferred_output_device(), "out-2");

  // Once a device works again, a switch to it brings the sound back.
  host->heal_all();
  auto back = switch_to("out-1");
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->success) << back->error.value_or("");
  EXPECT_EQ(back->active_device_id, "out-1");
  // One stream means that the recovery opened the device once and that no failed attempt left a
  // stream behind.
  EXPECT_EQ(host->streams_open(), 1u);
  EXPECT_EQ(preferred_output_device(), "out-1");
}

TEST_F(SwitchFixture, ExclusiveModeIsRefusedForADeviceThatCannotBeHeldAlone) {
  VirtualHostOptions o;
  o.devices = {VirtualDeviceInfo{.name = "Mezclador", .exclusive_capable = false}, VirtualDeviceInfo{.name = "DAC"}};
  o.pacing = Pacing::Manual;
  // The engine goes first, so that no stream of its own is open when the host is replaced. The
  // active checks below depend on that.
  engine.reset();
  host = make_faulty_host(o);
  install_audio_host(host);
  // The mode outlives a test as well, so it is set to shared here and put back at the end.
  ASSERT_TRUE(set_oxe_exclusive_mode_cmd(backend, data.path(), false, std::nullopt, env()).has_value());
  auto refused = set_oxe_exclusive_mode_cmd(backend, data.path(), true, std::string("out-0"), env());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "Salida exclusiva no disponible en Mezclador");
  EXPECT_FALSE(exclusive_requested()) << "a refusal changes nothing";
  EXPECT_EQ(get_oxe_exclusive_mode_cmd(backend).backend, "alsa_shared");

  auto accepted = set_oxe_exclusive_mode_cmd(backend, data.path(), true, std::string("out-1"), env());
  ASSERT_TRUE(accepted.has_value());
  EXPECT_FALSE(accepted->active) << "nothing is open, so nothing is held";
  // Opens out-1, the device accepted just above, in the requested mode. The output is kept in held
  // while the status is read, and active turns true.
  auto held = open_preferred_output();
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(get_oxe_exclusive_mode_cmd(backend).active);
  (void)set_output_mode({.device_id = std::nullopt, .exclusive = false});
}

TEST_F(SwitchFixture, SwitchStillUnderWayAtTheDeadlineAnswersTimeOut) {
  ASSERT_TRUE(eventually([&] { return host->streams_open() == 1; }));
  // Must be set before the command is sent, or the engine could finish the switch before the
  // deadline.
  hold = std::make_shared<std::promise<void>>();
  // The command counts its deadline on a clock apart from engine_clock, so waiting out the 1200 ms
  // does not move the engine's time.
  ManualClock command_clock;
  DeviceCommandEnv e = env();
  e.clock = &command_clock;
  e.switch_deadline = std::chrono::milliseconds(1200);
  engine->status_cell()->update([](OxeStatus &s) { s.device_switching = true; });
  auto r = switch_audio_device_cmd(backend, data.path(), "out-1", e);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->success);
  // The switch is still running when the command gives up, so nothing has been rolled back and, as
  // checked below, nothing is saved.
  EXPECT_FALSE(r->rolled_back);
  EXPECT_EQ(r->error, std::string(kSwitchTimedOut));
  EXPECT_FALSE(fs::exists(data / "vornix_config.json"));
  // The order matters. The local copy keeps the promise alive, hold is emptied so that the next
  // switch does not ask the used promise for a second future, and then the waiting engine is
  // released.
  auto release = hold;
  hold.reset();
  release->set_value();
  // The held switch has to end first, or its result could be taken for that of the next one.
  ASSERT_TRUE(eventually([&] { return !engine->snapshot().device_switching; }));
  // The lock is free again.
  auto next = switch_to("out-0");
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->success);
}

TEST_F(SwitchFixture, ExclusiveModeListingAndSpatialSettings) {
  auto status = set_oxe_exclusive_mode_cmd(backend, data.path(), true, std::nullopt, env());
  ASSERT_TRUE(status.has_value());
  // The engine's output was opened shared: the mode is asked for, not yet held.
  EXPECT_FALSE(status->active);
  // backend names the mode asked for, while active tells whether an open output holds it, so the
  // two can differ.
  EXPECT_EQ(status->backend, "alsa_exclusive");
  EXPECT_EQ(status->output_device_id, std::nullopt);
  // A profile belongs to a device id, and without one there is nowhere to store the choice.
  EXPECT_FALSE(fs::exists(data / std::string(kOutputProfilesFileName)));
  EXPECT_TRUE(json::to_text(get_oxe_exclusive_mode_cmd(backend))
                  .starts_with(R"({"active":false,"backend":"alsa_exclusive","buffer_frames":320,"last_error":)"));

  status = set_oxe_exclusive_mode_cmd(backend, data.path(), false, " out-1 ", env());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->backend, "alsa_shared");
  // The status repeats the id as it was given, blanks included, while the profile is stored under
  // the trimmed id.
  EXPECT_EQ(status->output_device_id, " out-1 ");
  EXPECT_FALSE(load_output_profiles(data.path()).at("out-1").exclusive);

  auto devices = list_oxe_devices_cmd();
  ASSERT_TRUE(devices.has_value());
  // The estimate of 240 frames checked below is 5 ms at 48000 Hz.
  ASSERT_EQ(devices->size(), 3u);
  EXPECT_EQ(json::to_text(devices->front()),
            R"({"id":"out-0","name":"Speakers","is_default":true,"sample_rate_hz":48000,"estimated_buffer_frames":240})");

  struct Case {
    std::string_view name;
    std::optional<std::string_view> profile;
    std::optional<double> width;
    std::uint8_t code;
    // The width in thousandths, kept between 350 and 1000: 0.5 is stored as 500, 2.0 is cut to
    // 1000 and 0.1 is raised to 350.
    std::uint16_t stored;
  };
  // No width gives 720. A missing profile and a name in other capitals both end as the open
  // over-ear one, so an unknown name is not an error.
  const Case cases[] = {{"defaults", std::nullopt, std::nullopt, kSpatialOverEarOpen, 720},
                        {"wide is cut", "over_ear_closed", 2.0, kSpatialOverEarClosed, 1000},
                        {"narrow is raised", "in_ear", 0.1, kSpatialInEar, 350},
                        {"capitals are another name", "IN_EAR", 0.5, kSpatialOverEarOpen, 500}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    set_oxe_spatial_cmd(true, c.profile, c.width, std::nullopt);
    EXPECT_EQ(spatial_settings().profile.load(), c.code);
    EXPECT_EQ(spatial_settings().width.load(), c.stored);
  }
  // Bit-perfect is a flag of its own and can be on while the spatial stage is off.
  set_oxe_spatial_cmd(false, std::nullopt, std::nullopt, true);
  EXPECT_TRUE(spatial_settings().bit_perfect.load());
  EXPECT_FALSE(spatial_settings().enabled.load());
}

} // namespace
} // namespace vornix
