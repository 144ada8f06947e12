// The one decode of a track. The calling thread reads and decodes the first audio stream, turns each frame into
// interleaved floats and feeds Chromaprint; a second thread takes the floats in chunks and feeds every meter, so that
// the two carry about the same work (FLAC's decode alone costs about what all the meters together cost). A pass that
// runs beside a program that holds the other core measures on the calling thread until the program is done. Chromaprint gets the
// decoder's own frames, converted the way fpcalc converts them, so that its words are fpcalc's.

#include "vornix/analysis/audio_pass.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <chromaprint.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vornix/analysis/signal_meters.hpp"
#include "vornix/analysis/stream_info.hpp"
#include "vornix/base/siphash.hpp"
#include "vornix/base/thread.hpp"
#include "vornix/lazy/chromaprint.hpp"
#include "vornix/lazy/ffmpeg.hpp"
#include "vornix/library/audio_probe.hpp"
#include "vornix/oxe/ffmpeg_handles.hpp"

namespace vornix {
namespace {

constexpr double kSilenceLevel = 0.01; // -40 dBFS
constexpr double kSilenceSecs = 0.35;
constexpr std::size_t kChunkFrames = 16384;

struct ChromaprintDeleter {
  void operator()(ChromaprintContext* p) const noexcept { chromaprint_free(p); }
};
using ChromaprintPtr = std::unique_ptr<ChromaprintContext, ChromaprintDeleter>;

// The end of a read: its limit, or a stop from the caller.
struct Deadline {
  std::chrono::steady_clock::time_point at;
  std::stop_token stop;
  [[nodiscard]] bool passed() const { return stop.stop_requested() || std::chrono::steady_clock::now() >= at; }
  static int interrupt(void* self) { return static_cast<Deadline*>(self)->passed() ? 1 : 0; }
};

// A file's first audio stream, opened for reading within a deadline.
struct OpenedAudio {
  av::FormatPtr input;
  int stream = -1;
  const AVCodec* codec = nullptr;
};

std::optional<OpenedAudio> open_first_audio(const std::filesystem::path& path, Deadline& deadline) {
  if (!lazy::open_ffmpeg()) return std::nullopt;
  // FFmpeg's warnings about a file would reach the terminal; what the pass finds is its result.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) return std::nullopt;
  raw->interrupt_callback = AVIOInterruptCB{.callback = &Deadline::interrupt, .opaque = &deadline};
  // Only local files: a playlist-like file cannot make FFmpeg open anything else. "file:" keeps a name with a
  // colon from reading as a protocol.
  AVDictionary* raw_options = nullptr;
  av_dict_set(&raw_options, "protocol_whitelist", "file", 0);
  const std::string url = "file:" + path.native();
  const int opened = avformat_open_input(&raw, url.c_str(), nullptr, &raw_options); // frees raw on failure
  av::DictPtr options(raw_options);
  if (opened < 0) return std::nullopt;
  OpenedAudio out{.input = av::FormatPtr(raw)};
  if (avformat_find_stream_info(out.input.get(), nullptr) < 0) return std::nullopt;
  out.stream = av_find_best_stream(out.input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &out.codec, 0);
  if (out.stream < 0 || out.codec == nullptr) return std::nullopt;
  return out;
}

// What decides a stream's decoded samples, hashed: the codec and its set-up, then every packet with the trimming the
// container attaches to it. Tags, pictures, timestamps and the container itself stay out, so a stream copied into
// another file, or retagged, keeps its digest.
class StreamDigest {
public:
  explicit StreamDigest(const AVCodecParameters& par) {
    const std::int64_t setup[] = {par.codec_id,        par.sample_rate,      par.ch_layout.nb_channels, par.bits_per_raw_sample,
                                  par.initial_padding, par.trailing_padding, par.seek_preroll,          par.block_align};
    mix(std::string_view(reinterpret_cast<const char*>(setup), sizeof setup));
    if (par.extradata != nullptr) mix(bytes(par.extradata, static_cast<std::size_t>(par.extradata_size)));
  }
  void add(const AVPacket& packet) {
    mix(bytes(packet.data, static_cast<std::size_t>(packet.size)));
    const std::int64_t discard = packet.flags & AV_PKT_FLAG_DISCARD;
    mix(std::string_view(reinterpret_cast<const char*>(&discard), sizeof discard));
    std::size_t size = 0;
    if (const std::uint8_t* skip = av_packet_get_side_data(&packet, AV_PKT_DATA_SKIP_SAMPLES, &size)) mix(bytes(skip, size));
  }
  [[nodiscard]] std::uint64_t value() const { return value_; }

private:
  static std::string_view bytes(const std::uint8_t* data, std::size_t size) {
    return data == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data), size);
  }
  // Each piece hashed under the digest so far, its length with it: no two sequences of pieces run together.
  void mix(std::string_view piece) { value_ = siphash13(value_, piece.size(), piece); }
  std::uint64_t value_ = 0x766f726e6978; // any fixed start
};

