#pragma once

// FadeOutSource carries every source the engine plays: it passes the inner source through unchanged
// until the audio thread arms its fade, then lowers it to silence in eleven equal steps and ends.
// The fade is counted in the frames the output pulls, so the ramp is heard exactly as planned
// however late the output runs. Pulled on the output thread; it only reads and raises atomics.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "vornix/oxe/output.hpp"

namespace vornix {

// Shared by the audio thread and the one source it controls.
struct FadeOutControl {
  // Set once by the audio thread: the fade's length (already bounded); 0 while none is asked.
  std::atomic<std::uint32_t> fade_ms{0};
  // Raised by the output thread once the armed fade has played through, or the source ended first.
  std::atomic<bool> finished{false};
};

class FadeOutSource final : public SampleSource {
public:
  FadeOutSource(std::unique_ptr<SampleSource> inner, std::shared_ptr<FadeOutControl> control);

  [[nodiscard]] PullResult pull(std::span<float> out) override;
  [[nodiscard]] std::uint16_t channels() const override { return inner_->channels(); }
  [[nodiscard]] std::uint32_t sample_rate() const override { return inner_->sample_rate(); }
  [[nodiscard]] std::uint64_t channel_mask() const override { return inner_->channel_mask(); }
  [[nodiscard]] std::optional<double> total_duration() const override { return inner_->total_duration(); }
  [[nodiscard]] std::string_view type_name() const override { return inner_->type_name(); }

private:
  std::unique_ptr<SampleSource> inner_;
  std::shared_ptr<FadeOutControl> control_;
  std::uint64_t step_frames_ = 0; // 0 until the armed fade is first seen
  std::uint64_t faded_frames_ = 0;
};

} // namespace vornix
