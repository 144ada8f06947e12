#pragma once

// Giving the library file's free pages back, without holding the library for the whole file.

#include <cstdint>

#include "vornix/base/error.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/db/database.hpp"

namespace vornix {

struct CompactionReport {
  bool incremental = false;      // the file gives its pages back in turns (auto_vacuum = INCREMENTAL)
  std::uint64_t pages_freed = 0; // the pages the file gave back
};

// Pages given back per turn of the library's lock (8 MiB of 4 KiB pages).
inline constexpr std::int64_t kCompactionTurnPages = 2048;

// Any thread, without the library's lock held. A file that keeps its free-page list in turns gives those pages
// back kCompactionTurnPages at a time, each turn a short hold of the lock. A file of an earlier version, which
// cannot, is rewritten once by VACUUM on a connection of its own, outside the library's lock (the pages keep
// answering through the write-ahead log meanwhile; writers wait on SQLite's busy timeout), and gives its pages
// back in turns from then on.
[[nodiscard]] Result<CompactionReport> compact_library(Guarded<Database>& library);

} // namespace vornix
