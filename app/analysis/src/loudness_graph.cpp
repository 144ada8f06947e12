// The loudness and level passes over one decode, in this process: the file's first audio stream is decoded once and
// fed to FFmpeg's own EBU R128 filter, whose summary is read from its log as the ffmpeg program prints it; the level
// figures are those of the statistics filter restarted every frame, which leaves the last frame's, computed here with
// the filter's own arithmetic.

#include "loudness_graph.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "vornix/analysis/loudness.hpp"
#include "vornix/lazy/ffmpeg.hpp"
#include "vornix/oxe/ffmpeg_handles.hpp"

namespace vornix {
namespace {

struct GraphDeleter {
  void operator()(AVFilterGraph* p) const noexcept { avfilter_graph_free(&p); }
};
using GraphPtr = std::unique_ptr<AVFilterGraph, GraphDeleter>;

// FFmpeg logs through one process-wide callback. The filters measured here have their INFO lines kept for the
// measurement that owns them; every other line goes where it went before.
struct LogCapture {
  std::mutex mutex;
  std::map<const void*, std::string*> by_context;
};
LogCapture& log_capture() {
  static auto* capture = new LogCapture; // never destroyed: FFmpeg may log from its threads while the process exits
  return *capture;
}

void log_callback(void* context, int level, const char* format, va_list args) {
  if (context != nullptr && level <= AV_LOG_INFO) {
    auto& capture = log_capture();
    std::lock_guard lock(capture.mutex);
    if (auto it = capture.by_context.find(context); it != capture.by_context.end()) {
      char line[1024];
      va_list copy;
      va_copy(copy, args);
      const int n = std::vsnprintf(line, sizeof line, format, copy);
      va_end(copy);
      if (n > 0) it->second->append(line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1));
      return;
    }
  }
  av_log_default_callback(context, level, format, args);
}

// Keeps `context`'s log lines in `text` while it lives.
class CapturedLog {
public:
  CapturedLog(const void* context, std::string& text) : context_(context) {
    static std::once_flag installed;
    std::call_once(installed, [] { av_log_set_callback(&log_callback); });
    auto& capture = log_capture();
    std::lock_guard lock(capture.mutex);
    capture.by_context[context_] = &text;
  }
  ~CapturedLog() {
    auto& capture = log_capture();
    std::lock_guard lock(capture.mutex);
    capture.by_context.erase(context_);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

private:
  const void* context_;
};

struct Deadline {
  std::chrono::steady_clock::time_point at;
  static int interrupt(void* self) { return std::chrono::steady_clock::now() >= static_cast<Deadline*>(self)->at ? 1 : 0; }
};

// The statistics filter's figures for one frame, each channel on its own: the sample normalised as the filter
// does for the format, the highest |sample| and the mean square. Overall figures never exceed the highest channel's.
struct ChannelSums {
  double nmin = std::numeric_limits<double>::max();
  double nmax = std::numeric_limits<double>::lowest();
  double sigma_x2 = 0;
  std::uint64_t samples = 0;

