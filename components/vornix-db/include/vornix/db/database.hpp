#pragma once

#include <filesystem>
#include <memory>

#include "vornix/base/error.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/db/health.hpp"
#include "vornix/db/sql.hpp"
#include "vornix/db/track.hpp"

namespace vornix {

class Clock;
struct WalFolder;
class SearchMemo;

// What the library search keeps in memory beside a handle (search.hpp).
[[nodiscard]] std::shared_ptr<SearchMemo> make_search_memo();

// The handle of one open library file. The application keeps it inside one
// Guarded (SharedDatabase); every store operation takes `Database&` obtained
// from the locked view (lock_db) and picks its connection itself. Programs that
// own a handle alone (command-line tool, QA runners) may use it directly.
struct Database {
  std::filesystem::path path;
  // Declared before the writer, whose update hook feeds it, so that it outlives it.
  std::shared_ptr<SearchMemo> search_memo = make_search_memo();
  sql::Connection writer; // read-write, WAL, foreign keys on; every write and schema step
  sql::Connection reader; // read-only, query_only=ON; sees committed data only
  TrackTextInterner interner;
  // Folds the write-ahead log into the file when the writer's commits ask for it, on a thread and connection of its
  // own; the handle's end waits for a fold under way. None on a read-only handle.
  std::shared_ptr<WalFolder> folder;
};

using SharedDatabase = std::shared_ptr<Guarded<Database>>;
using DbGuard = Guarded<Database>::Locked;

[[nodiscard]] SharedDatabase share_database(Database db);

// Any thread. Fails with "db lock: poisoned lock: another task failed inside" once a holder
// died inside; the mutex is released again at once and the poisoning lasts for the handle's life.
[[nodiscard]] Result<DbGuard> lock_db(Guarded<Database>& db);
[[nodiscard]] Result<DbGuard> lock_db(const SharedDatabase& db);

inline constexpr std::string_view kWriterPragmas =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=15000; PRAGMA foreign_keys=ON; "
    "PRAGMA cache_size=-64000; PRAGMA temp_store=MEMORY; PRAGMA wal_checkpoint(PASSIVE);";
inline constexpr std::string_view kReaderPragmas = "PRAGMA cache_size=-64000; PRAGMA temp_store=MEMORY; PRAGMA query_only=ON;";

struct OpenOptions {
  // Stamps of backups and markers, and the waits of the busy retries.
  const Clock* clock = nullptr;
  // The open leaves the whole-file check to its caller, who runs check_library_file_beside once the handle
  // serves (damage that shows in the schema steps is still checked and healed at once).
  bool check_beside = false;
};

// Creates the folder, moves a damaged file aside (auto-heal), opens the writer and the
// reader and runs every schema step in order. Returns the cause unchanged on failure.
// The whole-file health check runs only while whole_file_check_due(path) says so, and not at all
// with check_beside.
[[nodiscard]] Result<Database> open_database(const std::filesystem::path& path, const OpenOptions& options = {});

// Any thread, no lock: the whole-file checks of an open (the quick check, then the checkpoint and quick check
// when the first cannot answer) on connections of their own, while the library's handle goes on serving.
// True when one found the file damaged; a check that cannot run counts as healthy.
[[nodiscard]] bool library_file_damaged(const std::filesystem::path& path, const OpenOptions& options = {});

// Under the library's lock (the caller holds it for `db`): what an open does with a damaged file, on a handle
// that is open already. Its connections close, the file and its companions move aside, the marker and the
// standard-error line are written, and `db` becomes a handle of a new library at the same path. A move that
// fails leaves the file in place and `db` open on it again. Fails with the open's error.
[[nodiscard]] Status quarantine_open_library(Database& db, const OpenOptions& options = {});

// Any thread. Whether the next open_database of `path` reads the whole file to check it: true
// unless this process found the file healthy before and it is unchanged since (same file, size
// and modification time, no write-ahead log waiting beside it). A file modified within moments
// of its check is checked again, as a later change could then keep the same time stamp.
[[nodiscard]] bool whole_file_check_due(const std::filesystem::path& path);

// Any thread. Opens an existing library file with both connections read-only: nothing is
// created, checked, migrated, moved aside or written. Fails with SQLite's error when the file
// is missing or not a database. A file of an older shape may lack later tables and columns.
[[nodiscard]] Result<Database> open_database_for_reading(const std::filesystem::path& path);
// The same for another profile's library that no process is writing: opened as unchanging
// (sql::OpenMode::Untouched), so the look leaves nothing in its folder, not even an empty -wal or -shm.
[[nodiscard]] Result<Database> open_database_untouched(const std::filesystem::path& path);
// Another profile's library read as it lies: untouched, unless a write-ahead log with content lies beside
// it (a run that never closed it), whose rows count too: then read-only, as open_database_for_reading.
[[nodiscard]] Result<Database> open_database_at_rest(const std::filesystem::path& path);

} // namespace vornix
