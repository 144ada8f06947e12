#pragma once

// The decode-ahead buffer of one played file: a decoder owned by the audio thread, the file's
// SampleRing and the decode-ahead thread "vornix-oxe-preload" that keeps the ring filled.
//
// Threads: a DecodeAheadBuffer belongs to the audio thread. Its decode-ahead thread has a decoder of
// its own; sources on the output thread share only BufferShared (ring, flags, gain), which outlives
// the buffer while a source holds it.
//
// Gain: the sources apply the gain (before their soft limiter), reading BufferShared::gain once per
// block, so a change takes effect within a block. The sink volume stays 1.0 for every path (Play,
// Seek, re-attachment, crossfade); only a fade-out ramps it, as a factor on top of the gain.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "vornix/base/error.hpp"
#include "vornix/base/thread.hpp"
#include "vornix/oxe/decoder.hpp"
#include "vornix/oxe_engine/buffer_ring.hpp"
#include "vornix/oxe_engine/sound_profile.hpp"

namespace vornix {

inline constexpr std::string_view kPreloadThreadName = "vornix-oxe-preload";
inline constexpr std::size_t kDecodeChunkSamples = 4096;   // one decoder read
inline constexpr std::size_t kPrefillTargetSamples = 8192; // a prefill stops once this much is held
inline constexpr int kPrefillMaxPasses = 8;

// What the buffer reads from: an OxeDecoder in the program, synthetic decoders in tests.
// Used by one thread at a time.
class BufferDecoder {
public:
  virtual ~BufferDecoder() = default;
  [[nodiscard]] virtual std::uint32_t sample_rate() const = 0;
  [[nodiscard]] virtual std::uint16_t channels() const = 0;
  // FFmpeg channel mask of the layout; 0 for the usual one of the count.
  [[nodiscard]] virtual std::uint64_t channel_mask() const { return 0; }
  // Frame position as the decoder counts it.
  [[nodiscard]] virtual std::uint64_t position() const = 0;
  [[nodiscard]] virtual std::optional<std::uint64_t> total_frames() const = 0;
  // Decodes up to out.size() samples into `out`, in order, each sample exactly once; 0 at the end
  // of the track. Errors are the decoder's texts ("Packet: …", "Decode: …").
  [[nodiscard]] virtual Result<std::size_t> read(std::span<float> out) = 0;
  // Error "Seek: …"; negative seconds count as 0.
  [[nodiscard]] virtual Status seek(double secs) = 0;
};

using BufferDecoderOpener = std::function<Result<std::unique_ptr<BufferDecoder>>(
    const std::filesystem::path&, std::shared_ptr<const SeekIndex>)>;

// open_audio_decoder behind BufferDecoder.
[[nodiscard]] Result<std::unique_ptr<BufferDecoder>> open_buffer_decoder(const std::filesystem::path& path,
                                                                         std::shared_ptr<const SeekIndex> index);

// An opened OxeDecoder behind BufferDecoder (for openers that already hold one).
[[nodiscard]] std::unique_ptr<BufferDecoder> make_buffer_decoder(OxeDecoder decoder);

// Starts a named thread (spawn_named, or the engine's supervised wrapper).
using ThreadStarter = std::function<Result<std::jthread>(std::string name, std::function<void(std::stop_token)> body)>;

// Seams of the buffer; every empty member takes the program's own.
struct BufferEnv {
  BufferDecoderOpener open_decoder;                                                  // open_buffer_decoder
  std::function<std::shared_ptr<const SeekIndex>(const std::filesystem::path&)> seek_index; // cached_seek_index
  ThreadStarter start_thread;                                                        // spawn_named
  // Breadcrumb (tag, message) of a refused thread: "thread_spawn", "vornix-oxe-preload: <why>".
  std::function<void(std::string_view tag, std::string_view message)> breadcrumb;
  // Audio thread: latency of a seek served inside the ring (record_seek_latency).
  std::function<void(std::uint64_t requested_at_unix_ns)> seek_latency;
};

// Shared by a buffer, its decode-ahead thread and the sources that play it.
struct BufferShared {
  BufferShared(std::uint32_t rate, std::uint16_t channels, float gain_linear, std::size_t capacity = kSampleRingCapacity)
      : ring(rate, channels, capacity), gain(gain_linear) {}

  SampleRing ring;
  std::atomic<bool> stop{false}; // raised to end the decode-ahead thread (also by a finished crossfade)
  std::atomic<bool> done{false}; // no more samples will come: end of file, read error, or no thread
  std::atomic<float> gain;       // linear gain the sources apply
  std::uint64_t channel_mask = 0; // the ring's layout (0: the usual one); set before any source exists
  std::uint64_t declared_frames = 0; // the decoder's declared length, 0 when unknown; set before any source exists
  // Where the track counts as ended for the next one (a trimmed tail), in its own frames; the largest
  // value: at the end of its file. Set by the audio thread, read by the output thread.
  std::atomic<std::uint64_t> end_frame{UINT64_MAX};
  // The track's sound profile (none: no processing), set by the audio thread, read by its sources.
  SoundProfileCell sound;

