#pragma once

// The FFmpeg handles the decoder uses, each owned by one move-only wrapper. Nothing else in the
// component frees an FFmpeg object by hand.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

#include <cstdio>
#include <memory>
#include <string>

namespace vornix::av {

// FFmpeg's text for an error code.
std::string error_text(int code);

struct FormatDeleter {
  void operator()(AVFormatContext* p) const noexcept { avformat_close_input(&p); }
};
struct CodecDeleter {
  void operator()(AVCodecContext* p) const noexcept { avcodec_free_context(&p); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
};
struct FrameDeleter {
  void operator()(AVFrame* p) const noexcept { av_frame_free(&p); }
};
struct SwrDeleter {
  void operator()(SwrContext* p) const noexcept { swr_free(&p); }
};

using FormatPtr = std::unique_ptr<AVFormatContext, FormatDeleter>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;

// A file read through FFmpeg's buffered I/O with our own callbacks, so that opening the file is
// ours (the system's error text reaches the caller unchanged) and read-ahead is 64 KiB.
class FileIo {
public:
  static constexpr int kBufferSize = 65536;
  FileIo() = default;
  FileIo(FileIo&&) = delete;
  FileIo& operator=(FileIo&&) = delete;
  ~FileIo();

  // Opens the file; returns errno on failure, 0 on success.
  int open(const char* path);
  // The I/O context, made on first use (nullptr when FFmpeg is out of memory).
  AVIOContext* context();

private:
  static int read(void* opaque, uint8_t* buf, int size);
  static int64_t seek(void* opaque, int64_t offset, int whence);
  std::FILE* file_ = nullptr;
  int64_t size_ = -1;
  AVIOContext* io_ = nullptr;
};

} // namespace vornix::av
