/*
 * Runs library reads on one reading connection kept open for the whole process, so the shared
 * database lock is held just long enough to copy the library's path. The connection and the
 * identity of its file sit behind one mutex, and a changed path or a replaced file makes the next
 * call open anew. If opening fails, the read runs on the main connection under the database lock.
 */
#include "vornix/library/active_library.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "vornix/base/guarded.hpp"
#include "vornix/db/database.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

// The library file as the system knows it: another file put in its place is another library.
using FileIdentity = std::pair<dev_t, ino_t>;

std::optional<FileIdentity> file_identity(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

struct KeptReader {
  std::mutex mutex;
  fs::path library;
  FileIdentity identity{};
  std::optional<Database> db;
  std::uint64_t opened = 0;
};

// Never destroyed: a worker may still read through it while the process exits.
KeptReader& kept_reader() {
  static auto* kept = new KeptReader;
  return *kept;
}

} // namespace

Status read_active_library(AppState& state, const std::function<Status(LibraryRead&)>& read) {
  fs::path library;
  {
    auto db = lock_db(state.db);
    if (!db) return fail(std::string(kPoisonedLock));
    library = (*db)->path;
  }
  KeptReader& kept = kept_reader();
  // Held through the whole read, so reads run one after another. The fallback below takes the
  // database lock inside this one, so a caller must not already hold that lock, nor may a read
  // call back in here.
  std::lock_guard lock(kept.mutex);
  const auto identity = file_identity(library);
  if (!identity || kept.library != library || kept.identity != *identity || !kept.db) {
    kept.db.reset();
    kept.library = library;
    if (identity) {
      kept.identity = *identity;
      if (auto opened = open_database_for_reading(library)) {
        kept.db.emplace(std::move(*opened));
        ++kept.opened;
      }
    }
  }
  if (!kept.db) {
    auto db = lock_db(state.db);
    if (!db) return fail(std::string(kPoisonedLock));
    LibraryRead locked{.db = **db, .handle = 0};
    return read(locked);
  }
  LibraryRead on_kept{.db = *kept.db, .handle = kept.opened};
  auto done = read(on_kept);
  // After a failed read the next call opens a new connection with a new handle number.
  if (!done) kept.db.reset();
  return done;
}

// SQLite's data_version compares only within one connection, so the handle goes in front: the
// third opening at version 7 gives "3:7". The locked fallback has handle 0 and gets an empty
// stamp.
Result<std::string> library_stamp(LibraryRead& library) {
  if (library.handle == 0) return std::string();
  const std::int64_t version = TRY(library.db.reader.query_int64("PRAGMA data_version"));
  return fmt::format("{}:{}", library.handle, version);
}

} // namespace vornix
