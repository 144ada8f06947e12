#include <bzlib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "vornix/update/bsdiff.hpp"

namespace vornix::update {
namespace {

constexpr std::string_view kMagic = "BSDIFF40";
constexpr std::string_view kShort = "failed to fill whole buffer";
constexpr std::size_t kPiece = 1 << 20;

// One bzip2 stream over its block, decompressed as far as the reader asks.
class BzReader {
public:
  explicit BzReader(std::span<const std::uint8_t> block) : block_(block) {}
  ~BzReader() {
    if (open_) BZ2_bzDecompressEnd(&s_);
  }
  BzReader(const BzReader&) = delete;
  BzReader& operator=(const BzReader&) = delete;

  // Fills as much of `out` as the stream holds; fewer bytes only at the stream's end.
  Result<std::size_t> read(std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    TRY(read_into(out, n, got));
    return got;
  }

  // The same, with the bytes decompressed before a failure counted in `got`.
  Status read_into(std::uint8_t* out, std::size_t n, std::size_t& got) {
    got = 0;
    if (!open_) {
      if (BZ2_bzDecompressInit(&s_, 0, 0) != BZ_OK) return fail("bzip2: invalid data");
      open_ = true;
      s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(block_.data()));
      s_.avail_in = static_cast<unsigned>(std::min<std::size_t>(block_.size(), std::numeric_limits<unsigned>::max()));
      fed_ = s_.avail_in;
    }
    while (got < n && !ended_) {
      if (s_.avail_in == 0 && fed_ < block_.size()) {
        s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(block_.data() + fed_));
        s_.avail_in = static_cast<unsigned>(std::min<std::size_t>(block_.size() - fed_, std::numeric_limits<unsigned>::max()));
        fed_ += s_.avail_in;
      }
      const std::size_t want = std::min<std::size_t>(n - got, std::numeric_limits<unsigned>::max());
      s_.next_out = reinterpret_cast<char*>(out + got);
      s_.avail_out = static_cast<unsigned>(want);
      const bool input_left = s_.avail_in > 0;
      int rc = BZ2_bzDecompress(&s_);
      got += want - s_.avail_out;
      if (rc == BZ_STREAM_END) ended_ = true;
      else if (rc == BZ_DATA_ERROR_MAGIC) return fail("bzip2: bz2 header missing");
      else if (rc != BZ_OK) return fail("bzip2: invalid data");
      else if (!input_left && s_.avail_out == want) return fail("decompression not finished but EOF reached");
    }
    return {};
  }

private:
  std::span<const std::uint8_t> block_;
  bz_stream s_{};
  std::size_t fed_ = 0;
  bool open_ = false;
  bool ended_ = false;
};

// One stream decompressed on a thread of its own, up to kAhead pieces before the applier needs them, so
// that the diff and extra streams decode on two cores while the applier adds and copies. The bytes come
// out exactly as BzReader gives them, a failure only where the applier reaches it; a stream that lies
// about its length costs at most kAhead pieces beyond what the applier takes.
class StreamAhead {
public:
  explicit StreamAhead(std::span<const std::uint8_t> block)
      : reader_(block), thread_([this](std::stop_token stop) { run(stop); }) {}
  ~StreamAhead() {
    thread_.request_stop();
    cv_.notify_all();
  }
  StreamAhead(const StreamAhead&) = delete;
  StreamAhead& operator=(const StreamAhead&) = delete;

  // Hands the next n bytes to `use` (data, length), in one or more runs; "failed to fill whole buffer"
  // when the stream ends first, or the stream's own failure.
  template <class Use>
  Status take(std::size_t n, Use&& use) {
    while (n > 0) {
      if (at_ == current_.size()) TRY(next_piece());
      const std::size_t run = std::min(n, current_.size() - at_);
      use(current_.data() + at_, run);
      at_ += run;
      n -= run;
    }
    return {};
  }

private:
  static constexpr std::size_t kAhead = 4;

  Status next_piece() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !ready_.empty() || done_; });
    if (ready_.empty()) {
      if (failure_) return std::unexpected(*failure_);
      return fail(std::string(kShort));
    }
    current_ = std::move(ready_.front());
    ready_.pop_front();
    at_ = 0;
    cv_.notify_all();
    return {};
  }

  void run(std::stop_token stop) {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, stop, [&] { return ready_.size() < kAhead; });
        if (stop.stop_requested()) return;
      }
      Bytes piece(kPiece);
      std::size_t got = 0;
      Status read = reader_.read_into(piece.data(), piece.size(), got);
      piece.resize(got);
      std::lock_guard lock(mutex_);
      if (!piece.empty()) ready_.push_back(std::move(piece));
      if (!read) failure_ = read.error();
      if (!read || got < kPiece) {
        done_ = true;
        cv_.notify_all();
        return;
      }
      cv_.notify_all();
    }
  }

  BzReader reader_;
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<Bytes> ready_;
  std::optional<Error> failure_;
  bool done_ = false;
  Bytes current_; // the applier's piece, its own
  std::size_t at_ = 0;
  std::jthread thread_; // last: it starts once the rest is built, and is joined first
};

} // namespace

