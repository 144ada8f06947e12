#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "upkeep_internal.hpp"
#include "vornix/analysis/acoustic_fingerprint.hpp"
#include "vornix/analysis/chromaprint.hpp"
#include "vornix/base/file_kind.hpp"
#include "vornix/base/time.hpp"
#include "vornix/db/check_repair.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/duplicates_store.hpp"
#include "vornix/db/health.hpp"
#include "vornix/db/library_compaction.hpp"
#include "vornix/db/library_reader.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/emit/emitters.hpp"
#include "vornix/fs_util/track_turn.hpp"
#include "vornix/governor/budget.hpp"
#include "vornix/hardware/hardware.hpp"
#include "vornix/library/import.hpp"
#include "vornix/library_intel/chromaprint_duplicates.hpp"
#include "vornix/sentinel/boot_check.hpp"
#include "vornix/sentinel/cache_flush.hpp"
#include "vornix/sentinel/file_ops.hpp"
#include "vornix/sentinel/history_repair.hpp"
#include "vornix/sentinel/integrity.hpp"
#include "vornix/sentinel/sentinel.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/sidecar/sidecar.hpp"
#include "vornix/telemetry/telemetry.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

upkeep_detail::InstalledSlot<SentinelPassSources>& sources_slot() {
  static upkeep_detail::InstalledSlot<SentinelPassSources> slot;
  return slot;
}

// The seams' readings, falling back to the installed sources, then to the process's own.
struct Readings {
  const SentinelPassSeams& seams;
  SentinelPassSources installed = sources_slot().get();

  template <class F>
  const F& pick(const F SentinelPassSources::*member) const {
    return (seams.sources.*member) ? seams.sources.*member : installed.*member;
  }
  std::optional<PassOptimizerSample> optimizer() const {
    const auto& f = pick(&SentinelPassSources::optimizer);
    return f ? f() : std::nullopt;
  }
  std::uint64_t last_user_activity_ms() const {
    const auto& f = pick(&SentinelPassSources::last_user_activity_ms);
    return f ? f() : 0;
  }
  int tier() const {
    const auto& f = pick(&SentinelPassSources::tier);
    return f ? f() : effective_tiv_tier();
  }
  bool recovery() const {
    const auto& f = pick(&SentinelPassSources::recovery_active);
    return f ? f() : main_thread_recovery_active();
  }
  bool on_battery() const {
    const auto& f = pick(&SentinelPassSources::on_battery);
    return f ? f() : ac_line_offline(seams.power_root);
  }
};

void idle_line(std::string_view text) { std::fputs(fmt::format("[sentinel-idle] {}\n", text).c_str(), stderr); }

RepairNotice library_notice(std::string action, std::string es, std::string en) {
  return {.database = "vornix.db", .action = std::move(action), .message_es = std::move(es), .message_en = std::move(en)};
}

template <class F>
auto locked(AppState& state, F&& f) -> Result<std::invoke_result_t<F, Database&>> {
  return library_turn(*state.db, std::forward<F>(f));
}

// The write-ahead log folded into the file through a connection of the pass's own between its writing
// steps, so the library's writer seldom meets a full log (and its flush to disk) while it holds the lock.
class LogFolder {
public:
  explicit LogFolder(fs::path db_path) : path_(std::move(db_path)) {}
  void fold() {
    if (!tried_) {
      tried_ = true;
      if (auto c = open_sqlite_connection(path_, sql::OpenMode::ReadWriteCreate)) conn_.emplace(std::move(*c));
    }
    if (conn_) (void)conn_->execute_batch("PRAGMA wal_checkpoint(PASSIVE);");
  }

private:
  fs::path path_;
  bool tried_ = false;
  std::optional<sql::Connection> conn_;
};

