#pragma once

// The listening databases beside the library (vornix-brain.db, vornix-insights.db): a damaged one is
// moved aside and rebuilt from the library's listen sessions, brain entries of tracks that left the
// library are pruned, and the cross-database journal is settled. Each repair is a bilingual notice.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"
#include "vornix/emit/sentinel_payloads.hpp"

namespace vornix {

struct Database;
struct BrainDb;
class LibraryReader;

// The caller holds the library lock; the listening databases use connections of their own. Never
// fails: a step that cannot be done makes no notice. Notices in the order made (brain first).
[[nodiscard]] std::vector<RepairNotice> repair_behavioral_history(const std::filesystem::path& data_dir, Database& db,
                                                                  const Clock& clock = system_clock());
// The same with the library read through `reader`, for a caller that does not hold the lock.
[[nodiscard]] std::vector<RepairNotice> repair_behavioral_history(const std::filesystem::path& data_dir, LibraryReader& reader,
                                                                  const Clock& clock = system_clock());

// Replays the listen sessions of 30 s or more into the brain's listening patterns (local day of week
// from Sunday 0, local hour); sessions whose start is not RFC 3339 are skipped. Returns the number
// replayed, or the first error (what was replayed stays).
[[nodiscard]] Result<std::uint32_t> rebuild_listening_patterns(BrainDb& brain, Database& db);

// The notices' texts, the count between the two halves.
[[nodiscard]] RepairNotice brain_recreated_notice(std::uint64_t sessions);
[[nodiscard]] RepairNotice brain_pruned_notice(std::uint64_t references);
[[nodiscard]] RepairNotice insights_recomputed_notice();

// Whether the folder's brain or insights file is a regular file that the health rule finds damaged.
[[nodiscard]] bool listening_databases_damaged(const std::filesystem::path& data_dir, const Clock& clock = system_clock());

// Registers the repair as set-up's "behavioral_history_repair" step (once per process), asked also
// when a listening database is found damaged before anything opens it.
void register_history_repair_step();

// The notices of set-up's repair, held until the page can hear them (set-up runs before the page is
// there): the sentinel's boot takes them once and announces them.
[[nodiscard]] std::vector<RepairNotice> take_setup_repair_notices();

} // namespace vornix
