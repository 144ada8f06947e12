#pragma once

// CrossfadeMixerSource plays a crossfade: the outgoing file's ring and the incoming file's ring,
// weighted with an equal-power ramp, then the incoming ring alone. The outgoing side is converted to
// the incoming file's rate and channel count first. Each side has its own DSP preset and keeps its
// own buffer's gain through the fade; the mix then goes through the spatial stage and the soft
// limiter as in BufferedSource. It ends when the incoming side ends (ring empty, done flag up).
// Created by the audio thread, pulled by the output thread; never sleeps, never locks.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "vornix/oxe/channel_mix.hpp"
#include "vornix/oxe/output.hpp"
#include "vornix/oxe_engine/buffer_decode_ahead.hpp"
#include "vornix/oxe_engine/dsp_presets.hpp"
#include "vornix/oxe_engine/source_common.hpp"

namespace vornix {

// ---- pure pieces ---------------------------------------------------------------------------------

// Fade length in samples: max(floor(fade_ms × rate ÷ 1000) × channels, channels). The engine bounds
// fade_ms to 100..10000 before.
[[nodiscard]] std::uint64_t crossfade_length_samples(std::uint32_t fade_ms, std::uint32_t rate, std::uint16_t channels);

struct FadeWeights {
  float out; // cos(t × π/2)
  float in;  // sin(t × π/2)
};
// Equal-power weights after `progress` of `length` samples: t = min(progress ÷ length, 1).
[[nodiscard]] FadeWeights equal_power_weights(std::uint64_t progress, std::uint64_t length);

// Reads a ring of one rate and layout as frames of another: channel mixing (ChannelMix, masks 0 for
// the usual layouts), then linear interpolation between neighbouring frames when the rates differ.
// Same rate and channel count pass samples through unchanged. Allocates only at construction.
class RingConverter {
public:
  RingConverter(std::uint32_t from_rate, std::uint16_t from_channels, std::uint32_t to_rate, std::uint16_t to_channels,
                std::uint64_t from_mask = 0, std::uint64_t to_mask = 0);
  // Fills whole frames of the target layout at the front of `out` from `ring`; returns the samples
  // written (fewer when the ring runs dry).
  std::size_t read(SampleRing& ring, std::span<float> out);
  [[nodiscard]] bool passthrough() const { return passthrough_; }

private:
  bool next_input_frame(SampleRing& ring, std::span<float> frame);

  std::uint16_t from_ch_;
  std::uint16_t to_ch_;
  double step_;
  bool passthrough_;
  std::vector<float> input_;  // popped, not yet used input samples
  std::size_t input_pos_ = 0;
  std::size_t input_len_ = 0;
  ChannelMix mix_;
  std::vector<float> prev_, next_;
  bool have_prev_ = false;
  bool have_next_ = false;
  double phase_ = 0.0;
};

// ---- the source ----------------------------------------------------------------------------------

struct CrossfadeConfig {
  std::shared_ptr<BufferShared> outgoing;
  std::uint32_t outgoing_rate = 0;
  std::uint16_t outgoing_channels = 0;
  std::uint64_t outgoing_channel_mask = 0;
  std::uint8_t outgoing_preset = 0;
  std::shared_ptr<BufferShared> incoming;
  std::uint8_t incoming_preset = 0;
  std::uint32_t fade_ms = 280;           // already bounded by the engine
  // Called once on the output thread when the fade ends (or the incoming side ends first); the
  // engine's callback raises the outgoing buffer's stop flag. Must only touch atomics.
  std::function<void()> on_fade_complete;
  SourceHooks hooks;
};

class CrossfadeMixerSource final : public SampleSource {
public:
  explicit CrossfadeMixerSource(CrossfadeConfig config);
  // From the two buffers; the callback raises the outgoing buffer's stop flag.
  static std::unique_ptr<CrossfadeMixerSource> between(DecodeAheadBuffer& outgoing, DecodeAheadBuffer& incoming,
                                                       std::uint32_t fade_ms, SourceHooks hooks = {});

  [[nodiscard]] PullResult pull(std::span<float> out) override;
  [[nodiscard]] std::uint16_t channels() const override { return channels_; }
  [[nodiscard]] std::uint32_t sample_rate() const override { return rate_; }
  [[nodiscard]] std::uint64_t channel_mask() const override { return incoming_->channel_mask; }
  [[nodiscard]] std::string_view type_name() const override { return "CrossfadeMixerSource"; }

  [[nodiscard]] std::uint64_t fade_length() const { return fade_length_; }
  [[nodiscard]] std::uint64_t progress() const { return progress_; }
  [[nodiscard]] bool fade_finished() const { return fade_finished_; }

private:
  std::size_t mix_block(std::span<float> out, bool& ended);
  void finish_fade();

  std::shared_ptr<BufferShared> outgoing_;
  std::shared_ptr<BufferShared> incoming_;
  std::uint8_t outgoing_preset_;
  std::uint8_t incoming_preset_;
  std::function<void()> on_fade_complete_;
  SourceHooks hooks_;
  const SpatialSettings* spatial_;
  std::uint32_t rate_;
  std::uint16_t channels_;
  std::uint64_t fade_length_;
  std::uint64_t progress_ = 0;
  bool fade_finished_ = false;
  RingConverter converter_;
  std::vector<float> out_scratch_;
  std::vector<float> in_scratch_;
  DspMemory out_dsp_;
  DspMemory in_dsp_;
  SpatialState spatial_state_;
};

} // namespace vornix