// The flags written in turns of a few hundred rows, so a vanished music folder never holds the library
// for the whole list.
Result<MissingFlagRefresh> apply_missing_flags_in_turns(AppState& state, LogFolder& wal, const MissingFlagChanges& changes) {
  constexpr std::size_t kFlagTurn = 250;
  MissingFlagRefresh out;
  const auto write = [&](MissingFlagChanges part) -> Status {
    const auto done = TRY(TRY(locked(state, [&](Database& d) { return apply_missing_flags(d, part); })));
    out.newly_missing += done.newly_missing;
    out.restored += done.restored;
    out.missing_ids.insert(out.missing_ids.end(), done.missing_ids.begin(), done.missing_ids.end());
    wal.fold();
    return {};
  };
  for (const auto* list : {&changes.back, &changes.now_missing})
    for (std::size_t from = 0; from < list->size(); from += kFlagTurn) {
      const auto first = list->begin() + static_cast<std::ptrdiff_t>(from);
      const auto last = list->begin() + static_cast<std::ptrdiff_t>(std::min(from + kFlagTurn, list->size()));
      MissingFlagChanges part;
      (list == &changes.back ? part.back : part.now_missing).assign(first, last);
      TRY(write(std::move(part)));
    }
  return out;
}

// ---- step 4: relinking ----

struct MissingPrint {
  std::string id;
  std::string fingerprint;
};

struct RelinkOutcome {
  std::vector<SentinelSyncEvent> events;
};

Result<RelinkOutcome> relink_by_fingerprint(AppState& state, LibraryReader& reader, const fs::path& root,
                                            const SentinelPassSeams& seams, const SidecarLookup& lookup) {
  RelinkOutcome out;
  auto missing_rows = reader.read([](Database& d) { return list_missing_tracks(d); });
  if (!missing_rows) return out; // the list is optional to this step
  std::vector<MissingPrint> missing;
  bool want_cp = false, want_ac = false;
  for (const auto& t : *missing_rows) {
    if (!t.acoustic_fingerprint || t.acoustic_fingerprint->empty()) continue;
    missing.push_back({t.id, *t.acoustic_fingerprint});
    (t.acoustic_fingerprint->starts_with(kChromaprintPrefix) ? want_cp : want_ac) = true;
  }
  if (missing.empty()) return out;

  std::uint32_t examined = 0, relinked = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (relinked >= kRelinksPerPass || examined >= kRelinkExaminedLimit) break;
    std::error_code tec;
    // What a rewrite works on (or a killed one left) holds a track's sound, never the track itself.
    if (is_track_work_path(it->path())) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->symlink_status(tec).type() != fs::file_type::regular || tec) continue;
    const fs::path file = it->path();
    if (!has_library_audio_extension(file)) continue;
    ++examined;
    auto known = reader.read([&](Database& d) { return count_tracks_with_file_path(d, file.string()); });
    if (known && *known > 0) continue;
    // Decoded without the lock.
    std::optional<std::string> cp, ac;
    if (want_cp)
      cp = seams.chromaprint_text ? seams.chromaprint_text(file)
                                  : fpcalc_fingerprint_text(lookup, file, kLibraryFingerprintLength);
    if (want_ac)
      ac = seams.internal_text ? seams.internal_text(file)
                               : fingerprint_audio_file(lookup, file, {.distinctive_only = true, .internal_only = true});
    if (!cp && !ac) continue;
    const MissingPrint* match = nullptr;
    for (const auto& m : missing) {
      const auto& text = m.fingerprint.starts_with(kChromaprintPrefix) ? cp : ac;
      if (text && prints_match(m.fingerprint, *text)) {
        match = &m;
        break;
      }
    }
    if (match == nullptr) continue;
    const auto cover = find_cover_beside_file(file);
    const std::string id = match->id;
    auto done = TRY(locked(state, [&](Database& d) {
      // Still missing now that the lock is back: another writer may have found it meanwhile.
      auto row = get_track_by_id(d, id);
      if (!row || !*row || !(*row)->file_missing.value_or(false)) return false;
      // update_track_file_path clears the missing flag with the path; a row that did not take it stays missing.
      return update_track_file_path(d, id, file.string(), cover ? std::optional<std::string>(cover->string()) : std::nullopt)
          .has_value();
    }));
    if (!done) continue;
    record_sentinel_remap();
    out.events.push_back({.kind = "fingerprint_remap", .path = file.string(), .track_id = id});
    std::erase_if(missing, [&](const MissingPrint& m) { return m.id == id; });
    ++relinked;
  }
  return out;
}

// ---- step 5: Chromaprint ----

