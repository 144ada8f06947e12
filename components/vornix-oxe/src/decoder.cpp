#include "vornix/oxe/decoder.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "decoder_impl.hpp"
#include "gapless_tags.hpp"
#include "vornix/lazy/ffmpeg.hpp"

namespace vornix {

namespace {

constexpr std::size_t kInitialBufferSamples = 8192;
// Lossy decoders need history (overlap, bit reservoir) before their output matches a decode
// from the start, and some demuxers place a seek only roughly: an accurate seek starts decoding
// this long before the target.
constexpr double kLossyPrerollSecs = 0.5;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

} // namespace

std::optional<std::string> probe_hint(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  // The hint must be UTF-8; a name that is not gets probed by content alone.
  std::size_t i = 0;
  while (i < ext.size()) {
    const auto c = static_cast<unsigned char>(ext[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > ext.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(ext[i + k]) & 0xC0) != 0x80) return std::nullopt;
    i += len;
  }
  return ext;
}

std::uint64_t seek_target_frame(std::uint32_t sample_rate, double secs) {
  if (std::isnan(secs) || secs <= 0.0) return 0;
  const double frames = static_cast<double>(sample_rate) * secs;
  if (frames >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(frames);
}

OxeDecoder::Impl& decoder_impl(OxeDecoder& d) { return *d.impl_; }

// ---------------------------------------------------------------------------------------------
// Impl

std::int64_t OxeDecoder::Impl::frame_to_ts(std::uint64_t at) const {
  const auto capped = static_cast<std::int64_t>(std::min<std::uint64_t>(at, std::numeric_limits<std::int64_t>::max() / 2));
  return origin_pts + av_rescale_q(capped, AVRational{1, static_cast<int>(sample_rate)}, stream->time_base);
}

std::optional<std::int64_t> OxeDecoder::Impl::timestamp_frame(const AVFrame& f) const {
  const std::int64_t ts = f.best_effort_timestamp != AV_NOPTS_VALUE ? f.best_effort_timestamp : f.pts;
  if (ts == AV_NOPTS_VALUE) return std::nullopt;
  return av_rescale_q(ts - origin_pts, stream->time_base, AVRational{1, static_cast<int>(sample_rate)});
}

std::expected<bool, DecodeFailure> OxeDecoder::Impl::next_frame(std::size_t* packet_budget) {
  for (;;) {
    int r = avcodec_receive_frame(codec.get(), frame.get());
    if (r == 0) return true;
    if (r == AVERROR_EOF) return false;
    if (r != AVERROR(EAGAIN)) return std::unexpected(DecodeFailure{DecodeStage::Decode, av::error_text(r)});
    if (eof) {
      if (draining) return false;
      draining = true;
      avcodec_send_packet(codec.get(), nullptr);
      continue;
    }
    if (packet_budget != nullptr) {
      if (*packet_budget == 0) return false;
      --*packet_budget;
    }
    r = av_read_frame(fmt.get(), packet.get());
    if (r < 0) {
      // End of stream and input/output errors end the track; anything else is reported.
      if (r == AVERROR_EOF || r == AVERROR(EIO) || avio_feof(fmt->pb) != 0) {
        eof = true;
        continue;
      }
      return std::unexpected(DecodeFailure{DecodeStage::Packet, av::error_text(r)});
    }
    if (packet->stream_index != stream_index) {
      av_packet_unref(packet.get());
      continue;
    }
    r = avcodec_send_packet(codec.get(), packet.get());
    av_packet_unref(packet.get());
    if (r < 0 && r != AVERROR(EAGAIN)) return std::unexpected(DecodeFailure{DecodeStage::Decode, av::error_text(r)});
  }
}

std::expected<std::span<const float>, std::string> OxeDecoder::Impl::convert(const AVFrame& f) {
  const int frames = f.nb_samples;
  if (frames <= 0) return std::span<const float>{};
  AVChannelLayout in_layout{};
  if (f.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || f.ch_layout.nb_channels <= 0) {
    av_channel_layout_default(&in_layout, f.ch_layout.nb_channels > 0 ? f.ch_layout.nb_channels : channels);
  } else {
    av_channel_layout_copy(&in_layout, &f.ch_layout);
  }
  const bool same = swr && swr_format == f.format && swr_rate == f.sample_rate &&
                    av_channel_layout_compare(&swr_layout, &in_layout) == 0;
  if (!same) {
    AVChannelLayout out_layout{};
    if (in_layout.nb_channels == channels) av_channel_layout_copy(&out_layout, &in_layout);
    else av_channel_layout_default(&out_layout, channels);
    SwrContext* raw = nullptr;
    int r = swr_alloc_set_opts2(&raw, &out_layout, AV_SAMPLE_FMT_FLT, f.sample_rate, &in_layout,
                                static_cast<AVSampleFormat>(f.format), f.sample_rate, 0, nullptr);
    av::SwrPtr fresh(raw);
    av_channel_layout_uninit(&out_layout);
    if (r >= 0) r = swr_init(fresh.get());
    if (r < 0) {
      av_channel_layout_uninit(&in_layout);
      return std::unexpected(av::error_text(r));
    }
    swr = std::move(fresh);
    swr_format = f.format;
    swr_rate = f.sample_rate;
    av_channel_layout_uninit(&swr_layout);
    swr_layout = in_layout;
  } else {
    av_channel_layout_uninit(&in_layout);
  }
  const std::size_t needed = static_cast<std::size_t>(frames) * channels;
  if (conversion.size() < needed) conversion.assign(needed, 0.0f); // re-made only when a packet needs more
  auto* out = reinterpret_cast<uint8_t*>(conversion.data());
  const int got = swr_convert(swr.get(), &out, frames, const_cast<const uint8_t**>(f.extended_data), frames);
  if (got < 0) return std::unexpected(av::error_text(got));
  return std::span<const float>(conversion.data(), static_cast<std::size_t>(got) * channels);
}

void OxeDecoder::Impl::append(std::span<const float> s) {
  if (head > 0 && head == buffer.size()) {
    buffer.clear();
    head = 0;
  } else if (head > kInitialBufferSamples && head * 2 > buffer.size()) {
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(head));
    head = 0;
  }
  buffer.insert(buffer.end(), s.begin(), s.end());
}

std::span<const float> OxeDecoder::Impl::kept(std::optional<std::int64_t> start, std::span<const float> s) const {
  const std::size_t ch = std::max<std::size_t>(channels, 1);
  std::size_t frames = s.size() / ch;
  std::size_t skip = 0;
  // Samples stamped before frame 0 are the codec's priming that no side data dropped (after a seek the
  // container does not repeat it); only the first buffers after a seek to the start can hold them.
  if (position == 0 && start && *start < 0)
    skip = static_cast<std::size_t>(std::min<std::int64_t>(-*start, static_cast<std::int64_t>(frames)));
  if (end_frame) {
    const std::uint64_t room = *end_frame > position ? *end_frame - position : 0;
    frames = std::min<std::uint64_t>(frames, skip + room);
  }
  return s.subspan(skip * ch, (frames - std::min(frames, skip)) * ch);
}

void OxeDecoder::Impl::reset_after_seek() {
  avcodec_flush_buffers(codec.get());
  eof = false;
  draining = false;
  buffer.clear();
  head = 0;
  carry.clear();
}

std::expected<void, DecodeFailure> OxeDecoder::Impl::decode_to(std::uint64_t target, std::size_t* packet_budget) {
  // Buffers decoded before the first timestamp after a seek (Ogg stamps only page ends): their
  // place is worked out backwards from the first one that has a timestamp.
  struct Untimed {
    std::vector<float> samples;
    std::int64_t frames;
  };
  std::vector<Untimed> untimed;
  bool found = false;
  const auto target_i = static_cast<std::int64_t>(std::min<std::uint64_t>(target, INT64_MAX / 4));
  auto place = [&](std::int64_t start, std::span<const float> samples) {
    const auto frames = static_cast<std::int64_t>(samples.size() / channels);
    const std::int64_t end = start + frames;
    if (found) {
      carry.insert(carry.end(), samples.begin(), samples.end());
    } else if (end > target_i) {
      const std::int64_t skip = std::clamp<std::int64_t>(target_i - start, 0, frames);
      carry.assign(samples.begin() + static_cast<std::ptrdiff_t>(skip * channels), samples.end());
      position = static_cast<std::uint64_t>(std::max<std::int64_t>(start + skip, 0));
      found = true;
    }
    // Nothing past the track's stated end waits to be handed out.
    if (found && end_frame) {
      const std::uint64_t room = *end_frame > position ? *end_frame - position : 0;
      carry.resize(std::min<std::uint64_t>(carry.size(), room * channels));
    }
    next_expected = end;
  };
  auto place_untimed = [&](std::int64_t first_start) {
    std::int64_t at = first_start;
    for (auto& u : untimed) {
      place(at, u.samples);
      at += u.frames;
    }
    untimed.clear();
  };
  for (;;) {
    auto got = next_frame(packet_budget);
    if (!got) return std::unexpected(got.error());
    if (!*got) {
      // Ended (or out of budget) before the target: the frame really reached is where decoding stopped.
      place_untimed(next_expected);
      if (!found) position = static_cast<std::uint64_t>(std::clamp<std::int64_t>(next_expected, 0, target_i));
      return {};
    }
    auto converted = convert(*frame);
    if (!converted) return std::unexpected(DecodeFailure{DecodeStage::Decode, converted.error()});
    const auto stamp = timestamp_frame(*frame);
    if (!position_known && !stamp) {
      untimed.push_back({std::vector<float>(converted->begin(), converted->end()), frame->nb_samples});
      continue;
    }
    const std::int64_t start = stamp ? *stamp : next_expected;
    if (!untimed.empty()) {
      std::int64_t before = 0;
      for (const auto& u : untimed) before += u.frames;
      place_untimed(start - before);
    }
    position_known = true;
    place(start, *converted);
    if (found) return {};
  }
}

Status OxeDecoder::Impl::rewind() {
  // The file is opened again rather than sought to its start: after a seek FFmpeg gives the codec
  // neither the priming the container declares with the first packets (it is then decoded as
  // audio, and an MP4's first frame without its history), and its Ogg demuxer resumes mid-page
  // (the Vorbis decoder loses the first packets).
  TRY(open_streams());
  reset_after_seek();
  next_expected = 0;
  position_known = true;
  return {};
}

Status OxeDecoder::Impl::container_seek(std::uint64_t frame_at) {
  // Ogg stamps the packets after a seek from page granules, which FFmpeg gets wrong by whole
  // packets for Vorbis; walking from the start is slower but lands on the right sample.
  if (frame_at == 0 || walk_from_start) return rewind();
  const std::int64_t ts = frame_to_ts(frame_at);
  int r = av_seek_frame(fmt.get(), stream_index, ts, AVSEEK_FLAG_BACKWARD);
  if (r < 0) r = avformat_seek_file(fmt.get(), stream_index, std::numeric_limits<std::int64_t>::min(), ts, ts, 0);
  if (r < 0) {
    // Some demuxers cannot search near the end of a file without an index: start over and
    // let decode_to() walk forward, which is slower but lands on the same sample.
    if (rewind()) return {};
    return fail(av::error_text(r));
  }
  reset_after_seek();
  next_expected = static_cast<std::int64_t>(std::min<std::uint64_t>(frame_at, INT64_MAX / 4));
  position_known = false;
  return {};
}

Status OxeDecoder::Impl::accurate_seek(std::uint64_t target) {
  const auto preroll = lossless ? 0 : static_cast<std::uint64_t>(sample_rate * kLossyPrerollSecs);
  const std::uint64_t coarse = target < preroll ? 0 : target - preroll;
  if (auto s = container_seek(coarse); !s) return fail("Seek: " + s.error().to_string());
  if (auto d = decode_to(target, nullptr); !d) {
    const char* stage = d.error().stage == DecodeStage::Packet ? "Packet: " : "Decode: ";
    return fail("Seek: " + std::string(stage) + d.error().text);
  }
  return {};
}

Result<std::uint64_t> OxeDecoder::Impl::seek_with_index(std::span<const SeekEntry> entries, std::uint64_t target) {
  auto start = TRY(seek_index_start_frame(entries, target));
  if (auto s = container_seek(start); !s) return fail("Seek coarse: " + s.error().to_string());
  position = start;
  if (start >= target) return start;
  std::size_t budget = 5000;
  if (auto d = decode_to(target, &budget); !d) {
    const char* stage = d.error().stage == DecodeStage::Packet ? "Fine seek packet: " : "Fine seek decode: ";
    return fail(std::string(stage) + d.error().text);
  }
  return position;
}

OxeDecoder::Impl::~Impl() { av_channel_layout_uninit(&swr_layout); }

// ---------------------------------------------------------------------------------------------
// OxeDecoder

OxeDecoder::OxeDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OxeDecoder::OxeDecoder(OxeDecoder&&) noexcept = default;
OxeDecoder& OxeDecoder::operator=(OxeDecoder&&) noexcept = default;
OxeDecoder::~OxeDecoder() = default;

std::uint32_t OxeDecoder::sample_rate() const { return impl_->sample_rate; }
std::uint16_t OxeDecoder::channels() const { return impl_->channels; }
std::uint64_t OxeDecoder::channel_mask() const { return impl_->channel_mask; }
std::uint64_t OxeDecoder::position() const { return impl_->position; }
std::optional<std::uint64_t> OxeDecoder::total_frames() const { return impl_->total_frames; }
double OxeDecoder::duration_secs() const {
  if (!impl_->total_frames || impl_->sample_rate == 0) return 0.0;
  return static_cast<double>(*impl_->total_frames) / static_cast<double>(impl_->sample_rate);
}
std::uint32_t OxeDecoder::track_id() const { return static_cast<std::uint32_t>(impl_->stream_index); }
std::string_view OxeDecoder::codec_name() const { return impl_->codec_name; }
const std::shared_ptr<const SeekIndex>& OxeDecoder::seek_index() const { return impl_->index; }

std::span<const float> OxeDecoder::samples() const {
  return std::span<const float>(impl_->buffer).subspan(impl_->head);
}

void OxeDecoder::consume(std::size_t n) {
  impl_->head += std::min(n, impl_->buffer.size() - impl_->head);
  if (impl_->head == impl_->buffer.size()) {
    impl_->buffer.clear();
    impl_->head = 0;
  }
}

std::size_t OxeDecoder::take(std::span<float> out) {
  auto held = samples();
  const std::size_t n = std::min(out.size(), held.size());
  std::copy_n(held.begin(), n, out.begin());
  consume(n);
  return n;
}

// ---------------------------------------------------------------------------------------------
// Operations

namespace {

bool skips_samples(const AVPacket& p) {
  for (int i = 0; i < p.side_data_elems; ++i) {
    const AVPacketSideData& sd = p.side_data[i];
    if (sd.type == AV_PKT_DATA_SKIP_SAMPLES && sd.size >= 4 &&
        (sd.data[0] | sd.data[1] << 8 | sd.data[2] << 16 | sd.data[3] << 24) != 0)
      return true;
  }
  return false;
}

std::optional<SmpbRecord> itunsmpb_of(const AVFormatContext& fmt, const AVStream& st) {
  for (const AVDictionary* d : {static_cast<const AVDictionary*>(fmt.metadata), static_cast<const AVDictionary*>(st.metadata)}) {
    if (const AVDictionaryEntry* e = av_dict_get(d, "iTunSMPB", nullptr, 0)) return parse_itunsmpb(e->value);
  }
  return std::nullopt;
}

// What FFmpeg leaves to the caller of what the file declares: iTunes' record (priming and the real
// length), the end an MP4 track's sample table and edit list state or an Ogg stream's last granule,
// and the declared length of the track as it is kept (FFmpeg counts an MP3's delay and padding, and
// Opus pre-skip).
void apply_declared_gapless(OxeDecoder::Impl& m, const std::filesystem::path& path, bool container_trims_start) {
  const AVStream& st = *m.stream;
  const AVRational per_frame{1, static_cast<int>(m.sample_rate)};
  const std::string_view format = m.fmt->iformat->name;
  const auto smpb = itunsmpb_of(*m.fmt, st);
  if (smpb) {
    // An edit list (or the container's own skip) has already dropped the priming.
    if (!container_trims_start) m.origin_pts += av_rescale_q(smpb->priming, per_frame, st.time_base);
    m.end_frame = smpb->frames;
  }
  if (format.find("mp4") != std::string_view::npos && st.duration != AV_NOPTS_VALUE && st.duration > 0) {
    const std::int64_t start = st.start_time != AV_NOPTS_VALUE ? st.start_time : 0;
    const std::int64_t end = av_rescale_q(start + st.duration - m.origin_pts, st.time_base, per_frame);
    if (end > 0) m.end_frame = std::min<std::uint64_t>(m.end_frame.value_or(UINT64_MAX), static_cast<std::uint64_t>(end));
  }
  // An Ogg stream's last granule counts its samples, the Opus pre-skip included (FFmpeg cannot drop
  // padding longer than the last packet's audio, which Vorbis streams often end with).
  if (format == "ogg" && st.duration != AV_NOPTS_VALUE && st.duration > 0 &&
      (st.start_time == AV_NOPTS_VALUE || st.start_time == 0)) {
    const std::int64_t samples = av_rescale_q(st.duration, st.time_base, per_frame) - std::max(st.codecpar->initial_padding, 0);
    if (samples > 0) m.end_frame = std::min<std::uint64_t>(m.end_frame.value_or(UINT64_MAX), static_cast<std::uint64_t>(samples));
  }
  if (m.end_frame) {
    m.total_frames = m.end_frame;
  } else if (format == "mp3") {
    if (const auto lame = read_lame_gapless(path); lame && lame->kept_frames()) m.total_frames = lame->kept_frames();
  } else if (format.starts_with("matroska") && st.codecpar->codec_id == AV_CODEC_ID_OPUS && m.total_frames) {
    const auto pre_skip = static_cast<std::uint64_t>(std::max(st.codecpar->initial_padding, 0));
    if (*m.total_frames > pre_skip) *m.total_frames -= pre_skip;
  }
}

} // namespace

Status OxeDecoder::Impl::open_streams() {
  codec.reset();
  fmt.reset();
  stream = nullptr;
  stream_index = -1;
  auto file = std::make_unique<av::FileIo>();
  if (int err = file->open(path.c_str()); err != 0) return fail(Error::from_errno(err));
  io = std::move(file);
  AVIOContext* context = io->context();
  if (context == nullptr) return fail("Formato no soportado: " + av::error_text(AVERROR(ENOMEM)));

  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) return fail("Formato no soportado: " + av::error_text(AVERROR(ENOMEM)));
  raw->pb = context;
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  // The extension, case kept, steers the probe the way a file name would.
  const auto hint = probe_hint(path);
  const std::string url = hint ? "stream." + *hint : std::string();
  // A container may name further resources (playlists, references): only local files may be opened, as in
  // every other FFmpeg run of the program.
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  int r = avformat_open_input(&raw, url.c_str(), nullptr, &opts); // frees raw on failure
  const av::DictPtr opts_owner(opts);
  if (r < 0) return fail("Formato no soportado: " + av::error_text(r));
  fmt.reset(raw);
  r = avformat_find_stream_info(fmt.get(), nullptr);
  if (r < 0 && fmt->nb_streams == 0) return fail("Formato no soportado: " + av::error_text(r));

