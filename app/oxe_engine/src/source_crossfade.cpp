/*
 * Blends an ending track into the next one and then carries on with the next track alone. pull
 * cuts the caller's buffer into blocks, and mix_block fills each from the two sides' rings,
 * converting both to the output format and giving each side its own preset, gain and sound profile
 * before they are summed. progress_ and fade_length_ count interleaved samples, not frames, and
 * decide when finish_fade switches mix_block to its incoming-only path. The spatial stage, the
 * limiter and the sample tap then see the finished mix.
 */
#include "vornix/oxe_engine/source_crossfade.hpp"

#include <algorithm>
#include <cmath>

#include "vornix/oxe_engine/stream_lan.hpp"

namespace vornix {

// The result counts interleaved samples: 2000 ms at 44100 Hz in stereo is 88200 frames, so 176400.
// A zero fade still gives one frame, so the length is never zero.
std::uint64_t crossfade_length_samples(std::uint32_t fade_ms, std::uint32_t rate, std::uint16_t channels) {
  const std::uint64_t ch = std::max<std::uint16_t>(channels, 1);
  const std::uint64_t frames = static_cast<std::uint64_t>(fade_ms) * rate / 1000;
  return std::max(frames * ch, ch);
}

// Cosine and sine keep the sum of the squared weights at 1, so loudness does not dip midway: at
// half the length both weights are about 0.707. Progress beyond the length is held at the end
// point.
FadeWeights equal_power_weights(std::uint64_t progress, std::uint64_t length) {
  const float t = std::min(static_cast<float>(progress) / static_cast<float>(std::max<std::uint64_t>(length, 1)), 1.0f);
  const float angle = t * 1.5707964f;
  return {.out = std::cos(angle), .in = std::sin(angle)};
}

// ---- CrossfadeMixerSource --------------------------------------------------------------------------

namespace {

void scale(std::span<float> block, float gain) {
  for (float& x : block) x *= gain;
}

// A side's gain, then its own sound profile.
void gain_and_profile(std::span<float> block, const BufferShared& side, SoundProcessor& sound, std::uint32_t& serial) {
  scale(block, side.gain.load(std::memory_order_relaxed));
  follow_sound_cell(side.sound, sound, serial);
  sound.process(block);
}

} // namespace

// Members initialise in declaration order, and the fade length, both converters and the scratch
// sizes read rate_, channels_ and mask_, so these must be declared before them. The incoming side
// is read through incoming_, because config.incoming has already been moved from.
CrossfadeMixerSource::CrossfadeMixerSource(CrossfadeConfig config)
    : outgoing_(std::move(config.outgoing)), incoming_(std::move(config.incoming)), outgoing_preset_(config.outgoing_preset),
      incoming_preset_(config.incoming_preset), on_fade_complete_(std::move(config.on_fade_complete)),
      hooks_(std::move(config.hooks)), spatial_(hooks_.spatial != nullptr ? hooks_.spatial : &spatial_settings()),
      rate_(config.output ? config.output->rate : incoming_->ring.sample_rate()),
      channels_(config.output ? config.output->channels : incoming_->ring.channels()),
      mask_(config.output ? config.output->mask : incoming_->channel_mask),
      fade_length_(crossfade_length_samples(config.fade_ms, rate_, channels_)), end_with_fade_(config.end_with_fade),
      converter_(config.outgoing_rate, config.outgoing_channels, rate_, channels_, config.outgoing_channel_mask, mask_),
      in_converter_(incoming_->ring.sample_rate(), incoming_->ring.channels(), rate_, channels_, incoming_->channel_mask, mask_),
      out_scratch_(kSourceBlockSamples / std::max<std::uint16_t>(channels_, 1) * std::max<std::uint16_t>(channels_, 1) +
                   std::max<std::uint16_t>(channels_, 1)),
      in_scratch_(out_scratch_.size()) {
  if (!hooks_.sample_tap) hooks_.sample_tap = lan_stream_tap;
  start_sound_from(outgoing_->sound, out_sound_, out_serial_, rate_, channels_);
  start_sound_from(incoming_->sound, in_sound_, in_serial_, rate_, channels_);
}

// The carried preset and sound state goes to the outgoing side, which was already playing, so its
// filters go on without a jump. The incoming side keeps its fresh state.
void CrossfadeMixerSource::adopt(const SourceCarry& carry) {
  out_dsp_ = carry.dsp;
  spatial_state_ = carry.spatial;
  out_sound_.continue_from(carry.sound);
}

std::unique_ptr<CrossfadeMixerSource> CrossfadeMixerSource::between(DecodeAheadBuffer& outgoing, DecodeAheadBuffer& incoming,
                                                                    std::uint32_t fade_ms, SourceHooks hooks,
                                                                    std::optional<StreamFormat> output, bool end_with_fade) {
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
                      .hooks = std::move(hooks),
                      .output = output,
                      .end_with_fade = end_with_fade});
}

