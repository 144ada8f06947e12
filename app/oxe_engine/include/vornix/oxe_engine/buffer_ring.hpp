#pragma once

// The ring of decoded samples between a decode-ahead thread and the sources that play it.
//
// Lock-free: one producer at a time (the decode-ahead thread, or the audio thread's prefill while
// no decode-ahead thread runs) and consumers that take whole blocks (the sources on the output
// thread). The audio thread's control operations (reset, skip, reads of the position) race safely
// with a consumer: a pop that loses the race to a skip or a reset retries and never returns samples
// that were skipped or discarded. Nothing here blocks, sleeps or allocates after construction.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace vornix {

// 8.0 s of 48 kHz stereo, about 8.7 s of 44.1 kHz stereo.
inline constexpr std::size_t kSampleRingCapacity = 768'000;

class SampleRing {
public:
  // `sample_rate` and `channels` are the decoder's; channels 0 counts as 1 for frame arithmetic.
  SampleRing(std::uint32_t sample_rate, std::uint16_t channels, std::size_t capacity = kSampleRingCapacity);
  SampleRing(const SampleRing&) = delete;
  SampleRing& operator=(const SampleRing&) = delete;

  [[nodiscard]] std::uint32_t sample_rate() const { return sample_rate_; }
  [[nodiscard]] std::uint16_t channels() const { return channels_; }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }

  // Producer. Stores as many leading samples as fit and drops the rest; returns the number stored.
  std::size_t push(std::span<const float> samples);
  // Producer. Room left, capacity − count.
  [[nodiscard]] std::size_t free_space() const;

  // Consumer. Takes up to out.size() samples in order; returns how many were written to `out`.
  std::size_t pop(std::span<float> out);

  // Samples held, 0..capacity.
  [[nodiscard]] std::size_t count() const;
  // Frame number in the file of the next sample a pop returns.
  [[nodiscard]] std::uint64_t position_frame() const;

  // Audio thread, while no producer runs: empties the ring and makes `frame` its position.
  void reset(std::uint64_t frame);
  // Audio thread: when `frame` lies inside the buffered run (position ≤ frame < position + whole
  // frames held), drops the samples before it and returns true; otherwise changes nothing.
  bool skip_to_frame(std::uint64_t frame);

private:
  std::uint64_t frames_between(std::uint64_t from_total, std::uint64_t to_total) const;

  std::uint32_t sample_rate_;
  std::uint16_t channels_;
  std::size_t capacity_;
  std::unique_ptr<std::atomic<float>[]> storage_;
  // Running totals of samples ever pushed and popped; the slot of total t is t mod capacity.
  alignas(64) std::atomic<std::uint64_t> write_total_{0};
  alignas(64) std::atomic<std::uint64_t> read_total_{0};
  // The file frame of read total `anchor_total_`; written only by reset.
  alignas(64) std::atomic<std::uint64_t> anchor_frame_{0};
  std::atomic<std::uint64_t> anchor_total_{0};
};

// "empty" (nothing held), "full" (count = capacity), "low" (count × 4 below capacity), "ok";
// "unknown" without a ring.
[[nodiscard]] std::string_view buffer_state_label(const SampleRing* ring);

} // namespace vornix