  // The first audio track; cover pictures and other streams never reach the decoder.
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    AVStream* st = fmt->streams[i];
    const bool audio = st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && st->codecpar->codec_id != AV_CODEC_ID_NONE &&
                       (st->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0;
    if (audio && stream == nullptr) {
      stream = st;
      stream_index = static_cast<int>(i);
    } else {
      st->discard = AVDISCARD_ALL;
    }
  }
  if (stream == nullptr) return fail("Sin pista de audio");
  const AVCodecParameters* par = stream->codecpar;
  sample_rate = par->sample_rate > 0 ? static_cast<std::uint32_t>(par->sample_rate) : 44100;
  channels = par->ch_layout.nb_channels > 0 ? static_cast<std::uint16_t>(par->ch_layout.nb_channels) : 2;
  if (par->ch_layout.order == AV_CHANNEL_ORDER_NATIVE && par->ch_layout.nb_channels > 0) channel_mask = par->ch_layout.u.mask;
  codec_name = avcodec_get_name(par->codec_id);
  walk_from_start = std::string_view(fmt->iformat->name) == "ogg";

  const AVCodec* found = avcodec_find_decoder(par->codec_id);
  if (found == nullptr) return fail("Codec: " + av::error_text(AVERROR_DECODER_NOT_FOUND));
  codec.reset(avcodec_alloc_context3(found));
  if (!codec) return fail("Codec: " + av::error_text(AVERROR(ENOMEM)));
  r = avcodec_parameters_to_context(codec.get(), par);
  if (r < 0) return fail("Codec: " + av::error_text(r));
  codec->pkt_timebase = stream->time_base;
  // The codec drops the encoder delay and padding the container declares (skip-samples side data of
  // the LAME header, Opus pre-skip and end trimming, Vorbis granules, edit lists), so that a track has
  // the samples it was made from and albums join without a gap.
  // Not for Vorbis in Ogg: FFmpeg counts its end padding from timestamps that start past the first
  // packet, and drops too much, or nothing when the padding outlasts the last packet. The last
  // granule states the length, and the track is cut there (apply_declared_gapless).
  if (walk_from_start && par->codec_id == AV_CODEC_ID_VORBIS) codec->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
  codec->err_recognition = 0;
  r = avcodec_open2(codec.get(), found, nullptr);
  if (r < 0) return fail("Codec: " + av::error_text(r));
  const AVCodecDescriptor* desc = avcodec_descriptor_get(par->codec_id);
  lossless = desc != nullptr && (desc->props & AV_CODEC_PROP_LOSSLESS) != 0;
  return {};
}