void CrossfadeMixerSource::set_fade_frames(std::uint64_t frames) {
  const std::uint64_t ch = std::max<std::uint16_t>(channels_, 1);
  fade_length_ = std::max<std::uint64_t>(frames, 1) * ch;
}

void CrossfadeMixerSource::finish_fade() {
  fade_finished_ = true;
  if (on_fade_complete_) {
    // Moved out and cleared before the call, so the callback can run only once; a moved-from
    // function object might still test as set.
    auto callback = std::move(on_fade_complete_);
    on_fade_complete_ = nullptr;
    callback();
  }
}

std::size_t CrossfadeMixerSource::mix_block(std::span<float> out, bool& ended) {
  const std::size_t ch = std::max<std::size_t>(channels_, 1);
  SampleRing& in_ring = incoming_->ring;
  // Read once, before the ring: if decoding finishes during this call, the end is noticed on a
  // later one.
  const bool in_done = incoming_->done.load();
  std::size_t in_got = 0;

  if (fade_finished_ && end_with_fade_) {
    ended = true;
    return 0;
  }
  if (fade_finished_) {
    if (!in_converter_.passthrough()) {
      in_got = in_converter_.read(in_ring, out);
    } else {
      // Only whole frames are popped: 5 waiting stereo samples yield 4, and the odd one stays
      // until its partner arrives or decoding is done.
      in_got = in_ring.pop(out.first(std::min(out.size(), in_ring.count() / ch * ch)));
      if (in_got == 0 && in_done && in_ring.count() > 0) { // an incomplete last frame, padded
        in_got = in_ring.pop(out.first(std::min(out.size(), in_ring.count())));
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(in_got), out.begin() + static_cast<std::ptrdiff_t>(ch), 0.0f);
        in_got = ch;
      }
    }
    if (in_got == 0) {
      // Nothing to play is the end only when decoding is done; otherwise it is an underrun and the
      // caller tries again later.
      ended = in_done;
      return 0;
    }
    apply_dsp_preset(incoming_preset_, out.first(in_got), in_dsp_);
    gain_and_profile(out.first(in_got), *incoming_, in_sound_, in_serial_);
    return in_got;
  }

  // During the fade: never take more outgoing frames than the fade still needs.
  const std::uint64_t remaining = fade_length_ - std::min(progress_, fade_length_);
  // With 400 samples of a stereo fade left, a request for 1024 frames is cut to 200. The next
  // block then starts on the incoming-only path.
  const std::size_t frames = std::min<std::uint64_t>(out.size() / ch, (remaining + ch - 1) / ch);
  auto in_block = std::span<float>(in_scratch_).first(frames * ch);
  auto out_block = std::span<float>(out_scratch_).first(frames * ch);
  in_got = in_converter_.read(in_ring, in_block);
  const std::size_t out_got = converter_.read(outgoing_->ring, out_block);
  // Once the incoming file is over, nothing of the outgoing one is played beyond it.
  const bool in_over = in_done && in_ring.count() < ch;
  if (in_over && in_got == 0) {
    finish_fade();
    ended = true;
    return 0;
  }
  // While the incoming side still decodes, the longer side sets the block and the shorter one is
  // filled with silence: 512 incoming and 1024 outgoing samples give 1024.
  const std::size_t m = in_over ? in_got : std::max(in_got, out_got);
  if (m == 0) return 0; // both sides dry: the fade waits
  apply_dsp_preset(outgoing_preset_, out_block.first(out_got), out_dsp_);
  apply_dsp_preset(incoming_preset_, in_block.first(in_got), in_dsp_);
  // Each side at its own gain: the outgoing track must not jump to the incoming one's level.
  gain_and_profile(out_block.first(out_got), *outgoing_, out_sound_, out_serial_);
  gain_and_profile(in_block.first(in_got), *incoming_, in_sound_, in_serial_);
  for (std::size_t f = 0; f < m / ch; ++f) {
    // Progress moves before the weights are taken, so the last frame of the fade is already fully
    // on the incoming side. The addition saturates instead of wrapping back to the start of the
    // fade.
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
    // Capped at the block size in whole frames, since the scratch buffers in mix_block hold no
    // more than that plus one frame.
    auto target = out.subspan(filled, std::min(out.size() - filled, kSourceBlockSamples / ch * ch));
    const std::size_t got = mix_block(target, ended);
    if (got == 0) break; // an underrun, or the end
    auto block = target.first(got);
    apply_spatial_stage(block, channels_, rate_, spatial_state_, *spatial_);
    apply_gain_and_limit(block, 1.0f); // the sides' gains are in the mix already
    hooks_.sample_tap(block, rate_, channels_);
    filled += got;
  }
  // The end is reported only by a pull that delivered nothing, so the last samples are returned
  // first and the following call says ended.
  return {.samples = filled, .ended = ended && filled == 0};
}

} // namespace vornix