std::vector<SentinelSyncEvent> chromaprint_step(AppState& state, LibraryReader& reader, const fs::path& root, std::uint32_t batch,
                                                const SidecarLookup& lookup, const SentinelPassSeams& seams) {
  std::vector<SentinelSyncEvent> events;
  auto tracks = reader.read([&](Database& d) { return list_tracks_for_duplicate_scan(d, batch); });
  if (!tracks) return events;
  if (tracks->empty()) {
    const auto before = sentinel_duplicate_scan_counter().fetch_add(1);
    if (before != 0 && before % 20 == 0)
      if (auto scan = scan_fingerprint_duplicates(*state.db))
        idle_line(fmt::format("chromaprint batch: indexed={} new_groups={} pending={}", scan->processed, scan->duplicates_found,
                              scan->pending_groups));
    return events;
  }
  std::uint32_t processed = 0;
  for (const auto& t : *tracks) {
    std::optional<std::string> print;
    if (seams.chromaprint_text) print = seams.chromaprint_text(resolve_track_file(root, t.file_path));
    else print = fingerprint_file_with_fpcalc(lookup, root, t);
    if (!print) continue;
    auto stored = store_track_fingerprint(*state.db, t, *print);
    if (!stored) return {};
    ++processed;
    if (*stored) events.push_back(**stored);
  }
  auto pending = reader.read([](Database& d) { return count_unresolved_duplicates(d); });
  if (processed > 0)
    idle_line(
        fmt::format("chromaprint: processed={} dup_events={} pending={}", processed, events.size(), pending ? *pending : 0));
  return events;
}

std::uint32_t to_u32(std::int64_t v) { return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, UINT32_MAX)); }

// ---- the steps of one pass ----

// Step 1's decision: compaction once, after five minutes without the user.
bool compaction_due(std::uint64_t now_ms, std::uint64_t last_activity_ms, bool done) {
  return last_activity_ms != 0 && (now_ms > last_activity_ms ? now_ms - last_activity_ms : 0) > 299'999 && !done;
}

// Step 1: the library compacted when it is due.
void compact_when_idle(AppState& state, const Readings& readings, const Clock& clock, std::vector<RepairNotice>& notices) {
  const auto now_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(unix_millis(clock.now()), 0));
  if (!compaction_due(now_ms, readings.last_user_activity_ms(), sentinel_vacuum_done().load())) return;
  // In short turns of the lock; a file of an earlier version is rewritten once beside it (library_compaction.hpp).
  if (state.db && compact_library(*state.db)) {
    sentinel_vacuum_done().store(true);
    notices.push_back(library_notice("auto_vacuum", "Vornix optimizó la base de datos mientras estabas inactivo.",
                                     "Vornix optimized the database while you were idle."));
  }
}

struct IntegrityOutcome {
  fs::path db_path;
  bool ok = false;
};

// Step 2: integrity, repaired when it fails. The check reads the file through a connection of its own, so the
// library stays usable while it runs.
Result<IntegrityOutcome> check_integrity(AppState& state, std::vector<RepairNotice>& notices) {
  IntegrityOutcome out{.db_path = TRY(locked(state, [](Database& d) { return d.path; }))};
  const auto checked = integrity_check_db_file(out.db_path);
  if (!checked) return fail(checked.error());
  out.ok = *checked;
  if (out.ok) return out;
  const auto report = TRY(TRY(locked(state, [](Database& d) { return check_and_repair_database(d, {.repair = true}); })));
  out.ok = report.ok;
  if (report.ok)
    notices.push_back(library_notice("auto_repair", "Vornix reparó índices de la biblioteca en segundo plano.",
                                     "Vornix repaired library indexes in the background."));
  return out;
}

// Step 6: the tracks that are gone let go of (without the lock: the handling takes it), handed over in slices so
// that a vanished music folder is let go of without a lock per track. One found again in step 4 is no longer
// missing and keeps its place in the queue.
void let_go_of_missing(Application& app, LibraryReader& reader, const std::vector<std::string>& missing_ids) {
  constexpr std::size_t kDeletionSlice = 500;
  for (std::size_t from = 0; from < missing_ids.size(); from += kDeletionSlice) {
    const std::vector<std::string> ids(missing_ids.begin() + static_cast<std::ptrdiff_t>(from),
                                       missing_ids.begin() +
                                           static_cast<std::ptrdiff_t>(std::min(from + kDeletionSlice, missing_ids.size())));
    auto slice = reader.read([&](Database& d) { return get_tracks_by_id_list(d, ids); });
    if (!slice) continue;
    std::vector<DeletedTrack> gone;
    for (auto& t : *slice)
      if (t.file_missing.value_or(false)) gone.push_back({std::move(t.id), std::move(t.file_path)});
    handle_tracks_deleted(app, gone);
  }
}

