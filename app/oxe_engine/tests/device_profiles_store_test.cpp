/*
 * Checks how an output device gets its profile, from the name of the device to the settings in
 * force. A stored profile is used as it stands; without one, the device's name picks a class, and
 * that class's built-in profile is stored and applied. Applying sends gain and preset to the
 * engine and sets the output mode, which also depends on mains power. The pure and file tests need
 * no engine, while the fixture runs one and waits for its status, because commands take effect on
 * the engine's side. The output mode and the preferred device are shared outside the fixture.
 */
#include "vornix/oxe_engine/device_profiles_store.hpp"

#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "vornix/oxe/output.hpp"
#include "vornix/oxe/output_virtual.hpp"
#include "vornix/oxe_engine/device_commands_api.hpp"
#include "vornix/oxe_engine/engine.hpp"
#include "vornix/testing/eventually.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace fs = std::filesystem;

namespace vornix {
namespace {

using testing::read_file;
using testing::write_file;

using vornix::testing::eventually;

// Lays out a mains supply below root the way the kernel does under /sys, newline included, so the
// power reader can be pointed at a folder. "1" stands for plugged in and "0" for unplugged. Other
// supplies already there are left alone.
void write_power(const fs::path &root, std::string_view online) {
  const fs::path ac = root / "sys/class/power_supply/AC";
  fs::create_directories(ac);
  write_file(ac / "type", "Mains\n");
  write_file(ac / "online", std::string(online) + "\n");
}

struct ProfilesFixture : ::testing::Test {
  testing::TempHome home;
  testing::TempDir data;
  testing::TempDir mains_root;
  testing::TempDir battery_root;
  std::shared_ptr<VirtualHost> host;
  std::unique_ptr<OxeEngine> engine;

  void SetUp() override {
    write_power(mains_root.path(), "1");
    write_power(battery_root.path(), "0");
    VirtualHostOptions o;
    // One device for each case, by position: out-0 falls in the default class, out-1 and out-2 are
    // headsets, and out-3 is a DAC, the class whose built-in profile asks for exclusive mode.
    o.devices = {VirtualDeviceInfo{.name = "Speakers (High Definition Audio Device)"},
                 VirtualDeviceInfo{.name = "Wireless Earbuds (Bluetooth)"},
                 VirtualDeviceInfo{.name = "USB Audio Headset"},
                 VirtualDeviceInfo{.name = "Topping DAC"}};
    o.pacing = Pacing::Manual;
    host = make_null_host(o);
    install_audio_host(host);
    // Clears a device preferred by an earlier test before the engine opens its output.
    set_preferred_output_device(std::nullopt);
    OxeEngineOptions eo;
    eo.realtime_placement = false;
    engine = std::make_unique<OxeEngine>(std::move(eo));
    engine->spawn();
  }
  void TearDown() override { engine.reset(); }

  // The root decides the power state a command sees: mains_root for plugged in, battery_root for
  // unplugged.
  OutputProfileEnv env(const fs::path &root) { return {.system_root = root, .engine = engine.get()}; }
  fs::path file() const { return data / std::string(kOutputProfilesFileName); }
  // Polls, because a command may not show in the snapshot at once. Gains are compared exactly, so
  // a caller passes the same float the profile holds, such as 0.82f. Both values must match in one
  // snapshot.
  bool engine_has(float gain, std::uint8_t preset) {
    return eventually([&] {
      const auto s = engine->snapshot();
      return s.gain_linear == gain && s.preset == preset;
    });
  }
};

TEST(OutputProfilePureTest, DeviceClassesGainsAndPresets) {
  struct ClassCase {
    std::string_view name;
    OutputDeviceClass want;
  };
  const ClassCase classes[] = {{"Wireless Earbuds (Bluetooth)", OutputDeviceClass::Headset},
                               {"USB Audio Headset", OutputDeviceClass::Headset}, // the headset test runs first
                               {"AirPods Pro", OutputDeviceClass::Headset},
                               {"Hands-Free AG Audio", OutputDeviceClass::Headset},
                               {"Topping DAC", OutputDeviceClass::Dac},
                               {"Focusrite USB Audio", OutputDeviceClass::Dac},
                               {"ASIO4ALL", OutputDeviceClass::Dac},
                               {"Speakers (High Definition Audio Device)", OutputDeviceClass::Default},
                               {"", OutputDeviceClass::Default}};
  for (const auto &c : classes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_output_device(c.name), c.want);
  }
  // The fields are exclusive, preset, gain, limiter ceiling and replaygain, in the order they are
  // written to the file.
  EXPECT_EQ(builtin_output_profile(OutputDeviceClass::Headset),
            (OutputDeviceProfile{false, "vinyl_warmth", 0.82f, 0.9f, true}));
  EXPECT_EQ(builtin_output_profile(OutputDeviceClass::Dac), (OutputDeviceProfile{true, "transparent", 1.0f, 1.0f, true}));
  EXPECT_EQ(builtin_output_profile(OutputDeviceClass::Default),
            (OutputDeviceProfile{false, "transparent", 1.0f, 1.0f, true}));

  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct GainCase {
    std::string_view name;
    float gain, ceiling, want;
  };
  // The result is the smaller of gain and ceiling, held between 0.05 and 1.5: 1.3 under a ceiling
  // of 0.9 gives 0.9, while 2.0 under 3.0 gives 2.0 and is cut to 1.5. A NaN is left out of the
  // comparison, and two of them fall back to unity.
  const GainCase gains[] = {{"ceiling wins", 1.3f, 0.9f, 0.9f},   {"cut to 1.5", 2.0f, 3.0f, 1.5f},
                            {"raised to 0.05", 0.01f, 1.0f, 0.05f}, {"NaN gain passed over", nan, 0.7f, 0.7f},
                            {"NaN ceiling passed over", 0.6f, nan, 0.6f}, {"both NaN", nan, nan, 1.0f}};
  for (const auto &c : gains) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(output_profile_gain({.gain_linear = c.gain, .limiter_ceiling = c.ceiling}), c.want);
  }

