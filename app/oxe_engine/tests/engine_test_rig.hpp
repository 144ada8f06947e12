#pragma once

// A real engine over a virtual output host, with the helpers the engine tests share.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vornix/base/clock.hpp"
#include "vornix/oxe/decoder.hpp"
#include "vornix/oxe/output.hpp"
#include "vornix/oxe/output_virtual.hpp"
#include "vornix/oxe_engine/engine.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix::oxetest {

// Every sample of an audio file, as the engine's decoder reads it (empty, with a failure, when it cannot open).
inline std::vector<float> decode_all(const std::filesystem::path& p) {
  auto d = open_audio_decoder(p);
  EXPECT_TRUE(d) << d.error().to_string();
  std::vector<float> out;
  if (!d) return out;
  for (;;) {
    auto n = read_samples(*d, 4096);
    if (!n || *n == 0) break;
    auto s = d->samples().subspan(0, *n);
    out.insert(out.end(), s.begin(), s.end());
    d->consume(*n);
  }
  return out;
}

// A manual clock whose sleeps render the slept time on a host pumped by hand, as a sound card
// would have played it meanwhile. Used as the audio thread's clock, fades and drains become sound
// in the capture without real waiting.
class PumpingClock final : public Clock {
public:
  explicit PumpingClock(std::uint32_t rate = 48000) : rate_(rate) {}
  void attach(std::shared_ptr<VirtualHost> host) { host_ = std::move(host); }
  std::chrono::system_clock::time_point now() const override { return manual_.now(); }
  std::chrono::steady_clock::time_point steady() const override { return manual_.steady(); }
  void sleep_for(std::chrono::nanoseconds d) const override {
    manual_.advance(d);
    sleeps_.fetch_add(1);
    if (host_) host_->pump(static_cast<std::size_t>(d.count() * rate_ / 1'000'000'000));
  }
  void advance(std::chrono::nanoseconds d) const { manual_.advance(d); }
  [[nodiscard]] int sleeps() const { return sleeps_.load(); }

private:
  std::uint32_t rate_;
  ManualClock manual_;
  std::shared_ptr<VirtualHost> host_;
  mutable std::atomic<int> sleeps_{0};
};

struct RigOptions {
  Pacing pacing = Pacing::Manual;
  bool capture = true;
  std::vector<VirtualDeviceInfo> devices{VirtualDeviceInfo{.name = "Speakers"}};
  bool pumping_clock = true; // the audio thread sleeps on the PumpingClock
};

class EngineRig {
public:
  explicit EngineRig(RigOptions o = {}, std::function<void(OxeEngineOptions&)> tweak = {}) {
    VirtualHostOptions h;
    h.devices = o.devices;
    h.pacing = o.pacing;
    if (o.capture) {
      h.capture_dir = dir.path();
      host = make_file_host(h);
    } else {
      host = make_null_host(h);
    }
    install_audio_host(host);
    set_preferred_output_device(std::nullopt);
    clock.attach(host);
    OxeEngineOptions e;
    if (o.pumping_clock) e.clock = &clock;
    e.realtime_placement = false;
    e.blackbox = [this](const OxeFailureRecord& r) {
      std::lock_guard lock(mutex);
      records.push_back(r);
    };
    e.breadcrumb = [this](std::string_view tag, std::string_view message) {
      std::lock_guard lock(mutex);
      crumbs.emplace_back(std::string(tag) + "|" + std::string(message));
    };
    if (tweak) tweak(e);
    engine = std::make_unique<OxeEngine>(std::move(e));
  }

  ~EngineRig() { engine.reset(); }

  // Waits, in real time, until the engine's status satisfies `pred` (fails the test after 20 s).
  bool wait_for(const std::function<bool(const OxeStatus&)>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred(engine->snapshot())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "status never reached the expected state";
    return false;
  }

  // Sends a message and fails the test when it is not queued.
  void send(OxeCommand::Kind k) {
    engine->spawn();
    auto ok = engine->send(OxeCommand{std::move(k)});
    ASSERT_TRUE(ok) << ok.error().to_string();
  }
  void play(const std::filesystem::path& p, float gain = 1.0f, std::uint8_t preset = 0, double start = 0.0) {
    send(OxeCommand::Play{.path = p.native(), .requested_at = clock.steady(), .start_secs = start, .gain_linear = gain, .preset = preset});
  }

  // Closes the engine (its output and with it the capture) and reads what the first stream recorded.
  std::vector<float> close_and_capture(std::size_t stream = 0) {
    engine.reset();
    auto caps = host->captures();
    if (caps.size() <= stream) {
      ADD_FAILURE() << "no capture " << stream;
      return {};
    }
    auto wav = read_float_wav(caps[stream]);
    if (!wav) {
      ADD_FAILURE() << wav.error().to_string();
      return {};
    }
    return wav->samples;
  }

  // The first frame at or after `from` whose first channel leaves `level`: where a change begins in a
  // capture of constant tones. A crossfade asked for while a track plays begins within the output's
  // next block, not on the request's own frame.
  static std::size_t first_change(const std::vector<float>& captured, std::size_t from, float level) {
    std::size_t f = from;
    while (f * 2 < captured.size() && std::fabs(captured[f * 2] - level) <= 1e-6f) ++f;
    return f;
  }

  std::vector<OxeFailureRecord> failure_records() {
    std::lock_guard lock(mutex);
    return records;
  }
  std::vector<std::string> breadcrumbs() {
    std::lock_guard lock(mutex);
    return crumbs;
  }

  // A float WAV of 48 kHz stereo from an aevalsrc expression (the same on both channels).
  std::filesystem::path make_wav(const std::string& name, const std::string& expr, double secs) {
    return vornix::testing::make_audio(dir / name,
                                       "aevalsrc=exprs='" + expr + "|" + expr + "':s=48000:d=" + std::to_string(secs),
                                       {"-c:a", "pcm_f32le"});
  }

  vornix::testing::TempDir dir;
  std::shared_ptr<VirtualHost> host;
  PumpingClock clock;
  std::unique_ptr<OxeEngine> engine;
  std::mutex mutex;
  std::vector<OxeFailureRecord> records;
  std::vector<std::string> crumbs;
};

} // namespace vornix::oxetest
