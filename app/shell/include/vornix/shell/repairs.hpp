#pragma once

// What a crash, a restore or an interrupted download left behind, repaired before the library opens.
// None of these runs in safe mode.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"
#include "vornix/shell/setup.hpp"

namespace vornix {

struct Database;

inline constexpr std::array<std::string_view, 4> kRepairedStateFiles{"vornix-runtime.json", "vornix-health.json",
                                                                      "vornix-update-state.json", "telemetry-state.json"};
inline constexpr std::string_view kRestoreMarker = "vornix.db.restore";
inline constexpr std::string_view kStartupRepairTag = "startup_repair";

// Each unreadable state file of the data directory is salvaged up to its last "}" or removed; the
// original is kept as "<name>.json.corrupt.bak". Outcomes go to `breadcrumb` under "startup_repair".
void repair_unreadable_state_files(const std::filesystem::path& data_dir, const BreadcrumbWriter& breadcrumb);

// The databases a restore stages for the next start: the library and the listening brain's two.
inline constexpr std::array<std::string_view, 3> kRestoredDatabases{"vornix.db", "vornix-brain.db", "vornix-insights.db"};

// For each of kRestoredDatabases whose "{name}.restore" is present, the restore copy and its -wal/-shm
// companions replace that database's files. Fails only when a rename fails.
[[nodiscard]] Status apply_pending_database_restore(const std::filesystem::path& data_dir);

// Clears every track's audio_corrupt mark and returns how many were cleared; prints the count to
// standard error when there were any. Takes the handle the caller has locked.
[[nodiscard]] Result<std::uint64_t> clear_stale_corrupt_marks(Database& db);

} // namespace vornix
