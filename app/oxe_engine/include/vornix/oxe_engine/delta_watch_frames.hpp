#pragma once

// The two binary frames the playback-delta watch pushes under "vornix-bin": the playback delta
// (kind 1, 6 to 32 bytes: version 1, u32 sequence, change mask, the changed values in bit order)
// and the engine vitals (kind 3, 14 bytes). Numbers are little-endian.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "vornix/oxe_engine/status.hpp"

namespace vornix {

inline constexpr std::uint8_t kPlaybackDeltaVersion = 1;
inline constexpr std::size_t kEngineVitalsBytes = 14;

// Change-mask bits of the playback delta.
inline constexpr std::uint8_t kDeltaPosition = 1;
inline constexpr std::uint8_t kDeltaDuration = 2;
inline constexpr std::uint8_t kDeltaActive = 4;
inline constexpr std::uint8_t kDeltaGain = 8;
inline constexpr std::uint8_t kDeltaCrossfading = 16;
inline constexpr std::uint8_t kDeltaSeekLatency = 32;
inline constexpr std::uint8_t kDeltaOutputLatency = 64;
inline constexpr std::uint8_t kDeltaTimeToAudio = 128;

// The eight playback values a delta carries.
struct PlaybackDeltaValues {
  double position_secs = 0.0;
  double duration_secs = 0.0;
  bool active = false;
  float gain_linear = 0.0f;
  bool crossfading = false;
  float last_seek_latency_ms = 0.0f;
  float avg_output_latency_ms = 0.0f;
  float last_tta_ms = 0.0f;
  friend bool operator==(const PlaybackDeltaValues &, const PlaybackDeltaValues &) = default;
};

[[nodiscard]] PlaybackDeltaValues playback_delta_values(const OxeStatusReport &status);

// Bits of the values that moved past their thresholds: position 0.02 s and duration 0.05 s (in
// double precision), gain 0.001, the three latencies 0.5 ms; the flags when they differ.
[[nodiscard]] std::uint8_t playback_delta_mask(const PlaybackDeltaValues &last, const PlaybackDeltaValues &now);
// Version, sequence, mask, then each value whose bit is set (position and duration as f32).
[[nodiscard]] std::vector<std::uint8_t> playback_delta_payload(std::uint32_t sequence, std::uint8_t mask,
                                                               const PlaybackDeltaValues &values);
[[nodiscard]] std::array<std::uint8_t, kEngineVitalsBytes> engine_vitals_payload(const OxeStatusReport &status);

// The process-wide numbering of playback deltas (starts at 0, wraps).
[[nodiscard]] std::atomic<std::uint32_t> &delta_sequence();

// The watch's memory of the last delta it sent. One thread owns it.
class PlaybackDeltaTracker {
public:
  // The payload to send for these values, or nothing: nothing while a playing engine stands still,
  // and nothing while the engine is idle and the last delta already said so. Takes its number from
  // `sequence` only when it sends.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> next(const PlaybackDeltaValues &now,
                                                              std::atomic<std::uint32_t> &sequence);

private:
  PlaybackDeltaValues last_{};
};

// Any thread. Compares with the last status this process-wide encoder turned into a record (at
// first all zero) and returns the delta, or nothing when nothing moved.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> encode_playback_delta(const OxeStatusReport &status);
[[nodiscard]] std::array<std::uint8_t, kEngineVitalsBytes> encode_engine_telemetry(const OxeStatusReport &status);

} // namespace vornix
