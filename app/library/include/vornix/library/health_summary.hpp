#pragma once

// The active library's health summary for views that ask often (the phones' start-up record and health view).
// It is read through a read-only handle of its own, so the library lock is held only to learn the library's file,
// and the files are checked outside any lock. The summary is kept until the library file changes (any commit
// seen by SQLite's data version), the library or the music root is another one, or it is older than
// kHealthSummaryTtl (files come and go outside the library). Any thread; callers wait for one read at a time.

#include <chrono>

#include "vornix/base/error.hpp"
#include "vornix/db/library_health.hpp"

namespace vornix {

struct AppState;
class FileStatusProbe;

inline constexpr std::chrono::seconds kHealthSummaryTtl{60};

enum class HealthSummaryRead { Kept, Fresh };

// `Fresh` reads again whatever is kept (the desktop's health page). The clock is the library caches' one;
// `probe` is the real file system when null. A library that cannot be opened a second time is read under
// the lock and not kept.
[[nodiscard]] Result<LibraryHealthReport> library_health_summary(AppState& state,
                                                                 HealthSummaryRead read = HealthSummaryRead::Kept,
                                                                 const FileStatusProbe* probe = nullptr);

} // namespace vornix
