#pragma once

// The active library's health summary for views that ask often (the phones' start-up record and health view).
// It is counted through the kept read-only handle (read_active_library), so the files are checked outside the
// library lock. The summary is kept until the library file changes (any commit seen by SQLite's data version),
// the library or the music root is another one, or it is older than kHealthSummaryTtl (files come and go outside
// the library). Any thread.

#include <chrono>

#include "vornix/base/error.hpp"
#include "vornix/db/library_health.hpp"
#include "vornix/library/active_library.hpp"

namespace vornix {

struct AppState;
class FileStatusProbe;

inline constexpr std::chrono::seconds kHealthSummaryTtl = kKeptLibraryAnswerTtl;

enum class HealthSummaryRead { Kept, Fresh };

// `Fresh` counts again whatever is kept (the desktop's health page). The clock is the library caches' one;
// `probe` is the real file system when null. A library counted under the lock is not kept.
[[nodiscard]] Result<LibraryHealthReport> library_health_summary(AppState& state,
                                                                 HealthSummaryRead read = HealthSummaryRead::Kept,
                                                                 const FileStatusProbe* probe = nullptr);

} // namespace vornix
