/*
 * Turns gaps in the track tables into work: three queries tried in order name one track, and a
 * cycle then either fills in its audio values or emits an event about its palette. The background
 * thread sleeps first, then checks shutdown, machine load and playback before it holds the
 * application for a single cycle. Rest deadlines and announced palettes live only in the worker
 * object, so a new worker starts with none. Nothing runs until the registered function is called
 * with an application.
 */
#include "vornix/precompute/precompute.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include "vornix/analysis/analysis_runs.hpp"
#include "vornix/analysis/loudness.hpp"
#include "vornix/analysis/source_quality.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/thread.hpp"
#include "vornix/brain/idle.hpp"
#include "vornix/brain/thread_class.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/rows.hpp"
#include "vornix/db/track_data.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/emit/emit.hpp"
#include "vornix/governor/budget.hpp"
#include "vornix/library/precompute.hpp"
#include "vornix/library/track_source.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/sidecar/sidecar.hpp"
#include "vornix/workers/workers.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

constexpr std::chrono::hours kRest{24};
constexpr std::int64_t kPickPage = 200;

// The first listed id that is not resting and not a TikTok track.
std::optional<std::string> first_servable(Database& db, std::string_view sql, const std::vector<std::string>& resting) {
  // Pages on until a page comes back empty, so a full page of resting ids cannot hide a later
  // candidate: 450 rows are read as 200, 200, 50, then an empty page ends the search.
  for (std::int64_t offset = 0;; offset += kPickPage) {
    auto st = db.writer.prepare_cached(sql);
    // The SQL must take the limit as ?1 and the offset as ?2. A failed query looks the same as no
    // candidate, and the caller moves on to its next query.
    if (!st || !st->bind_all(kPickPage, offset)) return std::nullopt;
    auto ids = collect_rows(*st, [](const sql::Statement& s) { return s.text(0); });
    if (!ids || ids->empty()) return std::nullopt;
    for (const auto& id : *ids) {
      if (std::find(resting.begin(), resting.end(), id) != resting.end()) continue;
      // A lookup that fails, or a row deleted since the page was read, is passed over like a
      // TikTok track.
      auto track = get_track_by_id(db, id);
      if (track && *track && !is_tiktok_source(**track)) return id;
    }
  }
}

// Tests the same two columns as the first pick query, so true means that query no longer selects
// the track. A failed read counts as false.
bool has_levels(Database& db, std::string_view id) {
  auto row = read_track_precompute_row(db, id);
  return row && *row && (*row)->audio_peak_db && (*row)->audio_rms;
}

} // namespace

TrackAnalysis track_analysis_of(const LoudnessAnalysis& m) {
  // The peak here is linear, while level_pair_of carries its peak in dB.
  return TrackAnalysis{.lufs = m.integrated_lufs,
                       .peak = m.peak_linear,
                       .bpm = m.bpm,
                       .musical_key = m.musical_key,
                       .measured = m.measured,
                       .loudness_blocks = m.loudness_blocks};
}

std::optional<LevelPair> level_pair_of(const LoudnessAnalysis& m) {
  if (!m.levels) return std::nullopt;
  return LevelPair{.peak_db = m.levels->peak_db, .rms_db = m.levels->rms_db};
}

// Works in three phases: decide under the lock, measure without it, store under a new one. The
// path is copied out in the first phase because the database may change before the last.
Status ensure_track_audio_precompute(AppState& state, std::string_view track_id) {
  fs::path file;
  bool measure = false;
  {
    auto db = TRY(lock_db(state.db));
    auto track = TRY(get_track_by_id(*db, track_id));
    if (!track) return fail("Pista no encontrada");
    if (is_tiktok_source(*track)) return {};
    if (!(has_precomputed_peak(*db, track_id) && load_precomputed_track_peak(*db, track_id)))
      (void)seed_precompute_from_replaygain(*db, track_id);
    // This second read decides, whatever the seeding returned: usable tag values make the
    // measurement unnecessary.
    measure = !load_precomputed_track_peak(*db, track_id);
    auto root = music_root(state);
    file = resolve_track_file(root ? *root : fs::path(), track->file_path);
  }
  if (measure) {
    const LoudnessAnalysis m = measure_loudness(file);
    auto db = TRY(lock_db(state.db));
    return store_track_analysis(*db, track_id, track_analysis_of(m), level_pair_of(m), &audio_quality_row);
  }
  auto db = TRY(lock_db(state.db));
  // Read again because the lock was released in between; if the values have gone by now, the empty
  // analysis below is stored instead.
  if (auto stored = load_precomputed_track_peak(*db, track_id))
    return store_track_analysis(*db, track_id, *stored, std::nullopt, &audio_quality_row);
  return store_track_analysis(*db, track_id, TrackAnalysis{}, std::nullopt, &audio_quality_row);
}