// The tags as "key: value" lines, the container's before each stream's, as ffmpeg lists them.
std::string tag_lines(const AVFormatContext& input) {
  std::string out;
  const auto add = [&](const AVDictionary* d) {
    for (const AVDictionaryEntry* e = av_dict_get(d, "", nullptr, AV_DICT_IGNORE_SUFFIX); e != nullptr;
         e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX)) {
      out.append(e->key).append(": ").append(e->value).push_back('\n');
    }
  };
  add(input.metadata);
  for (unsigned i = 0; i < input.nb_streams; ++i) add(input.streams[i]->metadata);
  return out;
}

AudioStreamFacts stream_facts(const AVFormatContext& input, const AVCodecParameters& par) {
  AudioStreamFacts f;
  if (par.sample_rate > 0) f.sample_rate = static_cast<std::uint32_t>(par.sample_rate);
  if (par.ch_layout.nb_channels > 0) f.channels = static_cast<std::uint32_t>(par.ch_layout.nb_channels);
  // The figure ffmpeg's stream line shows: worked out from the sample size where the codec has a fixed one.
  const int bits = av_get_bits_per_sample(par.codec_id);
  const std::int64_t bit_rate = bits > 0 ? static_cast<std::int64_t>(par.sample_rate) * par.ch_layout.nb_channels * bits
                                         : par.bit_rate;
  if (bit_rate / 1000 > 0 && bit_rate / 1000 <= UINT32_MAX) f.bitrate_kbps = static_cast<std::uint32_t>(bit_rate / 1000);
  const std::string lines = tag_lines(input);
  f.musicbrainz_id = parse_stream_info(lines).musicbrainz_id;
  EmbeddedTags tags = parse_ffmpeg_tag_listing(lines);
  f.bpm = tags.bpm;
  f.musical_key = std::move(tags.musical_key);
  return f;
}

// Integer bits of a decoded format as the silence detector compares it (ffmpeg hands it 8-bit audio as 16-bit); 0 for
// floating point.
int silence_bits(AVSampleFormat format) {
  switch (av_get_packed_sample_fmt(format)) {
  case AV_SAMPLE_FMT_U8:
  case AV_SAMPLE_FMT_S16: return 16;
  case AV_SAMPLE_FMT_S32: return 32;
  default: return 0;
  }
}

template <class T, class Scale>
void append_as_float(const AVFrame& frame, int channels, bool planar, std::vector<float>& out, Scale scale) {
  const int n = frame.nb_samples;
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(n) * static_cast<std::size_t>(channels));
  float* dst = out.data() + at;
  if (!planar) {
    const T* src = reinterpret_cast<const T*>(frame.extended_data[0]);
    for (int i = 0; i < n * channels; ++i) dst[i] = scale(src[i]);
    return;
  }
  for (int c = 0; c < channels; ++c) {
    const T* src = reinterpret_cast<const T*>(frame.extended_data[c]);
    for (int i = 0; i < n; ++i) dst[i * channels + c] = scale(src[i]);
  }
}

// The frame's samples on the 1.0 scale, appended interleaved; false for a format no decoder gives.
bool append_frame(const AVFrame& frame, int channels, std::vector<float>& out) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  switch (av_get_packed_sample_fmt(format)) {
  case AV_SAMPLE_FMT_U8:
    append_as_float<std::uint8_t>(frame, channels, planar, out, [](std::uint8_t s) { return (s - 128) / 128.0f; });
    return true;
  case AV_SAMPLE_FMT_S16:
    append_as_float<std::int16_t>(frame, channels, planar, out, [](std::int16_t s) { return s / 32768.0f; });
    return true;
  case AV_SAMPLE_FMT_S32:
    append_as_float<std::int32_t>(frame, channels, planar, out,
                                  [](std::int32_t s) { return static_cast<float>(s / 2147483648.0); });
    return true;
  case AV_SAMPLE_FMT_S64:
    append_as_float<std::int64_t>(frame, channels, planar, out,
                                  [](std::int64_t s) { return static_cast<float>(std::ldexp(static_cast<double>(s), -63)); });
    return true;
  case AV_SAMPLE_FMT_FLT: append_as_float<float>(frame, channels, planar, out, [](float s) { return s; }); return true;
  case AV_SAMPLE_FMT_DBL:
    append_as_float<double>(frame, channels, planar, out, [](double s) { return static_cast<float>(s); });
    return true;
  default: return false;
  }
}

