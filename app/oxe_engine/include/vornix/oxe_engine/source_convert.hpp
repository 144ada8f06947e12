#pragma once

// Reading a ring of decoded samples in another rate and channel layout than its own: the engine's
// sources play every track of a stream in the stream's one format.

#include <cstdint>
#include <span>
#include <vector>

#include "vornix/oxe/channel_mix.hpp"
#include "vornix/oxe_engine/buffer_ring.hpp"

namespace vornix {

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
  std::vector<float> input_; // popped, not yet used input samples
  std::size_t input_pos_ = 0;
  std::size_t input_len_ = 0;
  ChannelMix mix_;
  std::vector<float> prev_, next_;
  bool have_prev_ = false;
  bool have_next_ = false;
  double phase_ = 0.0;
};

} // namespace vornix
