/*
 * Repairs the brain and insights databases of the data folder and reports what was done as notices
 * in Spanish and English. repair_behavioral_history runs three steps in a fixed order: the brain
 * is rebuilt from the library's sessions when its file is damaged and pruned of orphans otherwise,
 * damaged insights are recomputed, then the cross-database journal is replayed. A step that gives
 * up early does not stop the next one. register_history_repair_step installs the same repair for
 * setup and keeps a copy of its notices in a process-wide guarded list, which
 * take_setup_repair_notices empties.
 */
#include "vornix/sentinel/history_repair.hpp"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "upkeep_internal.hpp"
#include "vornix/base/file_kind.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/base/time.hpp"
#include "vornix/brain/brain_db.hpp"
#include "vornix/brain/replay.hpp"
#include "vornix/brain/store.hpp"
#include "vornix/curator/insights.hpp"
#include "vornix/curator/insights_db.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/health.hpp"
#include "vornix/db/library_reader.hpp"
#include "vornix/db/stats_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/profiles/cross_db_journal.hpp"
#include "vornix/shell/setup.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

bool is_damaged(const fs::path& file, const Clock& clock) { return db_file_damaged(file, {.clock = &clock}); }

// Moves the damaged file and its companions aside; true only when the name is free for a fresh file,
// so a rebuild never writes into the damaged one.
bool move_damaged_aside(const fs::path& file, const Clock& clock) {
  auto moved = backup_db_file(file, &clock);
  // The backup's own report is not enough: the name is looked at again, because a file still there
  // would be opened and filled by the rebuild.
  return moved && moved->moved && !is_regular_file_no_follow(file);
}

void repair_brain(const fs::path& data_dir, LibraryReader& library, const Clock& clock, std::vector<RepairNotice>& notices) {
  const fs::path file = brain_db_path(data_dir);
  // An absent file does not count as damage; it goes on to the open and prune path below.
  if (is_regular_file_no_follow(file) && is_damaged(file, clock)) {
    if (!move_damaged_aside(file, clock)) return;
    auto brain = open_brain_db(data_dir, {.clock = &clock});
    if (!brain) return;
    // Sessions come from the library and patterns go into the new brain, so the library must be
    // readable for anything to be restored.
    const auto replayed = library.read([&](Database& db) { return rebuild_listening_patterns(*brain, db); });
    notices.push_back(brain_recreated_notice(replayed ? *replayed : 0));
    return;
  }
  auto brain = open_brain_db(data_dir, {.clock = &clock});
  if (!brain) return;
  // Only the tracks the brain names are looked up in the library, by its id index: reading every row would
  // bring the whole library file into memory at each start. The brain's write lock keeps a row named
  // meanwhile (of a track the lookup did not see) from being taken for an orphan.
  const bool held = static_cast<bool>(brain->conn.execute_batch("BEGIN IMMEDIATE"));
  if (auto named = list_brain_track_ids(*brain)) {
    // Pruning needs a successful lookup. A failed read must not pass for an empty set of present
    // tracks, or each id the brain names would look like an orphan.
    if (auto present = library.read([&](Database& db) { return list_present_track_ids(db, *named); })) {
      const std::set<std::string, std::less<>> ids(present->begin(), present->end());
      if (auto pruned = prune_brain_orphans(*brain, ids); pruned && *pruned > 0) notices.push_back(brain_pruned_notice(*pruned));
    }
  }
  // Ends only a transaction that was opened here and is still open; when COMMIT is refused,
  // ROLLBACK releases the write lock.
  if (held && !brain->conn.autocommit() && !brain->conn.execute_batch("COMMIT")) (void)brain->conn.execute_batch("ROLLBACK");
}

void repair_insights(const fs::path& data_dir, const Clock& clock, std::vector<RepairNotice>& notices) {
  const fs::path file = data_dir / kInsightsDbFileName;
  // Unlike the brain, insights are touched only when their file exists and is damaged.
  if (!is_regular_file_no_follow(file) || !is_damaged(file, clock)) return;
  if (!move_damaged_aside(file, clock)) return;
  auto insights = open_insights_db(data_dir, {.clock = &clock});
  if (!insights) return;
  (void)clear_insights(*insights);
  // The recomputation is given the folder, not the connection opened above, and the notice is
  // added only when it succeeds.
  if (recompute_monthly_insights(data_dir)) notices.push_back(insights_recomputed_notice());
}

