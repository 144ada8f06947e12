#pragma once

// Health checks of database files, the busy test and the auto-heal move aside.
// The file checks open short-lived connections of their own and never touch a handle.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "vornix/base/error.hpp"
#include "vornix/db/sql.hpp"

namespace vornix {

class Clock;
struct Database;

// healthy (true), not healthy (false), or the text of the failure that kept the check from running.
using CheckOutcome = std::expected<bool, std::string>;

// SQLITE_BUSY / SQLITE_LOCKED, or a message that mentions "busy" or "locked" in any case.
[[nodiscard]] bool is_db_busy_error(const Error& e);

// Wait after the n-th busy failure (n = 1..6): min(40 * 2^(n-1), 1200) ms.
[[nodiscard]] std::chrono::milliseconds busy_wait(int attempt);
inline constexpr int kBusyAttempts = 6;

// Seams of the retry loops: the clock that waits between attempts and SQLite's own busy
// wait given to each new connection.
struct BusySeams {
  const Clock* clock = nullptr; // the system clock when null
  int busy_timeout_ms = 5000;
};

// Opens with up to six attempts while the file is busy or locked; other failures return at once.
[[nodiscard]] Result<sql::Connection> open_sqlite_connection(const std::filesystem::path& path, sql::OpenMode mode,
                                                             const BusySeams& seams = {});

[[nodiscard]] CheckOutcome quick_check_db(const std::filesystem::path& path, const BusySeams& seams = {});
[[nodiscard]] CheckOutcome checkpoint_and_quick_check_db(const std::filesystem::path& path, const BusySeams& seams = {});
[[nodiscard]] CheckOutcome integrity_check_db_file(const std::filesystem::path& path, const BusySeams& seams = {});
// The listening databases' rule: the read-only quick check, then the checkpoint-and-quick check when
// the first could not answer. Only a definite "not healthy" is damage; a check that
// cannot run counts as healthy.
[[nodiscard]] bool db_file_damaged(const std::filesystem::path& path, const BusySeams& seams = {});

// "PRAGMA integrity_check" then "PRAGMA foreign_key_check" on an open connection.
[[nodiscard]] Result<bool> integrity_check_db(sql::Connection& conn);
// "PRAGMA wal_checkpoint(PASSIVE);" on the locked handle's writer.
[[nodiscard]] Status checkpoint_wal(Database& db);
// The handle's file through integrity_check_db_file: "ok" / "integrity_check failed".
[[nodiscard]] std::expected<std::pair<std::string, bool>, std::string> integrity_status(const Database& db);

struct AutoHealOutcome {
  std::string message;                          // "DB cuarentena: <backup>" or "no db file"
  std::optional<std::filesystem::path> backup;  // where the database file now lies
  bool moved = false;
};

// Moves a damaged file and its -wal/-shm companions aside under
// <stem>_corrupt_<%Y%m%d_%H%M%S>.db.bak; never replaces an earlier backup.
[[nodiscard]] std::expected<AutoHealOutcome, std::string> backup_db_file(const std::filesystem::path& path,
                                                                         const Clock* clock = nullptr);
// Writes ".db-auto-healed.json" in `folder` when the outcome moved something.
[[nodiscard]] std::expected<void, std::string> write_auto_heal_marker(const std::filesystem::path& folder,
                                                                      const AutoHealOutcome& outcome,
                                                                      const Clock* clock = nullptr);
inline constexpr std::string_view kAutoHealMarker = ".db-auto-healed.json";

} // namespace vornix
