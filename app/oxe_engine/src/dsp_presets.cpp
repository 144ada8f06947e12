/*
 * Holds two separate stages: preset colouring and a soft limiter. Presets with a filter keep its
 * state in the caller's DspMemory, so consecutive blocks of a stream need the same memory, in
 * order. The limiter keeps no state.
 */
#include "vornix/oxe_engine/dsp_presets.hpp"

#include <cmath>

#include "vornix/oxe_engine/channel_command.hpp"

namespace vornix {

float apply_dsp_preset_sample(std::uint8_t code, float x, DspMemory& memory) {
  const double in = x;
  switch (code) {
  case kPresetVinylWarmth: {
    // A one-pole low-pass: each sample moves the memory 8% of the way to the input, so a step from
    // 0 to 1 gives 0.08, then 0.1536.
    const double m = memory.vinyl + 0.08 * (in - memory.vinyl);
    memory.vinyl = static_cast<float>(m);
    return static_cast<float>(std::tanh(1.15 * m) * 0.96);
  }
  case kPresetConcertHall: {
    const double a = 0.035 * in + memory.concert;
    memory.concert = static_cast<float>(0.92 * a);
    return static_cast<float>(0.78 * in + 0.35 * a);
  }
  case kPresetStudioDry:
    return static_cast<float>(0.98 * in);
  default:
    return x;
  }
}

void apply_dsp_preset(std::uint8_t code, std::span<float> block, DspMemory& memory) {
  if (code != kPresetVinylWarmth && code != kPresetConcertHall && code != kPresetStudioDry) return;
  for (float& x : block) x = apply_dsp_preset_sample(code, x, memory);
}

float soft_limit(float y) {
  const float a = std::fabs(y);
  // The negated test also returns a NaN unchanged.
  if (!(a > kLimiterKnee)) return y;
  const float e = a - kLimiterKnee;
  // An excess equal to kLimiterRange adds half of that range; larger ones approach the full range.
  return std::copysign(kLimiterKnee + kLimiterRange * e / (e + kLimiterRange), y);
}

void apply_gain_and_limit(std::span<float> block, float gain) {
  // Branch-free so that the compiler can run it 8 samples wide.
  for (float& x : block) {
    const float y = gain * x;
    const float a = std::fabs(y);
    const float e = std::fmax(a - kLimiterKnee, 0.0f);
    const float knee = std::copysign(kLimiterKnee + kLimiterRange * e / (e + kLimiterRange), y);
    x = a > kLimiterKnee ? knee : y;
  }
}

} // namespace vornix
