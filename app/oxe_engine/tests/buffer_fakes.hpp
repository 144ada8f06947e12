#pragma once

// Synthetic decoders and rings for sample-exact checks of buffers and sources.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "vornix/oxe_engine/buffer_decode_ahead.hpp"
#include "vornix/oxe_engine/source_common.hpp"

namespace vornix::oxetest {

// Sample i of a synthetic file: exact in f32, never repeating within 65,536 samples, |x| ≤ 0.5.
inline float fake_sample(std::uint64_t i) { return static_cast<float>(i % 65536) / 131072.0f - 0.25f; }

struct FakeTrack {
  std::uint32_t rate = 48000;
  std::uint16_t channels = 2;
  std::uint64_t frames = 480000;
  std::optional<std::uint64_t> read_error_at_sample; // reads fail once this sample is reached
  bool seek_fails = false;
  std::shared_ptr<std::atomic<bool>> refuse_seeks; // switches seek failures on later
  bool declares_length = true;
};

class FakeDecoder final : public BufferDecoder {
public:
  explicit FakeDecoder(FakeTrack t) : t_(t) {}
  std::uint32_t sample_rate() const override { return t_.rate; }
  std::uint16_t channels() const override { return t_.channels; }
  std::uint64_t position() const override { return next_ / t_.channels; }
  std::optional<std::uint64_t> total_frames() const override {
    return t_.declares_length ? std::optional(t_.frames) : std::nullopt;
  }
  Result<std::size_t> read(std::span<float> out) override {
    if (t_.read_error_at_sample && next_ >= *t_.read_error_at_sample) return fail("Decode: datos corruptos");
    std::uint64_t end = t_.frames * t_.channels;
    if (t_.read_error_at_sample) end = std::min(end, *t_.read_error_at_sample);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), end - std::min(end, next_)));
    for (std::size_t i = 0; i < n; ++i) out[i] = fake_sample(next_ + i);
    next_ += n;
    return n;
  }
  Status seek(double secs) override {
    if (t_.seek_fails || (t_.refuse_seeks && t_.refuse_seeks->load())) return fail("Seek: fuera del flujo");
    const double s = std::isnan(secs) ? 0.0 : std::max(secs, 0.0);
    next_ = std::min<std::uint64_t>(static_cast<std::uint64_t>(s * t_.rate), t_.frames) * t_.channels;
    return {};
  }

private:
  FakeTrack t_;
  std::uint64_t next_ = 0;
};

// Opens FakeDecoders of one track; counts opens and can refuse from the n-th open on (1-based).
struct FakeOpener {
  FakeTrack track;
  std::shared_ptr<std::atomic<int>> opens = std::make_shared<std::atomic<int>>(0);
  std::optional<int> fail_from_open;
  std::shared_ptr<const SeekIndex> last_index;

  BufferDecoderOpener opener() {
    return [this](const std::filesystem::path&, std::shared_ptr<const SeekIndex> index)
               -> Result<std::unique_ptr<BufferDecoder>> {
      const int n = ++*opens;
      last_index = index;
      if (fail_from_open && n >= *fail_from_open) return fail("Formato no soportado: sin datos");
      return std::make_unique<FakeDecoder>(track);
    };
  }
};

// Hooks that drop the tap and run the spatial stage with its own (off) settings.
struct QuietHooks {
  SpatialSettings spatial;
  std::vector<float> tapped;
  bool record_tap = false;

  SourceHooks hooks() {
    SourceHooks h;
    h.spatial = &spatial;
    h.sample_tap = [this](std::span<const float> block, std::uint32_t, std::uint16_t) {
      if (record_tap) tapped.insert(tapped.end(), block.begin(), block.end());
    };
    return h;
  }
};

// Pops from a ring until `n` samples came or the buffer is done and empty; yields while it waits.
inline std::vector<float> drain(BufferShared& shared, std::size_t n = SIZE_MAX) {
  std::vector<float> got;
  std::vector<float> block(1000);
  while (got.size() < n) {
    const bool done = shared.done.load();
    const std::size_t k = shared.ring.pop(std::span<float>(block).first(std::min(block.size(), n - got.size())));
    got.insert(got.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(k));
    if (k == 0) {
      if (done) break;
      std::this_thread::yield();
    }
  }
  return got;
}

} // namespace vornix::oxetest
