/*
 * Opens a database file through two separate read-only SQLite connections and returns them as one
 * Database, whose writer slot is read-only too; the first open that fails ends the call.
 */
#include "db_reading.hpp"

#include "vornix/db/health.hpp"
#include "vornix/db/sql.hpp"

namespace vornix {

Result<Database> open_profile_database_for_reading(const std::filesystem::path& path) {
  auto writer = open_sqlite_connection(path, sql::OpenMode::ReadOnly);
  if (!writer) return fail(std::move(writer.error()));
  auto reader = open_sqlite_connection(path, sql::OpenMode::ReadOnly);
  if (!reader) return fail(std::move(reader.error()));
  Database db{.path = path, .writer = std::move(*writer), .reader = std::move(*reader), .interner = {}};
  return db;
}

} // namespace vornix