// Chromaprint fed as fpcalc feeds it: the decoder's frames converted by swresample in fpcalc's settings to 16-bit
// mono at the fingerprint's rate, cut after `secs` seconds of it.
class FingerprintFeed {
public:
  static std::optional<FingerprintFeed> open(const AVCodecContext& decoder, std::uint32_t secs) {
    if (!lazy::open_chromaprint()) return std::nullopt;
    FingerprintFeed f;
    f.context_.reset(chromaprint_new(CHROMAPRINT_ALGORITHM_DEFAULT));
    if (!f.context_) return std::nullopt;
    const int rate = chromaprint_get_sample_rate(f.context_.get());
    const int channels = chromaprint_get_num_channels(f.context_.get());
    f.channels_ = channels;
    f.remaining_ = static_cast<std::size_t>(secs) * static_cast<std::size_t>(rate);
    if (decoder.sample_fmt != AV_SAMPLE_FMT_S16 || decoder.ch_layout.nb_channels != channels || decoder.sample_rate != rate) {
      AVChannelLayout in{};
      if (decoder.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) av_channel_layout_default(&in, decoder.ch_layout.nb_channels);
      else if (av_channel_layout_copy(&in, &decoder.ch_layout) < 0) return std::nullopt;
      AVChannelLayout out{};
      av_channel_layout_default(&out, channels);
      SwrContext* raw = nullptr;
      const int made = swr_alloc_set_opts2(&raw, &out, AV_SAMPLE_FMT_S16, rate, &in, decoder.sample_fmt, decoder.sample_rate, 0,
                                           nullptr);
      av_channel_layout_uninit(&in);
      av_channel_layout_uninit(&out);
      f.swr_.reset(raw);
      if (made < 0 || !f.swr_) return std::nullopt;
      SwrContext* s = f.swr_.get();
      av_opt_set_int(s, "resampler", SWR_ENGINE_SWR, 0);
      av_opt_set_int(s, "filter_size", 16, 0);
      av_opt_set_int(s, "phase_shift", 8, 0);
      av_opt_set_int(s, "linear_interp", 1, 0);
      av_opt_set_double(s, "cutoff", 0.8, 0);
      if (swr_init(s) < 0) return std::nullopt;
    }
    if (chromaprint_start(f.context_.get(), rate, channels) == 0) return std::nullopt;
    return f;
  }

  [[nodiscard]] bool wants_more() const { return remaining_ > 0 && !failed_; }

  void add(const AVFrame& frame) {
    if (!wants_more()) return;
    if (!swr_)
      return feed(reinterpret_cast<const std::int16_t*>(frame.extended_data[0]), static_cast<std::size_t>(frame.nb_samples));
    convert(const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples);
  }

  // The end of the stream: what the converter still holds, then the words.
  std::optional<ChromaprintWords> finish() {
    if (swr_ && wants_more()) convert(nullptr, 0);
    if (failed_ || chromaprint_finish(context_.get()) == 0) return std::nullopt;
    std::uint32_t* raw = nullptr;
    int size = 0;
    if (chromaprint_get_raw_fingerprint(context_.get(), &raw, &size) == 0 || raw == nullptr) return std::nullopt;
    std::unique_ptr<std::uint32_t, void (*)(std::uint32_t*)> owned(raw, [](std::uint32_t* p) { chromaprint_dealloc(p); });
    if (size <= 0) return std::nullopt;
    return ChromaprintWords(raw, raw + size);
  }

private:
  void convert(const std::uint8_t** in, int count) {
    const int capacity = std::max(8192, count) + 256;
    buffer_.resize(static_cast<std::size_t>(capacity) * static_cast<std::size_t>(channels_));
    auto* out = reinterpret_cast<std::uint8_t*>(buffer_.data());
    const int made = swr_convert(swr_.get(), &out, capacity, in, count);
    if (made < 0) {
      failed_ = true;
      return;
    }
    feed(buffer_.data(), static_cast<std::size_t>(made));
  }

  void feed(const std::int16_t* samples, std::size_t frames) {
    frames = std::min(frames, remaining_);
    remaining_ -= frames;
    if (frames > 0 && chromaprint_feed(context_.get(), samples, static_cast<int>(frames) * channels_) == 0) failed_ = true;
  }

  ChromaprintPtr context_;
  av::SwrPtr swr_;
  int channels_ = 1;
  std::size_t remaining_ = 0;
  bool failed_ = false;
  std::vector<std::int16_t> buffer_;
};

