/*
 * Converts ring samples to another rate and channel count by mixing each input frame to the output
 * channels and interpolating linearly between two neighbours. The position between them and any
 * unread input survive from one read() to the next, so blocks join without a seam, and a converter
 * must stay with one stream.
 */
#include "vornix/oxe_engine/source_convert.hpp"

#include <algorithm>

#include "vornix/oxe_engine/source_common.hpp"

namespace vornix {

// step_ is the input distance per output frame: 44100 to 48000 gives 0.91875.
RingConverter::RingConverter(std::uint32_t from_rate, std::uint16_t from_channels, std::uint32_t to_rate,
                             std::uint16_t to_channels, std::uint64_t from_mask, std::uint64_t to_mask)
    : from_ch_(std::max<std::uint16_t>(from_channels, 1)), to_ch_(std::max<std::uint16_t>(to_channels, 1)),
      step_(static_cast<double>(std::max<std::uint32_t>(from_rate, 1)) / std::max<std::uint32_t>(to_rate, 1)),
      passthrough_(from_rate == to_rate && from_ch_ == to_ch_), input_(kSourceBlockSamples / from_ch_ * from_ch_ + from_ch_),
      mix_(from_ch_, from_mask, to_ch_, to_mask), prev_(to_ch_), next_(to_ch_) {}

// Returns false when the ring has no whole frame to add; what is already buffered stays for the
// next call.
bool RingConverter::next_input_frame(SampleRing& ring, std::span<float> frame) {
  if (input_len_ - input_pos_ < from_ch_) {
    // Keep a partial frame at the front and refill behind it with whole frames only.
    const std::size_t rest = input_len_ - input_pos_;
    std::copy(input_.begin() + static_cast<std::ptrdiff_t>(input_pos_), input_.begin() + static_cast<std::ptrdiff_t>(input_len_),
              input_.begin());
    input_pos_ = 0;
    input_len_ = rest;
    const std::size_t room = (input_.size() - rest) / from_ch_ * from_ch_;
    const std::size_t want = std::min(room, ring.count() / from_ch_ * from_ch_);
    input_len_ += ring.pop(std::span<float>(input_).subspan(rest, want));
    if (input_len_ < from_ch_) return false;
  }
  mix_.apply(input_.data() + input_pos_, frame.data());
  input_pos_ += from_ch_;
  return true;
}

// Returns samples, not frames, and fewer than asked when the input runs dry.
std::size_t RingConverter::read(SampleRing& ring, std::span<float> out) {
  const std::size_t frames = out.size() / to_ch_;
  if (passthrough_) return ring.pop(out.first(std::min(frames * to_ch_, ring.count() / to_ch_ * to_ch_)));
  std::size_t produced = 0;
  while (produced < frames) {
    // Step over the input frames the phase has passed.
    while (phase_ >= 1.0) {
      // Halving the rate gives a step of 2, so two input frames pass per output frame. If input
      // runs out here, phase_ keeps the remaining distance and the next call goes on from it.
      if (!have_next_ && !next_input_frame(ring, next_)) return produced * to_ch_;
      prev_.swap(next_);
      have_next_ = false;
      phase_ -= 1.0;
    }
    if (!have_prev_) {
      if (!next_input_frame(ring, prev_)) break;
      have_prev_ = true;
    }
    if (!have_next_) {
      if (!next_input_frame(ring, next_)) break;
      have_next_ = true;
    }
    const auto w = static_cast<float>(phase_);
    for (std::size_t j = 0; j < to_ch_; ++j) out[produced * to_ch_ + j] = prev_[j] + (next_[j] - prev_[j]) * w;
    ++produced;
    phase_ += step_;
  }
  return produced * to_ch_;
}

} // namespace vornix
