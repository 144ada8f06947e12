#pragma once

// TrackChainSource is the one source of the engine's sink: it plays a track and hands over to the
// next one at the right sample of the stream, so that an album plays as its tracks were cut:
//   - gapless: the next track's first sample follows the last sample of the track before;
//   - crossfade at the end: the fade begins its length before the end of the track before (or its
//     trimmed end), which plays to that end under the fade, and the next track starts at its start;
//   - crossfade now (a skip): the fade begins with the next block.
// The audio thread offers at most one hand-over at a time and may take it back until the chain has
// made it; the chain numbers the hand-overs it made. The output thread pulls; it never allocates,
// frees, locks or waits: what it is done with waits for the audio thread to free it (collect).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "vornix/oxe/output.hpp"
#include "vornix/oxe_engine/buffer_decode_ahead.hpp"
#include "vornix/oxe_engine/source_common.hpp"
#include "vornix/oxe_engine/source_crossfade.hpp"

namespace vornix {

// The next track and how to get there. Made by the audio thread for one chain, in its format.
struct ChainHandOver {
  std::unique_ptr<EngineSource> track;        // the next track alone, from its start
  std::unique_ptr<CrossfadeMixerSource> fade; // the overlap into it, ending with the fade; none: gapless
  std::shared_ptr<BufferShared> buffer;       // the next track's buffer: its end decides the hand-over after
  std::uint64_t overlap_frames = 0;           // the fade's length in the stream's frames
  bool now = false;                           // begin at the next block instead of at the end
};

class TrackChainSource final : public SampleSource {
public:
  // `first` plays `buffer`'s track in `format`, which every later track is played in.
  TrackChainSource(std::unique_ptr<EngineSource> first, std::shared_ptr<BufferShared> buffer, StreamFormat format);
  ~TrackChainSource() override;
  TrackChainSource(const TrackChainSource&) = delete;
  TrackChainSource& operator=(const TrackChainSource&) = delete;

  [[nodiscard]] PullResult pull(std::span<float> out) override;
  [[nodiscard]] std::uint16_t channels() const override { return format_.channels; }
  [[nodiscard]] std::uint32_t sample_rate() const override { return format_.rate; }
  [[nodiscard]] std::uint64_t channel_mask() const override { return format_.mask; }
  [[nodiscard]] std::string_view type_name() const override { return "TrackChainSource"; }

  // ---- audio thread ----
  [[nodiscard]] const StreamFormat& format() const { return format_; }
  // False (and `next` back untouched) while a hand-over is offered, or made and not yet collected.
  [[nodiscard]] bool offer(std::unique_ptr<ChainHandOver>& next);
  // The offered hand-over, back; none when there was none or the chain has made it.
  [[nodiscard]] std::unique_ptr<ChainHandOver> withdraw();
  // Hand-overs made so far, and whether the last one faded.
  [[nodiscard]] std::uint32_t switches() const { return switches_.load(std::memory_order_acquire); }
  [[nodiscard]] bool last_faded() const { return last_faded_.load(std::memory_order_acquire); }
  // Frees what the output thread is done with; a made hand-over's slot is free for the next offer.
  void collect();
  // The chain has played everything it had and nothing was offered.
  [[nodiscard]] bool ended() const { return ended_.load(std::memory_order_acquire); }

private:
  enum Slot : int { kEmpty, kOffered, kLooking, kMade };
  // Output thread.
  bool hand_over(bool lead_ended);
  void retire(std::unique_ptr<EngineSource>& source);
  // Frames of the stream before an offered fade is due, or before a trimmed end; none to play on.
  std::optional<std::uint64_t> room();
  std::optional<std::uint64_t> lead_frames_left() const;

  StreamFormat format_;
  std::unique_ptr<EngineSource> current_;
  std::unique_ptr<EngineSource> after_fade_; // the incoming track alone, once the fade playing ends
  std::shared_ptr<BufferShared> lead_;       // the track whose end the next hand-over waits for

  std::atomic<int> slot_{kEmpty};
  ChainHandOver* offered_ = nullptr; // written while kEmpty by the audio thread, read while kLooking
  std::atomic<std::uint32_t> switches_{0};
  std::atomic<bool> last_faded_{false};
  std::atomic<bool> ended_{false};
  static constexpr std::size_t kRetired = 8;
  std::array<std::atomic<EngineSource*>, kRetired> retired_{};
};

} // namespace vornix
