/*
 * Converts one interleaved float frame at a time from one channel count to another. The
 * constructor does the costly work once: it picks a mixing kind from the two counts and, for the
 * general case, has FFmpeg compute a weight matrix. After that apply() only does arithmetic on the
 * stored kind and weights, with no allocation or library call.
 */
#include "vornix/oxe/channel_mix.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "ffmpeg.hpp"
#include "vornix/lazy/ffmpeg.hpp"

namespace vornix {

namespace {

// libswresample writes (and scales) 64 rows of a matrix whatever the layouts.
constexpr int kSwrRows = 64;

// A mask is usable only if it names exactly as many speakers as there are channels: a stereo mask
// has two bits, so it fits 2 channels and not 6.
bool mask_fits(std::uint64_t mask, std::uint16_t channels) {
  return mask != 0 && std::popcount(mask) == static_cast<int>(channels);
}

} // namespace

std::uint64_t usual_channel_mask(std::uint16_t channels) {
  switch (channels) {
  case 1: return AV_CH_LAYOUT_MONO;
  case 2: return AV_CH_LAYOUT_STEREO;
  case 3: return AV_CH_LAYOUT_SURROUND;
  case 4: return AV_CH_LAYOUT_QUAD;
  case 5: return AV_CH_LAYOUT_5POINT0;
  case 6: return AV_CH_LAYOUT_5POINT1;
  case 7: return AV_CH_LAYOUT_6POINT1;
  case 8: return AV_CH_LAYOUT_7POINT1;
  default: return 0;
  }
}

// Counts are clamped first, so 0 becomes 1 and later divisions and row indexes stay in range.
ChannelMix::ChannelMix(std::uint16_t in_channels, std::uint64_t in_mask, std::uint16_t out_channels, std::uint64_t out_mask)
    : in_ch_(std::clamp<std::uint16_t>(in_channels, 1, kMaxMixChannels)),
      out_ch_(std::clamp<std::uint16_t>(out_channels, 1, kMaxMixChannels)) {
  auto set = [&](std::uint16_t j, std::uint16_t i, float w) { w_[j * kMaxMixChannels + i] = w; };
  // Equal counts are copied straight even when the masks differ; channels are not reordered.
  if (in_ch_ == out_ch_) {
    kind_ = Kind::Copy;
    for (std::uint16_t c = 0; c < in_ch_; ++c) set(c, c, 1.0f);
    return;
  }
  if (in_ch_ == 1) {
    kind_ = Kind::FrontPair;
    for (std::uint16_t c = 0; c < std::min<std::uint16_t>(out_ch_, 2); ++c) set(c, 0, 1.0f);
    return;
  }
  if (out_ch_ == 1) {
    kind_ = Kind::Average;
    for (std::uint16_t c = 0; c < in_ch_; ++c) set(0, c, 1.0f / static_cast<float>(in_ch_));
    return;
  }
  kind_ = Kind::Matrix;
  if (!mask_fits(in_mask, in_ch_)) in_mask = usual_channel_mask(in_ch_);
  if (!mask_fits(out_mask, out_ch_)) out_mask = usual_channel_mask(out_ch_);
  // The weights are FFmpeg's (opened here when nothing has opened it yet); without it each channel goes to its own.
  if (in_mask != 0 && out_mask != 0 && lazy::open_ffmpeg()) {
    AVChannelLayout in{};
    AVChannelLayout out{};
    std::vector<double> m(std::size_t{kSwrRows} * kSwrRows, 0.0);
    // The log context is read by the builder; any allocated context will do.
    av::SwrPtr log_context(swr_alloc());
    // Centre and surrounds enter at 0.707, LFE at 0, and rows are scaled so that no sum passes 1:
    // for 5.1 to stereo, 1 + 0.707 + 0.707 = 2.414, so front left gets 0.414.
    if (log_context && av_channel_layout_from_mask(&in, in_mask) == 0 && av_channel_layout_from_mask(&out, out_mask) == 0 &&
        swr_build_matrix2(&in, &out, M_SQRT1_2, M_SQRT1_2, 0.0, 1.0, 1.0, m.data(), kSwrRows, AV_MATRIX_ENCODING_NONE,
                          log_context.get()) == 0) {
      for (std::uint16_t j = 0; j < out_ch_; ++j)
        for (std::uint16_t i = 0; i < in_ch_; ++i) set(j, i, static_cast<float>(m[std::size_t{j} * kSwrRows + i]));
      return;
    }
  }
  // Going from 6 to 2 this way sets weights for the first two channels only.
  for (std::uint16_t c = 0; c < std::min(in_ch_, out_ch_); ++c) set(c, c, 1.0f);
}

// The buffers must not overlap: FrontPair clears out before it reads in.
void ChannelMix::apply(const float* in, float* out) const {
  switch (kind_) {
  case Kind::Copy: std::memcpy(out, in, sizeof(float) * in_ch_); return;
  case Kind::FrontPair:
    std::fill(out, out + out_ch_, 0.0f);
    out[0] = in[0];
    if (out_ch_ > 1) out[1] = in[0];
    return;
  case Kind::Average: {
    float sum = 0.0f;
    for (std::uint16_t c = 0; c < in_ch_; ++c) sum += in[c];
    out[0] = sum / static_cast<float>(in_ch_);
    return;
  }
  case Kind::Matrix:
    for (std::uint16_t j = 0; j < out_ch_; ++j) {
      const float* row = w_.data() + std::size_t{j} * kMaxMixChannels;
      float sum = 0.0f;
      for (std::uint16_t i = 0; i < in_ch_; ++i) sum += row[i] * in[i];
      out[j] = sum;
    }
    return;
  }
}

} // namespace vornix
