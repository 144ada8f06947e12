/*
 * Passes an inner source through until its control holds a non-zero fade length, then lowers the
 * gain in steps and ends the stream after the last one.
 */
#include "vornix/oxe_engine/source_fade_out.hpp"

#include <algorithm>

#include "vornix/oxe_engine/engine_plan.hpp"

namespace vornix {

FadeOutSource::FadeOutSource(std::unique_ptr<SampleSource> inner, std::shared_ptr<FadeOutControl> control)
    : inner_(std::move(inner)), control_(std::move(control)) {}

PullResult FadeOutSource::pull(std::span<float> out) {
  // A zero step length means no fade has begun. Once set it is kept, so later changes to the
  // requested length have no effect.
  if (step_frames_ == 0) {
    const std::uint32_t fade_ms = control_->fade_ms.load(std::memory_order_acquire);
    if (fade_ms == 0) return inner_->pull(out);
    step_frames_ = fade_out_step_frames(fade_ms, inner_->sample_rate());
  }
  const std::size_t ch = std::max<std::uint16_t>(inner_->channels(), 1);
  const std::uint64_t total = kFadeOutSteps * step_frames_;
  const std::uint64_t left = total - std::min(faded_frames_, total);
  // Nothing beyond the last step is taken from the inner source.
  const std::size_t frames = std::min<std::uint64_t>(out.size() / ch, left);
  PullResult r = frames == 0 ? PullResult{.ended = true} : inner_->pull(out.first(frames * ch));
  const std::size_t got = r.samples / ch;
  for (std::size_t f = 0; f < got; ++f) {
    const float v = fade_out_gain_at(faded_frames_ + f, step_frames_).value_or(0.0f);
    for (std::size_t j = 0; j < ch; ++j) out[f * ch + j] *= v;
  }
  faded_frames_ += got;
  // The inner source may run out before the fade does; either way finished is published, with
  // release order for whoever waits on it.
  r.ended = r.ended || faded_frames_ >= total;
  if (r.ended) control_->finished.store(true, std::memory_order_release);
  return r;
}

} // namespace vornix