// The meters of the second thread, fed in chunks handed over through a short queue.
class LevelWorker {
public:
  LevelWorker(const AudioPassRequest& request, const AVCodecContext& decoder) {
    const auto channels = static_cast<std::uint32_t>(decoder.ch_layout.nb_channels);
    const auto rate = static_cast<std::uint32_t>(decoder.sample_rate);
    if (request.levels) {
      loudness_.emplace(channels, rate);
      peaks_.emplace(channels, rate);
      rms_.emplace(channels);
    }
    if (request.silence)
      silence_.emplace(channels, rate, silence_threshold(kSilenceLevel, silence_bits(decoder.sample_fmt)), kSilenceSecs);
    if (request.high_band) high_band_.emplace(channels, rate);
  }

  [[nodiscard]] bool busy() const { return loudness_ || silence_ || high_band_; }

  void measure(const std::vector<float>& chunk) {
    if (loudness_) loudness_->add(chunk);
    if (peaks_) peaks_->add(chunk);
    if (rms_) rms_->add(chunk);
    if (silence_) silence_->add(chunk);
    if (high_band_) high_band_->add(chunk);
  }

  void fill(AudioPass& out) {
    if (loudness_) {
      out.integrated_lufs = loudness_->integrated_lufs();
      out.loudness_blocks = loudness_->gated_blocks();
    }
    if (peaks_) {
      out.true_peak = peaks_->true_peak();
      out.sample_peak = peaks_->sample_peak();
    }
    if (rms_) out.rms_db = rms_->highest_db();
    if (silence_) {
      silence_->finish();
      out.first_silence_start = silence_->first_start();
      out.last_silence_end = silence_->last_end();
    }
    if (high_band_) out.high_band_rms_db = high_band_->rms_db();
  }

private:
  std::optional<LoudnessMeter> loudness_;
  std::optional<TruePeakMeter> peaks_;
  std::optional<ChannelRms> rms_;
  std::optional<SilenceDetector> silence_;
  std::optional<HighBandMeter> high_band_;
};

// Chunks from the decoding thread to the measuring one; a few at most wait, so memory stays small.
class ChunkQueue {
public:
  void push(std::vector<float> chunk) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return chunks_.size() < kDepth; });
    chunks_.push_back(std::move(chunk));
    ready_.notify_one();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_one();
  }
  std::optional<std::vector<float>> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !chunks_.empty(); });
    if (chunks_.empty()) return std::nullopt;
    std::vector<float> chunk = std::move(chunks_.front());
    chunks_.pop_front();
    room_.notify_one();
    return chunk;
  }
  // A measured chunk's storage goes back to the decoding thread, which fills it again instead of asking for more.
  void give_back(std::vector<float> chunk) {
    chunk.clear();
    std::lock_guard lock(mutex_);
    spare_.push_back(std::move(chunk));
  }
  std::vector<float> spare() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    std::vector<float> chunk = std::move(spare_.back());
    spare_.pop_back();
    return chunk;
  }

private:
  static constexpr std::size_t kDepth = 4;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<std::vector<float>> chunks_;
  std::vector<std::vector<float>> spare_;
  bool closed_ = false;
};

// Hands chunks to a thread of its own, or measures them here: while the pace keeps the pass to one core, and when no
// thread could be had. The meters change threads only between chunks, through the queue.
class LevelStage {
public:
  LevelStage(LevelWorker& worker, std::function<bool()> one_core) : worker_(worker), one_core_(std::move(one_core)) {}
  ~LevelStage() { finish(); }
  LevelStage(const LevelStage&) = delete;
  LevelStage& operator=(const LevelStage&) = delete;

  // Measures `chunk` (here or on the thread); what comes back is storage to fill next.
  std::vector<float> take(std::vector<float> chunk) {
    if (!spawned_ && !(one_core_ && one_core_())) spawn();
    if (!thread_.joinable()) {
      worker_.measure(chunk);
      chunk.clear();
      return chunk;
    }
    queue_.push(std::move(chunk));
    return queue_.spare();
  }
  void finish() {
    if (!thread_.joinable()) return;
    queue_.close();
    thread_.join();
  }

private:
  void spawn() {
    spawned_ = true;
    auto spawned = spawn_named("analysis-levels", [this](std::stop_token) {
      while (auto chunk = queue_.pop()) {
        worker_.measure(*chunk);
        queue_.give_back(std::move(*chunk));
      }
    });
    if (spawned) thread_ = std::move(*spawned);
  }

  LevelWorker& worker_;
  std::function<bool()> one_core_;
  bool spawned_ = false;
  ChunkQueue queue_;
  std::jthread thread_;
};

} // namespace