void encode_offt(std::int64_t v, std::uint8_t out[8]) {
  std::uint64_t mag = v < 0 ? (0 - static_cast<std::uint64_t>(v)) : static_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(mag >> (8 * i));
  if (v < 0) out[7] |= 0x80;
}

std::int64_t decode_offt(const std::uint8_t in[8]) {
  std::uint64_t w = 0;
  for (int i = 0; i < 8; ++i) w |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  auto mag = static_cast<std::int64_t>(w & 0x7fff'ffff'ffff'ffffull);
  return (w >> 63) ? -mag : mag;
}

Result<PatchHeader> parse_patch_header(std::span<const std::uint8_t> patch) {
  if (patch.size() < 32 || std::memcmp(patch.data(), kMagic.data(), 8) != 0) return fail("not a valid patch");
  PatchHeader h{decode_offt(patch.data() + 8), decode_offt(patch.data() + 16), decode_offt(patch.data() + 24)};
  const auto room = static_cast<std::uint64_t>(patch.size() - 32);
  if (h.control_length < 0 || h.diff_length < 0 || static_cast<std::uint64_t>(h.control_length) > room ||
      static_cast<std::uint64_t>(h.diff_length) > room - static_cast<std::uint64_t>(h.control_length))
    return fail("patch corrupted");
  return h;
}

Result<Bytes> apply_patch(std::span<const std::uint8_t> old_bytes, std::span<const std::uint8_t> patch,
                          std::uint64_t max_reserve) {
  const PatchHeader h = TRY(parse_patch_header(patch));
  const auto ctrl_len = static_cast<std::size_t>(h.control_length);
  const auto diff_len = static_cast<std::size_t>(h.diff_length);
  BzReader control(patch.subspan(32, ctrl_len));
  StreamAhead diff(patch.subspan(32 + ctrl_len, diff_len));
  StreamAhead extra(patch.subspan(32 + ctrl_len + diff_len));

  Bytes result;
  // A hostile header must not reserve the machine's memory: the reservation is only a hint.
  if (h.new_size > 0)
    result.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(h.new_size), max_reserve)));

  std::uint64_t p = 0;
  std::array<std::uint8_t, 24> raw{};
  for (;;) {
    auto got = TRY(control.read(raw.data(), raw.size()));
    if (got == 0) break;
    if (got != raw.size()) return fail(std::string(kShort));
    const ControlTriple t{decode_offt(raw.data()), decode_offt(raw.data() + 8), decode_offt(raw.data() + 16)};
    // A negative length can never be satisfied: the streams or the old file run out first.
    if (t.add < 0 || t.copy < 0) return fail(std::string(kShort));

    // The result grows in pieces as the streams give their bytes, so that a lying length costs no more
    // memory than the stream can back.
    auto add = static_cast<std::uint64_t>(t.add);
    while (add > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(add, kPiece));
      if (p > old_bytes.size() || old_bytes.size() - p < n) return fail(std::string(kShort));
      const std::uint8_t* o = old_bytes.data() + p;
      TRY(diff.take(n, [&](const std::uint8_t* d, std::size_t len) {
        const std::size_t at = result.size();
        result.resize(at + len);
        std::uint8_t* r = result.data() + at;
        for (std::size_t i = 0; i < len; ++i) r[i] = static_cast<std::uint8_t>(d[i] + o[i]);
        o += len;
      }));
      p += n;
      add -= n;
    }

    auto copy = static_cast<std::uint64_t>(t.copy);
    while (copy > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(copy, kPiece));
      TRY(extra.take(n, [&](const std::uint8_t* e, std::size_t len) { result.insert(result.end(), e, e + len); }));
      copy -= n;
    }

    if (t.seek < 0 ? p < static_cast<std::uint64_t>(-(t.seek + 1)) + 1
                   : p > std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(t.seek))
      return fail("invalid seek to a negative or overflowing position");
    p = t.seek < 0 ? p - (static_cast<std::uint64_t>(-(t.seek + 1)) + 1) : p + static_cast<std::uint64_t>(t.seek);
  }
  return result;
}

} // namespace vornix::update