  // Names match by exact case, and one that is not known gives code 0, the transparent preset.
  EXPECT_EQ(dsp_preset_code("concert_hall"), 2);
  EXPECT_EQ(dsp_preset_code("Concert_Hall"), 0);
  EXPECT_EQ(dsp_preset_code(""), 0);
  EXPECT_EQ(trim_device_id("  out-2 "), "out-2");
  // Trimming also covers blanks outside ASCII, whose bytes have to be removed as a whole.
  EXPECT_EQ(trim_device_id("\xC2\xA0out-1\xE3\x80\x80"), "out-1");
  EXPECT_EQ(trim_device_id(" \t "), "");
}

TEST(OutputProfilePureTest, PowerStatusFromSupplyFolders) {
  testing::TempDir root;
  EXPECT_FALSE(read_ac_line_status(root.path()).has_value()); // no folder: the query fails
  // A failed query does not hold exclusive mode back; that takes a definite Offline.
  EXPECT_TRUE(effective_exclusive(true, read_ac_line_status(root.path())));

  const fs::path supplies = root / "sys/class/power_supply";
  fs::create_directories(supplies / "BAT0");
  write_file(supplies / "BAT0/type", "Battery\n");
  write_file(supplies / "BAT0/status", "Discharging\n");
  // A discharging battery with no mains supply beside it is enough for Offline.
  EXPECT_EQ(read_ac_line_status(root.path()), AcLineStatus::Offline);
  EXPECT_FALSE(effective_exclusive(true, read_ac_line_status(root.path())));
  // Adds mains next to the battery, which still says Discharging. The supply that is online
  // decides.
  write_power(root.path(), "1");
  EXPECT_EQ(read_ac_line_status(root.path()), AcLineStatus::Online);
  fs::remove_all(supplies);
  fs::create_directories(supplies);
  // An empty supply folder is Unknown, a value, whereas a missing folder is a failed query with no
  // value. Both leave the requested mode as it is.
  EXPECT_EQ(read_ac_line_status(root.path()), AcLineStatus::Unknown);
  EXPECT_TRUE(effective_exclusive(true, read_ac_line_status(root.path())));
  // Mains power permits exclusive mode but does not turn it on by itself.
  EXPECT_FALSE(effective_exclusive(false, AcLineStatus::Online));
}

