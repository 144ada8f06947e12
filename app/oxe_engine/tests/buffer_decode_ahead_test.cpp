/*
 * Checks that decode-ahead buffers deliver the samples of a file without gaps, repeats or shifts,
 * through prefill, seeks, failures and release. Most tests run on a fake decoder whose sample
 * values follow from their index, so a block popped from the ring can be compared with the place
 * in the file it should come from. Building a buffer opens one decoder for the prefill, and the
 * preload thread then opens a second one to continue the run. Tests empty the ring directly or
 * through a BufferedSource, and the closing ones cover a real audio file, error recording and the
 * stop routine.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "buffer_fakes.hpp"
#include "vornix/base/thread.hpp"
#include "vornix/oxe_engine/buffer_decode_ahead.hpp"
#include "vornix/oxe_engine/buffer_playback.hpp"
#include "vornix/oxe_engine/source_buffered.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

using oxetest::fake_sample;
using oxetest::FakeOpener;
using oxetest::FakeTrack;

// Environment for one buffer, with switches for failures and logs of what the buffer reports. The
// callbacks capture this object and its opener by address, so it must stay in place and outlive
// the buffers built from it; the tests declare it before them for that reason.
struct Harness {
  FakeOpener opener;
  std::vector<std::pair<std::string, std::string>> breadcrumbs;
  std::vector<std::uint64_t> latencies;
  bool refuse_threads = false;
  std::shared_ptr<const SeekIndex> index = std::make_shared<SeekIndex>(SeekIndex{.sample_rate = 48000, .entries = {{0, 0}}});

  BufferEnv env() {
    return {.open_decoder = opener.opener(),
            .seek_index = [this](const std::filesystem::path&) { return index; },
            .start_thread = [this](std::string name, std::function<void(std::stop_token)> body) -> Result<std::jthread> {
              // Mimics the system refusing a thread; the text reappears in the breadcrumb that the
              // refusal test compares.
              if (refuse_threads) return fail("Resource temporarily unavailable");
              return spawn_named(std::move(name), std::move(body));
            },
            .breadcrumb = [this](std::string_view tag, std::string_view msg) { breadcrumbs.emplace_back(tag, msg); },
            .seek_latency = [this](std::uint64_t at) { latencies.push_back(at); }};
  }
  std::unique_ptr<DecodeAheadBuffer> build(double start = 0.0) {
    // The path is only a label here, since the fake opener ignores it and no such file has to
    // exist.
    auto b = build_oxe_source({.path = "/music/x.flac", .preset = 2, .start_secs = start, .gain_linear = 0.5f}, env());
    EXPECT_TRUE(b) << (b ? "" : b.error().to_string());
    return b ? std::move(*b) : nullptr;
  }
};

// Samples from `first` on, as the file holds them.
void expect_file_run(const std::vector<float>& got, std::uint64_t first) {
  // Counts mismatches and asserts once, so a shifted run gives one failure instead of thousands.
  // An empty or short run passes, so callers that care about the length check it themselves.
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < got.size(); ++i)
    if (got[i] != fake_sample(first + i)) ++wrong;
  EXPECT_EQ(wrong, 0u) << "of " << got.size() << " samples from " << first;
}

// Has no timeout: a condition that never comes true hangs the test.
void wait_until(const std::function<bool()>& f) {
  while (!f()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Drains whole tracks so that the seam between the prefilled samples and those of the thread lies
// inside the compared run. The first track has 1,000,000 samples, more than a ring of 768,000
// holds, so it also needs the thread to refill while the test pops.
TEST(DecodeAheadBuffer, PrefillAndThreadJoinIntoOneRunToTheEndOfTheFile) {
  struct Case {
    std::string_view name;
    FakeTrack track;
    double start;
  };
  const Case cases[] = {
      {"48 kHz stereo longer than the ring", {.rate = 48000, .channels = 2, .frames = 500'000}, 0.0},
      {"from 2.5 s", {.rate = 44100, .channels = 2, .frames = 300'000}, 2.5},
      {"mono", {.rate = 22050, .channels = 1, .frames = 100'000}, 0.0},
      {"5.1", {.rate = 48000, .channels = 6, .frames = 60'000}, 0.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.opener.track = c.track;
    auto buffer = h.build(c.start);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->sample_rate(), c.track.rate);
    EXPECT_EQ(buffer->channels(), c.track.channels);
    EXPECT_FLOAT_EQ(buffer->gain(), 0.5f);
    EXPECT_EQ(buffer->preset(), 2);
    EXPECT_TRUE(buffer->has_preload_thread());
    // For 2.5 s at 44,100 Hz this is frame 110,250, which leaves 189,750 frames or 379,500 stereo
    // samples to drain.
    const auto first_frame = static_cast<std::uint64_t>(c.start * c.track.rate);
    // Holds even while the thread is pushing, because the position moves with what is popped and
    // nothing has been popped yet.
    EXPECT_EQ(buffer->ring().position_frame(), first_frame);
    EXPECT_NEAR(buffer->duration_secs(), static_cast<double>(c.track.frames) / c.track.rate, 1e-9);

    const auto got = oxetest::drain(*buffer->shared());
    EXPECT_EQ(got.size(), (c.track.frames - first_frame) * c.track.channels);
    expect_file_run(got, first_frame * c.track.channels);
    EXPECT_TRUE(buffer->drained());
    EXPECT_EQ(h.opener.last_index, h.index); // both decoders got the cached index
  }
}

TEST(DecodeAheadBuffer, PrefillStopsOnceTwoChunksAreHeld) {
  Harness h;
  h.refuse_threads = true; // only the prefill fills the ring
  auto buffer = h.build();
  ASSERT_TRUE(buffer);
  // Without a thread nothing else is pushed, so the count is exact: 8192 samples, or 4096 stereo
  // frames.
  EXPECT_EQ(buffer->ring().count(), 8192u);
}

TEST(DecodeAheadBuffer, ASeekInsideTheRingOnlyMovesItsReadSide) {
  Harness h;
  auto buffer = h.build();
  ASSERT_TRUE(buffer);
  // Waits for 384,000 samples so that the target, frame 48,000, surely lies in the buffered run.
  // That much exceeds the prefill, so the thread's decoder is open by then and the open count
  // below no longer changes by itself.
  wait_until([&] { return buffer->ring().count() >= 4 * 48000 * 2; }); // 4 s buffered
  const int opens = *h.opener.opens;
  ASSERT_TRUE(seek_decode_ahead(*buffer, 1.0, {.allow_ring_skip = true, .requested_at_unix_ns = 42}));
  // The new position is playable at once, so the latency is reported during the seek and no
  // pending request remains for later.
  EXPECT_EQ(h.latencies, std::vector<std::uint64_t>{42});
  EXPECT_EQ(buffer->ring().position_frame(), 48000u);
  EXPECT_EQ(*h.opener.opens, opens); // no decoder reopened, the thread runs on
  EXPECT_TRUE(buffer->has_preload_thread());
  EXPECT_EQ(buffer->take_pending_seek(), std::nullopt);
  expect_file_run(oxetest::drain(*buffer->shared(), 10'000), 48000u * 2);
}

// Targets the ring cannot serve, with the buffer starting at frame 48,000. A stereo ring of
// 768,000 samples holds 8 s at 48 kHz, so even when full it would end just before frame 432,000,
// the 9.0 s target. A negative time is clamped to the start of the file.
TEST(DecodeAheadBuffer, ASeekOutsideTheRingRestartsFromTheTarget) {
  struct Case {
    std::string_view name;
    double secs;
    std::uint64_t frame;
  };
  const Case cases[] = {{"backwards", 0.5, 24'000}, {"beyond the run", 9.0, 432'000}, {"negative", -3.0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto buffer = h.build(1.0);
    ASSERT_TRUE(buffer);
    ASSERT_TRUE(seek_decode_ahead(*buffer, c.secs, {.allow_ring_skip = true, .requested_at_unix_ns = 7}));
    EXPECT_TRUE(h.latencies.empty()); // reported by the first block instead
    EXPECT_EQ(buffer->ring().position_frame(), c.frame);
    // The request time is parked in the buffer until audio from the new place is played.
    EXPECT_EQ(buffer->take_pending_seek(), std::optional<std::uint64_t>(7));
    expect_file_run(oxetest::drain(*buffer->shared(), 50'000), c.frame * 2);
  }
}

TEST(DecodeAheadBuffer, AFailedDecoderSeekLeavesEverythingAsItWas) {
  Harness h;
  h.opener.track.seek_fails = true;
  // No start time is given, yet the seek error surfaces: building positions the decoder in this
  // case too.
  auto refused = build_oxe_source({.path = "/music/x.flac"}, h.env());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Seek: fuera del flujo");

  Harness later;
  // Each fake decoder copies the track when it is opened, so only a flag behind a shared pointer
  // can still reach decoders that already exist.
  later.opener.track.refuse_seeks = std::make_shared<std::atomic<bool>>(false);
  auto buffer = later.build();
  ASSERT_TRUE(buffer);
  later.opener.track.refuse_seeks->store(true);
  // Frame 432,000 is more than 8 s ahead of the start, so the ring cannot serve it and the decoder
  // has to seek, which now fails.
  auto st = seek_decode_ahead(*buffer, 9.0, {.allow_ring_skip = true, .requested_at_unix_ns = 5});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(), "Seek: fuera del flujo");
  EXPECT_EQ(buffer->ring().position_frame(), 0u);
  EXPECT_TRUE(buffer->has_preload_thread());
  EXPECT_EQ(buffer->take_pending_seek(), std::nullopt);
  // Asks for more than the 8192 prefilled samples, so the run crosses into what the untouched
  // thread pushes.
  expect_file_run(oxetest::drain(*buffer->shared(), 20'000), 0);
}

TEST(DecodeAheadBuffer, OpenErrorsComeBackUnchanged) {
  Harness h;
  // The first open is the one for the prefill, so its error reaches the caller of the build.
  h.opener.fail_from_open = 1;
  auto b = build_oxe_source({.path = "/music/x.flac"}, h.env());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().to_string(), "Formato no soportado: sin datos");
}

// A source on a buffer plays to its end and then ends; never waits forever.
std::size_t play_to_end(DecodeAheadBuffer& buffer) {
  // The hooks point into this object, so it is declared before the source and destroyed after it.
  oxetest::QuietHooks q;
  BufferedSource source({.shared = buffer.shared(), .hooks = q.hooks()});
  std::vector<float> out(512);
  std::size_t total = 0;
  for (;;) {
    const auto r = source.pull(out);
    // Samples of the pull that reports the end are not added, so the exact totals below need all
    // audio to arrive in earlier pulls.
    if (r.ended) return total;
    total += r.samples;
    // No samples and no end means the ring ran dry while more may still come.
    if (r.samples == 0) std::this_thread::yield();
  }
}

// Three ways to lose the feeder. In each one the buffer must still be marked as finished, or
// play_to_end would loop forever; what was decoded before the failure is played in full.
TEST(DecodeAheadBuffer, PlaybackEndsWhenTheThreadCannotFeedTheRing) {
  {
    SCOPED_TRACE("thread refused");
    Harness h;
    h.refuse_threads = true;
    auto buffer = h.build();
    ASSERT_TRUE(buffer);
    EXPECT_TRUE(buffer->preload_refused());
    EXPECT_FALSE(buffer->has_preload_thread());
    ASSERT_EQ(h.breadcrumbs.size(), 1u);
    EXPECT_EQ(h.breadcrumbs[0].first, "thread_spawn");
    EXPECT_EQ(h.breadcrumbs[0].second, "vornix-oxe-preload: Resource temporarily unavailable");
    EXPECT_EQ(play_to_end(*buffer), 8192u);
  }
  {
    SCOPED_TRACE("the thread's decoder does not open");
    Harness h;
    // Open 1 serves the prefill and succeeds; open 2, made for the thread, fails, leaving just the
    // 8192 prefilled samples.
    h.opener.fail_from_open = 2;
    auto buffer = h.build();
    ASSERT_TRUE(buffer);
    EXPECT_EQ(play_to_end(*buffer), 8192u);
  }
  {
    SCOPED_TRACE("read error in the thread");
    Harness h;
    // Far behind the prefill, so the thread meets the error. The fake decoder hands out everything
    // up to sample 50,000 before it fails.
    h.opener.track.read_error_at_sample = 50'000;
    auto buffer = h.build();
    ASSERT_TRUE(buffer);
    EXPECT_EQ(play_to_end(*buffer), 50'000u);
  }
}

TEST(DecodeAheadBuffer, ReleaseReturnsWhileTheThreadNapsOnAFullRing) {
  Harness h;
  // 20,000,000 samples, far more than the ring takes, so the thread cannot reach the end of the
  // track.
  h.opener.track.frames = 10'000'000;
  auto buffer = h.build();
  ASSERT_TRUE(buffer);
  // With less than one chunk of room the thread has to wait, which is the state the release must
  // interrupt.
  wait_until([&] { return buffer->ring().free_space() < kDecodeChunkSamples; });
  // Keeps the shared state alive so that its flags can be read after the buffer is gone.
  auto shared = buffer->shared();
  buffer.reset();
  EXPECT_TRUE(shared->stop.load());
  EXPECT_FALSE(shared->done.load()); // stopped, not exhausted
}

TEST(DecodeAheadBuffer, ARealFileThroughTheRealDecoderPlaysEverySample) {
  testing::TempDir dir;
  // The second channel is the negated first, so swapped channels would show. One second in, the
  // ramp stands at step 100 (44,100 modulo 1000), so a start at the wrong place would not match by
  // chance.
  const auto file = testing::make_audio(dir.path() / "ramp.wav", "aevalsrc=exprs='mod(n\\,1000)/2000|-mod(n\\,1000)/2000':s=44100:d=3",
                                        {"-c:a", "pcm_f32le"});
  // Decodes the file directly from the start as the reference for the buffered run.
  auto direct = open_audio_decoder(file);
  ASSERT_TRUE(direct) << direct.error().to_string();
  std::vector<float> expected;
  std::vector<float> chunk(4096);
  for (;;) {
    auto n = read_samples(*direct, chunk.size());
    ASSERT_TRUE(n);
    if (*n == 0) break;
    const auto k = direct->take(std::span<float>(chunk).first(*n));
    expected.insert(expected.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(k));
  }
  ASSERT_EQ(expected.size(), 44100u * 3 * 2);

  auto buffer = build_oxe_source({.path = file, .start_secs = 1.0},
                                 {.seek_index = [](const std::filesystem::path&) { return nullptr; }});
  ASSERT_TRUE(buffer) << buffer.error().to_string();
  const auto got = oxetest::drain(*(*buffer)->shared());
  // The start at 1 s leaves out 88,200 of the 264,600 samples.
  ASSERT_EQ(got.size(), expected.size() - 44100u * 2);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin() + 44100 * 2));
  EXPECT_NEAR((*buffer)->duration_secs(), 3.0, 1e-3);
}

TEST(BufferPlayback, RecordErrorKeepsUnsupportedFormatsOutOfTheBlackBox) {
  struct Case {
    std::string_view name;
    std::string message;
    bool recorded;
  };
  const Case cases[] = {
      {"decoder failure", "Codec: unsupported", true},
      {"format gate", "oxe_unsupported_format: .m3u8", false},
      {"probe", "Formato no soportado: probe failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OxeStatusCell status;
    std::vector<OxeFailureRecord> written;
    // The counter outlives a case, so only its growth is compared.
    const auto counted = oxe_error_count().load();
    record_oxe_error(status,
                     {.message = c.message, .buffer_state = "low", .code = "decoder_open", .file_path = "/m/a.mp3"},
                     [&](const OxeFailureRecord& r) { written.push_back(r); });
    EXPECT_EQ(written.size(), c.recorded ? 1u : 0u);
    EXPECT_EQ(oxe_error_count().load() - counted, c.recorded ? 1u : 0u);
    // The status shows the message in every case, also when nothing is written or counted.
    EXPECT_EQ(status.snapshot().last_error, c.message);
  }
}

TEST(BufferPlayback, StopReleasesBuffersAndClearsTheStatus) {
  Harness h;
  auto current = h.build();
  auto outgoing = h.build();
  ASSERT_TRUE(current && outgoing);
  // Taken before the stop, which empties the buffer pointers, to see that the stop flag was
  // raised.
  auto shared = current->shared();
  OxeStatusCell status;
  status.update([](OxeStatus& s) {
    s.active = true;
    s.current_path = "/m/a.flac";
    s.position_secs = 12.0;
    s.crossfading = true;
    s.gain_linear = 0.8f;
  });
  // Stopping has to work with no output open as well.
  std::optional<OutputSink> sink;
  stop_oxe_playback(sink, outgoing, current, status);
  EXPECT_FALSE(current);
  EXPECT_FALSE(outgoing);
  EXPECT_TRUE(shared->stop.load());
  const auto s = status.snapshot();
  EXPECT_FALSE(s.active);
  EXPECT_EQ(s.current_path, std::nullopt);
  EXPECT_EQ(s.position_secs, 0.0);
  EXPECT_FALSE(s.crossfading);
  EXPECT_EQ(s.gain_linear, 0.0f);
}

} // namespace
} // namespace vornix
