/*
 * A lock-free ring of samples between one writer and its readers. Two totals that only grow count
 * the samples written and read; their difference is what is held, and a total modulo the capacity
 * is its slot. pop, reset and skip_to_frame move the read total by compare-and-swap, so they can
 * overlap. An anchor, a read total paired with a file frame, turns the read total into a position.
 */
#include "vornix/oxe_engine/buffer_ring.hpp"

#include <algorithm>

namespace vornix {

// The slots are atomic because a skip during a pop can free slots that the writer then overwrites
// while they are still being copied.
SampleRing::SampleRing(std::uint32_t sample_rate, std::uint16_t channels, std::size_t capacity)
    : sample_rate_(sample_rate), channels_(channels), capacity_(std::max<std::size_t>(capacity, 1)),
      storage_(std::make_unique<std::atomic<float>[]>(capacity_)) {}

// For the writer's thread, which may read its own total relaxed.
std::size_t SampleRing::free_space() const {
  const auto w = write_total_.load(std::memory_order_relaxed);
  const auto r = read_total_.load(std::memory_order_acquire);
  return capacity_ - static_cast<std::size_t>(std::min<std::uint64_t>(w - r, capacity_));
}

// Takes what fits and returns that count. With capacity 8, 10 written and 5 read, 3 samples fit,
// in slots 2, 3 and 4. The release store comes last, so a reader that sees the new total sees the
// samples too.
std::size_t SampleRing::push(std::span<const float> samples) {
  const auto w = write_total_.load(std::memory_order_relaxed);
  const std::size_t n = std::min(samples.size(), free_space());
  for (std::size_t i = 0; i < n; ++i) storage_[(w + i) % capacity_].store(samples[i], std::memory_order_relaxed);
  write_total_.store(w + n, std::memory_order_release);
  return n;
}

std::size_t SampleRing::pop(std::span<float> out) {
  auto r = read_total_.load(std::memory_order_acquire);
  for (;;) {
    const auto w = write_total_.load(std::memory_order_acquire);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), w - r));
    for (std::size_t i = 0; i < n; ++i) out[i] = storage_[(r + i) % capacity_].load(std::memory_order_relaxed);
    // A skip or reset that moved the read total meanwhile invalidates what was copied.
    if (read_total_.compare_exchange_weak(r, r + n, std::memory_order_acq_rel, std::memory_order_acquire)) return n;
  }
}

std::size_t SampleRing::count() const {
  const auto r = read_total_.load(std::memory_order_acquire);
  const auto w = write_total_.load(std::memory_order_acquire);
  // The totals are read at different moments, so the difference can exceed what the ring holds; it
  // is capped at the capacity.
  return static_cast<std::size_t>(std::min<std::uint64_t>(w - std::min(w, r), capacity_));
}

std::uint64_t SampleRing::frames_between(std::uint64_t from_total, std::uint64_t to_total) const {
  return (to_total - from_total) / std::max<std::uint16_t>(channels_, 1);
}

std::uint64_t SampleRing::position_frame() const {
  const auto anchor = anchor_total_.load(std::memory_order_acquire);
  const auto frame = anchor_frame_.load(std::memory_order_acquire);
  const auto r = read_total_.load(std::memory_order_acquire);
  // During a reset the anchor can be ahead of the read total; the max then gives 0 advanced frames
  // instead of a wrapped difference.
  const auto advanced = frames_between(anchor, std::max(anchor, r));
  return frame > UINT64_MAX - advanced ? UINT64_MAX : frame + advanced;
}

void SampleRing::reset(std::uint64_t frame) {
  // The anchor goes first, so that a reader of the position in between sees the new frame.
  const auto w = write_total_.load(std::memory_order_acquire);
  anchor_total_.store(w, std::memory_order_release);
  anchor_frame_.store(frame, std::memory_order_release);
  auto r = read_total_.load(std::memory_order_acquire);
  // Raising the read total to the write total discards the held samples; a pop that gets in
  // between only causes another try.
  while (!read_total_.compare_exchange_weak(r, w, std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
}

// Moves the read position forward within the held samples, or returns false and changes nothing.
// In stereo with anchor total 1000 at frame 48000, frame 48010 lies at total 1020 and needs at
// least 1022 written.
bool SampleRing::skip_to_frame(std::uint64_t frame) {
  const std::uint64_t ch = std::max<std::uint16_t>(channels_, 1);
  const auto anchor = anchor_total_.load(std::memory_order_acquire);
  const auto anchor_frame = anchor_frame_.load(std::memory_order_acquire);
  // The division keeps the product in the next statement from wrapping.
  if (frame < anchor_frame || (frame - anchor_frame) > (UINT64_MAX - anchor) / ch) return false;
  const auto target = anchor + (frame - anchor_frame) * ch;
  auto r = read_total_.load(std::memory_order_acquire);
  for (;;) {
    const auto w = write_total_.load(std::memory_order_acquire);
    // The target must not be behind what was already played, and a whole frame must be held there.
    if (target < r || target > w || w - target < ch) return false;
    if (read_total_.compare_exchange_weak(r, target, std::memory_order_acq_rel, std::memory_order_acquire)) return true;
  }
}

std::string_view buffer_state_label(const SampleRing* ring) {
  if (ring == nullptr) return "unknown";
  const auto n = ring->count();
  if (n == 0) return "empty";
  if (n >= ring->capacity()) return "full";
  // Below a quarter: of 100 samples, 24 is low and 25 is ok.
  if (n * 4 < ring->capacity()) return "low";
  return "ok";
}

} // namespace vornix
