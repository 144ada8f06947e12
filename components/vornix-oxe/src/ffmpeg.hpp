#pragma once

// The decoder's FFmpeg helpers: error texts and a file read through our own callbacks (the handle
// wrappers are in ffmpeg_handles.hpp).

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

#include "vornix/oxe/ffmpeg_handles.hpp"

namespace vornix::av {

// FFmpeg's text for an error code.
std::string error_text(int code);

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
