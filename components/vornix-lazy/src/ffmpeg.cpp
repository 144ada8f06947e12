// FFmpeg's functions that the program calls, each forwarding to its library once that is open.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "vornix/lazy/ffmpeg.hpp"
#include "vornix/lazy/library.hpp"

namespace vornix::lazy {
namespace {

// The build names the files the headers belong to; their major versions must agree.
static_assert(soname_major_is(VORNIX_SONAME_AVUTIL, LIBAVUTIL_VERSION_MAJOR));
// A mismatch stops the build. It has to be caught here because functions are bound by name at run
// time: a library of another major version could still offer the same names while its structs are
// laid out differently from the ones compiled in. A soname ending in ".so.61", for example, passes
// only if the header's major is 61, and one without a number after ".so." fails.
static_assert(soname_major_is(VORNIX_SONAME_AVCODEC, LIBAVCODEC_VERSION_MAJOR));
// Only the major number is compared: reading stops at the next dot, so an ending such as
// ".so.61.7" counts as 61. Minor versions may differ from the headers without stopping the build.
static_assert(soname_major_is(VORNIX_SONAME_AVFORMAT, LIBAVFORMAT_VERSION_MAJOR));
// FFmpeg's libraries number their major versions separately, so agreement of one says nothing
// about another and each needs its own check.
static_assert(soname_major_is(VORNIX_SONAME_SWRESAMPLE, LIBSWRESAMPLE_VERSION_MAJOR));
// Checked at compile time like the rest, even though this library is opened separately from the
// other four. The check reads the name alone and needs no library file to be present.
static_assert(soname_major_is(VORNIX_SONAME_AVFILTER, LIBAVFILTER_VERSION_MAJOR));

// constinit requires the object to be complete before any code runs: the constructor just stores
// the name, and nothing is opened. A forwarded call made from another static initializer therefore
// still finds a usable object. The forwarding functions further down take it through a using
// declaration, as they must be defined outside the namespace under FFmpeg's own names.
constinit Library avutil{VORNIX_SONAME_AVUTIL};
// Each object keeps its own once flag and outcome. A failed open is remembered for the life of the
// process, so installing the library while the program runs does not help until it is restarted.
constinit Library avcodec{VORNIX_SONAME_AVCODEC};
// The five objects are the single owners of their libraries' state and cannot be copied; code that
// handles several of them must use pointers or references.
constinit Library avformat{VORNIX_SONAME_AVFORMAT};
// Functions forwarded through this object open it on their first call if nobody has done so, but a
// failure at that point ends the process. Hence the two functions below, which return the error
// instead.
constinit Library swresample{VORNIX_SONAME_SWRESAMPLE};
// Kept out of open_ffmpeg, so a system without libavfilter can still decode and probe. A caller
// that goes on to filter functions after open_ffmpeg alone would meet a missing library at its
// first filter call, with no error to handle.
constinit Library avfilter{VORNIX_SONAME_AVFILTER};

} // namespace

// Gives the caller one result for four libraries. It can be called before each piece of work: a
// library that was tried earlier answers with its recorded outcome instead of being loaded again,
// and callers on several threads wait for the first open to finish. Libraries opened before a
// failure stay open.
Status open_ffmpeg() {
  // libavutil comes first because the other three depend on it, so when it is missing the error
  // names it and not a library that merely needs it. The first failure ends the loop and is
  // returned; if libavformat fails, for instance, libswresample is not tried. The list holds
  // pointers because a Library cannot be copied into it.
  for (Library* library : {&avutil, &avcodec, &avformat, &swresample}) TRY(library->open());
  // Reached only when all four opened; an empty Status means success.
  return {};
}

// Callers that build filter graphs use this in place of open_ffmpeg, not in addition to it, since
// it covers the same four libraries. Success means that all five are open.
Status open_ffmpeg_filters() {
  // The base libraries go first because libavfilter needs libavutil, and because frames passed
  // through a graph are allocated and freed with libavutil's functions. If one of them fails, its
  // error is returned and libavfilter is not tried. After an earlier open_ffmpeg this step only
  // reads the recorded outcomes.
  TRY(open_ffmpeg());
  // The last open decides the result, so its Status is returned as it is. A failure here leaves
  // the four base libraries open and usable for decoding.
  return avfilter.open();
}

} // namespace vornix::lazy

