#pragma once

// The database check and repair pass. The handle is locked by the caller; statements commit
// one by one, so a pass that stops half-way keeps the repairs made so far.

#include <cstdint>
#include <string>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix {

struct Database;

struct DatabaseCheckReport {
  bool ok = true;
  std::uint64_t ingest_jobs_reconciled = 0;
  std::uint64_t listen_sessions_pruned = 0;
  std::uint64_t playback_queue_pruned = 0;
  std::uint64_t playlist_refs_pruned = 0;
  std::uint64_t pinned_pruned = 0;
  std::uint64_t fts_rebuilt = 0;
  bool wal_checkpointed = false;
  bool orphan_playback_track = false;
  std::uint64_t missing_files = 0;
  std::uint64_t fts_drift = 0;
  bool invalid_repeat_mode = false;
  std::vector<std::string> warnings;
};

// The command's JSON shape: ok, fixes_applied{...}, issues_remaining{...}, warnings.
[[nodiscard]] std::string serialize_database_check_report(const DatabaseCheckReport& r);

struct CheckOptions {
  bool repair = true;
  // Ingest jobs that workers of this process are running: the repair does not requeue them.
  std::vector<std::string> running_ingest_jobs;
};
[[nodiscard]] Result<DatabaseCheckReport> check_and_repair_database(Database& db, const CheckOptions& options);

// Drops queue entries whose track is gone or flagged missing and clears such a current track
// (and the playing flag); a failed lookup removes nothing. Returns the queue entries removed.
[[nodiscard]] Result<std::uint32_t> prune_playback_state(Database& db);

} // namespace vornix
