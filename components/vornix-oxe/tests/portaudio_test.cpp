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

} // namespace
} // namespace vornix
