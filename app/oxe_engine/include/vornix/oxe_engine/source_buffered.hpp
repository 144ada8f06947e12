#pragma once

// BufferedSource plays one file from its decode-ahead buffer's ring: each block goes through the DSP
// preset, the spatial stage, the gain and the soft limiter; with a sound profile, through the preset,
// the gain, the profile, the spatial stage and the soft limiter. Created by the audio thread, pulled by
// the output thread. It never decodes, sleeps or takes a lock: an empty ring is an underrun (the
// sink plays silence and asks again); it ends once the ring is empty and the buffer's done flag is up.
// In a stream of another format than its file's (the next track of an album), it converts the ring
// to the stream's rate and layout first.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "vornix/oxe/output.hpp"
#include "vornix/oxe_engine/buffer_decode_ahead.hpp"
#include "vornix/oxe_engine/dsp_presets.hpp"
#include "vornix/oxe_engine/source_common.hpp"
#include "vornix/oxe_engine/source_convert.hpp"

namespace vornix {

struct BufferedSourceConfig {
  std::shared_ptr<BufferShared> shared; // ring, done flag and gain of the buffer
  std::uint8_t preset = 0;
  // The buffer's pending seek (DecodeAheadBuffer::take_pending_seek): its latency is reported with
  // the first block.
  std::optional<std::uint64_t> pending_seek_unix_ns;
  SourceHooks hooks;
  // The stream's format, when it is not the file's own.
  std::optional<StreamFormat> output;
};

class BufferedSource final : public EngineSource {
public:
  explicit BufferedSource(BufferedSourceConfig config);
  // The usual way: over a buffer, taking its pending seek.
  static std::unique_ptr<BufferedSource> over(DecodeAheadBuffer& buffer, SourceHooks hooks = {},
                                              std::optional<StreamFormat> output = std::nullopt);

  [[nodiscard]] PullResult pull(std::span<float> out) override;
  [[nodiscard]] std::uint16_t channels() const override { return channels_; }
  [[nodiscard]] std::uint32_t sample_rate() const override { return rate_; }
  [[nodiscard]] std::uint64_t channel_mask() const override { return mask_; }
  [[nodiscard]] std::string_view type_name() const override { return "BufferedSource"; }
  [[nodiscard]] SourceCarry carry() const override { return {.dsp = dsp_, .spatial = spatial_state_, .sound = sound_}; }
  void adopt(const SourceCarry& carry) override;

private:
  void process(std::span<float> block);

  std::shared_ptr<BufferShared> shared_;
  std::uint8_t preset_;
  std::optional<std::uint64_t> pending_seek_ns_;
  bool first_block_ = true;
  SourceHooks hooks_;
  const SpatialSettings* spatial_;
  const Clock* clock_;
  std::uint32_t rate_;
  std::uint16_t channels_;
  std::uint64_t mask_;
  std::optional<RingConverter> converter_; // only when the stream's format is not the file's
  DspMemory dsp_;
  SpatialState spatial_state_;
  SoundProcessor sound_;
  std::uint32_t sound_serial_ = 0;
};

} // namespace vornix
