/*
 * Feeds FFmpeg from a stdio handle through callbacks and turns its error codes into text. open()
 * has to succeed before the context is read from, since the callbacks work on the handle it leaves
 * behind. The context holds a raw pointer to its FileIo, which must therefore outlive every reader
 * of it.
 */
#include "ffmpeg.hpp"

#include <cerrno>

namespace vornix::av {

std::string error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
  return buf;
}

FileIo::~FileIo() {
  // Takes the buffer from the context, as FFmpeg may have replaced the one allocated at first.
  if (io_ != nullptr) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  if (file_ != nullptr) std::fclose(file_);
}

int FileIo::open(const char* path) {
  file_ = std::fopen(path, "rbe");
  if (file_ == nullptr) return errno;
  // Large reads come from FFmpeg's own buffer; stdio's would only copy twice.
  std::setvbuf(file_, nullptr, _IONBF, 0);
  if (std::fseek(file_, 0, SEEK_END) == 0) size_ = ftello(file_);
  std::fseek(file_, 0, SEEK_SET);
  return 0;
}

AVIOContext* FileIo::context() {
  if (io_ != nullptr) return io_;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
  if (buffer == nullptr) return nullptr;
  io_ = avio_alloc_context(buffer, kBufferSize, 0, this, &FileIo::read, nullptr, &FileIo::seek);
  if (io_ == nullptr) av_free(buffer);
  return io_;
}

int FileIo::read(void* opaque, uint8_t* buf, int size) {
  auto* self = static_cast<FileIo*>(opaque);
  std::size_t n = std::fread(buf, 1, static_cast<std::size_t>(size), self->file_);
  if (n == 0) return std::ferror(self->file_) != 0 ? AVERROR(EIO) : AVERROR_EOF;
  return static_cast<int>(n);
}

int64_t FileIo::seek(void* opaque, int64_t offset, int whence) {
  auto* self = static_cast<FileIo*>(opaque);
  if ((whence & AVSEEK_SIZE) != 0) return self->size_ >= 0 ? self->size_ : AVERROR(ENOSYS);
  whence &= ~AVSEEK_FORCE;
  if (fseeko(self->file_, offset, whence) != 0) return AVERROR(errno);
  // A sticky error flag would make read() report a later plain end of file as EIO.
  std::clearerr(self->file_);
  return ftello(self->file_);
}

} // namespace vornix::av
