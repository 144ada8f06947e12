/*
 * Delivers decoded samples from a shared ring to an output, converting them first when the
 * output's format differs from the ring's. pull() takes whole frames block by block and sends them
 * through process(), which applies the preset, the sound profile, the spatial stage and the gain
 * before the tap sees them. Gain and sound profile are read from the shared state once per block,
 * so changes take effect while playing. Filter state can be taken over from an earlier source with
 * adopt().
 */
#include "vornix/oxe_engine/source_buffered.hpp"

#include <algorithm>
#include <chrono>

#include "vornix/oxe_engine/stream_lan.hpp"

namespace vornix {

namespace {

// A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t unix_ns(const Clock& clock) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

} // namespace

// The later initialisers read shared_ and hooks_, not the moved-from config, so those two members
// must stay declared ahead of the ones that use them.
BufferedSource::BufferedSource(BufferedSourceConfig config)
    : shared_(std::move(config.shared)), preset_(config.preset), pending_seek_ns_(config.pending_seek_unix_ns),
      hooks_(std::move(config.hooks)), spatial_(hooks_.spatial != nullptr ? hooks_.spatial : &spatial_settings()),
      clock_(hooks_.clock != nullptr ? hooks_.clock : &system_clock()),
      rate_(config.output ? config.output->rate : shared_->ring.sample_rate()),
      channels_(config.output ? config.output->channels : shared_->ring.channels()),
      mask_(config.output ? config.output->mask : shared_->channel_mask) {
  if (!hooks_.sample_tap) hooks_.sample_tap = lan_stream_tap;
  const StreamFormat own{.rate = shared_->ring.sample_rate(),
                         .channels = shared_->ring.channels(),
                         .mask = shared_->channel_mask};
  if (config.output && *config.output != own) converter_.emplace(own.rate, own.channels, rate_, channels_, own.mask, mask_);
  // Uses the output's rate and channels, because process() runs after the conversion.
  start_sound_from(shared_->sound, sound_, sound_serial_, rate_, channels_);
}

void BufferedSource::adopt(const SourceCarry& carry) {
  dsp_ = carry.dsp;
  spatial_state_ = carry.spatial;
  sound_.continue_from(carry.sound);
}

std::unique_ptr<BufferedSource> BufferedSource::over(DecodeAheadBuffer& buffer, SourceHooks hooks,
                                                     std::optional<StreamFormat> output) {
  return std::make_unique<BufferedSource>(BufferedSourceConfig{.shared = buffer.shared(),
                                                               .preset = buffer.preset(),
                                                               .pending_seek_unix_ns = buffer.take_pending_seek(),
                                                               .hooks = std::move(hooks),
                                                               .output = output});
}

void BufferedSource::process(std::span<float> block) {
  apply_dsp_preset(preset_, block, dsp_);
  follow_sound_cell(shared_->sound, sound_, sound_serial_);
  const float gain = shared_->gain.load(std::memory_order_relaxed);
  if (sound_.idle()) {
    apply_spatial_stage(block, channels_, rate_, spatial_state_, *spatial_);
    apply_gain_and_limit(block, gain);
  } else {
    // With a profile at work, the gain comes first so that the profile's limiter judges the level
    // after it. The last stage then gets 1.0, or the gain would count twice.
    for (float& x : block) x *= gain;
    sound_.process(block);
    apply_spatial_stage(block, channels_, rate_, spatial_state_, *spatial_);
    apply_gain_and_limit(block, 1.0f);
  }
  hooks_.sample_tap(block, rate_, channels_);
}

PullResult BufferedSource::pull(std::span<float> out) {
  // Zero channels would divide by zero below.
  const std::size_t ch = std::max<std::size_t>(channels_, 1);
  SampleRing& ring = shared_->ring;
  std::size_t filled = 0;
  bool ended = false;
  while (filled + ch <= out.size()) {
    // Read the flag before the ring: samples pushed before done was raised are then visible.
    const bool done = shared_->done.load();
    std::size_t got = 0;
    if (converter_) {
      got = converter_->read(ring, out.subspan(filled, std::min(out.size() - filled, kSourceBlockSamples / ch * ch)));
    } else {
      const std::size_t held = ring.count();
      // Whole frames only: a block that split a frame would be padded and shift every later channel.
      std::size_t want = std::min({out.size() - filled, held / ch * ch, kSourceBlockSamples / ch * ch});
      // The last, incomplete frame of a file is played padded with silence.
      const bool tail = done && want == 0 && held > 0;
      // For stereo with one sample left after done: held / ch * ch is 0, so want becomes 1, whole
      // is rounded up to 2 and the second sample is filled with silence.
      if (tail) want = std::min(held, ch);
      got = want == 0 ? 0 : ring.pop(out.subspan(filled, want));
    }
    if (got == 0) {
      // An empty ring is the end only if done was already raised; otherwise it is an underrun and
      // more may follow.
      ended = done;
      break;
    }
    const std::size_t whole = (got + ch - 1) / ch * ch;
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(filled + got),
              out.begin() + static_cast<std::ptrdiff_t>(filled + whole), 0.0f);
    auto block = out.subspan(filled, whole);
    // The hooks fire once, at the first block that really has samples, so the seek latency
    // includes the wait for decoding.
    if (first_block_) {
      first_block_ = false;
      const std::uint64_t now = unix_ns(*clock_);
      if (pending_seek_ns_ && hooks_.seek_latency) hooks_.seek_latency(*pending_seek_ns_, now);
      pending_seek_ns_.reset();
      if (hooks_.first_audio) hooks_.first_audio(now);
    }
    process(block);
    filled += whole;
  }
  // The end is reported only by a call that delivers nothing; samples that come before it are
  // returned first, and the next call reports the end.
  return {.samples = filled, .ended = ended && filled == 0};
}

} // namespace vornix