std::optional<PrecomputePick> pick_precompute_track(Database& db, const std::vector<std::string>& resting,
                                                    const std::vector<std::string>& announced) {
  // The LEFT JOIN gives NULL levels to a track with no precompute row, so it matches too. The
  // first sort key is 0 for a track without loudness, which puts an old one ahead of a newer one
  // that has it.
  if (auto id = first_servable(db,
                               "SELECT t.id FROM tracks t LEFT JOIN track_precompute p ON p.track_id = t.id "
                               "WHERE p.audio_peak_db IS NULL OR p.audio_rms IS NULL "
                               "ORDER BY (t.replaygain_lufs IS NOT NULL), t.created_at DESC LIMIT ?1 OFFSET ?2",
                               resting))
    return PrecomputePick{*id, PrecomputeNeed::Audio};
  // The 2 in the SQL text does not follow kQualityEngineVersion; raising the version means
  // changing both.
  if (auto id = first_servable(db,
                               "SELECT t.id FROM tracks t LEFT JOIN track_audio_quality q ON q.track_id = t.id "
                               "WHERE COALESCE(t.file_missing, 0) = 0 AND COALESCE(t.audio_corrupt, 0) = 0 "
                               "AND (q.track_id IS NULL OR q.engine_version < 2) "
                               "ORDER BY (t.replaygain_lufs IS NOT NULL), t.created_at DESC LIMIT ?1 OFFSET ?2",
                               resting))
    return PrecomputePick{*id, PrecomputeNeed::Quality};
  // Filters by the announced list alone, so a track resting after a failed measurement can still
  // have its palette requested.
  if (auto id = first_servable(db,
                               "SELECT t.id FROM tracks t LEFT JOIN track_precompute p ON p.track_id = t.id "
                               "WHERE p.cover_palette_json IS NULL ORDER BY t.created_at DESC LIMIT ?1 OFFSET ?2",
                               announced))
    return PrecomputePick{*id, PrecomputeNeed::Palette};
  return std::nullopt;
}

bool precompute_allows(const MachineSnapshot& s, bool audio_playing) {
  if (!s.idle_precompute || audio_playing) return false;
  // Both limits are strict: exactly 55 % CPU with exactly 1.5 GB free passes here, and then needs
  // a minimised or foreground window.
  if (s.cpu_percent > 55.0 || s.ram_available_gb < 1.5) return false;
  return s.minimized || s.foreground || s.cpu_percent <= 35.0;
}

std::optional<PrecomputePick> PrecomputeIdleWorker::cycle(AppState& state, EventSink& events, SysTime now) {
  std::vector<std::string> resting;
  for (auto it = resting_until_.begin(); it != resting_until_.end();) {
    // erase returns the next iterator, and the other branch advances before reading the key, so
    // the loop stays valid either way. A deadline equal to now has expired.
    if (it->second <= now) it = resting_until_.erase(it);
    else resting.push_back((it++)->first);
  }
  std::optional<PrecomputePick> pick;
  fs::path path;
  if (auto db = lock_db(state.db)) path = (*db)->path;
  else return std::nullopt;
  // The selection reads on connections of its own, so the shared lock is not held for it.
  if (auto reader = open_database_for_reading(path)) {
    pick = pick_precompute_track(*reader, resting, palette_announced_);
  } else {
    // Fallback when no separate connection opens: the shared lock is then held for the whole
    // selection.
    auto db = lock_db(state.db);
    if (!db) return std::nullopt;
    pick = pick_precompute_track(**db, resting, palette_announced_);
  }
  if (!pick) return std::nullopt;
  if (pick->need == PrecomputeNeed::Palette) {
    // Asked once per track: a page that does not answer is not asked again for the same one every cycle.
    palette_announced_.push_back(pick->track_id);
    (void)emit_app_event(events, kPrecomputeIdleEvent, json::Value::object({{"trackId", json::Value(pick->track_id)}}));
    return pick;
  }
  const auto done = ensure_track_audio_precompute(state, pick->track_id);
  // A track left without its values (or its quality row) would be picked again at once.
  bool served = false;
  if (auto db = lock_db(state.db)) {
    // An audio pick is judged by the stored levels, not by the returned status, because a call can
    // succeed without producing them. If the lock fails, served stays false and the track rests.
    if (pick->need == PrecomputeNeed::Audio) served = has_levels(**db, pick->track_id);
    else served = static_cast<bool>(done);
  }
  if (!served) resting_until_[pick->track_id] = now + kRest;
  return pick;
}

void PrecomputeIdleWorker::run(std::weak_ptr<Application> app, std::stop_token stop) {
  lower_to_lowest_normal();
  while (!stop.stop_requested() && !is_shutting_down()) {
    // Sleeping comes first, so each continue below costs a full idle period instead of spinning.
    if (!idle_sleep(idle_period(effective_tiv_tier(), main_thread_recovery_active()), stop)) break;
    if (is_shutting_down()) break;
    const auto snapshot = machine_snapshot();
    if (!snapshot || !precompute_allows(*snapshot, is_audio_playing())) continue;
    // The strong reference lasts for one pass only; during the sleep the thread does not keep the
    // application alive.
    auto held = app.lock();
    if (!held) break;
    auto state = held->try_state();
    if (!state) continue;
    (void)cycle(*state, held->events(), std::chrono::system_clock::now());
  }
}

namespace {

std::atomic<bool>& precompute_started() {
  static std::atomic<bool> started{false};
  return started;
}

} // namespace

void register_precompute_worker() {
  set_background_worker("precompute_idle", [](const std::shared_ptr<Application>& app) {
    // exchange returns the previous value, so of two concurrent starts only one goes on to spawn a
    // thread.
    if (precompute_started().exchange(true)) return;
    // The application keeps this thread, so capturing a shared_ptr here would let each keep the
    // other alive.
    auto thread = spawn_worker_thread("vornix-precompute", [weak = std::weak_ptr<Application>(app)](std::stop_token stop) {
      PrecomputeIdleWorker worker;
      worker.run(weak, stop);
      precompute_started().store(false);
    });
    if (!thread) {
      // Cleared so that a later start can try again after a failed spawn.
      precompute_started().store(false);
      return;
    }
    app->keep_thread(std::move(*thread));
  });
}

} // namespace vornix