using vornix::lazy::avcodec;
using vornix::lazy::avfilter;
using vornix::lazy::avformat;
using vornix::lazy::avutil;
using vornix::lazy::swresample;

// libavutil
VORNIX_LAZY_FUNCTION(avutil, int, av_channel_layout_compare, (const AVChannelLayout* a, const AVChannelLayout* b), (a, b))
VORNIX_LAZY_FUNCTION(avutil, int, av_channel_layout_copy, (AVChannelLayout * dst, const AVChannelLayout* src), (dst, src))
VORNIX_LAZY_FUNCTION(avutil, void, av_channel_layout_default, (AVChannelLayout * layout, int channels), (layout, channels))
VORNIX_LAZY_FUNCTION(avutil, int, av_channel_layout_describe, (const AVChannelLayout* layout, char* buf, size_t size),
                     (layout, buf, size))
VORNIX_LAZY_FUNCTION(avutil, int, av_channel_layout_from_mask, (AVChannelLayout * layout, uint64_t mask), (layout, mask))
VORNIX_LAZY_FUNCTION(avutil, void, av_channel_layout_uninit, (AVChannelLayout * layout), (layout))
VORNIX_LAZY_FUNCTION(avutil, int, av_dict_count, (const AVDictionary* m), (m))
VORNIX_LAZY_FUNCTION(avutil, void, av_dict_free, (AVDictionary * *m), (m))
VORNIX_LAZY_FUNCTION(avutil, AVDictionaryEntry*, av_dict_get,
                     (const AVDictionary* m, const char* key, const AVDictionaryEntry* prev, int flags), (m, key, prev, flags))
VORNIX_LAZY_FUNCTION(avutil, int, av_dict_set, (AVDictionary * *m, const char* key, const char* value, int flags),
                     (m, key, value, flags))
VORNIX_LAZY_FUNCTION(avutil, AVFrame*, av_frame_alloc, (void), ())
VORNIX_LAZY_FUNCTION(avutil, void, av_frame_free, (AVFrame * *frame), (frame))
VORNIX_LAZY_FUNCTION(avutil, int, av_frame_ref, (AVFrame * dst, const AVFrame* src), (dst, src))
VORNIX_LAZY_FUNCTION(avutil, void, av_frame_unref, (AVFrame * frame), (frame))
VORNIX_LAZY_FUNCTION(avutil, void, av_free, (void* p), (p))
VORNIX_LAZY_FUNCTION(avutil, void, av_freep, (void* p), (p))
VORNIX_LAZY_FUNCTION(avutil, void*, av_malloc, (size_t size), (size))
VORNIX_LAZY_FUNCTION(avutil, AVSampleFormat, av_get_packed_sample_fmt, (AVSampleFormat format), (format))
VORNIX_LAZY_FUNCTION(avutil, const char*, av_get_sample_fmt_name, (AVSampleFormat format), (format))
VORNIX_LAZY_FUNCTION(avutil, int, av_sample_fmt_is_planar, (AVSampleFormat format), (format))
VORNIX_LAZY_FUNCTION(avutil, void, av_log_default_callback, (void* context, int level, const char* format, va_list args),
                     (context, level, format, args))
VORNIX_LAZY_FUNCTION(avutil, void, av_log_set_callback, (void (*callback)(void*, int, const char*, va_list)), (callback))
VORNIX_LAZY_FUNCTION(avutil, void, av_log_set_level, (int level), (level))
VORNIX_LAZY_FUNCTION(avutil, int, av_opt_set_double, (void* obj, const char* name, double val, int search_flags),
                     (obj, name, val, search_flags))