AudioPass run_audio_pass(const std::filesystem::path& path, const AudioPassRequest& request, std::chrono::milliseconds limit,
                         AudioPassPace pace) {
  AudioPass out;
  Deadline deadline{.at = std::chrono::steady_clock::now() + limit, .stop = std::move(pace.stop)};
  auto opened = open_first_audio(path, deadline);
  if (!opened) return out;
  AVFormatContext* const input = opened->input.get();
  const int stream = opened->stream;
  const AVCodec* const codec = opened->codec;
  av::CodecPtr decoder(avcodec_alloc_context3(codec));
  if (!decoder || avcodec_parameters_to_context(decoder.get(), input->streams[stream]->codecpar) < 0 ||
      avcodec_open2(decoder.get(), codec, nullptr) < 0)
    return out;
  const int channels = decoder->ch_layout.nb_channels;
  if (channels <= 0 || decoder->sample_rate <= 0) return out;
  out.opened = true;
  out.stream = stream_facts(*input, *input->streams[stream]->codecpar);
  StreamDigest digest(*input->streams[stream]->codecpar);

  const bool measures = request.levels || request.silence || request.high_band;
  std::optional<FingerprintFeed> fingerprint;
  if (request.fingerprint_secs) fingerprint = FingerprintFeed::open(*decoder, *request.fingerprint_secs);
  if (!measures && !fingerprint) return out;

  LevelWorker worker(request, *decoder);
  LevelStage stage(worker, std::move(pace.one_core));
  std::vector<float> chunk;
  const auto hand_over = [&] {
    if (!chunk.empty()) chunk = stage.take(std::move(chunk));
  };

  av::PacketPtr packet(av_packet_alloc());
  av::FramePtr frame(av_frame_alloc());
  if (!packet || !frame) return out;
  bool sound = true;
  const auto receive = [&] {
    for (;;) {
      const int got = avcodec_receive_frame(decoder.get(), frame.get());
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
      if (got < 0 || frame->ch_layout.nb_channels != channels) {
        sound = false;
        return;
      }
      out.frames += static_cast<std::uint64_t>(frame->nb_samples);
      if (fingerprint) fingerprint->add(*frame);
      if (measures) {
        if (chunk.empty())
          chunk.reserve((kChunkFrames + static_cast<std::size_t>(frame->nb_samples)) * static_cast<std::size_t>(channels));
        if (!append_frame(*frame, channels, chunk)) sound = false;
        if (chunk.size() >= kChunkFrames * static_cast<std::size_t>(channels)) hand_over();
      }
      av_frame_unref(frame.get());
    }
  };
  bool ended = false;
  while (sound) {
    if (deadline.passed()) break;
    if (!measures && !fingerprint->wants_more()) break; // the fingerprint alone needs no more of the file
    if (av_read_frame(input, packet.get()) < 0) {
      ended = true;
      break;
    }
    if (packet->stream_index == stream) {
      digest.add(*packet);
      // A damaged packet is skipped, as the program skips it.
      if (avcodec_send_packet(decoder.get(), packet.get()) >= 0) receive();
    }
    av_packet_unref(packet.get());
  }
  if (ended && sound && avcodec_send_packet(decoder.get(), nullptr) >= 0) receive();
  hand_over();
  stage.finish();
  out.duration_secs = static_cast<double>(out.frames) / decoder->sample_rate;
  if (fingerprint) out.fingerprint = fingerprint->finish();
  out.complete = ended && sound && !deadline.passed();
  if (!out.complete) return out;
  out.audio_digest = digest.value();
  worker.fill(out);
  return out;
}

std::optional<AudioStreamIdentity> read_audio_stream_identity(const std::filesystem::path& path,
                                                              std::chrono::milliseconds limit) {
  Deadline deadline{.at = std::chrono::steady_clock::now() + limit};
  auto opened = open_first_audio(path, deadline);
  if (!opened) return std::nullopt;
  const AVCodecParameters& par = *opened->input->streams[opened->stream]->codecpar;
  AudioStreamIdentity out{.stream = stream_facts(*opened->input, par)};
  StreamDigest digest(par);
  av::PacketPtr packet(av_packet_alloc());
  if (!packet) return std::nullopt;
  for (;;) {
    if (deadline.passed()) return std::nullopt;
    if (av_read_frame(opened->input.get(), packet.get()) < 0) break;
    if (packet->stream_index == opened->stream) digest.add(*packet);
    av_packet_unref(packet.get());
  }
  out.digest = digest.value();
  return out;
}

} // namespace vornix
