/*
 * Opens a source file and its copy through FFmpeg, reduces each to a few facts and reports the
 * first one that differs. check_same_audio drives it and facts_of does the reading, once per file,
 * sharing nothing between the two calls but the library's log level. Comparison runs from stream
 * parameters to duration to packet bytes, and an error while reading either file ends the check.
 */
#include "stream_check.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vornix/lazy/ffmpeg.hpp"
#include "vornix/oxe/ffmpeg_handles.hpp"

namespace vornix::tags_detail {
namespace {

struct AudioStream {
  int codec = 0;
  int rate = 0;
  int channels = 0;
  friend bool operator==(const AudioStream&, const AudioStream&) = default;
};

// duration is in seconds and stays 0 when FFmpeg reports none; first_packet holds raw, still
// encoded bytes.
struct Facts {
  std::vector<AudioStream> audio;
  double duration = 0;
  std::string first_packet;
};

Result<Facts> facts_of(const std::filesystem::path& path) {
  AVFormatContext* raw = nullptr;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  // The explicit "file:" prefix keeps a path that contains a colon from being taken for another
  // protocol.
  const std::string url = "file:" + path.native();
  const int opened = avformat_open_input(&raw, url.c_str(), nullptr, &opts);
  // avformat_open_input leaves unused options in the dictionary, so it is freed whether or not the
  // open succeeded.
  av_dict_free(&opts);
  if (opened < 0) return fail(std::string("FFmpeg no abre el archivo"));
  av::FormatPtr ic{raw};
  if (avformat_find_stream_info(ic.get(), nullptr) < 0) return fail(std::string("FFmpeg no lee sus pistas"));
  Facts out;
  int first_audio = -1;
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    const AVCodecParameters* p = ic->streams[i]->codecpar;
    if (p->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    // This is the container's stream index, which packets carry, and not a position in out.audio:
    // with cover art as stream 0 it is 1.
    if (first_audio < 0) first_audio = static_cast<int>(i);
    out.audio.push_back({.codec = static_cast<int>(p->codec_id), .rate = p->sample_rate, .channels = p->ch_layout.nb_channels});
  }
  if (ic->duration != AV_NOPTS_VALUE) out.duration = static_cast<double>(ic->duration) / AV_TIME_BASE;
  if (first_audio >= 0) {
    av::PacketPtr pkt{av_packet_alloc()};
    // Packets of other streams may come first, so up to 1000 are read in search of one from the
    // first audio stream.
    for (int n = 0; pkt && n < 1000 && av_read_frame(ic.get(), pkt.get()) >= 0; ++n) {
      const bool ours = pkt->stream_index == first_audio;
      if (ours) out.first_packet.assign(reinterpret_cast<const char*>(pkt->data), static_cast<std::size_t>(pkt->size));
      // The bytes were copied above because unref releases them; it also resets stream_index,
      // hence the earlier test kept in ours.
      av_packet_unref(pkt.get());
      if (ours) break;
    }
  }
  return out;
}

} // namespace

Status check_same_audio(const std::filesystem::path& source, const std::filesystem::path& copy) {
  TRY(lazy::open_ffmpeg());
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
  const Facts a = TRY_CTX("el original", facts_of(source));
  const Facts b = TRY_CTX("la copia", facts_of(copy));
  // A source without audio fails too, so two files with no audio streams never count as equal.
  // Stream order matters in the comparison.
  if (a.audio.empty() || a.audio != b.audio) return fail(std::string("las pistas de audio difieren"));
  // A duration estimated from the file's size moves with the tags' size: a tenth of a second is noise, a cut is not.
  if (std::fabs(a.duration - b.duration) > std::max(0.1, a.duration * 0.002)) return fail(std::string("la duración difiere"));
  if (a.first_packet != b.first_packet) return fail(std::string("el primer paquete de audio difiere"));
  return {};
}

} // namespace vornix::tags_detail
