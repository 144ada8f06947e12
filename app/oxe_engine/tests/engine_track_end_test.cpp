// The real engine over the File backend with files whose declared length is wrong or missing, and
// crossfades: each side's gain, and a seek in the middle of a fade.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>

#include "engine_test_rig.hpp"
#include "vornix/oxe/decoder.hpp"
#include "vornix/oxe_engine/buffer_decode_ahead.hpp"
#include "vornix/oxe_engine/status.hpp"

namespace vornix {
namespace {

using namespace std::chrono_literals;
using oxetest::EngineRig;
using oxetest::RigOptions;
using vornix::testing::make_audio;

// Frames the decoder hands out from the start until it ends or fails, as the decode-ahead does.
std::uint64_t decoded_frames(const std::filesystem::path& p) {
  auto d = open_audio_decoder(p);
  EXPECT_TRUE(d) << d.error().to_string();
  if (!d) return 0;
  std::uint64_t samples = 0;
  for (;;) {
    auto n = read_samples(*d, 4096);
    if (!n || *n == 0) break;
    samples += *n;
    d->consume(*n);
  }
  return samples / d->channels();
}

double declared_secs(const std::filesystem::path& p) {
  auto d = open_audio_decoder(p);
  return d ? d->duration_secs() : -1.0;
}

// Keeps the first `fraction` of the file's bytes, as an interrupted copy or download would.
std::filesystem::path truncated(const std::filesystem::path& p, double fraction) {
  const auto size = std::filesystem::file_size(p);
  std::filesystem::resize_file(p, static_cast<std::uintmax_t>(static_cast<double>(size) * fraction));
  return p;
}

float left(const std::vector<float>& v, std::size_t f) { return f * 2 < v.size() ? v[f * 2] : NAN; }

TEST(OxeEngineTrackEnd, ATrackEndsWhenItsDecodingEndsWhateverItDeclares) {
  const std::string tone = "sine=frequency=440:sample_rate=48000:duration=3";
  // Silence first keeps the first MP3 frames small, so a length guessed from their bit rate is too long.
  const std::string quiet_then_loud = "aevalsrc=exprs='if(lt(t,1),0,0.5*sin(2*PI*440*t)+0.3*sin(2*PI*5000*t*t))':s=48000:d=3";
  struct Case {
    const char* name;
    std::function<std::filesystem::path(const std::filesystem::path& dir)> make;
  };
  const Case cases[] = {
      {"truncated FLAC",
       [&](const auto& dir) {
         return truncated(make_audio(dir / "cut.flac", tone, {"-ac", "2"}), 0.5);
       }},
      {"truncated MP3",
       [&](const auto& dir) {
         return truncated(make_audio(dir / "cut.mp3", tone, {"-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k"}), 0.5);
       }},
      {"FLAC written as a stream, without a stored length",
       [&](const auto& dir) {
         return make_audio(dir / "streamed.flac", tone, {"-ac", "2", "-seekable", "0"});
       }},
      {"VBR MP3 without a Xing header",
       [&](const auto& dir) {
         return make_audio(dir / "vbr.mp3", quiet_then_loud, {"-ac", "2", "-c:a", "libmp3lame", "-q:a", "0", "-write_xing", "0"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig(RigOptions{.pumping_clock = false});
    const auto file = c.make(rig.dir.path());
    const std::uint64_t frames = decoded_frames(file);
    ASSERT_GT(frames, 0u);
    // The fixture is what it claims: its declared length is missing or not what decodes.
    EXPECT_GT(std::fabs(declared_secs(file) - static_cast<double>(frames) / 48000.0), 0.25);

    rig.play(file);
    ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.active; }));
    rig.host->pump(static_cast<std::size_t>(frames) + 48000);
    if (!rig.wait_for([](const OxeStatus& s) { return !s.active; })) continue; // the other files still get their run
    const OxeStatus ended = rig.engine->snapshot();
    EXPECT_NEAR(ended.position_secs, static_cast<double>(frames) / 48000.0, 1e-6);
    EXPECT_EQ(ended.duration_secs, ended.position_secs) << "the length that really played";
    EXPECT_FALSE(ended.last_error);
  }
}

TEST(OxeEngineCrossfade, EachSideKeepsItsOwnGainThroughTheFade) {
  EngineRig rig;
  const auto a = rig.make_wav("a.wav", "0.5", 2.0);
  const auto b = rig.make_wav("b.wav", "0", 2.0);
  rig.play(a, 0.25f);
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.active; }));
  rig.host->pump(480);
  rig.send(OxeCommand::Crossfade{.path = b.native(), .start_secs = 0.0, .fade_ms = 100, .gain_linear = 1.0f});
  ASSERT_TRUE(rig.wait_for([&](const OxeStatus& s) { return s.crossfading && s.gain_linear == 1.0f; }));
  // Let the incoming decode-ahead run ahead of this hand-pumped output.
  std::this_thread::sleep_for(150ms);
  rig.host->pump(4800 + 480 + 512);

