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

// Far past what any of these state files holds.
inline constexpr std::uintmax_t kStateFileMaxBytes = 8u << 20;

// Each unreadable state file of the data directory is salvaged up to its last "}" or removed; the
// original is kept as "<name>.json.corrupt.bak". One larger than kStateFileMaxBytes is not read: it is
// kept aside the same way, removed, and the user told (a start notice). Outcomes go to `breadcrumb`
// under "startup_repair".
void repair_unreadable_state_files(const std::filesystem::path& data_dir, const BreadcrumbWriter& breadcrumb);

// The databases a restore stages for the next start: the library and the listening brain's two.
inline constexpr std::array<std::string_view, 3> kRestoredDatabases{"vornix.db", "vornix-brain.db", "vornix-insights.db"};

// Where a restore keeps what it replaces, in the data folder: "restore-replaced-<YYYYMMDD_HHMMSS>".
inline constexpr std::string_view kRestoreKeptPrefix = "restore-replaced-";
// "{name}.restore-apply.json" beside a staged database: where its replaced files go, and how far the apply is.
inline constexpr std::string_view kDatabaseApplySuffix = ".restore-apply.json";
// The note a restore stages with a database: its files go to `keep` when it is applied.
[[nodiscard]] std::string database_apply_note(const std::filesystem::path& keep);
// A keeping folder's path not taken yet, stamped now (UTC); "_2", "_3"… added when taken. Made by its first user.
[[nodiscard]] std::filesystem::path new_restore_keeping_folder(const std::filesystem::path& data_dir);
// How many keeping folders stay; prune_restore_keeping_folders removes the oldest past it.
inline constexpr std::size_t kKeptRestores = 5;
void prune_restore_keeping_folders(const std::filesystem::path& data_dir);

// For each of kRestoredDatabases whose "{name}.restore" is present, the restore copy and its -wal/-shm companions
// take that database's place, crash-safe: the apply note is written first; the old database, its -wal and its -shm
// move to the keeping folder the note names (a new dated one when it has none), all of them before the first staged
// file moves in; the companions then the database move in; the note goes last. A start after a kill at any rename
// finishes the apply from where the note says. An old log never meets the new database. Fails only when a
// rename fails.
[[nodiscard]] Status apply_pending_database_restore(const std::filesystem::path& data_dir);

// Clears every track's audio_corrupt mark and returns how many were cleared; prints the count to
// standard error when there were any. Takes the handle the caller has locked.
[[nodiscard]] Result<std::uint64_t> clear_stale_corrupt_marks(Database& db);

} // namespace vornix
