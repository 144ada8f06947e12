/*
 * Widens stereo sound and feeds a delayed, softened part of each side to the other ear, as a head
 * would. Each pair is split into mid and side, the low band is kept apart, and the high side
 * signal passes through two delay lines whose delay follows how wide the sound is. SpatialState
 * carries filters and delay lines from block to block, so one stream must keep using the same
 * state. Settings are atomics read for each pair.
 */
#include "vornix/oxe_engine/spatial_stage.hpp"

#include <algorithm>
#include <cmath>

namespace vornix {

namespace {

constexpr float kTwoPi180 = 1130.9734f;  // 2π × 180
constexpr float kTwoPi3500 = 21991.148f; // 2π × 3500
constexpr float kDegree = 0.017453292f;
constexpr float kMaxDelay = 62.0f;

constexpr SpatialProfile kProfiles[] = {
    {0.09f / 343.0f, 0.18f},  // over_ear_open
    {0.087f / 343.0f, 0.22f}, // over_ear_closed
    {0.082f / 343.0f, 0.26f}, // in_ear
};
constexpr std::string_view kProfileNames[] = {"over_ear_open", "over_ear_closed", "in_ear"};

bool stage_on(const SpatialSettings& s) {
  return s.enabled.load(std::memory_order_relaxed) && !s.bit_perfect.load(std::memory_order_relaxed);
}

// At full width a pure mid signal gives 30 degrees and a pure side signal 110; the result is in
// radians.
float angle_of(float ratio, float width) { return (ratio * 80.0f + 30.0f) * width * kDegree; }

// For 30 degrees on the open profile at 48000 Hz this is about 12.9 samples. The upper clamp keeps
// the read of two neighbouring samples inside the 64-entry delay lines.
float delay_of(float theta, float s, const SpatialProfile& p, std::uint32_t rate) {
  return std::clamp((theta + s) * p.head_over_c * static_cast<float>(rate), 0.0f, kMaxDelay);
}

} // namespace

SpatialSettings& spatial_settings() {
  static SpatialSettings settings;
  return settings;
}

std::string_view spatial_profile_name(std::uint8_t code) {
  return code < 3 ? kProfileNames[code] : kProfileNames[0];
}

std::optional<std::uint8_t> spatial_profile_code(std::string_view name) {
  for (std::uint8_t i = 0; i < 3; ++i)
    if (kProfileNames[i] == name) return i;
  return std::nullopt;
}

std::uint16_t spatial_width_thousandths(double width) {
  // Checked first, because clamp would let NaN through to lround.
  if (!std::isfinite(width)) return kSpatialDefaultWidth;
  return static_cast<std::uint16_t>(std::lround(std::clamp(width, 0.35, 1.0) * 1000.0));
}

SpatialProfile spatial_profile(std::uint8_t code) { return code == 1 || code == 2 ? kProfiles[code] : kProfiles[0]; }

float spatial_delay_samples(float ratio, float width, std::uint8_t profile, std::uint32_t sample_rate) {
  const float theta = angle_of(std::min(ratio, 1.0f), width);
  return delay_of(theta, std::sin(theta), spatial_profile(profile), sample_rate);
}

void apply_spatial_stage(std::span<float> block, std::uint16_t channels, std::uint32_t sample_rate,
                         SpatialState& st, const SpatialSettings& settings) {
  if (channels != 2 || block.size() < 2 || !stage_on(settings)) return;
  const float fs = static_cast<float>(std::max<std::uint32_t>(sample_rate, 1));
  const float a_low = std::exp(-kTwoPi180 / fs);
  const float a_high = std::exp(-kTwoPi3500 / fs);
  const std::size_t pairs = block.size() / 2;
  for (std::size_t i = 0; i < pairs; ++i) {
    if (!stage_on(settings)) continue;
    // The coefficients are stored in the state and renewed when the rate changes or when none have
    // been set yet.
    if (st.cached_rate != sample_rate || !(st.k_low > 0.0f)) {
      st.cached_rate = sample_rate;
      st.k_low = 1.0f - a_low;
      st.k_high = 1.0f - a_high;
    }
    const float w = static_cast<float>(settings.width.load(std::memory_order_relaxed)) / 1000.0f;
    const SpatialProfile profile = spatial_profile(settings.profile.load(std::memory_order_relaxed));
    float& left = block[2 * i];
    float& right = block[2 * i + 1];

    const float mid = (left + right) * 0.5f;
    const float side = (left - right) * 0.5f;
    st.low_mid = st.low_mid + st.k_low * (mid - st.low_mid);
    st.low_side = st.low_side + st.k_low * (side - st.low_side);
    const float hm = mid - st.low_mid;
    const float hs = side - st.low_side;
    // The small constant avoids dividing zero by zero in silence.
    const float ratio = std::min(std::fabs(hs) / (std::fabs(hm) + std::fabs(hs) + 1e-8f), 1.0f);
    const float theta = angle_of(ratio, w);
    const float s = std::sin(theta);
    const float level = std::fabs(s) * profile.level_factor * w;
    const float direct = std::max(1.0f - level, 0.38f);
    const float delay = delay_of(theta, s, profile, sample_rate);
    const auto d = static_cast<std::uint32_t>(std::floor(delay));
    const float frac = delay - static_cast<float>(d);

    st.line_a[st.write_a] = hs;
    // A delay of 12.9 reads the samples 12 and 13 steps old and weights them 0.1 and 0.9. Adding
    // 64 or 63 before subtracting keeps the unsigned index from going below zero.
    const float a0 = st.line_a[(st.write_a + 64 - d) % 64];
    const float a1 = st.line_a[(st.write_a + 63 - d) % 64];
    st.write_a = (st.write_a + 1) % 64;
    st.line_b[st.write_b] = -hs;
    const float b0 = st.line_b[(st.write_b + 64 - d) % 64];
    const float b1 = st.line_b[(st.write_b + 63 - d) % 64];
    st.write_b = (st.write_b + 1) % 64;

    const float centre = (1.0f - 0.1f * w) * hm + st.low_side + st.low_mid;
    const float g = 1.0f + level;
    // The left ear gets the negated side signal, which is the right channel's share, and the right
    // ear gets the other line. The one-pole filter dulls the highs.
    st.crossfeed_left += ((frac * b1 + (1.0f - frac) * b0) * direct - st.crossfeed_left) * st.k_high;
    st.crossfeed_right += ((frac * a1 + (1.0f - frac) * a0) * direct - st.crossfeed_right) * st.k_high;
    const float wet = w * 0.58f;
    // Even at full width only 58 percent of the output is processed sound; the rest is the
    // untouched input.
    const float l = left * (1.0f - wet) + wet * (centre + hs * g + st.crossfeed_left);
    const float r = right * (1.0f - wet) + wet * (st.crossfeed_right + centre - g * hs);
    left = l;
    right = r;
  }
}

} // namespace vornix
