// FadeOutSource on its own: what it passes through, where its steps fall however the output cuts its
// blocks, and when it tells the audio thread that the fade is over.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "vornix/oxe_engine/source_fade_out.hpp"

namespace vornix {
namespace {

// Mono at 1 kHz, every sample 1.0, for `frames` frames (none: without end).
class OnesSource final : public SampleSource {
public:
  explicit OnesSource(std::optional<std::size_t> frames) : left_(frames) {}
  PullResult pull(std::span<float> out) override {
    const std::size_t n = left_ ? std::min(out.size(), *left_) : out.size();
    std::fill_n(out.begin(), n, 1.0f);
    if (left_) *left_ -= n;
    return {.samples = n, .ended = left_ && *left_ == 0 && n == 0};
  }
  std::uint16_t channels() const override { return 1; }
  std::uint32_t sample_rate() const override { return 1000; }

private:
  std::optional<std::size_t> left_;
};

TEST(FadeOutSource, PassesThroughUntilArmedThenStepsDownToSilenceAndEnds) {
  struct Case {
    const char* name;
    std::optional<std::size_t> track_frames;
    std::size_t block;       // frames the output asks for each pull
    std::size_t armed_after; // frames pulled before the fade is asked
    bool armed;
    std::vector<float> expected; // every frame pulled until the source ended
    bool finished;
  };
  // 100 ms at 1 kHz: eleven steps of 10 frames.
  const auto ramp = [](std::size_t before) {
    std::vector<float> v(before, 1.0f);
    for (int k = 10; k >= 0; --k) v.insert(v.end(), 10, static_cast<float>(k) / 10.0f);
    return v;
  };
  std::vector<float> short_track(7, 1.0f);
  for (int k = 10; k >= 9; --k) short_track.insert(short_track.end(), k == 10 ? 10 : 3, static_cast<float>(k) / 10.0f);
  const Case cases[] = {
      {"never armed: the inner source alone, its end passed on", 40, 16, 0, false, std::vector<float>(40, 1.0f), false},
      {"armed at the start, blocks larger than a step", std::nullopt, 16, 0, true, ramp(0), true},
      {"armed mid-run, blocks that straddle every step", std::nullopt, 7, 14, true, ramp(14), true},
      {"the track ends inside the fade", 20, 7, 7, true, short_track, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto control = std::make_shared<FadeOutControl>();
    FadeOutSource source(std::make_unique<OnesSource>(c.track_frames), control);
    std::vector<float> pulled;
    bool ended = false;
    for (int pulls = 0; pulls < 100 && !ended; ++pulls) {
      if (c.armed && pulled.size() >= c.armed_after) control->fade_ms.store(100);
      std::vector<float> block(c.block, -1.0f);
      const PullResult r = source.pull(block);
      pulled.insert(pulled.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(r.samples));
      ended = r.ended;
      EXPECT_EQ(control->finished.load(), c.finished && ended);
    }
    ASSERT_EQ(pulled.size(), c.expected.size());
    for (std::size_t i = 0; i < pulled.size(); ++i) ASSERT_FLOAT_EQ(pulled[i], c.expected[i]) << "frame " << i;
    EXPECT_EQ(control->finished.load(), c.finished);
  }
}

} // namespace
} // namespace vornix
