/*
 * Opens a database as a writer and a reader connection, after checking an existing file for damage
 * and trying to set a damaged one aside. Schema steps run last, through the writer, so callers
 * receive a database only when each of the opening steps succeeded. Shared use goes through a
 * guarded pointer and lock_db.
 */
#include "vornix/db/database.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "db_internal.hpp"
#include "vornix/base/clock.hpp"
#include "vornix/db/health.hpp"
#include "vornix/db/schema.hpp"

namespace vornix {
namespace fs = std::filesystem;

void db_log(std::string_view tag, std::string_view message) {
  std::string line = fmt::format("vornix-db [{}]: {}\n", tag, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

SharedDatabase share_database(Database db) { return std::make_shared<Guarded<Database>>(std::move(db)); }

Result<DbGuard> lock_db(Guarded<Database>& db) {
  auto g = db.lock();
  if (!g) return fail(std::move(g.error()).context("db lock"));
  return std::move(*g);
}

// Tests the pointer before dereferencing it, so an empty one becomes an error result.
Result<DbGuard> lock_db(const SharedDatabase& db) {
  if (!db) return fail("db lock: no hay base de datos abierta");
  return lock_db(*db);
}

Result<Database> open_database(const fs::path& path, const OpenOptions& options) {
  const Clock* clock = options.clock;
  const BusySeams seams{.clock = clock};
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(Error::from_code(ec));
  }

  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link, like a missing file, skips the check
  // and goes straight to opening.
  auto st = fs::symlink_status(path, ec);
  if (!ec && st.type() == fs::file_type::regular) {
    // Only a definite "not healthy" counts as damage. A quick check reads the whole file, so the
    // second one runs only when the first could not give an answer.
    auto first = checkpoint_and_quick_check_db(path, seams);
    // A check that fails to run leaves damaged false; only a completed check that answers no sets
    // it.
    bool damaged = first && !*first;
    if (!first) {
      auto second = quick_check_db(path, seams);
      damaged = second && !*second;
    }
    if (damaged) {
      // If the backup fails, no marker or log line is written and opening still goes on with the
      // same path.
      auto moved = backup_db_file(path, clock);
      if (moved) {
        (void)write_auto_heal_marker(path.has_parent_path() ? path.parent_path() : fs::path("."), *moved, clock);
        std::string line = auto_heal_log_line(*moved);
        std::fwrite(line.data(), 1, line.size(), stderr);
      }
    }
  }

  // The writer comes first because it may create the file, which a read-only connection cannot do.
  auto writer = open_sqlite_connection(path, sql::OpenMode::ReadWriteCreate, seams);
  if (!writer) return std::unexpected(std::move(writer.error()));
  if (auto b = writer->execute_batch(kWriterPragmas); !b) return std::unexpected(std::move(b.error()));

  auto reader = open_sqlite_connection(path, sql::OpenMode::ReadOnly, seams);
  if (!reader) return std::unexpected(std::move(reader.error()));
  if (auto b = reader->execute_batch(kReaderPragmas); !b) return std::unexpected(std::move(b.error()));

  Database db{.path = path, .writer = std::move(*writer), .reader = std::move(*reader), .interner = {}};
  if (auto s = run_schema_steps(db.writer); !s) return std::unexpected(std::move(s.error()));
  return db;
}

} // namespace vornix
