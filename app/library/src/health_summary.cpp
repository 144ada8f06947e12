#include "vornix/library/health_summary.hpp"

#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <utility>

#include "vornix/base/guarded.hpp"
#include "vornix/db/database.hpp"
#include "vornix/library/expiring_cache.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

// The library file as the system knows it: a restore or import that puts another file in its place is
// another library, though the path is the same.
using FileIdentity = std::pair<dev_t, ino_t>;

std::optional<FileIdentity> file_identity(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

struct KeptHealth {
  std::mutex mutex; // one read at a time: a second caller waits and takes the first one's summary
  fs::path library;
  FileIdentity identity{};
  std::optional<Database> reader;
  std::int64_t data_version = 0;
  fs::path root;
  SteadyTime read_at{};
  std::optional<LibraryHealthReport> report;
};

KeptHealth& kept_health() {
  static KeptHealth kept;
  return kept;
}

} // namespace

Result<LibraryHealthReport> library_health_summary(AppState& state, HealthSummaryRead read, const FileStatusProbe* probe) {
  fs::path library;
  {
    auto db = lock_db(state.db);
    if (!db) return fail(std::string(kPoisonedLock));
    library = (*db)->path;
  }
  const fs::path root = TRY(music_root(state));

  KeptHealth& kept = kept_health();
  std::lock_guard lock(kept.mutex);
  const auto identity = file_identity(library);
  if (!identity || kept.library != library || kept.identity != *identity || !kept.reader) {
    kept.report.reset();
    kept.reader.reset();
    kept.library = library;
    if (identity) {
      kept.identity = *identity;
      if (auto opened = open_database_for_reading(library)) kept.reader.emplace(std::move(*opened));
    }
  }
  if (!kept.reader) {
    auto db = lock_db(state.db);
    if (!db) return fail(std::string(kPoisonedLock));
    return compute_library_health(**db, root, probe);
  }
  // Taken before the rows: a commit in between makes the next call read again rather than miss it.
  const std::int64_t version = TRY(kept.reader->reader.query_int64("PRAGMA data_version"));
  const SteadyTime now = expiring_cache_now();
  if (read == HealthSummaryRead::Kept && kept.report && kept.data_version == version && kept.root == root &&
      now - kept.read_at < kHealthSummaryTtl)
    return *kept.report;
  kept.report.reset();
  auto report = compute_library_health(*kept.reader, root, probe);
  if (!report) {
    kept.reader.reset(); // opened again next time
    return report;
  }
  kept.report = *report;
  kept.data_version = version;
  kept.root = root;
  kept.read_at = now;
  return report;
}

} // namespace vornix