// Steps 8 and 9: integrity stamps and one seek index, decoding without the lock.
Status stamp_and_index(AppState& state, const fs::path& root, const SentinelPassSeams& seams) {
  if (state.db->poisoned()) return fail(std::string(kPoisonedLock));
  stamp_integrity_candidates(*state.db, root, seams.probe);
  if (state.db->poisoned()) return fail(std::string(kPoisonedLock));
  if (const auto built = ensure_track_seek_index(*state.db, root,
                                                 seams.seek_skips ? *seams.seek_skips : process_seek_index_skips());
      built > 0)
    idle_line(fmt::format("seek indexes built: {}", built));
  return {};
}

// What the pass found, for the health report.
struct PassFindings {
  bool integrity_ok = false;
  std::uint32_t newly_missing = 0;
  std::uint32_t restored = 0;
  std::uint32_t cache_flushed = 0;
  std::uint32_t pending_tags = 0;
};

// Step 13: the health values.
SentinelHealthSnapshot health_report(const PassFindings& found, LibraryReader& reader, const std::vector<RepairNotice>& notices,
                                     const Clock& clock) {
  SentinelHealthSnapshot report;
  report.integrity_ok = found.integrity_ok;
  if (!found.integrity_ok) report.critical_message = std::string(kIntegrityCriticalMessage);
  // What this pass found missing (found again later in it or not), and never fewer than the tracks missing
  // now: those the watcher flagged since the last pass count too.
  const auto missing_now = reader.read([](Database& d) { return count_missing_tracks(d); });
  report.missing_files = std::max(found.newly_missing, missing_now ? to_u32(*missing_now) : 0);
  report.remapped_files = found.restored;
  report.cache_flushed = found.cache_flushed;
  report.shield_level = std::string(shield_level_text(
      sentinel_shield_level(found.integrity_ok, report.missing_files, report.remapped_files, report.critical_message)));
  const auto pending = reader.read([](Database& d) { return count_unresolved_duplicates(d); });
  const auto resolved = reader.read([](Database& d) { return count_resolved_duplicates(d); });
  report.pending_duplicates = pending ? to_u32(*pending) : 0;
  report.resolved_duplicates = resolved ? to_u32(*resolved) : 0;
  report.pending_semantic_tags = found.pending_tags;
  if (!notices.empty()) report.last_repair_action = notices.back().action;
  report.last_idle_check_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(unix_millis(clock.now()), 0));
  return report;
}

// Steps 14 to 16: the report stored, the notices and the health sent.
void publish_health(Application& app, const SentinelHealthSnapshot& report, const std::vector<RepairNotice>& notices) {
  store_sentinel_health(report);
  for (const auto& n : notices) {
    (void)emit_sentinel_repair(app.events(), n);
    telemetry_store().record_sentinel_repair_event(n.database, n.action);
  }
  const auto status = build_sentinel_status();
  telemetry_store().record_sentinel_health_event(status.shield_level, status.missing_files);
  (void)emit_sentinel_health(app.events(), status);
}

} // namespace

bool pass_may_run(const std::optional<PassOptimizerSample>& sample) {
  if (!sample) return true;
  const float cpu = sample->cpu_percent;
  if (std::isnan(cpu) || cpu > 35.0f || sample->frame_stressed) return false;
  return !sample->vornix_foreground || sample->vornix_minimized || cpu < 20.0f;
}

void set_sentinel_pass_sources(SentinelPassSources sources) { sources_slot().set(std::move(sources)); }

std::atomic<bool>& sentinel_vacuum_done() {
  static std::atomic<bool> done{false};
  return done;
}

std::atomic<std::uint32_t>& sentinel_duplicate_scan_counter() {
  static std::atomic<std::uint32_t> counter{0};
  return counter;
}