TEST(OutputProfileFileTest, ReadingRules) {
  struct Case {
    std::string_view name;
    std::string_view text;
    bool ok;
    std::size_t count;
  };
  // One bad profile makes the whole file unreadable. A device given twice is accepted, but a key
  // given twice inside one profile is not.
  const Case cases[] = {
      {"missing keys take defaults", R"({"out-1":{"exclusive":true}})", true, 1},
      {"duplicate device: last wins", R"({"a":{"gain_linear":0.5},"a":{"gain_linear":0.25}})", true, 1},
      {"unknown keys ignored", R"({"a":{"volume":3}})", true, 1},
      {"empty array", "[]", false, 0},
      {"gain as a string", R"({"a":{"gain_linear":"0.5"}})", false, 0},
      {"key twice in a profile", R"({"a":{"exclusive":true,"exclusive":false}})", false, 0},
      {"text after the object", R"({"a":{}} x)", false, 0},
      {"only white space", "  \n", false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    write_file(dir / std::string(kOutputProfilesFileName), c.text);
    auto read = read_output_profiles(dir.path());
    EXPECT_EQ(read.has_value(), c.ok);
    // load_output_profiles turns a failed read into an empty map, so telling a damaged file from
    // an empty one takes read_output_profiles.
    EXPECT_EQ(load_output_profiles(dir.path()).size(), c.count);
  }

  testing::TempDir dir;
  EXPECT_TRUE(read_output_profiles(dir.path()).value().empty()); // missing file
  write_file(dir / std::string(kOutputProfilesFileName), R"({"out-1":{"exclusive":true},"a":{"gain_linear":0.5},"a":{"gain_linear":0.25}})");
  const auto map = load_output_profiles(dir.path());
  // Keys left out of a file get the plain defaults, not those of the device's class: replaygain is
  // false here, while each built-in profile has it true.
  EXPECT_EQ(map.at("out-1"), (OutputDeviceProfile{true, "", 1.0f, 1.0f, false}));
  EXPECT_EQ(map.at("a").gain_linear, 0.25f);
}

TEST(OutputProfileFileTest, WritesPrettyJsonInFieldOrder) {
  testing::TempDir dir;
  ASSERT_TRUE(save_output_profiles(dir.path(), {{"out-1", {true, "studio_dry", 0.82f, 0.9f, true}}}));
  // Gains are written in the short form of a float. Widened to double first, 0.82f would come out
  // as 0.8199999928 and more digits. The text has no newline at its end.
  EXPECT_EQ(read_file(dir / std::string(kOutputProfilesFileName)),
            "{\n  \"out-1\": {\n    \"exclusive\": true,\n    \"dsp_preset\": \"studio_dry\",\n    \"gain_linear\": 0.82,\n"
            "    \"limiter_ceiling\": 0.9,\n    \"replaygain\": true\n  }\n}");
}

TEST_F(ProfilesFixture, HeadsetWithoutProfileGetsBuiltInStoredAndApplied) {
  apply_output_device_profile(data.path(), "out-1", env(mains_root.path()));
  // The gain is the smaller of 0.82 and the ceiling 0.9, and 1 is the code of vinyl_warmth.
  EXPECT_TRUE(engine_has(0.82f, 1));
  EXPECT_EQ(output_mode().backend, "alsa_shared");
  EXPECT_EQ(preferred_output_device(), "out-1");
  EXPECT_EQ(load_output_profiles(data.path()).at("out-1"), builtin_output_profile(OutputDeviceClass::Headset));

  // An id with blanks is stored trimmed but matched against the device list and handed on as given,
  // so the listed headset at out-2 is not found by it.
  apply_output_device_profile(data.path(), "  out-2 ", env(mains_root.path()));
  EXPECT_EQ(preferred_output_device(), "  out-2 ");
  EXPECT_EQ(load_output_profiles(data.path()).at("out-2"), builtin_output_profile(OutputDeviceClass::Default));

  // An id the device list does not know gets the default profile.
  apply_output_device_profile(data.path(), "out-9", env(mains_root.path()));
  EXPECT_EQ(load_output_profiles(data.path()).at("out-9"), builtin_output_profile(OutputDeviceClass::Default));
  // Each call added its own entry and kept the earlier ones: out-1, out-2 and out-9.
  EXPECT_EQ(load_output_profiles(data.path()).size(), 3u);
}

TEST_F(ProfilesFixture, ExclusiveOnlyOnMainsAndStoredProfilesApplyUnchanged) {
  apply_output_device_profile(data.path(), "out-3", env(battery_root.path()));
  EXPECT_EQ(output_mode().backend, "alsa_shared");
  // Battery power changes the mode in force, not the stored wish. That is why the same call on
  // mains gets exclusive mode back.
  EXPECT_TRUE(load_output_profiles(data.path()).at("out-3").exclusive);
  apply_output_device_profile(data.path(), "out-3", env(mains_root.path()));
  EXPECT_EQ(output_mode().backend, "alsa_exclusive");

  write_file(file(), R"({"out-0":{"dsp_preset":"loud","gain_linear":1.3,"limiter_ceiling":0.9}})");
  apply_output_device_profile(data.path(), "out-0", env(mains_root.path()));
  // The gain of 1.3 is held to the ceiling of 0.9, and the unknown preset name plays as code 0.
  // Neither correction is written back to the file.
  EXPECT_TRUE(engine_has(0.9f, 0));
  EXPECT_EQ(load_output_profiles(data.path()).at("out-0").dsp_preset, "loud");
}

TEST_F(ProfilesFixture, DamagedFileIsKeptAsideBeforeItIsWrittenOver) {
  // Well-formed JSON with a gain of the wrong type, so it is the profile rules that refuse it and
  // not the parser.
  const std::string damaged = R"({"out-0":{"exclusive":true}, "out-3": {"gain_linear": "loud"}})";
  write_file(file(), damaged);
  apply_output_device_profile(data.path(), "out-1", env(mains_root.path()));
  EXPECT_EQ(read_file(data / std::string(kOutputProfilesCorruptName)), damaged);
  const auto map = read_output_profiles(data.path());
  ASSERT_TRUE(map.has_value());
  // Just out-1 is in the new file. The readable out-0 entry is not carried over and lives on in
  // the copy put aside.
  EXPECT_EQ(map->size(), 1u);
  EXPECT_TRUE(engine_has(0.82f, 1)); // applied all the same
}

TEST_F(ProfilesFixture, DamagedFileThatCannotBeKeptAsideIsNotWrittenOver) {
  const std::string damaged = "{not json";
  write_file(file(), damaged);
  fs::create_directories(data / std::string(kOutputProfilesCorruptName) / "blocker"); // a folder is in the way
  // The save fails rather than replace the one copy of the damaged text.
  EXPECT_FALSE(save_current_output_profile(data.path(), "out-1", env(mains_root.path())).has_value());
  EXPECT_EQ(read_file(file()), damaged);
}

TEST_F(ProfilesFixture, SaveCurrentSettingsAndPersistDevice) {
  // A blank id has no profile to save, which counts as success and creates no file.
  EXPECT_TRUE(save_current_output_profile(data.path(), "  ", env(mains_root.path())).has_value());
  EXPECT_FALSE(fs::exists(file()));

  // The preset command rewrites the preferred device's profile with the engine's gain.
  set_preferred_output_device("out-1");
  ASSERT_TRUE(engine->send(OxeCommand{OxeCommand::SetGain{.gain_linear = 0.5f}}));
  // The preset command stores the gain it finds in the engine, so the new gain has to arrive
  // before it runs.
  ASSERT_TRUE(engine_has(0.5f, 0));
  set_oxe_dsp_preset_cmd(data.path(), "concert_hall", DeviceCommandEnv{.engine = engine.get()});
  // Read without polling, so the command has to return after the engine has taken the preset.
  EXPECT_EQ(engine->snapshot().preset, 2);
  // The stored gain is the engine's 0.5, not the 0.82 of the headset class. Exclusive comes from
  // the mode requested at the time.
  EXPECT_EQ(load_output_profiles(data.path()).at("out-1"),
            (OutputDeviceProfile{exclusive_requested(), "concert_hall", 0.5f, 1.0f, true}));

  const fs::path config = data / "vornix_config.json";
  ASSERT_TRUE(persist_output_device(data.path(), "  out-2 "));
  auto v = json::parse(read_file(config));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->find("ui")->find("oxe_output_device_id")->text, "out-2");
  ASSERT_TRUE(save_oxe_output_device_cmd(data.path(), " "));
  v = json::parse(read_file(config));
  ASSERT_TRUE(v.has_value());
  // A blank id is stored as null, which a reader can tell from a device id.
  EXPECT_TRUE(v->find("ui")->find("oxe_output_device_id")->is_null());
}

TEST_F(ProfilesFixture, SavingWhileStoppedStoresTheGainInForce) {
  struct Case {
    const char* name;
    std::optional<float> set; // a SetGain before the stop
    float stored;
  };
  // Both cases run on the same engine, and a gain survives a stop, so the case with nothing set
  // has to come first.
  const Case cases[] = {{"nothing set: unity", std::nullopt, 1.0f}, {"a set gain outlives the stop", 0.5f, 0.5f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.set) {
      ASSERT_TRUE(engine->send(OxeCommand{OxeCommand::SetGain{.gain_linear = *c.set}}));
      ASSERT_TRUE(engine_has(*c.set, 0));
    }
    ASSERT_TRUE(engine->send(OxeCommand{OxeCommand::Stop{}}));
    // Waiting for this zero ensures that the save meets a stopped engine. Taking the gain from the
    // status now would store silence.
    ASSERT_TRUE(engine_has(0.0f, 0)); // the stopped status reads gain 0
    ASSERT_TRUE(save_current_output_profile(data.path(), "out-1", env(mains_root.path())));
    EXPECT_EQ(load_output_profiles(data.path()).at("out-1").gain_linear, c.stored);
  }
}

} // namespace
} // namespace vornix
