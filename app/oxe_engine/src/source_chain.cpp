#include "vornix/oxe_engine/source_chain.hpp"

#include <algorithm>
#include <thread>

namespace vornix {

TrackChainSource::TrackChainSource(std::unique_ptr<EngineSource> first, std::shared_ptr<BufferShared> buffer, StreamFormat format)
    : format_(format), current_(std::move(first)), lead_(std::move(buffer)) {}

TrackChainSource::~TrackChainSource() {
  // No pull runs any more: the sink that owned the chain is gone.
  if (slot_.load() != kEmpty) delete offered_;
  for (auto& r : retired_) delete r.exchange(nullptr);
}

// ---- audio thread ---------------------------------------------------------------------------------------

bool TrackChainSource::offer(std::unique_ptr<ChainHandOver>& next) {
  if (slot_.load(std::memory_order_acquire) != kEmpty || !next) return false;
  offered_ = next.release();
  slot_.store(kOffered, std::memory_order_release);
  return true;
}

std::unique_ptr<ChainHandOver> TrackChainSource::withdraw() {
  for (;;) {
    int expected = kOffered;
    if (slot_.compare_exchange_strong(expected, kEmpty, std::memory_order_acq_rel)) {
      return std::unique_ptr<ChainHandOver>(std::exchange(offered_, nullptr));
    }
    // The output thread is looking at it for a moment: wait for its verdict.
    if (expected == kLooking) {
      std::this_thread::yield();
      continue;
    }
    return nullptr;
  }
}

void TrackChainSource::collect() {
  for (auto& r : retired_) delete r.exchange(nullptr, std::memory_order_acq_rel);
  if (slot_.load(std::memory_order_acquire) == kMade) {
    delete std::exchange(offered_, nullptr);
    slot_.store(kEmpty, std::memory_order_release);
  }
}

// ---- output thread ---------------------------------------------------------------------------------------

void TrackChainSource::retire(std::unique_ptr<EngineSource>& source) {
  if (!source) return;
  EngineSource* raw = source.release();
  for (auto& r : retired_) {
    EngineSource* none = nullptr;
    if (r.compare_exchange_strong(none, raw, std::memory_order_acq_rel)) return;
  }
  delete raw; // the audio thread has not collected for a long while: free it here rather than keep it
}

std::optional<std::uint64_t> TrackChainSource::lead_frames_left() const {
  if (!lead_) return std::nullopt;
  const auto left = lead_->frames_left();
  if (!left) return std::nullopt;
  const std::uint32_t own = lead_->ring.sample_rate();
  if (own == format_.rate || own == 0) return left;
  return *left * format_.rate / own;
}

std::optional<std::uint64_t> TrackChainSource::room() {
  const bool trimmed = lead_ && lead_->end_frame.load(std::memory_order_relaxed) != UINT64_MAX;
  std::uint64_t overlap = 0;
  bool fading = false;
  int expected = kOffered;
  if (slot_.compare_exchange_strong(expected, kLooking, std::memory_order_acq_rel)) {
    fading = offered_->fade != nullptr && !offered_->now;
    overlap = offered_->overlap_frames;
    slot_.store(kOffered, std::memory_order_release);
  }
  // A gapless hand-over waits for the track's own end; only a fade or a trimmed end needs counting.
  if (!fading && !trimmed) return std::nullopt;
  const auto left = lead_frames_left();
  if (!left) return std::nullopt;
  const std::uint64_t before = fading ? overlap : 0;
  return *left > before ? *left - before : 0;
}

bool TrackChainSource::hand_over(bool lead_ended) {
  int expected = kOffered;
  if (!slot_.compare_exchange_strong(expected, kLooking, std::memory_order_acq_rel)) return false;
  ChainHandOver& h = *offered_;
  std::uint64_t fade_frames = h.now ? h.overlap_frames : 0;
  bool due = h.now || lead_ended;
  if (!due && h.fade) {
    if (const auto left = lead_frames_left(); left && *left <= h.overlap_frames) {
      due = true;
      fade_frames = *left;
    }
  }
  if (!due) {
    slot_.store(kOffered, std::memory_order_release);
    return false;
  }
  const bool faded = h.fade && fade_frames > 0;
  retire(after_fade_);
  if (faded) {
    h.fade->set_fade_frames(fade_frames);
    if (current_) h.fade->adopt(current_->carry());
    retire(current_);
    current_ = std::move(h.fade);
    after_fade_ = std::move(h.track);
  } else {
    if (current_) h.track->adopt(current_->carry());
    retire(current_);
    current_ = std::move(h.track);
  }
  // The old lead leaves with the hand-over's shell, which the audio thread frees.
  std::swap(lead_, h.buffer);
  last_faded_.store(faded, std::memory_order_release);
  switches_.fetch_add(1, std::memory_order_acq_rel);
  slot_.store(kMade, std::memory_order_release);
  return true;
}

PullResult TrackChainSource::pull(std::span<float> out) {
  const std::size_t ch = std::max<std::size_t>(format_.channels, 1);
  std::size_t filled = 0;
  while (filled + ch <= out.size() && current_) {
    if (hand_over(false)) continue;
    std::size_t want = out.size() - filled;
    if (const auto r = room()) want = std::min<std::uint64_t>(want, *r * ch);
    if (want == 0) {
      // The track has reached the end it was given: the next one, or the end of the stream.
      if (hand_over(true)) continue;
      retire(current_);
      break;
    }
    const PullResult got = current_->pull(out.subspan(filled, want));
    filled += got.samples;
    if (got.ended) {
      if (after_fade_) {
        // The fade is over: the incoming track plays on alone, from where the fade left it.
        after_fade_->adopt(current_->carry());
        retire(current_);
        current_ = std::move(after_fade_);
        continue;
      }
      if (hand_over(true)) continue;
      retire(current_);
      break;
    }
    if (got.samples < want) break; // an underrun: the sink plays silence and asks again
  }
  if (!current_) ended_.store(true, std::memory_order_release);
  return {.samples = filled, .ended = !current_ && filled == 0};
}

} // namespace vornix
