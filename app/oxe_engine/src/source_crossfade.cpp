#include "vornix/oxe_engine/source_crossfade.hpp"

#include <algorithm>
#include <cmath>

#include "vornix/oxe_engine/stream_lan.hpp"

namespace vornix {

std::uint64_t crossfade_length_samples(std::uint32_t fade_ms, std::uint32_t rate, std::uint16_t channels) {
  const std::uint64_t ch = std::max<std::uint16_t>(channels, 1);
  const std::uint64_t frames = static_cast<std::uint64_t>(fade_ms) * rate / 1000;
  return std::max(frames * ch, ch);
}

FadeWeights equal_power_weights(std::uint64_t progress, std::uint64_t length) {
  const float t = std::min(static_cast<float>(progress) / static_cast<float>(std::max<std::uint64_t>(length, 1)), 1.0f);
  const float angle = t * 1.5707964f;
  return {.out = std::cos(angle), .in = std::sin(angle)};
}

// ---- RingConverter ---------------------------------------------------------------------------------

RingConverter::RingConverter(std::uint32_t from_rate, std::uint16_t from_channels, std::uint32_t to_rate,
                             std::uint16_t to_channels, std::uint64_t from_mask, std::uint64_t to_mask)
    : from_ch_(std::max<std::uint16_t>(from_channels, 1)), to_ch_(std::max<std::uint16_t>(to_channels, 1)),
      step_(static_cast<double>(std::max<std::uint32_t>(from_rate, 1)) / std::max<std::uint32_t>(to_rate, 1)),
      passthrough_(from_rate == to_rate && from_ch_ == to_ch_), input_(kSourceBlockSamples / from_ch_ * from_ch_ + from_ch_),
      mix_(from_ch_, from_mask, to_ch_, to_mask), prev_(to_ch_), next_(to_ch_) {}

bool RingConverter::next_input_frame(SampleRing& ring, std::span<float> frame) {
  if (input_len_ - input_pos_ < from_ch_) {
    // Keep a partial frame at the front and refill behind it with whole frames only.
    const std::size_t rest = input_len_ - input_pos_;
    std::copy(input_.begin() + static_cast<std::ptrdiff_t>(input_pos_),
              input_.begin() + static_cast<std::ptrdiff_t>(input_len_), input_.begin());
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

std::size_t RingConverter::read(SampleRing& ring, std::span<float> out) {
  const std::size_t frames = out.size() / to_ch_;
  if (passthrough_) return ring.pop(out.first(std::min(frames * to_ch_, ring.count() / to_ch_ * to_ch_)));
  std::size_t produced = 0;
  while (produced < frames) {
    // Step over the input frames the phase has passed.
    while (phase_ >= 1.0) {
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

// ---- CrossfadeMixerSource --------------------------------------------------------------------------

namespace {

void scale(std::span<float> block, float gain) {
  for (float& x : block) x *= gain;
}

} // namespace

CrossfadeMixerSource::CrossfadeMixerSource(CrossfadeConfig config)
    : outgoing_(std::move(config.outgoing)), incoming_(std::move(config.incoming)), outgoing_preset_(config.outgoing_preset),
      incoming_preset_(config.incoming_preset), on_fade_complete_(std::move(config.on_fade_complete)),
      hooks_(std::move(config.hooks)), spatial_(hooks_.spatial != nullptr ? hooks_.spatial : &spatial_settings()),
      rate_(incoming_->ring.sample_rate()), channels_(incoming_->ring.channels()),
      fade_length_(crossfade_length_samples(config.fade_ms, rate_, channels_)),
      converter_(config.outgoing_rate, config.outgoing_channels, rate_, channels_, config.outgoing_channel_mask,
                 incoming_->channel_mask),
      out_scratch_(kSourceBlockSamples / std::max<std::uint16_t>(channels_, 1) * std::max<std::uint16_t>(channels_, 1) +
                   std::max<std::uint16_t>(channels_, 1)),
      in_scratch_(out_scratch_.size()) {
  if (!hooks_.sample_tap) hooks_.sample_tap = lan_stream_tap;
}

std::unique_ptr<CrossfadeMixerSource> CrossfadeMixerSource::between(DecodeAheadBuffer& outgoing,
                                                                    DecodeAheadBuffer& incoming,
                                                                    std::uint32_t fade_ms, SourceHooks hooks) {
  return std::make_unique<CrossfadeMixerSource>(
      CrossfadeConfig{.outgoing = outgoing.shared(),
                      .outgoing_rate = outgoing.sample_rate(),
                      .outgoing_channels = outgoing.channels(),
                      .outgoing_channel_mask = outgoing.channel_mask(),
                      .outgoing_preset = outgoing.preset(),
                      .incoming = incoming.shared(),
                      .incoming_preset = incoming.preset(),
                      .fade_ms = fade_ms,
                      .on_fade_complete = [stop = outgoing.shared()] { stop->stop.store(true); },
                      .hooks = std::move(hooks)});
}

void CrossfadeMixerSource::finish_fade() {
  fade_finished_ = true;
  if (on_fade_complete_) {
    auto callback = std::move(on_fade_complete_);
    on_fade_complete_ = nullptr;
    callback();
  }
}

std::size_t CrossfadeMixerSource::mix_block(std::span<float> out, bool& ended) {
  const std::size_t ch = std::max<std::size_t>(channels_, 1);
  SampleRing& in_ring = incoming_->ring;
  const bool in_done = incoming_->done.load();
  std::size_t in_got = 0;

  if (fade_finished_) {
    in_got = in_ring.pop(out.first(std::min(out.size(), in_ring.count() / ch * ch)));
    if (in_got == 0 && in_done && in_ring.count() > 0) { // an incomplete last frame, padded
      in_got = in_ring.pop(out.first(std::min(out.size(), in_ring.count())));
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(in_got), out.begin() + static_cast<std::ptrdiff_t>(ch), 0.0f);
      in_got = ch;
    }
    if (in_got == 0) {
      ended = in_done;
      return 0;
    }
    apply_dsp_preset(incoming_preset_, out.first(in_got), in_dsp_);
    scale(out.first(in_got), incoming_->gain.load(std::memory_order_relaxed));
    return in_got;
  }

  // During the fade: never take more outgoing frames than the fade still needs.
  const std::uint64_t remaining = fade_length_ - std::min(progress_, fade_length_);
  const std::size_t frames = std::min<std::uint64_t>(out.size() / ch, (remaining + ch - 1) / ch);
  auto in_block = std::span<float>(in_scratch_).first(frames * ch);
  auto out_block = std::span<float>(out_scratch_).first(frames * ch);
  in_got = in_ring.pop(in_block.first(std::min(in_block.size(), in_ring.count() / ch * ch)));
  const std::size_t out_got = converter_.read(outgoing_->ring, out_block);
  // Once the incoming file is over, nothing of the outgoing one is played beyond it.
  const bool in_over = in_done && in_ring.count() < ch;
  if (in_over && in_got == 0) {
    finish_fade();
    ended = true;
    return 0;
  }
  const std::size_t m = in_over ? in_got : std::max(in_got, out_got);
  if (m == 0) return 0; // both sides dry: the fade waits
  apply_dsp_preset(outgoing_preset_, out_block.first(out_got), out_dsp_);
  apply_dsp_preset(incoming_preset_, in_block.first(in_got), in_dsp_);
  // Each side at its own gain: the outgoing track must not jump to the incoming one's level.
  scale(out_block.first(out_got), outgoing_->gain.load(std::memory_order_relaxed));
  scale(in_block.first(in_got), incoming_->gain.load(std::memory_order_relaxed));
  for (std::size_t f = 0; f < m / ch; ++f) {
    progress_ = progress_ + ch < progress_ ? UINT64_MAX : progress_ + ch;
    const auto w = equal_power_weights(progress_, fade_length_);
    for (std::size_t j = 0; j < ch; ++j) {
      const std::size_t i = f * ch + j;
      const float o = i < out_got ? out_block[i] : 0.0f;
      const float n = i < in_got ? in_block[i] : 0.0f;
      out[i] = o * w.out + n * w.in;
    }
  }
  if (progress_ >= fade_length_) finish_fade();
  return m;
}

PullResult CrossfadeMixerSource::pull(std::span<float> out) {
  const std::size_t ch = std::max<std::size_t>(channels_, 1);
  std::size_t filled = 0;
  bool ended = false;
  while (filled + ch <= out.size() && !ended) {
    auto target = out.subspan(filled, std::min(out.size() - filled, kSourceBlockSamples / ch * ch));
    const std::size_t got = mix_block(target, ended);
    if (got == 0) break; // an underrun, or the end
    auto block = target.first(got);
    apply_spatial_stage(block, channels_, rate_, spatial_state_, *spatial_);
    apply_gain_and_limit(block, 1.0f); // the sides' gains are in the mix already
    hooks_.sample_tap(block, rate_, channels_);
    filled += got;
  }
  return {.samples = filled, .ended = ended && filled == 0};
}

} // namespace vornix
