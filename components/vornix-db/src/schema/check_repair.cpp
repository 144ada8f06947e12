/*
 * Finds references to tracks that no longer exist, an unknown repeat mode and tracks missing from
 * the search index, and repairs them when asked. check_and_repair_database either hands over to
 * check_only or runs the fixes one after another, gathering counts and flags in one report that
 * can be written as JSON. prune_playback_state is a separate, narrower pass over the saved queue
 * and current track.
 */
#include "vornix/db/check_repair.hpp"

#include "vornix/base/json.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/health.hpp"
#include "vornix/db/history_store.hpp"
#include "vornix/db/ingest_jobs.hpp"
#include "vornix/db/playlists_store.hpp"
#include "vornix/db/search.hpp"
#include "vornix/db/track_store.hpp"

namespace vornix {
namespace {

bool valid_repeat_mode(const std::string& m) { return m == "off" || m == "one" || m == "all"; }

// Keeps the ids whose track exists; a failed check ends the filter with its error.
Result<std::vector<std::string>> existing_ids(Database& db, const std::vector<std::string>& ids) {
  std::vector<std::string> kept;
  kept.reserve(ids.size());
  for (const auto& id : ids) {
    auto e = TRY(track_exists(db, id));
    if (e) kept.push_back(id);
  }
  return kept;
}

std::string json_id_list(const std::vector<std::string>& ids) {
  json::Writer w;
  w.begin_array();
  for (const auto& id : ids) w.string(id);
  w.end_array();
  return w.take();
}

// Reads the fields as they stand, so both callers run it last. Missing files and warnings do not
// affect `ok`.
void finish(DatabaseCheckReport& r) { r.ok = !r.orphan_playback_track && !r.invalid_repeat_mode && r.fts_drift == 0; }

Result<DatabaseCheckReport> check_only(Database& db) {
  DatabaseCheckReport r;
  auto state = TRY(read_playback_state_row(db));
  if (state.track_id) {
    auto e = TRY(track_exists(db, *state.track_id));
    if (!e) r.orphan_playback_track = true;
  }
  // One flag covers the current track and the queue, so the search stops at the first missing
  // track and is skipped if the current one is already missing.
  for (std::size_t i = 0; !r.orphan_playback_track && i < state.queue.size(); ++i) {
    auto e = TRY(track_exists(db, state.queue[i]));
    if (!e) r.orphan_playback_track = true;
  }
  r.invalid_repeat_mode = !valid_repeat_mode(state.repeat);
  auto drift = TRY(count_tracks_missing_from_fts(db));
  r.fts_drift = static_cast<std::uint64_t>(drift);
  finish(r);
  return r;
}

} // namespace

// Every key is written even when its value is zero or false, so the shape of the JSON does not
// depend on what was found.
std::string serialize_database_check_report(const DatabaseCheckReport& r) {
  json::Writer w;
  w.begin_object();
  w.key("ok");
  w.boolean(r.ok);
  w.key("fixes_applied");
  w.begin_object();
  w.key("ingest_jobs_reconciled");
  w.uinteger(r.ingest_jobs_reconciled);
  w.key("listen_sessions_pruned");
  w.uinteger(r.listen_sessions_pruned);
  w.key("playback_queue_pruned");
  w.uinteger(r.playback_queue_pruned);
  w.key("playlist_refs_pruned");
  w.uinteger(r.playlist_refs_pruned);
  w.key("pinned_pruned");
  w.uinteger(r.pinned_pruned);
  w.key("fts_rebuilt");
  w.uinteger(r.fts_rebuilt);
  w.key("wal_checkpointed");
  w.boolean(r.wal_checkpointed);
  w.end_object();
  w.key("issues_remaining");
  w.begin_object();
  w.key("orphan_playback_track");
  w.boolean(r.orphan_playback_track);
  w.key("missing_files");
  w.uinteger(r.missing_files);
  w.key("fts_drift");
  w.uinteger(r.fts_drift);
  w.key("invalid_repeat_mode");
  w.boolean(r.invalid_repeat_mode);
  w.end_object();
  w.key("warnings");
  w.begin_array();
  for (const auto& s : r.warnings) w.string(s);
  w.end_array();
  w.end_object();
  return w.take();
}

// No transaction is opened here around the steps: an error returns at once, and nothing here
// undoes the fixes made before it.
Result<DatabaseCheckReport> check_and_repair_database(Database& db, const CheckOptions& options) {
  if (!options.repair) return check_only(db);
  DatabaseCheckReport r;

  auto requeued = TRY(requeue_interrupted_ingest_jobs(db, options.running_ingest_jobs));
  r.ingest_jobs_reconciled = requeued;

  auto pruned = TRY(prune_empty_listen_sessions(db));
  r.listen_sessions_pruned = static_cast<std::uint64_t>(pruned);

  auto state = TRY(read_playback_state_row(db));
  bool changed = false;
  if (state.track_id) {
    auto e = TRY(track_exists(db, *state.track_id));
    if (!e) {
      // The position and the playing flag belong to the track, so they are reset along with it.
      state.track_id.reset();
      state.position_secs = 0;
      state.is_playing = false;
      r.orphan_playback_track = true;
      changed = true;
    }
  }
  // The order and any repeats of existing ids are kept, so the difference in size is exactly the
  // number of entries dropped: 10 queued with 3 gone gives 3.
  auto queue = TRY(existing_ids(db, state.queue));
  r.playback_queue_pruned = state.queue.size() - queue.size();
  if (r.playback_queue_pruned > 0) {
    state.queue = std::move(queue);
    changed = true;
  }
  if (!valid_repeat_mode(state.repeat)) {
    state.repeat = "off";
    r.invalid_repeat_mode = true;
    changed = true;
  }
  // The track, queue and repeat fixes share one save, and a state that needed none of them is not
  // rewritten.
  if (changed) TRY(save_playback_state_row(db, state));

  auto playlists = TRY(list_playlists(db));
  for (const auto& p : playlists) {
    auto kept = TRY(existing_ids(db, p.track_ids));
    // Equal sizes mean that nothing was dropped, so an intact playlist is not written again.
    if (kept.size() == p.track_ids.size()) continue;
    TRY(db.writer.execute("UPDATE playlists SET track_ids_json = ?1 WHERE id = ?2", json_id_list(kept), p.id));
    r.playlist_refs_pruned += p.track_ids.size() - kept.size();
  }

  auto pins = TRY(db.writer.execute("DELETE FROM pinned_tracks WHERE track_id NOT IN (SELECT id FROM tracks)"));
  r.pinned_pruned = static_cast<std::uint64_t>(pins);

  auto missing = TRY(count_tracks_missing_from_fts(db));
  // Up to 50 missing entries are added on their own; from 51 the whole index is rebuilt. With none
  // missing, neither runs.
  if (missing >= 1 && missing <= 50) {
    auto n = TRY(repair_missing_fts_entries(db));
    r.fts_rebuilt = n;
  } else if (missing > 50) {
    auto n = TRY(rebuild_fts_index(db));
    r.fts_rebuilt = static_cast<std::uint64_t>(n);
  }

  (void)db.writer.execute_batch("PRAGMA optimize;");
  // Comes after the fixes so that their writes are in the log it folds. A failure returns before
  // the flag below is set.
  TRY(checkpoint_wal(db));
  r.wal_checkpointed = true;

  // Counted again because the repair above changes the number; the report carries what is left.
  auto drift = TRY(count_tracks_missing_from_fts(db));
  r.fts_drift = static_cast<std::uint64_t>(drift);
  finish(r);
  return r;
}

// Goes further than the repair above, as it also drops tracks whose file is marked missing. The
// result counts queue entries only: clearing just the current track saves the state and returns 0.
Result<std::uint32_t> prune_playback_state(Database& db) {
  auto state = TRY(read_playback_state_row(db));
  // A failed lookup keeps the entry: nothing is removed on the strength of an error.
  auto gone = [&](const std::string& id) {
    auto t = get_track_by_id(db, id);
    if (!t) return false;
    // A track with no recorded missing flag counts as present.
    return !*t || (*t)->file_missing.value_or(false);
  };
  std::vector<std::string> kept;
  kept.reserve(state.queue.size());
  for (const auto& id : state.queue)
    if (!gone(id)) kept.push_back(id);
  const auto removed = static_cast<std::uint32_t>(state.queue.size() - kept.size());
  bool cleared = false;
  if (state.track_id && gone(*state.track_id)) {
    state.track_id.reset();
    state.is_playing = false;
    cleared = true;
  }
  // Nothing to remove means no write at all.
  if (removed == 0 && !cleared) return 0u;
  state.queue = std::move(kept);
  TRY(save_playback_state_row(db, state));
  return removed;
}

} // namespace vornix
