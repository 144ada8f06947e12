#pragma once

// CrossfadeMixerSource plays a crossfade: the outgoing file's ring and the incoming file's ring,
// weighted with an equal-power ramp, then the incoming ring alone. The outgoing side is converted to
// the incoming file's rate and channel count first (both sides to the stream's, in a stream of another
// format). Each side has its own DSP preset and keeps its
// own buffer's gain and sound profile (with filter memories of its own) through the fade; the mix then goes through the spatial
// stage and the soft limiter as in BufferedSource. It ends when the incoming side ends (ring empty, done flag up). Created by the
// audio thread, pulled by the output thread; never sleeps, never locks.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vornix/oxe/output.hpp"
#include "vornix/oxe_engine/buffer_decode_ahead.hpp"
#include "vornix/oxe_engine/dsp_presets.hpp"
#include "vornix/oxe_engine/source_common.hpp"
#include "vornix/oxe_engine/source_convert.hpp"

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
  // The stream's format, when it is not the incoming file's own.
  std::optional<StreamFormat> output;
  // The source ends with its fade: the incoming track then plays on in a source of its own.
  bool end_with_fade = false;
};

class CrossfadeMixerSource final : public EngineSource {
public:
  explicit CrossfadeMixerSource(CrossfadeConfig config);
  // From the two buffers; the callback raises the outgoing buffer's stop flag.
  static std::unique_ptr<CrossfadeMixerSource> between(DecodeAheadBuffer& outgoing, DecodeAheadBuffer& incoming,
                                                       std::uint32_t fade_ms, SourceHooks hooks = {},
                                                       std::optional<StreamFormat> output = std::nullopt,
                                                       bool end_with_fade = false);

  [[nodiscard]] PullResult pull(std::span<float> out) override;
  [[nodiscard]] std::uint16_t channels() const override { return channels_; }
  [[nodiscard]] std::uint32_t sample_rate() const override { return rate_; }
  [[nodiscard]] std::uint64_t channel_mask() const override { return mask_; }
  [[nodiscard]] std::string_view type_name() const override { return "CrossfadeMixerSource"; }
  // The outgoing side goes on with the memories of the source that played it; the incoming side starts afresh.
  [[nodiscard]] SourceCarry carry() const override { return {.dsp = in_dsp_, .spatial = spatial_state_, .sound = in_sound_}; }
  void adopt(const SourceCarry& carry) override;
  // Before the first pull: the fade lasts `frames` frames of the stream, all the outgoing track has left.
  void set_fade_frames(std::uint64_t frames);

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
  std::uint64_t mask_;
  std::uint64_t fade_length_;
  std::uint64_t progress_ = 0;
  bool fade_finished_ = false;
  bool end_with_fade_;
  RingConverter converter_;
  RingConverter in_converter_;
  std::vector<float> out_scratch_;
  std::vector<float> in_scratch_;
  DspMemory out_dsp_;
  DspMemory in_dsp_;
  SpatialState spatial_state_;
  SoundProcessor out_sound_;
  SoundProcessor in_sound_;
  std::uint32_t out_serial_ = 0;
  std::uint32_t in_serial_ = 0;
};

} // namespace vornix
