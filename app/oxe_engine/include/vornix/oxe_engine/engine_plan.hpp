#pragma once

// The audio thread's decisions, pure, so that they are tested as tables; the thread only applies them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornix {

inline constexpr std::uint32_t kFallbackSwitchRate = 48000;

// FadeOutStop's fade, 50..2000 ms, and its step: a tenth of it in whole ms (eleven steps in all).
inline constexpr int kFadeOutSteps = 11;
[[nodiscard]] std::uint32_t bounded_fade_out_ms(std::uint32_t fade_ms);
[[nodiscard]] std::chrono::milliseconds fade_out_step(std::uint32_t fade_ms);
// Volume factor of step k = 10, 9, …, 0 (k ÷ 10; the track's gain is applied before it).
[[nodiscard]] float fade_out_volume(int k);
// One step in frames of a source at `rate` (at least one).
[[nodiscard]] std::uint64_t fade_out_step_frames(std::uint32_t fade_ms, std::uint32_t rate);
// The volume factor of frame `frame` of the fade; none once its eleven steps are played.
[[nodiscard]] std::optional<float> fade_out_gain_at(std::uint64_t frame, std::uint64_t step_frames);
// How long the audio thread waits for the output to play a fade through before it stops anyway: twice
// the eleven steps, so an output that stopped pulling cannot hold playback open.
[[nodiscard]] std::chrono::milliseconds fade_out_deadline(std::uint32_t fade_ms);

// Crossfade's fade, 100..10000 ms.
[[nodiscard]] std::uint32_t bounded_crossfade_ms(std::uint32_t fade_ms);

// The device a SwitchDevice names: trimmed of white space; none (the default device) when blank.
[[nodiscard]] std::optional<std::string> switch_target(std::string_view device_id);

struct SwitchTiming {
  std::uint32_t buffer_frames = 0;
  std::uint32_t drain_ms = 0;
};
// Frames of the output buffer for the rate (the latency override, else the measured latency moved
// toward 12 ms plus 8 exclusive / 12 shared) and the drain before the switch.
[[nodiscard]] SwitchTiming plan_switch_timing(std::uint32_t rate, float measured_latency_ms, std::uint32_t override_ms,
                                              bool exclusive);

// The end of a track is the end of its decoding once the ring holds less than a frame (`drained`);
// the declared length is only a hint (truncated files, streams without a stored length, VBR MP3
// without a header). Once ended, the duration reported is the position reached unless that lies
// within 80 ms of the declared length.
struct TrackEnd {
  bool ended = false;
  double duration_secs = 0.0;
};
[[nodiscard]] TrackEnd end_of_track(bool drained, double position_secs, double declared_secs);

} // namespace vornix
