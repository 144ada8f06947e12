#pragma once

// Synthetic Chromaprint texts on library tracks, shaped like a real library's for the duplicate scan: 940 words
// (120 s of audio), bit-flipped copies in the same bucket, skewed buckets (30 % of the rows in buckets of about
// 150) and one bucket of 300, over the scan's cap.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "vornix/analysis/chromaprint.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/rows.hpp"
#include "vornix/db/track_updates.hpp"

namespace vornix::bench {

inline constexpr std::size_t kFingerprintWords = 940;

struct FingerprintRng {
  std::uint64_t s;
  std::uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<std::uint32_t>(s >> 16);
  }
};

// The ids of the library's tracks in rowid order.
inline std::vector<std::string> track_ids_by_rowid(Database& db) {
  std::vector<std::string> ids;
  auto st = must(db.writer.prepare("SELECT id FROM tracks ORDER BY rowid"), "ids");
  while (must(st.step(), "step")) ids.push_back(must(read_column<std::string>(st, 0), "id"));
  return ids;
}

// Writes a Chromaprint text on each of `ids`, in one transaction, then folds the log into the file.
inline void write_fingerprints(Database& db, const std::vector<std::string>& ids) {
  FingerprintRng rng{0x9E3779B97F4A7C15ull};
  const std::size_t hot = std::max<std::size_t>(1, ids.size() * 3 / 10 / 150);
  std::vector<ChromaprintWords> recent(16);
  must(db.writer.execute_batch("BEGIN"), "begin");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ChromaprintWords w;
    if (i >= 300 && i % 20 == 0) {
      w = recent[(i - 7) % 16]; // a copy with about 1 % of its bits turned over
      for (std::size_t k = 0; k < kFingerprintWords * 32 / 100; ++k)
        w[1 + rng.next() % (kFingerprintWords - 1)] ^= 1u << (rng.next() % 32);
    } else {
      w.resize(kFingerprintWords);
      for (auto& v : w) v = rng.next();
      std::uint32_t bucket;
      if (i < 300) bucket = 0xBEEF;
      else if (i % 10 < 3) bucket = static_cast<std::uint32_t>(0x1000 + rng.next() % hot);
      else bucket = rng.next() & 0xFFFF;
      w[0] = (bucket << 16) | (w[0] & 0xFFFF);
    }
    must(set_track_acoustic_fingerprint(db, ids[i], format_chromaprint_text(w)), "fingerprint");
    recent[i % 16] = std::move(w);
  }
  must(db.writer.execute_batch("COMMIT"), "commit");
  // The seeding's log is folded into the file now, not by the scan's first write.
  must(db.writer.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
}

} // namespace vornix::bench
