/*
 * Decodes an audio file ahead of playback into a sample ring. build_oxe_source opens the file and
 * seeks; a seek the ring cannot answer joins the preload thread, empties the ring, prefills it on
 * the calling thread and starts a new preload thread. That thread opens its own decoder at the
 * same second, drops what the prefill already pushed and fills the ring until the file ends or it
 * is told to stop. The two sides meet in BufferShared, which holds the ring and the stop and done
 * flags. The ring takes one writer at a time, hence the join before the prefill.
 */
#include "vornix/oxe_engine/buffer_decode_ahead.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "vornix/base/thread.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/oxe_engine/gain.hpp"
#include "vornix/oxe_engine/status.hpp"

namespace vornix {

namespace {

constexpr auto kFullRingNap = std::chrono::milliseconds(4);

class OxeBufferDecoder final : public BufferDecoder {
public:
  explicit OxeBufferDecoder(OxeDecoder d) : d_(std::move(d)) {}
  std::uint32_t sample_rate() const override { return d_.sample_rate(); }
  std::uint16_t channels() const override { return d_.channels(); }
  std::uint64_t channel_mask() const override { return d_.channel_mask(); }
  std::uint64_t position() const override { return d_.position(); }
  std::optional<std::uint64_t> total_frames() const override { return d_.total_frames(); }
  Result<std::size_t> read(std::span<float> out) override {
    // A decoder error leaves through TRY; the min below keeps the span within `out` even if more
    // samples are reported than were asked for.
    const std::size_t n = TRY(read_samples(d_, out.size()));
    return d_.take(out.first(std::min(n, out.size())));
  }
  Status seek(double secs) override { return seek_decoder(d_, secs); }

private:
  OxeDecoder d_;
};

// The frame at `secs`, rounded down: 1.5 s at 48000 Hz gives 72000. NaN and negative times give
// frame 0. Products too large for 64 bits saturate, because casting them would be undefined.
std::uint64_t target_frame(std::uint32_t rate, double secs) {
  const double frames = static_cast<double>(rate) * (std::isnan(secs) ? 0.0 : std::max(secs, 0.0));
  if (frames >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(frames);
}

// Fills the empty hooks and keeps those already set, so applying it twice, as build_oxe_source and
// the constructor do, changes nothing. seek_latency gets no default and must be tested before a
// call.
BufferEnv with_defaults(BufferEnv env) {
  if (!env.open_decoder) env.open_decoder = open_buffer_decoder;
  if (!env.seek_index) env.seek_index = [](const std::filesystem::path& p) { return cached_seek_index(p); };
  if (!env.start_thread) env.start_thread = spawn_named;
  if (!env.breadcrumb) env.breadcrumb = [](std::string_view tag, std::string_view message) { log_error(tag, message); };
  return env;
}

// Reads and drops `n` samples; false when the decoder ends or fails first.
bool drop_samples(BufferDecoder& decoder, std::size_t n, std::span<float> scratch) {
  // For 10000 samples and a scratch of 4096, the reads ask for 4096, 4096 and 1808, so nothing
  // past the dropped part is consumed.
  while (n > 0) {
    auto got = decoder.read(scratch.first(std::min(n, scratch.size())));
    if (!got || *got == 0) return false;
    n -= *got;
  }
  return true;
}

// Holds copies and shared owners instead of a reference to the buffer, so the thread touches no
// member of DecodeAheadBuffer.
struct PreloadJob {
  std::filesystem::path path;
  std::shared_ptr<const SeekIndex> index;
  std::shared_ptr<BufferShared> shared;
  BufferDecoderOpener open_decoder;
  double start_secs = 0.0;
  std::size_t already_buffered = 0;
};

// The ring's writer while it runs. The end of the file, a failed open or seek and a read error all
// raise `done`, so a consumer sees them alike as the end; a requested stop leaves the flag as it
// is.
void preload_thread_main(const PreloadJob& job, std::stop_token stop) {
  const NamedWorkerCount counted;
  apply_thread_class(kPreloadThreadName);
  BufferShared& shared = *job.shared;
  auto stopped = [&] { return stop.stop_requested() || shared.stop.load(); };

  auto decoder = job.open_decoder(job.path, job.index);
  if (!decoder || !(*decoder)->seek(job.start_secs)) {
    shared.done.store(true);
    return;
  }
  std::array<float, kDecodeChunkSamples> chunk{};
  // The prefill already put the first samples after this seek into the ring.
  if (!drop_samples(**decoder, job.already_buffered, chunk)) {
    shared.done.store(true);
    return;
  }
  std::mutex nap_mutex;
  std::condition_variable_any nap;
  while (!stopped()) {
    // push drops what does not fit and its result is ignored below, so a chunk is read only once
    // there is room for all of it.
    if (shared.ring.free_space() < kDecodeChunkSamples) {
      std::unique_lock lock(nap_mutex);
      // Nobody notifies this variable and the predicate stays false: the nap ends after 4 ms or as
      // soon as the stop token is triggered. The shared stop flag alone is noticed only after the
      // nap.
      nap.wait_for(lock, stop, kFullRingNap, [] { return false; });
      continue;
    }
    auto got = (*decoder)->read(chunk);
    if (!got || *got == 0) {
      shared.done.store(true);
      return;
    }
    shared.ring.push(std::span<const float>(chunk).first(*got));
  }
}

} // namespace

// Frames until the end, or none while neither a length nor a trim is known. At frame 1000 with
// 5000 declared and end_frame 4000 the answer is 3000. Once decoding is done the ring decides: 400
// stereo samples left at frame 1000 end at 1200, so 200.
std::optional<std::uint64_t> BufferShared::frames_left() const {
  // Read the flag first: what was pushed before it was raised is then counted.
  const bool finished = done.load();
  const std::size_t ch = std::max<std::size_t>(ring.channels(), 1);
  const std::uint64_t at = ring.position_frame();
  std::optional<std::uint64_t> last;
  if (finished) last = at + ring.count() / ch;
  else if (declared_frames > 0) last = declared_frames;
  const std::uint64_t trimmed = end_frame.load();
  // UINT64_MAX in end_frame means that no trim is set.
  if (!last && trimmed == UINT64_MAX) return std::nullopt;
  const std::uint64_t until = std::min(last.value_or(UINT64_MAX), trimmed);
  return until > at ? until - at : 0;
}

std::unique_ptr<BufferDecoder> make_buffer_decoder(OxeDecoder decoder) {
  return std::make_unique<OxeBufferDecoder>(std::move(decoder));
}

Result<std::unique_ptr<BufferDecoder>> open_buffer_decoder(const std::filesystem::path& path,
                                                           std::shared_ptr<const SeekIndex> index) {
  return make_buffer_decoder(TRY(open_audio_decoder(path, std::move(index))));
}

// `decoder` must not be null. The initialiser of shared_ reads decoder_, so the class has to
// declare decoder_ before it.
DecodeAheadBuffer::DecodeAheadBuffer(std::filesystem::path path, std::unique_ptr<BufferDecoder> decoder,
                                     std::shared_ptr<const SeekIndex> index, std::uint8_t preset, float gain, BufferEnv env)
    : path_(std::move(path)), decoder_(std::move(decoder)), index_(std::move(index)),
      shared_(std::make_shared<BufferShared>(decoder_->sample_rate(), decoder_->channels(), gain)), preset_(preset),
      env_(with_defaults(std::move(env))) {
  shared_->channel_mask = decoder_->channel_mask();
  // 0 stands for an undeclared length; frames_left relies on that.
  shared_->declared_frames = decoder_->total_frames().value_or(0);
}

DecodeAheadBuffer::~DecodeAheadBuffer() {
  shared_->stop.store(true);
  join_thread();
}

// Does nothing without a running thread, so callers may join twice. The stop request also wakes a
// thread that naps on a full ring.
void DecodeAheadBuffer::join_thread() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

double DecodeAheadBuffer::position_secs() const {
  const auto rate = sample_rate();
  return rate == 0 ? 0.0 : static_cast<double>(ring().position_frame()) / rate;
}

double DecodeAheadBuffer::duration_secs() const {
  const auto total = decoder_->total_frames();
  const auto rate = sample_rate();
  return total && rate != 0 ? static_cast<double>(*total) / rate : 0.0;
}

// A remainder shorter than one frame counts as drained, since it can never fill all channels.
bool DecodeAheadBuffer::drained() const {
  return done() && ring().count() < std::max<std::size_t>(channels(), 1);
}

Result<std::unique_ptr<DecodeAheadBuffer>> build_oxe_source(const BuildSourceRequest& request, const BufferEnv& env) {
  BufferEnv full = with_defaults(env);
  auto index = full.seek_index(request.path);
  auto decoder = TRY(full.open_decoder(request.path, index));
  auto buffer = std::make_unique<DecodeAheadBuffer>(request.path, std::move(decoder), std::move(index), request.preset,
                                                    request.gain_linear, std::move(full));
  buffer->set_sound_profile(request.sound_profile);
  // Even a start at 0 needs this seek: it does the prefill and starts the preload thread.
  TRY(seek_decode_ahead(*buffer, request.start_secs, SeekRequest{}));
  return buffer;
}

// Tries the cheap way first: when the ring already holds the target, only its read position moves
// and the preload thread carries on. Otherwise decoding restarts at `secs`.
Status seek_decode_ahead(DecodeAheadBuffer& buffer, double secs, const SeekRequest& request) {
  SampleRing& ring = buffer.ring();
  const auto target = target_frame(ring.sample_rate(), secs);
  if (request.allow_ring_skip && ring.skip_to_frame(target)) {
    if (request.requested_at_unix_ns && buffer.env_.seek_latency) buffer.env_.seek_latency(*request.requested_at_unix_ns);
    return {};
  }
  // Sought before anything is torn down, so a failure returns while the old thread and the ring's
  // contents are still in place.
  TRY(buffer.decoder_->seek(secs));
  buffer.shared_->stop.store(true);
  buffer.join_thread();
  ring.reset(target);
  // No sample of the new position is ready yet, so the request time is kept pending instead of
  // being reported here as after a ring skip.
  buffer.pending_seek_ns_ = request.allow_ring_skip ? request.requested_at_unix_ns : std::nullopt;
  const std::size_t prefilled = fill_decode_ahead(buffer);
  spawn_oxe_preload_thread(buffer, secs, prefilled);
  return {};
}

// Runs on the caller's thread and requires that no preload thread is pushing. Returns the samples
// pushed, which the new thread must drop from its own decoder. A read error only ends the prefill;
// the pass limit bounds the caller's wait.
std::size_t fill_decode_ahead(DecodeAheadBuffer& buffer) {
  SampleRing& ring = buffer.ring();
  const std::size_t ring_channels = std::max<std::size_t>(ring.channels(), 1);
  const std::size_t decoder_channels = std::max<std::size_t>(buffer.decoder_->channels(), 1);
  std::array<float, kDecodeChunkSamples> chunk{};
  std::size_t pushed = 0;
  for (int pass = 0; pass < kPrefillMaxPasses; ++pass) {
    if (ring.free_space() < kDecodeChunkSamples) break;
    auto got = buffer.decoder_->read(chunk);
    if (!got || *got == 0) break;
    pushed += ring.push(std::span<const float>(chunk).first(*got));
    // Counts whole frames of the ring in the decoder's samples: 4097 stereo samples count as 4096.
    if (ring.count() / ring_channels * decoder_channels >= kPrefillTargetSamples) break;
  }
  return pushed;
}

// Also usable while an old thread runs, which it stops and joins first. Both flags are cleared
// after that join and before the start; a stop flag left raised would end the new thread at once.
void spawn_oxe_preload_thread(DecodeAheadBuffer& buffer, double start_secs, std::size_t already_buffered) {
  buffer.shared_->stop.store(true);
  buffer.join_thread();
  buffer.shared_->stop.store(false);
  buffer.shared_->done.store(false);
  buffer.preload_refused_ = false;

  PreloadJob job{.path = buffer.path_,
                 .index = buffer.index_,
                 .shared = buffer.shared_,
                 .open_decoder = buffer.env_.open_decoder,
                 .start_secs = start_secs,
                 .already_buffered = already_buffered};
  auto thread = buffer.env_.start_thread(std::string(kPreloadThreadName),
                                         [job = std::move(job)](std::stop_token stop) {
                                           try {
                                             preload_thread_main(job, stop);
                                           } catch (...) {
                                             // A dead thread must not leave its sources waiting.
                                             job.shared->done.store(true);
                                           }
                                         });
  // A refused thread does not fail the seek: the prefilled samples remain, and `done` tells
  // consumers that no more will follow.
  if (!thread) {
    buffer.preload_refused_ = true;
    buffer.shared_->done.store(true);
    buffer.env_.breadcrumb("thread_spawn", std::string(kPreloadThreadName) + ": " + thread.error().to_string());
    return;
  }
  buffer.thread_ = std::move(*thread);
}

} // namespace vornix
