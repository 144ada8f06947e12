#pragma once

// Channel layout conversion of interleaved frames. Layouts are FFmpeg channel masks; 0 stands for
// the usual layout of the count.

#include <array>
#include <cstdint>

namespace vornix {

inline constexpr std::uint16_t kMaxMixChannels = 32;

// The layout of a source that names none: mono, stereo, 3.0, quad, 5.0, 5.1, 6.1 and 7.1 for 1 to
// 8 channels (the order FLAC, WAV and Vorbis use); 0 for other counts.
[[nodiscard]] std::uint64_t usual_channel_mask(std::uint16_t channels);

// Weights from one layout to another, fixed at construction (which may allocate); apply() only
// reads them. Same count: channel for channel. One input channel: the front pair (or the one
// output). One output channel: the average. Any other pair: libswresample's matrix (ITU-R BS.775:
// centre and surrounds at -3 dB, back centre at -6 dB per side, LFE left out), scaled so that no
// output sum exceeds full scale. A layout that does not match its count, or a count beyond the usual
// layouts, maps channel j to channel j.
class ChannelMix {
public:
  ChannelMix() = default; // stereo to stereo
  ChannelMix(std::uint16_t in_channels, std::uint64_t in_mask, std::uint16_t out_channels, std::uint64_t out_mask);

  // Reads in_channels() values, writes out_channels() values.
  void apply(const float* in, float* out) const;
  [[nodiscard]] std::uint16_t in_channels() const { return in_ch_; }
  [[nodiscard]] std::uint16_t out_channels() const { return out_ch_; }
  // The weight of input channel i in output channel j.
  [[nodiscard]] float weight(std::uint16_t j, std::uint16_t i) const { return w_[j * kMaxMixChannels + i]; }

private:
  enum class Kind : std::uint8_t { Copy, FrontPair, Average, Matrix };
  Kind kind_ = Kind::Copy;
  std::uint16_t in_ch_ = 2;
  std::uint16_t out_ch_ = 2;
  std::array<float, std::size_t{kMaxMixChannels} * kMaxMixChannels> w_{};
};

} // namespace vornix