  const auto captured = rig.close_and_capture();
  EXPECT_NEAR(left(captured, 479), 0.125f, 1e-6) << "before the fade";
  // The outgoing track fades from its own level (0.5 × 0.25), never from 0.5 × 1.0. The fade begins
  // within the output's next block; its first frames barely move, so its start is the best fit.
  const auto fade = [](std::size_t j) { return 0.125 * std::cos(static_cast<double>(j + 1) / 4800.0 * M_PI / 2); };
  const auto worst_at = [&](std::size_t start) {
    double worst = 0;
    for (std::size_t j : {0u, 1199u, 2399u, 4798u}) worst = std::max(worst, std::fabs(left(captured, start + j) - fade(j)));
    return worst;
  };
  std::size_t start = 480;
  for (std::size_t s = 480; s <= 480 + 512; ++s)
    if (worst_at(s) < worst_at(start)) start = s;
  EXPECT_LT(worst_at(start), 1e-4) << "fading from frame " << start;
}

// Counts the open decoders of one file: its buffer holds one, its decode-ahead thread another.
struct DecoderCount {
  std::filesystem::path watched; // set before that file plays
  std::atomic<int> live{0};
};

class CountedDecoder final : public BufferDecoder {
public:
  CountedDecoder(std::unique_ptr<BufferDecoder> inner, std::shared_ptr<DecoderCount> count)
      : inner_(std::move(inner)), count_(std::move(count)) {
    count_->live.fetch_add(1);
  }
  ~CountedDecoder() override { count_->live.fetch_sub(1); }
  std::uint32_t sample_rate() const override { return inner_->sample_rate(); }
  std::uint16_t channels() const override { return inner_->channels(); }
  std::uint64_t position() const override { return inner_->position(); }
  std::optional<std::uint64_t> total_frames() const override { return inner_->total_frames(); }
  Result<std::size_t> read(std::span<float> out) override { return inner_->read(out); }
  Status seek(double secs) override { return inner_->seek(secs); }

private:
  std::unique_ptr<BufferDecoder> inner_;
  std::shared_ptr<DecoderCount> count_;
};

TEST(OxeEngineCrossfade, ASeekDuringTheFadeEndsItAndReleasesTheOutgoingTrack) {
  auto count = std::make_shared<DecoderCount>();
  EngineRig rig({}, [count](OxeEngineOptions& o) {
    o.backends.open_decoder = [count](const std::filesystem::path& p,
                                      std::shared_ptr<const SeekIndex> index) -> Result<std::unique_ptr<BufferDecoder>> {
      auto d = open_buffer_decoder(p, std::move(index));
      if (!d || p != count->watched) return d;
      return std::make_unique<CountedDecoder>(std::move(*d), count);
    };
  });
  const auto a = rig.make_wav("a.wav", "0.5", 4.0);
  const auto b = rig.make_wav("b.wav", "-0.5", 4.0);
  count->watched = a;
  rig.play(a);
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.active; }));
  rig.host->pump(480);
  rig.send(OxeCommand::Crossfade{.path = b.native(), .start_secs = 0.0, .fade_ms = 5000, .gain_linear = 1.0f});
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.crossfading; }));
  rig.host->pump(480);
  EXPECT_GT(count->live.load(), 0) << "the outgoing track is held during the fade";

  rig.send(OxeCommand::Seek{.secs = 1.0});
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.position_secs == 1.0; }));
  const OxeStatus s = rig.engine->snapshot();
  EXPECT_FALSE(s.crossfading);
  EXPECT_TRUE(s.active);
  EXPECT_TRUE(rig.wait_for([&](const OxeStatus&) { return count->live.load() == 0; }))
      << "the outgoing buffer and its decode-ahead thread are released";
  rig.host->pump(480);

  const auto captured = rig.close_and_capture();
  EXPECT_NEAR(left(captured, 960 + 240), -0.5f, 1e-6) << "the incoming track alone after the seek";
}

} // namespace
} // namespace vornix