VORNIX_LAZY_FUNCTION(avutil, int, av_opt_set_int, (void* obj, const char* name, int64_t val, int search_flags),
                     (obj, name, val, search_flags))
VORNIX_LAZY_FUNCTION(avutil, int64_t, av_rescale_q, (int64_t a, AVRational bq, AVRational cq), (a, bq, cq))
VORNIX_LAZY_FUNCTION(avutil, int, av_strerror, (int code, char* buf, size_t size), (code, buf, size))

// libavcodec
VORNIX_LAZY_FUNCTION(avcodec, AVPacket*, av_packet_alloc, (void), ())
VORNIX_LAZY_FUNCTION(avcodec, void, av_packet_free, (AVPacket * *packet), (packet))
VORNIX_LAZY_FUNCTION(avcodec, void, av_packet_unref, (AVPacket * packet), (packet))
VORNIX_LAZY_FUNCTION(avcodec, uint8_t*, av_packet_get_side_data,
                     (const AVPacket* packet, enum AVPacketSideDataType type, size_t* size), (packet, type, size))
VORNIX_LAZY_FUNCTION(avcodec, AVCodecContext*, avcodec_alloc_context3, (const AVCodec* codec), (codec))
VORNIX_LAZY_FUNCTION(avcodec, const AVCodecDescriptor*, avcodec_descriptor_get, (AVCodecID id), (id))
VORNIX_LAZY_FUNCTION(avcodec, const AVCodec*, avcodec_find_decoder, (AVCodecID id), (id))
VORNIX_LAZY_FUNCTION(avcodec, void, avcodec_flush_buffers, (AVCodecContext * context), (context))
VORNIX_LAZY_FUNCTION(avcodec, int, av_get_bits_per_sample, (enum AVCodecID codec_id), (codec_id))
VORNIX_LAZY_FUNCTION(avcodec, void, avcodec_free_context, (AVCodecContext * *context), (context))
VORNIX_LAZY_FUNCTION(avcodec, const char*, avcodec_get_name, (AVCodecID id), (id))
VORNIX_LAZY_FUNCTION(avcodec, int, avcodec_open2, (AVCodecContext * context, const AVCodec* codec, AVDictionary** options),
                     (context, codec, options))
VORNIX_LAZY_FUNCTION(avcodec, int, avcodec_parameters_to_context, (AVCodecContext * context, const AVCodecParameters* par),
                     (context, par))
VORNIX_LAZY_FUNCTION(avcodec, int, avcodec_receive_frame, (AVCodecContext * context, AVFrame* frame), (context, frame))
VORNIX_LAZY_FUNCTION(avcodec, int, avcodec_send_packet, (AVCodecContext * context, const AVPacket* packet), (context, packet))
VORNIX_LAZY_FUNCTION(avcodec, void, avcodec_string, (char* buf, int size, AVCodecContext* context, int encode),
                     (buf, size, context, encode))

// libavformat
VORNIX_LAZY_FUNCTION(avformat, int, av_find_best_stream,
                     (AVFormatContext * ic, AVMediaType type, int wanted, int related, const AVCodec** decoder, int flags),
                     (ic, type, wanted, related, decoder, flags))
VORNIX_LAZY_FUNCTION(avformat, int, av_read_frame, (AVFormatContext * s, AVPacket* packet), (s, packet))
VORNIX_LAZY_FUNCTION(avformat, int, av_seek_frame, (AVFormatContext * s, int stream, int64_t timestamp, int flags),
                     (s, stream, timestamp, flags))
VORNIX_LAZY_FUNCTION(avformat, AVFormatContext*, avformat_alloc_context, (void), ())
VORNIX_LAZY_FUNCTION(avformat, void, avformat_close_input, (AVFormatContext * *s), (s))
VORNIX_LAZY_FUNCTION(avformat, int, avformat_find_stream_info, (AVFormatContext * ic, AVDictionary** options), (ic, options))
VORNIX_LAZY_FUNCTION(avformat, int, avformat_open_input,
                     (AVFormatContext * *ps, const char* url, const AVInputFormat* format, AVDictionary** options),
                     (ps, url, format, options))