  // Frames left to play from the ring's position to the track's end: exact once decoding has ended,
  // else from the declared length; none when neither is known. Any thread.
  [[nodiscard]] std::optional<std::uint64_t> frames_left() const;
};

struct BuildSourceRequest {
  std::filesystem::path path;
  std::uint8_t preset = 0;
  double start_secs = 0.0;
  float gain_linear = 1.0f;
  std::optional<SoundProfile> sound_profile;
};

struct SeekRequest {
  bool allow_ring_skip = false;
  std::optional<std::uint64_t> requested_at_unix_ns;
};

class DecodeAheadBuffer {
public:
  DecodeAheadBuffer(std::filesystem::path path, std::unique_ptr<BufferDecoder> decoder,
                    std::shared_ptr<const SeekIndex> index, std::uint8_t preset, float gain, BufferEnv env);
  DecodeAheadBuffer(const DecodeAheadBuffer&) = delete;
  DecodeAheadBuffer& operator=(const DecodeAheadBuffer&) = delete;
  // Raises the stop flag, waits for the decode-ahead thread (at most one 4 ms nap), frees the decoder.
  ~DecodeAheadBuffer();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] const std::shared_ptr<BufferShared>& shared() const { return shared_; }
  [[nodiscard]] SampleRing& ring() const { return shared_->ring; }
  [[nodiscard]] std::uint32_t sample_rate() const { return shared_->ring.sample_rate(); }
  [[nodiscard]] std::uint16_t channels() const { return shared_->ring.channels(); }
  [[nodiscard]] std::uint64_t channel_mask() const { return shared_->channel_mask; }
  [[nodiscard]] std::uint8_t preset() const { return preset_; }
  [[nodiscard]] float gain() const { return shared_->gain.load(); }
  // Takes effect on a playing source within one block.
  void set_gain(float linear) { shared_->gain.store(linear); }
  // Its sources glide to it within a block.
  void set_sound_profile(const std::optional<SoundProfile>& p) { shared_->sound.store(p); }

  // Position of the ring in seconds (position frame ÷ rate; 0 for rate 0).
  [[nodiscard]] double position_secs() const;
  // The decoder's total frames ÷ rate when known, else 0.
  [[nodiscard]] double duration_secs() const;
  [[nodiscard]] std::optional<std::uint64_t> total_frames() const { return decoder_->total_frames(); }

  [[nodiscard]] bool done() const { return shared_->done.load(); }
  [[nodiscard]] bool stop_requested() const { return shared_->stop.load(); }
  void request_stop() { shared_->stop.store(true); }
  // The buffer's file is exhausted for playback: done and less than one frame left in the ring.
  [[nodiscard]] bool drained() const;

  // The request time of a seek whose latency the next source reports at its first block; taking it
  // leaves none.
  [[nodiscard]] std::optional<std::uint64_t> take_pending_seek() { return std::exchange(pending_seek_ns_, std::nullopt); }
  [[nodiscard]] bool has_preload_thread() const { return thread_.joinable(); }
  // The system refused the last decode-ahead thread; the ring holds only the prefill and done is up.
  [[nodiscard]] bool preload_refused() const { return preload_refused_; }

private:
  friend Status seek_decode_ahead(DecodeAheadBuffer&, double, const SeekRequest&);
  friend std::size_t fill_decode_ahead(DecodeAheadBuffer&);
  friend void spawn_oxe_preload_thread(DecodeAheadBuffer&, double, std::size_t);
  void join_thread();

  std::filesystem::path path_;
  std::unique_ptr<BufferDecoder> decoder_;
  std::shared_ptr<const SeekIndex> index_;
  std::shared_ptr<BufferShared> shared_;
  std::uint8_t preset_;
  BufferEnv env_;
  std::jthread thread_;
  std::optional<std::uint64_t> pending_seek_ns_;
  bool preload_refused_ = false;
};

// Audio thread. Opens the file (with its cached seek index), makes the ring, positions it at the
// start time, prefills it and starts its decode-ahead thread. The decoder's open error is returned
// unchanged.
[[nodiscard]] Result<std::unique_ptr<DecodeAheadBuffer>> build_oxe_source(const BuildSourceRequest& request,
                                                                        const BufferEnv& env = {});

// Audio thread. A target inside the buffered run only moves the ring's read side (the decode-ahead
// thread runs on) and reports the latency at once. Otherwise seeks the decoder (its "Seek: …" error
// leaves everything as it was), stops the thread, empties the ring to the target frame, prefills and
// starts a new thread; the latency is then reported by the first source block.
[[nodiscard]] Status seek_decode_ahead(DecodeAheadBuffer& buffer, double secs, const SeekRequest& request = {});

// Audio thread, while no decode-ahead thread runs. At most 8 reads of 4096 samples from the
// buffer's decoder into the ring, ending once 8192 samples are held, the ring has less than 4096
// free, or the decoder ends or fails (the error is dropped). Returns the samples pushed.
std::size_t fill_decode_ahead(DecodeAheadBuffer& buffer);

// Audio thread. Replaces the decode-ahead thread. The new thread opens its own decoder with the
// buffer's seek index, seeks it to `start_secs`, drops the first `already_buffered` samples (what the
// prefill put in the ring after the same seek), and then pushes 4096-sample reads while the ring
// has room, napping 4 ms when it is full. End of file, a read error or a decoder that does not open
// raise the done flag. A refused thread leaves a "thread_spawn" breadcrumb and raises done too, so a
// source plays out the prefill and ends instead of waiting for samples that never come.
void spawn_oxe_preload_thread(DecodeAheadBuffer& buffer, double start_secs, std::size_t already_buffered);

} // namespace vornix
