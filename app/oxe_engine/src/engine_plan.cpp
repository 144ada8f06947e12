/*
 * Timing and end-of-track arithmetic for the audio thread, with no state kept between calls. A
 * requested fade length is bounded, cut into tenths, converted to frames and finally mapped to a
 * gain for each frame.
 */
#include "vornix/oxe_engine/engine_plan.hpp"

#include <algorithm>
#include <cmath>

#include "vornix/oxe/output.hpp"

namespace vornix {

std::uint32_t bounded_fade_out_ms(std::uint32_t fade_ms) { return std::clamp<std::uint32_t>(fade_ms, 50, 2000); }

std::chrono::milliseconds fade_out_step(std::uint32_t fade_ms) {
  return std::chrono::milliseconds(bounded_fade_out_ms(fade_ms) / 10);
}

float fade_out_volume(int k) { return static_cast<float>(k) / 10.0f; }

std::uint64_t fade_out_step_frames(std::uint32_t fade_ms, std::uint32_t rate) {
  // 500 ms at 48000 Hz makes steps of 50 ms, or 2400 frames. The minimum of 1 keeps a very low
  // rate from giving an empty step.
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(fade_out_step(fade_ms).count()) * rate / 1000, 1);
}

std::optional<float> fade_out_gain_at(std::uint64_t frame, std::uint64_t step_frames) {
  const std::uint64_t step = frame / std::max<std::uint64_t>(step_frames, 1);
  if (step >= kFadeOutSteps) return std::nullopt;
  // Volume falls by a tenth per step and the last step is silent; nullopt after it marks the end
  // of the fade.
  return fade_out_volume(kFadeOutSteps - 1 - static_cast<int>(step));
}

std::chrono::milliseconds fade_out_deadline(std::uint32_t fade_ms) { return 2 * kFadeOutSteps * fade_out_step(fade_ms); }

std::uint32_t bounded_crossfade_ms(std::uint32_t fade_ms) { return std::clamp<std::uint32_t>(fade_ms, 100, 10000); }

std::optional<std::string> switch_target(std::string_view device_id) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!device_id.empty() && is_space(device_id.front())) device_id.remove_prefix(1);
  while (!device_id.empty() && is_space(device_id.back())) device_id.remove_suffix(1);
  if (device_id.empty()) return std::nullopt;
  return std::string(device_id);
}

SwitchTiming plan_switch_timing(std::uint32_t rate, float measured_latency_ms, std::uint32_t override_ms, bool exclusive) {
  SwitchTiming t;
  t.buffer_frames = buffer_frames_for(measured_latency_ms, override_ms, exclusive, rate);
  // The drain time depends on buffer_frames, so that must be set first.
  t.drain_ms = switch_drain_ms(rate, t.buffer_frames);
  return t;
}

TrackEnd end_of_track(bool drained, double position_secs, double declared_secs) {
  if (!drained) return {.ended = false, .duration_secs = declared_secs};
  // A position within 0.08 s of a positive declared length reports the declared one: 179.95
  // against 180.0 gives 180.0, but 170.0 stays 170.0.
  const bool as_declared = declared_secs > 0.0 && std::fabs(position_secs - declared_secs) <= 0.08;
  return {.ended = true, .duration_secs = as_declared ? declared_secs : position_secs};
}

} // namespace vornix
