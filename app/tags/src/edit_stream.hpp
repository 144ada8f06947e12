#pragma once

// The stream TagLib reads and saves through. It reads the file from a descriptor and keeps every
// change TagLib makes (writes, inserts, removals) as a list of pieces over the untouched file, so
// that nothing reaches the disk while TagLib works: afterwards the edit is either a small span that
// can be written over the file where it is, or a new file made of the original's ranges and the new
// bytes, written beside it.

#include <taglib/tiostream.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix::tags_detail {

class EditStream final : public TagLib::IOStream {
public:
  // `fd` stays open and owned by the caller; `size` is the file's length when it was opened.
  EditStream(int fd, std::uint64_t size, std::string name);

  TagLib::FileName name() const override { return name_.c_str(); }
  TagLib::ByteVector readBlock(unsigned long length) override;
  void writeBlock(const TagLib::ByteVector& data) override;
  void insert(const TagLib::ByteVector& data, unsigned long start = 0, unsigned long replace = 0) override;
  void removeBlock(unsigned long start = 0, unsigned long length = 0) override;
  bool readOnly() const override { return false; }
  bool isOpen() const override { return fd_ >= 0; }
  void seek(long offset, Position p = Beginning) override;
  void clear() override {}
  long tell() const override { return static_cast<long>(pos_); }
  long length() override { return static_cast<long>(length_); }
  void truncate(long length) override;

  // The edited file's length.
  [[nodiscard]] std::uint64_t edited_length() const { return length_; }
  [[nodiscard]] std::uint64_t original_length() const { return original_; }
  // A read of the file that failed (TagLib sees it as the end of the file): the edit cannot be trusted.
  [[nodiscard]] bool read_failed() const { return read_failed_; }

  // Where the edit differs from the file, when it keeps the file's length and every untouched byte
  // where it was: [first, end) covers every changed byte. Nothing when the edit moves bytes; an
  // empty span when the edit changes nothing.
  struct Span {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
  };
  [[nodiscard]] std::optional<Span> changed_span();

  // The edited bytes of [first, first + length), or the original's (`edited` false).
  [[nodiscard]] Result<std::string> read_range(std::uint64_t first, std::uint64_t length, bool edited);

  // One stretch of the edited file: either bytes of the original file from `from`, or new bytes.
  struct Part {
    std::uint64_t at = 0; // offset in the edited file
    std::uint64_t length = 0;
    bool added = false;
    std::uint64_t from = 0; // offset in the original file, or in the new bytes
  };
  [[nodiscard]] std::vector<Part> parts() const;
  [[nodiscard]] const std::string& added_bytes() const { return added_; }

private:
  struct Piece {
    std::uint64_t length = 0;
    bool added = false;
    std::uint64_t from = 0;
  };
  void split_at(std::uint64_t at);
  void replace(std::uint64_t at, std::uint64_t remove, const char* data, std::uint64_t size);
  bool pread_all(char* out, std::uint64_t length, std::uint64_t offset);
  // The same for TagLib's reads, the small ones served from one larger read of the file around them.
  bool read_original(char* out, std::uint64_t length, std::uint64_t offset);

  int fd_;
  std::uint64_t original_;
  std::string name_;
  std::map<std::uint64_t, Piece> pieces_; // keyed by their offset in the edited file
  std::string added_;
  std::uint64_t length_;
  std::uint64_t pos_ = 0;
  bool read_failed_ = false;
  std::string window_; // bytes of the original file from window_at_
  std::uint64_t window_at_ = 0;
};

} // namespace vornix::tags_detail