  void add(double nd) {
    nmin = std::min(nmin, nd);
    nmax = std::max(nmax, nd);
    sigma_x2 += nd * nd;
    ++samples;
  }
};

template <class T, class Normalise>
void add_samples(const AVFrame& frame, int channels, bool planar, std::vector<ChannelSums>& sums, Normalise normalise) {
  const int n = frame.nb_samples;
  for (int c = 0; c < channels; ++c) {
    const T* plane = reinterpret_cast<const T*>(frame.extended_data[planar ? c : 0]);
    for (int i = 0; i < n; ++i) sums[static_cast<std::size_t>(c)].add(normalise(plane[planar ? i : i * channels + c]));
  }
}

// The text the filter prints ("%f"), read back: figures agree with the program's to its last printed digit.
std::optional<double> printed(double db) {
  if (!std::isfinite(db)) return std::nullopt; // "-inf" reads as no number
  return std::stod(fmt::format("{:.6f}", db));
}

std::optional<SignalLevels> last_frame_levels(const AVFrame& frame) {
  const int channels = frame.ch_layout.nb_channels;
  if (channels <= 0 || frame.nb_samples <= 0) return std::nullopt;
  std::vector<ChannelSums> sums(static_cast<std::size_t>(channels));
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  switch (av_get_packed_sample_fmt(format)) {
  case AV_SAMPLE_FMT_S16:
    add_samples<std::int16_t>(frame, channels, planar, sums, [](std::int16_t s) { return s / static_cast<double>(INT16_MAX); });
    break;
  case AV_SAMPLE_FMT_S32:
    add_samples<std::int32_t>(frame, channels, planar, sums, [](std::int32_t s) { return s / static_cast<double>(INT32_MAX); });
    break;
  case AV_SAMPLE_FMT_S64:
    add_samples<std::int64_t>(frame, channels, planar, sums, [](std::int64_t s) { return s / static_cast<double>(INT64_MAX); });
    break;
  case AV_SAMPLE_FMT_FLT:
    add_samples<float>(frame, channels, planar, sums, [](float s) { return static_cast<double>(s); });
    break;
  case AV_SAMPLE_FMT_DBL: add_samples<double>(frame, channels, planar, sums, [](double s) { return s; }); break;
  default: return std::nullopt; // the statistics filter would have been given a converted frame
  }
  std::optional<double> peak, rms;
  for (const ChannelSums& c : sums) {
    const auto p = printed(20 * std::log10(std::max(-c.nmin, c.nmax)));
    const auto r = printed(20 * std::log10(std::sqrt(c.sigma_x2 / static_cast<double>(c.samples))));
    if (p && (!peak || *p > *peak)) peak = p;
    if (r && (!rms || *r > *rms)) rms = r;
  }
  if (!peak || !rms) return std::nullopt;
  return SignalLevels{.peak_db = *peak, .rms_db = *rms};
}

struct Graph {
  GraphPtr graph;
  AVFilterContext* source = nullptr;
  AVFilterContext* loudness = nullptr;
  AVFilterContext* sink = nullptr;
};

std::optional<Graph> make_graph(const AVCodecContext& decoder) {
  Graph g;
  g.graph.reset(avfilter_graph_alloc());
  if (!g.graph) return std::nullopt;
  char layout[128] = {};
  AVChannelLayout channels{};
  if (decoder.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) av_channel_layout_default(&channels, decoder.ch_layout.nb_channels);
  else if (av_channel_layout_copy(&channels, &decoder.ch_layout) < 0) return std::nullopt;
  av_channel_layout_describe(&channels, layout, sizeof layout);
  av_channel_layout_uninit(&channels);
  const char* format = av_get_sample_fmt_name(decoder.sample_fmt);
  if (format == nullptr) return std::nullopt;
  const std::string source_args = fmt::format("time_base=1/{}:sample_rate={}:sample_fmt={}:channel_layout={}",
                                              decoder.sample_rate, decoder.sample_rate, format, layout);
  if (avfilter_graph_create_filter(&g.source, avfilter_get_by_name("abuffer"), "in", source_args.c_str(), nullptr,
                                   g.graph.get()) < 0 ||
      avfilter_graph_create_filter(&g.loudness, avfilter_get_by_name("ebur128"), "loudness", "framelog=verbose", nullptr,
                                   g.graph.get()) < 0 ||
      avfilter_graph_create_filter(&g.sink, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr, g.graph.get()) < 0)
    return std::nullopt;
  if (avfilter_link(g.source, 0, g.loudness, 0) < 0 || avfilter_link(g.loudness, 0, g.sink, 0) < 0) return std::nullopt;
  if (avfilter_graph_config(g.graph.get(), nullptr) < 0) return std::nullopt;
  return g;
}

} // namespace

LoudnessPasses measure_loudness_passes(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  LoudnessPasses out;
  // FFmpeg and its filters are opened with the first measurement; without them nothing is measured.
  if (!lazy::open_ffmpeg_filters()) return out;
  Deadline deadline{.at = std::chrono::steady_clock::now() + limit};
  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) return out;
  raw->interrupt_callback = AVIOInterruptCB{.callback = &Deadline::interrupt, .opaque = &deadline};
  // Only local files: a playlist-like file cannot make FFmpeg open anything else. "file:" keeps a name with a
  // colon from reading as a protocol.
  AVDictionary* raw_options = nullptr;
  av_dict_set(&raw_options, "protocol_whitelist", "file", 0);
  const std::string url = "file:" + path.native();
  const int opened = avformat_open_input(&raw, url.c_str(), nullptr, &raw_options); // frees raw on failure
  av::DictPtr options(raw_options);
  if (opened < 0) return out;
  av::FormatPtr input(raw);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return out;
  const AVCodec* codec = nullptr;
  const int stream = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (stream < 0 || codec == nullptr) return out;
  av::CodecPtr decoder(avcodec_alloc_context3(codec));
  if (!decoder || avcodec_parameters_to_context(decoder.get(), input->streams[stream]->codecpar) < 0 ||
      avcodec_open2(decoder.get(), codec, nullptr) < 0)
    return out;
  auto graph = make_graph(*decoder);
  if (!graph) return out;

  std::string summary;
  CapturedLog captured(graph->loudness, summary);
  av::PacketPtr packet(av_packet_alloc());
  av::FramePtr frame(av_frame_alloc());
  av::FramePtr last(av_frame_alloc());
  av::FramePtr filtered(av_frame_alloc());
  if (!packet || !frame || !last || !filtered) return out;

  bool fed = false;
  const auto drain_sink = [&] {
    while (av_buffersink_get_frame(graph->sink, filtered.get()) >= 0) av_frame_unref(filtered.get());
  };
  // Every decoded frame goes to the loudness filter; the last one is kept for the level figures.
  const auto receive = [&]() -> bool {
    for (;;) {
      const int got = avcodec_receive_frame(decoder.get(), frame.get());
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
      if (got < 0) return false;
      av_frame_unref(last.get());
      if (av_frame_ref(last.get(), frame.get()) < 0) return false;
      if (av_buffersrc_add_frame_flags(graph->source, frame.get(), 0) < 0) return false;
      fed = true;
      drain_sink();
    }
  };
  bool sound = true;
  while (sound && av_read_frame(input.get(), packet.get()) >= 0) {
    if (packet->stream_index == stream) {
      // A damaged packet is skipped, as the program skips it.
      if (avcodec_send_packet(decoder.get(), packet.get()) >= 0) sound = receive();
    }
    av_packet_unref(packet.get());
    if (std::chrono::steady_clock::now() >= deadline.at) return out; // past the limit: no figure at all
  }
  if (!sound || avcodec_send_packet(decoder.get(), nullptr) < 0 || !receive()) return out;
  if (av_buffersrc_add_frame_flags(graph->source, nullptr, 0) < 0) return out;
  drain_sink();
  if (!fed) return out;
  out.levels = last_frame_levels(*last);
  // The filter prints its summary as it is freed.
  graph->graph.reset();
  out.integrated_lufs = parse_integrated_lufs(summary);
  return out;
}

} // namespace vornix
