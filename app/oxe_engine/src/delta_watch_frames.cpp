/*
 * Encodes engine status into two compact binary messages. A delta compares the current values with
 * the last ones sent, marks what moved in a bit mask and writes just those fields in mask order;
 * vitals are a fixed layout written whole each time. PlaybackDeltaTracker keeps its own baseline,
 * while encode_playback_delta keeps one shared by its callers, and delta_sequence supplies a
 * counter for numbering deltas. A reader must walk the mask in the same order as the writer, since
 * fields carry no tags.
 */
#include "vornix/oxe_engine/delta_watch_frames.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "vornix/base/guarded.hpp"

namespace vornix {

namespace {

void push_u32(std::vector<std::uint8_t> &out, std::uint32_t v) {
  // Lowest byte first, whatever the machine's own order: 0x01020304 is written as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void push_f32(std::vector<std::uint8_t> &out, float v) { push_u32(out, std::bit_cast<std::uint32_t>(v)); }
void put_u16(std::uint8_t *p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// The difference must exceed the threshold; an equal or smaller one counts as standing still.
bool moved(double a, double b, double threshold) { return std::fabs(a - b) > threshold; }
bool moved(float a, float b, float threshold) { return std::fabs(a - b) > threshold; }

// Rounded and saturated to 0..65535; NaN counts as 0.
std::uint16_t round_u16(double v) {
  if (!(v > 0)) return 0;
  return static_cast<std::uint16_t>(std::min(std::round(v), 65535.0));
}

} // namespace

PlaybackDeltaValues playback_delta_values(const OxeStatusReport &s) {
  return {.position_secs = s.position_secs,
          .duration_secs = s.duration_secs,
          .active = s.active,
          .gain_linear = s.gain_linear,
          .crossfading = s.crossfading,
          .last_seek_latency_ms = s.last_seek_latency_ms,
          .avg_output_latency_ms = s.avg_output_latency_ms,
          .last_tta_ms = s.last_tta_ms};
}

// The thresholds hold back jitter: a position going from 10.000 to 10.015 s sets no bit, one going
// to 10.030 s sets kDeltaPosition. The two flags are compared exactly.
std::uint8_t playback_delta_mask(const PlaybackDeltaValues &last, const PlaybackDeltaValues &now) {
  std::uint8_t mask = 0;
  if (moved(now.position_secs, last.position_secs, 0.02)) mask |= kDeltaPosition;
  if (moved(now.duration_secs, last.duration_secs, 0.05)) mask |= kDeltaDuration;
  if (now.active != last.active) mask |= kDeltaActive;
  if (moved(now.gain_linear, last.gain_linear, 0.001f)) mask |= kDeltaGain;
  if (now.crossfading != last.crossfading) mask |= kDeltaCrossfading;
  if (moved(now.last_seek_latency_ms, last.last_seek_latency_ms, 0.5f)) mask |= kDeltaSeekLatency;
  if (moved(now.avg_output_latency_ms, last.avg_output_latency_ms, 0.5f)) mask |= kDeltaOutputLatency;
  if (moved(now.last_tta_ms, last.last_tta_ms, 0.5f)) mask |= kDeltaTimeToAudio;
  return mask;
}

std::vector<std::uint8_t> playback_delta_payload(std::uint32_t sequence, std::uint8_t mask, const PlaybackDeltaValues &v) {
  std::vector<std::uint8_t> out;
  // The largest payload: 6 bytes of version, sequence and mask, six floats and two flag bytes make
  // 32.
  out.reserve(32);
  out.push_back(kPlaybackDeltaVersion);
  push_u32(out, sequence);
  out.push_back(mask);
  // The order of these lines is the wire format. With only position and active set, the message is
  // 6 + 4 + 1 = 11 bytes long.
  if (mask & kDeltaPosition) push_f32(out, static_cast<float>(v.position_secs));
  if (mask & kDeltaDuration) push_f32(out, static_cast<float>(v.duration_secs));
  if (mask & kDeltaActive) out.push_back(v.active ? 1 : 0);
  if (mask & kDeltaGain) push_f32(out, v.gain_linear);
  if (mask & kDeltaCrossfading) out.push_back(v.crossfading ? 1 : 0);
  if (mask & kDeltaSeekLatency) push_f32(out, v.last_seek_latency_ms);
  if (mask & kDeltaOutputLatency) push_f32(out, v.avg_output_latency_ms);
  if (mask & kDeltaTimeToAudio) push_f32(out, v.last_tta_ms);
  return out;
}

std::array<std::uint8_t, kEngineVitalsBytes> engine_vitals_payload(const OxeStatusReport &s) {
  // The offsets below are fixed: flags at 0 and 1, workers at 2, three 16-bit values at 3, 5 and
  // 7, peak at 9 and latency at 10 to 13. The pointer writes are not bounds-checked, so the array
  // needs at least 14 bytes.
  std::array<std::uint8_t, kEngineVitalsBytes> out{};
  out[0] = s.exclusive_active ? 1 : 0;
  out[1] = s.device_switching ? 1 : 0;
  out[2] = static_cast<std::uint8_t>(std::min<std::uint32_t>(s.named_workers, 255));
  // Sent in thousandths, so 0.873 becomes 873. NaN fails the comparison, goes through the product
  // and ends as 0 in round_u16.
  const double rate = s.cache_hit_rate > 1.0f ? 1000.0 : static_cast<double>(s.cache_hit_rate) * 1000.0;
  put_u16(out.data() + 3, round_u16(rate));
  put_u16(out.data() + 5, static_cast<std::uint16_t>(std::min<std::uint32_t>(s.cache_entries, 65535)));
  put_u16(out.data() + 7, round_u16(s.vornix_ram_mb));
  // NaN is replaced first because clamping would let it through, and converting it to an integer
  // is undefined.
  const float peak = std::isnan(s.output_peak) ? 0.0f : std::clamp(s.output_peak, 0.0f, 1.0f);
  out[9] = static_cast<std::uint8_t>(std::round(peak * 100.0f));
  const auto latency = std::bit_cast<std::uint32_t>(s.avg_output_latency_ms);
  for (int i = 0; i < 4; ++i) out[10 + i] = static_cast<std::uint8_t>(latency >> (8 * i));
  return out;
}

std::atomic<std::uint32_t> &delta_sequence() {
  static std::atomic<std::uint32_t> sequence{0};
  return sequence;
}

std::optional<std::vector<std::uint8_t>> PlaybackDeltaTracker::next(const PlaybackDeltaValues &now,
                                                                    std::atomic<std::uint32_t> &sequence) {
  // Silence needs both sides inactive, so the round in which playback stops still sends its
  // change.
  if (!now.active && !last_.active) return std::nullopt;
  const std::uint8_t mask = playback_delta_mask(last_, now);
  if (mask == 0) return std::nullopt; // a playing engine that stands still
  // The number is taken only once there is something to send, so quiet rounds leave no gaps.
  auto payload = playback_delta_payload(sequence.fetch_add(1), mask, now);
  // The baseline moves only when a payload is made. While nothing is sent, small steps add up
  // against it until they pass a threshold.
  last_ = now;
  return payload;
}

std::optional<std::vector<std::uint8_t>> encode_playback_delta(const OxeStatusReport &status) {
  static Guarded<PlaybackDeltaValues> last;
  const PlaybackDeltaValues now = playback_delta_values(status);
  // Held until the payload is built, so numbers are handed out in the order the baseline changes.
  // A change is returned to whichever caller asks first.
  auto l = last.lock();
  if (!l) return std::nullopt;
  const std::uint8_t mask = playback_delta_mask(**l, now);
  if (mask == 0) return std::nullopt;
  **l = now;
  return playback_delta_payload(delta_sequence().fetch_add(1), mask, now);
}

std::array<std::uint8_t, kEngineVitalsBytes> encode_engine_telemetry(const OxeStatusReport &status) {
  return engine_vitals_payload(status);
}

} // namespace vornix