std::chrono::seconds sentinel_pass_interval(int tier, bool recovery) {
  const std::chrono::seconds base{tier <= 0 ? 30 : tier == 1 ? 60 : 120};
  return recovery ? base * 2 : base;
}

Result<SentinelHealthSnapshot> run_sentinel_pass(Application& app, AppState& state, const SentinelPassSeams& seams) {
  const Readings readings{seams};
  const Clock& clock = seams.clock != nullptr ? *seams.clock : system_clock();
  const fs::path data_dir = active_data_dir(state);
  const auto root_read = music_root(state);
  // The files found below it are stored under the paths built from it: its normal form.
  const fs::path root = root_read ? normal_folder_path(*root_read) : fs::path{};
  const bool root_usable = root_read && is_directory_no_follow(root);
  const auto lookup = SidecarLookup::for_data_dir(state.data_dir);
  const int tier = readings.tier();
  std::vector<RepairNotice> notices;
  PassFindings found;

  compact_when_idle(state, readings, clock, notices);
  const auto integrity = TRY(check_integrity(state, notices));
  found.integrity_ok = integrity.ok;

  // The long reads of the steps below go through connections of the pass's own.
  LibraryReader reader(*state.db);
  LogFolder wal(integrity.db_path);
  wal.fold();

  // 3. Files that went or came back: looked at without the lock.
  const auto rows = TRY(reader.read([](Database& d) { return list_track_file_states(d); }));
  const auto refresh = TRY(apply_missing_flags_in_turns(state, wal, compare_missing_flags(rows, root)));
  found.newly_missing = refresh.newly_missing;
  found.restored = refresh.restored;
  // 4. Moved files found again by their fingerprint; 5. Chromaprint texts and duplicates, on mains power only.
  std::vector<SentinelSyncEvent> sync_events;
  if (root_usable) sync_events = TRY(relink_by_fingerprint(state, reader, root, seams, lookup)).events;
  const bool battery = readings.on_battery();
  if (!battery && root_usable) {
    auto dup_events = chromaprint_step(state, reader, root, tier_batch_size(tier), lookup, seams);
    sync_events.insert(sync_events.end(), dup_events.begin(), dup_events.end());
  }
  wal.fold();

  let_go_of_missing(app, reader, refresh.missing_ids);
  // 7. Sync events, relinks first.
  emit_sentinel_sync_events(app.events(), sync_events);
  TRY(stamp_and_index(state, root, seams));

  // 10. Semantic tags, on mains power only.
  if (!battery)
    if (auto backfill = idle_semantic_backfill(app.events(), data_dir, *state.db, tier)) found.pending_tags = backfill->pending;
  wal.fold();

  // 11. Caches; 12. listening databases.
  found.cache_flushed = TRY(flush_sentinel_cache(data_dir, reader, clock));
  auto history = repair_behavioral_history(data_dir, reader, clock);
  notices.insert(notices.end(), history.begin(), history.end());

  const SentinelHealthSnapshot report = health_report(found, reader, notices, clock);
  publish_health(app, report, notices);
  return report;
}

void sentinel_idle_loop(const std::shared_ptr<Application>& app, const SentinelPassSeams& seams) {
  const Readings readings{seams};
  const Clock& clock = seams.clock != nullptr ? *seams.clock : system_clock();
  const std::atomic<bool>& stopping = seams.shutting_down != nullptr ? *seams.shutting_down : shutting_down_flag();
  const auto is_shutting_down = [&] { return stopping.load(); };
  // The wait is cut in one-second slices so that shutdown ends it early.
  const auto wait = [&](std::chrono::seconds total) {
    for (auto left = total; left.count() > 0 && !is_shutting_down(); left -= std::chrono::seconds{1})
      clock.sleep_for(std::chrono::seconds{1});
  };
  while (!is_shutting_down()) {
    wait(sentinel_pass_interval(readings.tier(), readings.recovery()));
    if (is_shutting_down()) break;
    if (!pass_may_run(readings.optimizer())) continue;
    auto state = app->try_state();
    if (!state) continue;
    if (auto pass = run_sentinel_pass(*app, *state, seams); !pass) idle_line(pass.error().to_string());
  }
  sentinel_idle_started().store(false);
}

std::atomic<bool>& sentinel_idle_started() {
  static std::atomic<bool> started{false};
  return started;
}

} // namespace vornix
