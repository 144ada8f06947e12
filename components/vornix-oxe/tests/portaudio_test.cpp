#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "oxe_test_support.hpp"
#include "vornix/oxe/output.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

// The real PortAudio/ALSA path once, against an ALSA "file" PCM declared in a temporary home,
// so no sound card is needed and nothing is heard.
TEST(OxePortAudio, PlaysThroughAnAlsaFilePcm) {
  testing::TempHome home;
  const auto raw = home.home() / "played.raw";
  testing::write_file(home.home() / ".asoundrc",
                      fmt::format("pcm.!default {{ type plug slave.pcm \"vornix_capture\" }}\n"
                                  "pcm.vornix_capture {{ type file slave.pcm \"null\" file \"{}\" format \"raw\" }}\n",
                                  raw.string()));
  auto host = make_audio_host("portaudio");
  ASSERT_TRUE(host.has_value());
  install_audio_host(*host);

  auto devices = list_output_devices();
  ASSERT_TRUE(devices.has_value()) << devices.error().to_string();
  ASSERT_FALSE(devices->empty());
  EXPECT_TRUE(std::any_of(devices->begin(), devices->end(), [](const auto& d) { return d.is_default; }));

  auto opened = open_output_stream(std::nullopt);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  std::optional<OxeOutput> out(std::move(*opened));
  EXPECT_FALSE(out->exclusive());
  std::optional<OutputSink> sink;
  if (auto s = out->create_sink()) sink.emplace(std::move(*s));
  ASSERT_TRUE(sink.has_value());
  const auto cfg = out->config();
  ASSERT_TRUE(sink->append(std::make_unique<oxe_test::VectorSource>(
                               std::vector<float>(cfg.sample_rate / 10 * cfg.channels, 0.25f), cfg.channels,
                               cfg.sample_rate))
                  .has_value());
  // Waits for the device to pull the source, not for a time: the bound only stops a hung device.
  for (int i = 0; i < 1000 && !sink->empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(sink->empty());
  EXPECT_GT(out->blocks_rendered(), 0u);
  EXPECT_NEAR(out->peak(), 0.0f, 0.25f);
  sink.reset();
  out.reset();
  ASSERT_TRUE(std::filesystem::exists(raw));
  EXPECT_GT(std::filesystem::file_size(raw), 0u);
}

// ALSA's null PCM takes whatever it is given at once: the stream paces itself by the wall clock, so
// that a device without a clock is not fed seconds of sound (or silence) for every second that passes.
TEST(OxePortAudio, ADeviceWithoutAClockIsFedAtTheRateOfTime) {
  testing::TempHome home;
  testing::write_file(home.home() / ".asoundrc", "pcm.!default { type plug slave.pcm \"null\" }\n");
  auto host = make_audio_host("portaudio");
  ASSERT_TRUE(host.has_value());
  install_audio_host(*host);
  auto opened = open_output_stream(std::nullopt);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  std::optional<OxeOutput> out(std::move(*opened));
  const auto cfg = out->config();
  std::optional<OutputSink> sink;
  if (auto s = out->create_sink()) sink.emplace(std::move(*s));
  ASSERT_TRUE(sink.has_value());
  // Ten seconds of sound, which an unpaced stream takes in a moment.
  ASSERT_TRUE(
      sink->append(std::make_unique<oxe_test::VectorSource>(std::vector<float>(cfg.sample_rate * 10 * cfg.channels, 0.25f),
                                                            cfg.channels, cfg.sample_rate))
          .has_value());
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(600))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double played = static_cast<double>(sink->frames_played()) / cfg.sample_rate;
  // Time, the device's buffer and the moment it takes to tell a device without a clock.
  EXPECT_LT(played, elapsed + 0.75) << played << " s played in " << elapsed << " s";
  sink.reset();
  out.reset();
}

} // namespace
} // namespace vornix

#include <fcntl.h>
#include <unistd.h>

#include <alsa/asoundlib.h>

#include "../src/hosts.hpp"
#include "vornix/oxe/output_virtual.hpp"

namespace vornix {
namespace {

TEST(OxeExclusiveDevice, AnExclusiveOpenStaysOnTheChosenDevicesOwnCard) {
  const std::vector<std::string> names = {"HDA Intel PCH: ALC892 Analog (hw:0,0)",
                                          "HDA Intel PCH: HDMI 0 (hw:0,3)",
                                          "USB Audio DAC: - (hw:1,0)",
                                          "USB Audio DAC: plug (plughw:1,0)",
                                          "front:CARD=0 (plughw:0,3)",
                                          "HDA Intel PCH: digital",
                                          "sysdefault",
                                          "default",
                                          "pulse"};
  struct Case {
    std::string_view name;
    std::size_t chosen;
    std::optional<std::size_t> pick;
  };
  const Case cases[] = {{"a hw: device is itself", 1, 1},
                        {"the second card's plug device goes to that card", 3, 2},
                        {"card and device numbers pick that very device", 4, 1},
                        {"the card label finds the card's first hw: device", 5, 0},
                        {"a device of no known card is refused, not sent to another card", 6, std::nullopt},
                        {"the mixing default is refused", 7, std::nullopt},
                        {"out of range", 42, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exclusive_device_for(names, c.chosen), c.pick);
  }
  // A card without a listed hw: device cannot be held alone.
  EXPECT_EQ(exclusive_device_for({"USB Audio DAC: plug (plughw:1,0)", "HDA Intel PCH: ALC892 Analog (hw:0,0)"}, 0), std::nullopt);
}

// Reads what the process writes to standard error while `body` runs.
template <class F>
std::string stderr_during(const std::filesystem::path& file, F&& body) {
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  body();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  return testing::read_file(file);
}

TEST(OxePortAudio, TheDeviceScanSaysWhatTheSoundLibrariesPrintedInOneLogLine) {
  testing::TempHome home;
  std::vector<std::string> lines;
  set_audio_log_sink([&](std::string_view line) { lines.emplace_back(line); });
  const std::string printed = stderr_during(home.home() / "stderr.txt", [&] {
    install_audio_host(*make_audio_host("portaudio")); // a fresh library: a fresh scan
    (void)list_output_devices();
    install_audio_host(make_null_host());
  });
  set_audio_log_sink({});
  EXPECT_EQ(printed.find("ALSA lib"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("jack"), std::string::npos) << printed;
  int card = -1;
  const bool no_card = snd_card_next(&card) != 0 || card < 0;
  if (no_card) {
    // Without a sound card ALSA complains about every card-bound device it is asked about.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[oxe] búsqueda de dispositivos: ")) << lines[0];
    EXPECT_NE(lines[0].find("mensajes de ALSA/JACK; el primero: "), std::string::npos) << lines[0];
  } else {
    EXPECT_LE(lines.size(), 1u);
  }
}

} // namespace
} // namespace vornix