Result<OxeDecoder> open_audio_decoder(const std::filesystem::path& path, std::shared_ptr<const SeekIndex> index) {
  {
    // The system's own words when the file cannot be opened, before FFmpeg is.
    std::FILE* probe = std::fopen(path.c_str(), "rbe");
    if (probe == nullptr) return fail(Error::from_errno(errno));
    std::fclose(probe);
  }
  // FFmpeg is opened with the first file it is to decode (before anything that frees FFmpeg's objects exists);
  // a library that cannot be opened is this decode's error.
  TRY(lazy::open_ffmpeg());
  auto impl = std::make_unique<OxeDecoder::Impl>();
  impl->path = path;
  // FFmpeg's own warnings would reach the terminal; what matters comes back as error values.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
  TRY(impl->open_streams());
  const AVRational per_frame{1, static_cast<int>(impl->sample_rate)};
  if (impl->stream->duration != AV_NOPTS_VALUE && impl->stream->duration > 0) {
    impl->total_frames = static_cast<std::uint64_t>(av_rescale_q(impl->stream->duration, impl->stream->time_base, per_frame));
  } else if (impl->fmt->duration != AV_NOPTS_VALUE && impl->fmt->duration > 0) {
    impl->total_frames = static_cast<std::uint64_t>(av_rescale_q(impl->fmt->duration, AV_TIME_BASE_Q, per_frame));
  }

  impl->packet.reset(av_packet_alloc());
  impl->frame.reset(av_frame_alloc());
  if (!impl->packet || !impl->frame) return fail("Codec: " + av::error_text(AVERROR(ENOMEM)));
  impl->buffer.reserve(kInitialBufferSamples);
  impl->index = std::move(index);

  // Frame 0 is the first sample the track keeps: the first of a decode from the file's start, once the
  // codec has dropped the priming the container declares (FFmpeg declares it with the first packets
  // only, so this decode comes before any seek).
  impl->packet_origin = impl->stream->start_time != AV_NOPTS_VALUE ? impl->stream->start_time : 0;
  bool container_trims_start = false;
  for (int tries = 0; tries < 10000; ++tries) {
    const int r = av_read_frame(impl->fmt.get(), impl->packet.get());
    if (r < 0) break;
    if (impl->packet->stream_index != impl->stream_index) {
      av_packet_unref(impl->packet.get());
      continue;
    }
    const std::int64_t ts = impl->packet->pts != AV_NOPTS_VALUE ? impl->packet->pts : impl->packet->dts;
    container_trims_start = skips_samples(*impl->packet) || (ts != AV_NOPTS_VALUE && ts < impl->packet_origin);
    if (ts != AV_NOPTS_VALUE) impl->packet_origin = ts;
    (void)avcodec_send_packet(impl->codec.get(), impl->packet.get());
    av_packet_unref(impl->packet.get());
    break;
  }
  impl->origin_pts = impl->packet_origin;
  auto first = impl->next_frame(nullptr);
  const bool decoded = first && *first;
  if (decoded) {
    const std::int64_t ts = impl->frame->best_effort_timestamp != AV_NOPTS_VALUE ? impl->frame->best_effort_timestamp
                                                                                 : impl->frame->pts;
    if (ts != AV_NOPTS_VALUE) impl->origin_pts = ts;
  }
  apply_declared_gapless(*impl, path, container_trims_start);
  // The decode goes on from here: a seek back would not find the decoder as it is now (a seek drops
  // the priming the codec only knows from the first packets, and leaves it without their history).
  impl->position = 0;
  if (decoded) {
    auto converted = impl->convert(*impl->frame);
    if (!converted) return fail("Codec: " + converted.error());
    const auto stamp = impl->timestamp_frame(*impl->frame);
    const auto keep = impl->kept(stamp, *converted);
    impl->carry.assign(keep.begin(), keep.end());
    impl->next_expected = (stamp ? *stamp : 0) + impl->frame->nb_samples;
  } else if (!first) {
    const char* stage = first.error().stage == DecodeStage::Packet ? "Packet: " : "Decode: ";
    return fail("Seek: " + std::string(stage) + first.error().text);
  }
  impl->pristine = true;
  return OxeDecoder(std::move(impl));
}

