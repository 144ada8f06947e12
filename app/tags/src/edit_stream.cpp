/*
 * Keeps an edited file as an ordered map of pieces, keyed by their offset in the edited file, each
 * pointing either into the original behind the descriptor or into added_, a buffer that only
 * grows. Writes, inserts, removals and length changes go through replace, which cuts the pieces at
 * the edges of the change, drops what lies between and shifts what follows. Reads walk the same
 * pieces from pos_, relying on them to cover [0, length_) without gap or overlap. After a save,
 * changed_span tells whether the edit fits over the file; otherwise parts and added_bytes describe
 * the whole new file.
 */
#include "edit_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vornix::tags_detail {

EditStream::EditStream(int fd, std::uint64_t size, std::string name)
    : fd_(fd), original_(size), name_(std::move(name)), length_(size) {
  if (size > 0) pieces_.emplace(0, Piece{.length = size, .added = false, .from = 0});
}

// True only when the whole length arrived: short reads are continued, interrupted ones retried,
// and the end of the file before that counts as a failure. pread leaves the descriptor's own
// offset alone.
bool EditStream::pread_all(char* out, std::uint64_t length, std::uint64_t offset) {
  while (length > 0) {
    const ssize_t n = ::pread(fd_, out, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    length -= static_cast<std::uint64_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool EditStream::read_original(char* out, std::uint64_t length, std::uint64_t offset) {
  // TagLib reads a file in many small pieces (a frame's header, a box's size): one system call each is most of
  // the time a library import spends reading tags.
  constexpr std::uint64_t kWindow = 16 * 1024;
  if (length > kWindow / 4) return pread_all(out, length, offset);
  const auto inside = [&] { return offset >= window_at_ && offset + length <= window_at_ + window_.size(); };
  if (!inside()) {
    // The window begins at the asked offset and stops at the file's end: at 99,000 in a file of
    // 100,000 bytes it holds 1,000, and past the end none.
    const std::uint64_t want = std::min(kWindow, original_ > offset ? original_ - offset : 0);
    window_.resize(want);
    window_at_ = offset;
    // A refill that fails empties the window, so that half-read bytes are not served later; the
    // exact range is then tried alone.
    if (want < length || !pread_all(window_.data(), want, offset)) {
      window_.clear();
      return pread_all(out, length, offset);
    }
  }
  std::memcpy(out, window_.data() + (offset - window_at_), length);
  return true;
}

TagLib::ByteVector EditStream::readBlock(unsigned long length) {
  if (pos_ >= length_ || length == 0) return {};
  const std::uint64_t want = std::min<std::uint64_t>(length, length_ - pos_);
  TagLib::ByteVector out(static_cast<unsigned int>(want), '\0');
  char* dest = out.data();
  std::uint64_t at = pos_;
  std::uint64_t left = want;
  // The piece holding `at` is the last one starting at or before it: with pieces at 0 and 100,
  // offset 40 finds 100 and steps back to 0. The check on pos_ above guarantees there is one.
  auto it = std::prev(pieces_.upper_bound(at));
  while (left > 0 && it != pieces_.end()) {
    const std::uint64_t within = at - it->first;
    const std::uint64_t n = std::min(left, it->second.length - within);
    if (it->second.added) {
      std::memcpy(dest, added_.data() + it->second.from + within, n);
    } else if (!read_original(dest, n, it->second.from + within)) {
      // The caller gets the bytes read so far, which looks like the end of the file; only this
      // flag tells the two apart.
      read_failed_ = true;
      out.resize(static_cast<unsigned int>(want - left));
      pos_ = at;
      return out;
    }
    dest += n;
    at += n;
    left -= n;
    ++it;
  }
  pos_ = at;
  return out;
}

// Makes a piece begin exactly at `at` without changing a byte: one of 100 bytes from 0, split at
// 40, becomes 40 from 0 and 60 from 40. The file's two ends need no cut.
void EditStream::split_at(std::uint64_t at) {
  if (at == 0 || at >= length_) return;
  auto it = std::prev(pieces_.upper_bound(at));
  if (it->first == at) return;
  const std::uint64_t within = at - it->first;
  Piece tail{.length = it->second.length - within, .added = it->second.added, .from = it->second.from + within};
  it->second.length = within;
  pieces_.emplace(at, tail);
}

void EditStream::replace(std::uint64_t at, std::uint64_t remove, const char* data, std::uint64_t size) {
  // Writing past the end first fills the gap with zeros, as a file would.
  if (at > length_) {
    const std::string zeros(at - length_, '\0');
    replace(length_, 0, zeros.data(), zeros.size());
  }
  remove = std::min(remove, length_ - at);
  split_at(at);
  split_at(at + remove);
  pieces_.erase(pieces_.lower_bound(at), pieces_.lower_bound(at + remove));
  if (size != remove) {
    // Everything after the change moves: rekey it (rare: a save inserts or removes a few times).
    std::vector<std::pair<std::uint64_t, Piece>> moved(pieces_.lower_bound(at), pieces_.end());
    pieces_.erase(pieces_.lower_bound(at), pieces_.end());
    // The keys left are at least at + remove, so this does not wrap: replacing 20 bytes at 10 with
    // 30 moves the piece at 30 to 40.
    for (auto& [key, piece] : moved) pieces_.emplace(key - remove + size, piece);
    length_ = length_ - remove + size;
  }
  if (size > 0) {
    // `from` is taken before the append, while the buffer's size is still where the new bytes will
    // begin.
    pieces_.emplace(at, Piece{.length = size, .added = true, .from = added_.size()});
    added_.append(data, size);
  }
}

void EditStream::writeBlock(const TagLib::ByteVector& data) {
  replace(pos_, data.size(), data.data(), data.size());
  pos_ += data.size();
}

void EditStream::insert(const TagLib::ByteVector& data, unsigned long start, unsigned long replace_length) {
  replace(start, replace_length, data.data(), data.size());
  pos_ = start + data.size();
}

void EditStream::removeBlock(unsigned long start, unsigned long length) {
  // Without this, replace would fill the gap up to `start` with zeros and a removal would lengthen
  // the file.
  if (start >= length_) return;
  replace(start, length, nullptr, 0);
}

void EditStream::seek(long offset, Position p) {
  long base = 0;
  if (p == Current) base = static_cast<long>(pos_);
  if (p == End) base = static_cast<long>(length_);
  pos_ = static_cast<std::uint64_t>(std::max<long>(0, base + offset));
}

void EditStream::truncate(long length) {
  const auto wanted = static_cast<std::uint64_t>(std::max<long>(0, length));
  if (wanted < length_) replace(wanted, length_ - wanted, nullptr, 0);
  else if (wanted > length_) replace(wanted, 0, nullptr, 0);
}

std::optional<EditStream::Span> EditStream::changed_span() {
  if (length_ != original_) return std::nullopt;
  // Starts inverted so that min and max work from the first changed piece. Pieces are never empty,
  // so an end still at 0 means no change.
  Span span{.first = length_, .end = 0};
  for (const auto& [at, piece] : pieces_) {
    if (!piece.added) {
      if (piece.from != at) return std::nullopt;
      continue;
    }
    // New bytes equal to the old ones change nothing (TagLib writes back what it did not change).
    std::string old(piece.length, '\0');
    if (!pread_all(old.data(), piece.length, at)) return std::nullopt;
    if (std::memcmp(old.data(), added_.data() + piece.from, piece.length) == 0) continue;
    span.first = std::min(span.first, at);
    span.end = std::max(span.end, at + piece.length);
  }
  if (span.end == 0) return Span{};
  return span;
}

Result<std::string> EditStream::read_range(std::uint64_t first, std::uint64_t length, bool edited) {
  std::string out(length, '\0');
  if (!edited) {
    if (!pread_all(out.data(), length, first)) return fail(Error::from_errno(errno ? errno : EIO, "leer el archivo"));
    return out;
  }
  // Goes through readBlock, which moves the shared position; it is put back afterwards.
  const std::uint64_t keep = pos_;
  seek(static_cast<long>(first));
  const TagLib::ByteVector bytes = readBlock(static_cast<unsigned long>(length));
  pos_ = keep;
  if (bytes.size() != length) return fail(Error::from_errno(EIO, "leer el archivo"));
  std::memcpy(out.data(), bytes.data(), length);
  return out;
}

std::vector<EditStream::Part> EditStream::parts() const {
  std::vector<Part> out;
  out.reserve(pieces_.size());
  for (const auto& [at, piece] : pieces_)
    out.push_back({.at = at, .length = piece.length, .added = piece.added, .from = piece.from});
  return out;
}

} // namespace vornix::tags_detail
