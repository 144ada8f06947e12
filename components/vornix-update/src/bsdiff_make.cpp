#include <bzlib.h>
#include <divsufsort.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "vornix/update/bsdiff.hpp"

namespace vornix::update {
namespace {

constexpr std::int64_t kSmallMatch = 12;
constexpr std::int64_t kMismatchCount = 8;
constexpr std::int64_t kLongSuffix = 256;
constexpr std::size_t kDiffPiece = 4096;
constexpr std::size_t kBuckets = 256 * 257 + 1;

using Span = std::span<const std::uint8_t>;

// The suffix array of the old file (the empty suffix first) and, per two-byte prefix, where its
// suffixes begin: a search starts inside the range that shares the first two bytes sought.
struct Index {
  Span old;
  std::vector<std::int32_t> sa;
  std::vector<std::int32_t> bucket_start; // kBuckets + 1 running totals

  static std::size_t key(Span s) {
    if (s.empty()) return 0;
    if (s.size() == 1) return 1 + s[0] * 257u;
    return 1 + s[0] * 257u + 1 + s[1];
  }
};

Result<Index> build_index(Span old) {
  Index ix{old, std::vector<std::int32_t>(old.size() + 1), std::vector<std::int32_t>(kBuckets + 1, 0)};
  ix.sa[0] = static_cast<std::int32_t>(old.size());
  if (!old.empty() && divsufsort(old.data(), ix.sa.data() + 1, static_cast<saidx_t>(old.size())) != 0)
    return fail("no se pudo ordenar el archivo antiguo");
  for (std::int32_t s : ix.sa) ++ix.bucket_start[Index::key(old.subspan(static_cast<std::size_t>(s))) + 1];
  for (std::size_t i = 1; i <= kBuckets; ++i) ix.bucket_start[i] += ix.bucket_start[i - 1];
  return ix;
}

std::int64_t match_length(Span a, Span b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return static_cast<std::int64_t>(i);
}

struct Match {
  std::int64_t pos = 0;
  std::int64_t len = 0;
};

// The longest match of `want` in the old file, by binary search within its two-byte bucket.
Match search(const Index& ix, Span want) {
  if (want.size() < 2) return {};
  const std::size_t k = Index::key(want);
  std::int64_t st = ix.bucket_start[k], en = ix.bucket_start[k + 1] - 1;
  if (en < st) return {};
  const Span old = ix.old;
  while (en - st >= 2) {
    const std::int64_t x = st + (en - st) / 2;
    const auto off = static_cast<std::size_t>(ix.sa[static_cast<std::size_t>(x)]);
    const std::size_t n = std::min(old.size() - off, want.size());
    if (std::memcmp(old.data() + off, want.data(), n) < 0) st = x;
    else en = x;
  }
  const auto a = static_cast<std::size_t>(ix.sa[static_cast<std::size_t>(st)]);
  const auto b = static_cast<std::size_t>(ix.sa[static_cast<std::size_t>(en)]);
  const std::int64_t la = match_length(old.subspan(a), want), lb = match_length(old.subspan(b), want);
  return la >= lb ? Match{static_cast<std::int64_t>(a), la} : Match{static_cast<std::int64_t>(b), lb};
}

// One scan of the bsdiff 4 search over `nw` (a whole new file or one section) against the old file.
void scan(const Index& ix, Span nw, std::vector<ControlTriple>& out) {
  const Span old = ix.old;
  const auto oldsize = static_cast<std::int64_t>(old.size());
  const auto newsize = static_cast<std::int64_t>(nw.size());
  if (newsize == 0) return;
  auto agrees = [&](std::int64_t j, std::int64_t offset) {
    const std::int64_t o = j + offset;
    return o >= 0 && o < oldsize && old[static_cast<std::size_t>(o)] == nw[static_cast<std::size_t>(j)];
  };

  std::int64_t lastscan = 0, lastpos = 0, lastoffset = 0;
  std::int64_t j = 0;
  while (true) {
    // Look for the next alignment from j.
    std::int64_t m = 0, counted = j;
    Match found{oldsize, 0};
    bool at_end = false;
    for (;;) {
      if (j >= newsize - kSmallMatch) {
        at_end = true;
        break;
      }
      const Match mt = search(ix, nw.subspan(static_cast<std::size_t>(j)));
      for (counted = std::max(counted, j); counted < j + mt.len; ++counted)
        if (agrees(counted, lastoffset)) ++m;
      if (mt.len == 0) {
        ++j;
        m = 0;
        continue;
      }
      if (mt.len <= kSmallMatch || mt.len == m) {
        j += mt.len;
        m = 0;
        continue;
      }
      if (mt.len > m + kMismatchCount) {
        found = mt;
        break;
      }
      std::int64_t step = 1;
      if (mt.len > kLongSuffix) {
        // The last position inside the match from which the search still gives the same match.
        std::int64_t lo = 1, hi = mt.len - 1;
        step = 1;
        while (lo <= hi) {
          const std::int64_t mid = lo + (hi - lo) / 2;
          const Match again = search(ix, nw.subspan(static_cast<std::size_t>(j + mid)));
          if (again.pos == mt.pos + mid && again.len == mt.len - mid) {
            step = mid;
            lo = mid + 1;
          } else {
            hi = mid - 1;
          }
        }
      }
      for (std::int64_t i = 0; i < step; ++i)
        if (j + i < counted && agrees(j + i, lastoffset)) --m;
      j += step;
    }
    const std::int64_t scanpos = at_end ? newsize : j;
    const std::int64_t pos = at_end ? oldsize : found.pos;

    // Extend the current alignment forwards and the new one backwards.
    std::int64_t s = 0, sf = 0, lenf = 0;
    for (std::int64_t i = 0; lastscan + i < scanpos && lastpos + i < oldsize;) {
      if (old[static_cast<std::size_t>(lastpos + i)] == nw[static_cast<std::size_t>(lastscan + i)]) ++s;
      ++i;
      if (s * 2 - i > sf * 2 - lenf) {
        sf = s;
        lenf = i;
      }
    }
    std::int64_t lenb = 0;
    if (!at_end) {
      std::int64_t sb = 0;
      s = 0;
      for (std::int64_t i = 1; scanpos >= lastscan + i && pos >= i; ++i) {
        if (old[static_cast<std::size_t>(pos - i)] == nw[static_cast<std::size_t>(scanpos - i)]) ++s;
        if (s * 2 - i > sb * 2 - lenb) {
          sb = s;
          lenb = i;
        }
      }
    }
    if (lastscan + lenf > scanpos - lenb) {
      const std::int64_t overlap = (lastscan + lenf) - (scanpos - lenb);
      std::int64_t ss = 0, lens = 0;
      s = 0;
      for (std::int64_t i = 0; i < overlap; ++i) {
        if (nw[static_cast<std::size_t>(lastscan + lenf - overlap + i)] ==
            old[static_cast<std::size_t>(lastpos + lenf - overlap + i)])
          ++s;
        if (nw[static_cast<std::size_t>(scanpos - lenb + i)] == old[static_cast<std::size_t>(pos - lenb + i)]) --s;
        if (s > ss) {
          ss = s;
          lens = i + 1;
        }
      }
      lenf += lens - overlap;
      lenb -= lens;
    }
    out.push_back({lenf, (scanpos - lenb) - (lastscan + lenf), (pos - lenb) - (lastpos + lenf)});
    if (at_end) return;
    lastscan = scanpos - lenb;
    lastpos = pos - lenb;
    lastoffset = pos - scanpos;
    j = scanpos + found.len;
  }
}

// A bzip2 compressor writing into memory.
class BzWriter {
public:
  BzWriter() {
    if (BZ2_bzCompressInit(&s_, 6, 0, 30) == BZ_OK) open_ = true;
  }
  ~BzWriter() {
    if (open_) BZ2_bzCompressEnd(&s_);
  }
  BzWriter(const BzWriter&) = delete;
  BzWriter& operator=(const BzWriter&) = delete;