CrossDbReplayStores replay_stores() {
  // The insights database is opened for each call, and a failed open is handed back to the replay
  // as an error.
  return brain_replay_stores({.clear_insights = [](const fs::path& dir) -> Status {
    auto insights = TRY(open_insights_db(dir));
    return clear_insights(insights);
  }});
}

} // namespace

RepairNotice brain_recreated_notice(std::uint64_t sessions) {
  return {.database = "vornix-brain.db",
          .action = "recreated_from_sessions",
          .message_es = fmt::format("Vornix reparó una inconsistencia en tu historial conductual ({} sesiones restauradas). "
                                    "Todo está a salvo.",
                                    sessions),
          .message_en = fmt::format(
              "Vornix repaired a behavioral history inconsistency ({} sessions restored). Everything is safe.", sessions)};
}

RepairNotice brain_pruned_notice(std::uint64_t references) {
  return {.database = "vornix-brain.db",
          .action = "pruned_orphans",
          .message_es = fmt::format("Vornix limpió {} referencias obsoletas del cerebro musical.", references),
          .message_en = fmt::format("Vornix cleaned {} stale references from the music brain.", references)};
}

RepairNotice insights_recomputed_notice() {
  return {.database = "vornix-insights.db",
          .action = "recomputed",
          .message_es = "Vornix reparó tu biografía musical y la reconstruyó desde las sesiones de escucha.",
          .message_en = "Vornix repaired your music biography and rebuilt it from listening sessions."};
}

// Adds one bump per session and returns how many were replayed. Nothing is cleared first, so the
// caller passes a newly created brain; a second run over the same one would bump each session
// again. With 10 sessions, 2 of them with an unreadable start time, the result is 8.
Result<std::uint32_t> rebuild_listening_patterns(BrainDb& brain, Database& db) {
  const auto sessions = TRY(list_sessions_for_patterns(db));
  std::uint32_t replayed = 0;
  for (const auto& s : sessions) {
    const auto at = parse_rfc3339(s.started_at);
    // One bad timestamp costs only its own session, whereas a failed bump below ends the rebuild
    // with an error.
    if (!at) continue;
    const auto slot = local_slot(*at);
    TRY(bump_listening_pattern(brain, slot.day_of_week, slot.hour_of_day, s.genre.value_or(std::string{}), s.artist,
                               s.started_at));
    ++replayed;
  }
  return replayed;
}

// For callers that already hold the Database, as the setup step does: the reader is built on that
// reference instead of on the guarded library.
std::vector<RepairNotice> repair_behavioral_history(const fs::path& data_dir, Database& db, const Clock& clock) {
  LibraryReader held(db);
  return repair_behavioral_history(data_dir, held, clock);
}

std::vector<RepairNotice> repair_behavioral_history(const fs::path& data_dir, LibraryReader& library, const Clock& clock) {
  std::vector<RepairNotice> notices;
  // Brain notices come before insights notices, and the sentinel pass reports the action of the
  // last notice, so insights win when both were repaired.
  repair_brain(data_dir, library, clock, notices);
  repair_insights(data_dir, clock, notices);
  replay_cross_db_journal(data_dir, replay_stores());
  return notices;
}

// Answers at the first damaged file; an absent one counts as undamaged.
bool listening_databases_damaged(const fs::path& data_dir, const Clock& clock) {
  for (const fs::path& file : {brain_db_path(data_dir), data_dir / kInsightsDbFileName})
    if (is_regular_file_no_follow(file) && is_damaged(file, clock)) return true;
  return false;
}

namespace {
Guarded<std::vector<RepairNotice>>& setup_notices() {
  static Guarded<std::vector<RepairNotice>> held;
  return held;
}
} // namespace

void register_history_repair_step() {
  set_history_repair(
      [](const fs::path& folder, Database& db) {
        // The notices are copied into the held list because setup also gets them as the return
        // value.
        auto notices = repair_behavioral_history(folder, db);
        (void)setup_notices().with(
            [&](std::vector<RepairNotice>& held) { held.insert(held.end(), notices.begin(), notices.end()); });
        return notices;
      },
      [](const fs::path& folder) { return listening_databases_damaged(folder); });
}

std::vector<RepairNotice> take_setup_repair_notices() {
  // Taken and emptied in one turn of the guard, so notices added by another thread are either in
  // this batch or left for the next.
  auto taken = setup_notices().with([](std::vector<RepairNotice>& held) { return std::exchange(held, {}); });
  return taken ? std::move(*taken) : std::vector<RepairNotice>{};
}

} // namespace vornix
