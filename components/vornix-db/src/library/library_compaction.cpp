/*
 * Gives the unused pages of the database file back in bounded batches, each in a library turn of
 * its own. A file that is not in incremental mode is first rewritten whole, on a separate
 * connection and outside any turn. The loop then runs until a turn frees nothing, adding up the
 * pages for the report.
 */
#include "vornix/db/library_compaction.hpp"

#include "vornix/db/health.hpp"
#include "vornix/db/library_reader.hpp"

namespace vornix {

namespace {

constexpr std::int64_t kIncrementalVacuum = 2;

Result<std::int64_t> free_pages(Database& db) { return db.writer.query_int64("PRAGMA freelist_count"); }

} // namespace

Result<CompactionReport> compact_library(Guarded<Database>& library) {
  CompactionReport report;
  std::filesystem::path path;
  const auto mode = TRY(TRY(library_turn(library, [&](Database& db) {
    // Copied out because the rewrite needs the path after this turn has ended.
    path = db.path;
    return db.writer.query_int64("PRAGMA auto_vacuum");
  })));
  if (mode != kIncrementalVacuum) {
    // Once per file: the rewrite that lets it give pages back in turns from now on.
    auto own = TRY(open_sqlite_connection(path, sql::OpenMode::ReadWriteCreate));
    // The order matters: on a database that already has tables, SQLite applies the new auto_vacuum
    // mode only when the VACUUM after it rebuilds the file.
    TRY(own.execute_batch("PRAGMA busy_timeout=15000; PRAGMA auto_vacuum=INCREMENTAL; VACUUM; PRAGMA wal_checkpoint(TRUNCATE);"));
  }
  report.incremental = true;
  for (;;) {
    const auto freed = TRY(TRY(library_turn(library, [](Database& db) -> Result<std::int64_t> {
      const auto before = TRY(free_pages(db));
      if (before == 0) return std::int64_t{0};
      TRY(db.writer.execute_batch("PRAGMA incremental_vacuum(" + std::to_string(kCompactionTurnPages) + ");"));
      return before - TRY(free_pages(db));
    })));
    // Also ends the loop when the free list did not shrink or grew, so a vacuum without effect
    // cannot spin forever.
    if (freed <= 0) break;
    report.pages_freed += static_cast<std::uint64_t>(freed);
  }
  return report;
}

} // namespace vornix