  Status write(const std::uint8_t* data, std::size_t n) {
    if (!open_) return fail("bzip2: no se pudo iniciar el compresor");
    s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
    s_.avail_in = static_cast<unsigned>(n);
    while (s_.avail_in > 0) TRY(pump(BZ_RUN));
    return {};
  }
  Result<Bytes> finish() {
    if (!open_) return fail("bzip2: no se pudo iniciar el compresor");
    s_.avail_in = 0;
    for (;;) {
      auto rc = TRY(pump(BZ_FINISH));
      if (rc == BZ_STREAM_END) break;
    }
    out_.resize(used_);
    return std::move(out_);
  }

private:
  Result<int> pump(int action) {
    if (out_.size() - used_ < 65536) out_.resize(std::max<std::size_t>(out_.size() * 2, used_ + 65536));
    s_.next_out = reinterpret_cast<char*>(out_.data() + used_);
    s_.avail_out = static_cast<unsigned>(out_.size() - used_);
    const unsigned before = s_.avail_out;
    int rc = BZ2_bzCompress(&s_, action);
    used_ += before - s_.avail_out;
    if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK && rc != BZ_STREAM_END) return fail("bzip2: error al comprimir");
    return rc;
  }
  bz_stream s_{};
  Bytes out_;
  std::size_t used_ = 0;
  bool open_ = false;
};

} // namespace

