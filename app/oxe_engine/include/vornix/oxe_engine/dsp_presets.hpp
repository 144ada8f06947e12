#pragma once

// The DSP presets and the soft limiter of the engine's sources. Pure and allocation-free; they run
// on the output thread, block by block. Preset codes and names: channel_command.hpp.

#include <cstdint>
#include <span>

namespace vornix {

// Memories of the stateful presets; one set per played side, zero at creation. One memory serves
// all channels, so on stereo material a filter runs through left and right samples alternately.
struct DspMemory {
  float vinyl = 0.0f;   // low-pass memory of vinyl_warmth
  float concert = 0.0f; // feedback memory of concert_hall
};

// One sample through a preset (double arithmetic, f32 memories):
//   0 transparent  x
//   1 vinyl_warmth m = s + 0.08 (x − s); tanh(1.15 m) × 0.96; s = m
//   2 concert_hall a = 0.035 x + r; 0.78 x + 0.35 a; r = 0.92 a
//   3 studio_dry   0.98 x
// Any other code is transparent.
[[nodiscard]] float apply_dsp_preset_sample(std::uint8_t code, float x, DspMemory& memory);
// The same over an interleaved block, in order.
void apply_dsp_preset(std::uint8_t code, std::span<float> block, DspMemory& memory);

inline constexpr float kLimiterKnee = 0.89f;
inline constexpr float kLimiterRange = 0.11f;

// |y| ≤ 0.89 passes; above, sign(y) × (0.89 + 0.11 e / (e + 0.11)) with e = |y| − 0.89, so every
// finite input stays below 1.0 in magnitude.
[[nodiscard]] float soft_limit(float y);
// Every sample becomes soft_limit(gain × sample).
void apply_gain_and_limit(std::span<float> block, float gain);

} // namespace vornix
