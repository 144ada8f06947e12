/*
 * Gives the library's health report, from a cache where possible and computed over the reading
 * connection otherwise. Entries are found by library stamp and music root together, so a commit by
 * another connection or a new root leads to a fresh computation.
 */
#include "vornix/library/health_summary.hpp"

#include "vornix/db/database.hpp"
#include "vornix/library/active_library.hpp"
#include "vornix/library/expiring_cache.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

// Never destroyed: a worker may still ask while the process exits.
ExpiringCache<LibraryHealthReport>& kept_health() {
  static auto* kept = new ExpiringCache<LibraryHealthReport>(4, kHealthSummaryTtl);
  return *kept;
}

} // namespace

Result<LibraryHealthReport> library_health_summary(AppState& state, HealthSummaryRead read, const FileStatusProbe* probe) {
  const fs::path root = TRY(music_root(state));
  LibraryHealthReport out;
  TRY(read_active_library(state, [&](LibraryRead& library) -> Status {
    auto& kept = kept_health();
    const std::string stamp = TRY(library_stamp(library));
    const SteadyTime now = expiring_cache_now();
    // The empty stamp of the locked fallback cannot tell one state of the library from the next,
    // so such a report is neither looked up nor stored.
    if (read == HealthSummaryRead::Kept && !stamp.empty()) {
      if (auto hit = kept.find(stamp, root.string(), now)) {
        out = std::move(*hit);
        return {};
      }
    }
    out = TRY(compute_library_health(library.db, root, probe));
    if (!stamp.empty()) kept.store(stamp, root.string(), out, kept.generation(), now);
    return {};
  }));
  return out;
}

} // namespace vornix
