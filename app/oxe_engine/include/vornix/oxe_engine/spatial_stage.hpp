#pragma once

// Headphone widening and crossfeed for stereo playback: mid/side split at 180 Hz, an apparent source
// angle from the balance of high side and high mid, a side gain and an interaural delay (Woodworth:
// r/c × (θ + sin θ)), the delayed side fed to the opposite channel through a 3.5 kHz smoothing.
// Single precision throughout; no allocation; never fails.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vornix {

inline constexpr std::uint8_t kSpatialOverEarOpen = 0;
inline constexpr std::uint8_t kSpatialOverEarClosed = 1;
inline constexpr std::uint8_t kSpatialInEar = 2;
inline constexpr std::uint16_t kSpatialDefaultWidth = 720;

// The stage's settings: single words, written by the spatial command on any thread and read by the
// stage without a lock at the start of a block and for every pair of samples.
struct SpatialSettings {
  std::atomic<bool> enabled{false};
  std::atomic<bool> bit_perfect{false}; // on: audio untouched even when enabled
  std::atomic<std::uint8_t> profile{kSpatialOverEarOpen};
  std::atomic<std::uint16_t> width{kSpatialDefaultWidth}; // thousandths

  // Enabled and not bit-perfect (the status's spatial_active).
  [[nodiscard]] bool active() const { return enabled.load() && !bit_perfect.load(); }
};

// The process-wide settings every source reads.
[[nodiscard]] SpatialSettings& spatial_settings();

// 0 "over_ear_open", 1 "over_ear_closed", 2 "in_ear"; any other code "over_ear_open".
[[nodiscard]] std::string_view spatial_profile_name(std::uint8_t code);
// The code of a profile name; none for an unknown name.
[[nodiscard]] std::optional<std::uint8_t> spatial_profile_code(std::string_view name);
// A width as the command stores it: clamped to 0.35..1.0, times 1000, nearest integer; a value that
// is not finite gives the default.
[[nodiscard]] std::uint16_t spatial_width_thousandths(double width);

// Head radius over the speed of sound (s) and level-difference factor of a profile (row 0 for any
// code other than 1 or 2).
struct SpatialProfile {
  float head_over_c;
  float level_factor;
};
[[nodiscard]] SpatialProfile spatial_profile(std::uint8_t code);

// Per-source memory of the stage, all zero at creation.
struct SpatialState {
  std::array<float, 64> line_a{}; // high side
  std::array<float, 64> line_b{}; // negated high side
  std::uint32_t write_a = 0;
  std::uint32_t write_b = 0;
  float low_mid = 0.0f;
  float low_side = 0.0f;
  float crossfeed_left = 0.0f;
  float crossfeed_right = 0.0f;
  std::uint32_t cached_rate = 0;
  float k_low = 0.0f;  // 1 − exp(−2π·180/fs)
  float k_high = 0.0f; // 1 − exp(−2π·3500/fs)
};

// Pure: the interaural delay in samples for a high-side ratio (0..1), width, profile and rate,
// clamped to 0..62.
[[nodiscard]] float spatial_delay_samples(float ratio, float width, std::uint8_t profile, std::uint32_t sample_rate);

// Runs the stage over an interleaved block in place. Leaves it untouched unless channels is 2, the
// settings are enabled and not bit-perfect, and the block holds at least 2 samples; an odd last
// sample stays as it is.
void apply_spatial_stage(std::span<float> block, std::uint16_t channels, std::uint32_t sample_rate,
                         SpatialState& state, const SpatialSettings& settings = spatial_settings());

} // namespace vornix
