#include "vornix/library/health_summary.hpp"

#include <optional>

#include "vornix/db/database.hpp"
#include "vornix/library/active_library.hpp"
#include "vornix/library/expiring_cache.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

// Used only inside read_active_library, whose readers take turns.
struct KeptHealth {
  std::uint64_t handle = 0; // the kept reader it was counted through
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
  const fs::path root = TRY(music_root(state));
  LibraryHealthReport out;
  TRY(read_active_library(state, [&](LibraryRead& library) -> Status {
    KeptHealth& kept = kept_health();
    // Taken before the rows: a commit in between makes the next call count again rather than miss it.
    const std::int64_t version = TRY(library.db.reader.query_int64("PRAGMA data_version"));
    const SteadyTime now = expiring_cache_now();
    if (read == HealthSummaryRead::Kept && kept.report && library.handle != 0 && kept.handle == library.handle &&
        kept.data_version == version && kept.root == root && now - kept.read_at < kHealthSummaryTtl) {
      out = *kept.report;
      return {};
    }
    kept.report.reset();
    out = TRY(compute_library_health(library.db, root, probe));
    if (library.handle == 0) return {};
    kept = {.handle = library.handle, .data_version = version, .root = root, .read_at = now, .report = out};
    return {};
  }));
  return out;
}

} // namespace vornix