Result<std::size_t> read_samples(OxeDecoder& d, std::size_t max_samples) {
  auto& m = decoder_impl(d);
  m.pristine = false;
  if (!m.carry.empty()) {
    m.append(m.carry);
    m.position = saturating_add(m.position, m.carry.size() / std::max<std::size_t>(m.channels, 1));
    m.carry.clear();
  }
  while (m.buffer.size() - m.head < max_samples) {
    auto got = m.next_frame(nullptr);
    if (!got) {
      const char* stage = got.error().stage == DecodeStage::Packet ? "Packet: " : "Decode: ";
      return fail(stage + got.error().text);
    }
    if (!*got) break;
    const auto stamp = m.timestamp_frame(*m.frame);
    const std::int64_t start = stamp ? *stamp : m.next_expected;
    m.next_expected = start + m.frame->nb_samples;
    auto converted = m.convert(*m.frame);
    if (!converted) return fail("Decode: " + converted.error());
    const auto keep = m.kept(stamp, *converted);
    m.position = saturating_add(m.position, keep.size() / std::max<std::size_t>(m.channels, 1));
    m.append(keep);
  }
  return std::min(max_samples, m.buffer.size() - m.head);
}

Status seek_decoder(OxeDecoder& d, double secs) {
  auto& m = decoder_impl(d);
  const std::uint64_t target = seek_target_frame(m.sample_rate, secs);
  // Nothing read since the decoder was opened or sent to the start: it is where this seek would put it.
  if (target == 0 && m.pristine) return {};
  if (m.index && m.index->entries.size() > 1) {
    auto reached = m.seek_with_index(m.index->entries, target);
    if (reached) {
      m.position = *reached;
      m.pristine = m.position == 0;
      return {};
    }
    std::fprintf(stderr, "[oxe] seek index fallback: %s\n", reached.error().to_string().c_str());
  }
  TRY(m.accurate_seek(target));
  m.pristine = m.position == 0;
  return {};
}

} // namespace vornix
