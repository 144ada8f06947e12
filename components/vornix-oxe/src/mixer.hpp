#pragma once

// The mixer behind every output: sinks in fixed slots that the stream's thread reads with atomics
// only. Sinks are attached and detached by control threads under a lock the render never takes;
// a detached sink is freed only once no render can still be reading it.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "vornix/oxe/channel_mix.hpp"
#include "vornix/oxe/output.hpp"

namespace vornix {

inline constexpr std::size_t kMaxSourceChannels = 32;

// Rate and layout conversion of one source to the device, linear interpolation between frames.
// Buffers are sized once; produce() allocates nothing.
class SourceConverter {
public:
  static constexpr std::size_t kInFrames = 512;
  SourceConverter();
  // `mix` goes from the source's layout to the device's and outlives the converter's use of it.
  void reset(const ChannelMix& mix, std::uint32_t in_rate, const DeviceConfig& device);
  // Adds up to `frames` converted frames × volume into `out`. Returns frames produced; `ended`
  // when the source is exhausted and nothing more is held.
  std::size_t produce(SampleSource& source, float* out, std::size_t frames, float volume, float speed, bool& ended);

private:
  bool fill(SampleSource& source);
  std::vector<float> in_;
  std::size_t in_frames_ = 0;  // whole frames held in in_
  std::size_t in_pos_ = 0;     // next frame of in_ to use
  std::size_t partial_ = 0;    // samples of an incomplete frame kept after the whole ones
  bool source_ended_ = false;
  std::uint16_t in_ch_ = 2;
  const ChannelMix* mix_ = nullptr;
  std::uint32_t in_rate_ = 48000;
  DeviceConfig device_{};
  // Interpolation between `prev_` and `cur_` at `frac_`.
  std::array<float, kMaxSourceChannels> prev_{};
  std::array<float, kMaxSourceChannels> cur_{};
  std::array<float, kMaxSourceChannels> mixed_{};
  double frac_ = 0.0;
  int primed_ = 0; // frames loaded into prev_/cur_ (0, 1 or 2)
};

struct SinkCore {
  static constexpr std::size_t kMaxSources = 8;

  // Written by the appending thread before `appended` publishes them; freed with the core.
  std::array<std::unique_ptr<SampleSource>, kMaxSources> sources;
  std::array<ChannelMix, kMaxSources> mixes; // each source's layout to the device's
  std::atomic<std::size_t> appended{0};
  std::atomic<std::size_t> current{0}; // advanced by the render thread
  std::atomic<float> volume{1.0f};
  std::atomic<float> speed{1.0f};
  std::atomic<bool> paused{false};
  std::atomic<bool> stopped{false};
  std::atomic<std::uint32_t> skips{0};
  std::atomic<std::uint64_t> frames_played{0};
  std::mutex append_lock; // appending threads only

  // Render thread only.
  std::uint32_t skips_seen = 0;
  std::size_t converter_for = SIZE_MAX;
  SourceConverter converter;

  std::weak_ptr<class Mixer> mixer;

  // Render thread: adds this sink's next `frames` frames into out.
  void render_add(std::span<float> out, const DeviceConfig& device, std::chrono::steady_clock::time_point deadline);
  [[nodiscard]] bool would_play() const;
};

class Mixer final : public RenderSource {
public:
  static constexpr std::size_t kMaxSinks = 16;
  explicit Mixer(DeviceConfig device);
  ~Mixer() override;

  void render(std::span<float> out, std::chrono::nanoseconds wait = {}) noexcept override;
  [[nodiscard]] bool playing() const noexcept override;

  // Control threads.
  [[nodiscard]] Status attach(const std::shared_ptr<SinkCore>& core);
  void detach(SinkCore* core);
  [[nodiscard]] const DeviceConfig& device() const { return device_; }
  [[nodiscard]] float peak() const { return peak_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t renders() const { return renders_.load(); }

private:
  void collect_retired(std::unique_lock<std::mutex>& held);
  DeviceConfig device_;
  std::array<std::atomic<SinkCore*>, kMaxSinks> slots_{};
  std::atomic<bool> in_render_{false};
  std::atomic<std::uint64_t> renders_{0};
  std::atomic<float> peak_{0.0f};

  std::mutex control_; // never taken by render()
  std::vector<std::shared_ptr<SinkCore>> owned_;
  struct Retired {
    std::shared_ptr<SinkCore> core;
    std::uint64_t renders_at;
  };
  std::vector<Retired> retired_;
};

} // namespace vornix