Result<std::vector<ControlTriple>> diff_triples(Span old_bytes, Span new_bytes, const MakeOptions& options) {
  if (old_bytes.size() > kMaxOldSize) return fail("source data is too large to be indexed");
  const Index ix = TRY(build_index(old_bytes));
  std::vector<ControlTriple> triples;
  if (new_bytes.size() <= kSectionSize) {
    scan(ix, new_bytes, triples);
    return triples;
  }
  const std::size_t sections = (new_bytes.size() + kSectionSize - 1) / kSectionSize;
  std::vector<std::vector<ControlTriple>> parts(sections);
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < sections; i = next++) {
      const std::size_t start = i * kSectionSize;
      scan(ix, new_bytes.subspan(start, std::min(kSectionSize, new_bytes.size() - start)), parts[i]);
      std::int64_t back = 0;
      for (const auto& t : parts[i]) back += t.add + t.seek;
      parts[i].push_back({0, 0, -back});
    }
  };
  unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, sections));
  {
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
  }
  for (auto& part : parts) triples.insert(triples.end(), part.begin(), part.end());
  return triples;
}

Result<Bytes> encode_patch(Span old_bytes, Span new_bytes, std::span<const ControlTriple> triples) {
  BzWriter control, diff, extra;
  std::uint64_t p = 0, q = 0;
  std::uint8_t raw[24];
  std::uint8_t piece[kDiffPiece];
  for (const auto& t : triples) {
    encode_offt(t.add, raw);
    encode_offt(t.copy, raw + 8);
    encode_offt(t.seek, raw + 16);
    TRY(control.write(raw, sizeof raw));
    for (std::int64_t done = 0; done < t.add;) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(t.add - done, kDiffPiece));
      for (std::size_t i = 0; i < n; ++i) piece[i] = static_cast<std::uint8_t>(new_bytes[q + i] - old_bytes[p + i]);
      TRY(diff.write(piece, n));
      p += n;
      q += n;
      done += static_cast<std::int64_t>(n);
    }
    if (t.copy > 0) TRY(extra.write(new_bytes.data() + q, static_cast<std::size_t>(t.copy)));
    q += static_cast<std::uint64_t>(t.copy);
    p += static_cast<std::uint64_t>(t.seek);
  }
  const Bytes c = TRY(control.finish());
  const Bytes d = TRY(diff.finish());
  const Bytes e = TRY(extra.finish());
  Bytes patch(32);
  std::memcpy(patch.data(), "BSDIFF40", 8);
  encode_offt(static_cast<std::int64_t>(c.size()), patch.data() + 8);
  encode_offt(static_cast<std::int64_t>(d.size()), patch.data() + 16);
  encode_offt(static_cast<std::int64_t>(new_bytes.size()), patch.data() + 24);
  patch.reserve(32 + c.size() + d.size() + e.size());
  patch.insert(patch.end(), c.begin(), c.end());
  patch.insert(patch.end(), d.begin(), d.end());
  patch.insert(patch.end(), e.begin(), e.end());
  return patch;
}

Result<Bytes> make_patch(Span old_bytes, Span new_bytes, const MakeOptions& options) {
  const auto triples = TRY(diff_triples(old_bytes, new_bytes, options));
  return encode_patch(old_bytes, new_bytes, triples);
}

} // namespace vornix::update