VORNIX_LAZY_FUNCTION(avformat, int, avformat_seek_file,
                     (AVFormatContext * s, int stream, int64_t min_ts, int64_t ts, int64_t max_ts, int flags),
                     (s, stream, min_ts, ts, max_ts, flags))
VORNIX_LAZY_FUNCTION(avformat, AVIOContext*, avio_alloc_context,
                     (unsigned char* buffer, int size, int write_flag, void* opaque, int (*read)(void*, uint8_t*, int),
                      int (*write)(void*, uint8_t*, int), int64_t (*seek)(void*, int64_t, int)),
                     (buffer, size, write_flag, opaque, read, write, seek))
VORNIX_LAZY_FUNCTION(avformat, void, avio_context_free, (AVIOContext * *s), (s))
VORNIX_LAZY_FUNCTION(avformat, int, avio_feof, (AVIOContext * s), (s))

// libswresample
VORNIX_LAZY_FUNCTION(swresample, SwrContext*, swr_alloc, (void), ())
VORNIX_LAZY_FUNCTION(swresample, int, swr_alloc_set_opts2,
                     (SwrContext * *ps, AVChannelLayout* out_layout, AVSampleFormat out_format, int out_rate,
                      AVChannelLayout* in_layout, AVSampleFormat in_format, int in_rate, int log_offset, void* log_context),
                     (ps, out_layout, out_format, out_rate, in_layout, in_format, in_rate, log_offset, log_context))
VORNIX_LAZY_FUNCTION(swresample, int, swr_build_matrix2,
                     (const AVChannelLayout* in_layout, const AVChannelLayout* out_layout, double center, double surround,
                      double lfe, double maxval, double volume, double* matrix, ptrdiff_t stride, AVMatrixEncoding encoding,
                      void* log_context),
                     (in_layout, out_layout, center, surround, lfe, maxval, volume, matrix, stride, encoding, log_context))
VORNIX_LAZY_FUNCTION(swresample, int, swr_convert,
                     (SwrContext * s, uint8_t** out, int out_count, const uint8_t** in, int in_count),
                     (s, out, out_count, in, in_count))
VORNIX_LAZY_FUNCTION(swresample, void, swr_free, (SwrContext * *s), (s))
VORNIX_LAZY_FUNCTION(swresample, int, swr_init, (SwrContext * s), (s))

// libavfilter
VORNIX_LAZY_FUNCTION(avfilter, int, av_buffersink_get_frame, (AVFilterContext * sink, AVFrame* frame), (sink, frame))
VORNIX_LAZY_FUNCTION(avfilter, int, av_buffersrc_add_frame_flags, (AVFilterContext * source, AVFrame* frame, int flags),
                     (source, frame, flags))
VORNIX_LAZY_FUNCTION(avfilter, const AVFilter*, avfilter_get_by_name, (const char* name), (name))
VORNIX_LAZY_FUNCTION(avfilter, AVFilterGraph*, avfilter_graph_alloc, (void), ())
VORNIX_LAZY_FUNCTION(avfilter, int, avfilter_graph_config, (AVFilterGraph * graph, void* log_context), (graph, log_context))
VORNIX_LAZY_FUNCTION(avfilter, int, avfilter_graph_create_filter,
                     (AVFilterContext * *filter, const AVFilter* kind, const char* name, const char* args, void* opaque,
                      AVFilterGraph* graph),
                     (filter, kind, name, args, opaque, graph))
VORNIX_LAZY_FUNCTION(avfilter, void, avfilter_graph_free, (AVFilterGraph * *graph), (graph))
VORNIX_LAZY_FUNCTION(avfilter, int, avfilter_link,
                     (AVFilterContext * src, unsigned src_pad, AVFilterContext* dst, unsigned dst_pad),
                     (src, src_pad, dst, dst_pad))
