/*
 * Fills in lyrics and identities while the library is idle, one track per cycle. A thread sleeps
 * for a period set by the machine's tier, then picks one job within the background budget, hands
 * it to the lyrics worker and waits for its outcome. Jobs that fail or find nothing are set aside
 * for a while, so that the next cycles reach other tracks. The library lock is only tried here,
 * and it is released before files are probed or events sent.
 */
#include "vornix/lyrics/idle.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "vornix/analysis/analysis_runs.hpp"
#include "vornix/base/thread.hpp"
#include "vornix/db/lyrics_store.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/governor/budget.hpp"
#include "vornix/library/audio_probe.hpp"
#include "vornix/library/import.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/lyrics/autosync.hpp"
#include "vornix/lyrics/kro.hpp"
#include "vornix/lyrics/prefetch.hpp"
#include "vornix/lyrics/text.hpp"
#include "vornix/music_id/engine.hpp"
#include "vornix/music_id/identification.hpp"
#include "vornix/oxe_engine/status.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/workers/workers.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

using SteadyClock = std::chrono::steady_clock;
using Locked = Guarded<Database>::Locked;

// The library lock, tried: nothing while someone else holds it (the job then ends quietly).
Result<std::optional<Locked>> try_library(const LyricsServices& s) {
  // A busy lock is an empty success and a poisoned one an error, so callers test twice: TRY for
  // the error, then the optional.
  auto l = s.db->try_lock();
  if (l) return std::optional<Locked>(std::move(*l));
  if (l.error() == Guarded<Database>::TryFailure::Busy) return std::optional<Locked>();
  return fail(std::string(kPoisonedLock));
}

bool allowed(const TivBudget& b, IdleLyricsJob kind) {
  if (b.budget_class == BudgetClass::kill_switch) return false;
  switch (kind) {
  case IdleLyricsJob::MissingLyrics:
  case IdleLyricsJob::Identity: return b.allows_p4_light;
  // Either permission is enough here, though select_music_idle_job offers a refresh only under
  // allows_p5_heavy.
  case IdleLyricsJob::LyricsRefresh: return b.allows_lyrics_network || b.allows_p5_heavy;
  case IdleLyricsJob::AutoSync: return b.allows_p5_heavy;
  }
  return false;
}

// Reads the track under the lock, probes its audio file without it, then takes the lock again to
// store what was found. A lock that is busy at the second step discards the probe's result and
// answers Skipped, which leaves the track eligible for a later cycle.
Result<IdleJobOutcome> embedded_scan(const LyricsServices& s, const std::string& id) {
  Track track;
  {
    auto db = TRY(try_library(s));
    if (!db) return IdleJobOutcome::Skipped;
    // Any stored row ends the scan, even one with blank texts, so the placeholder written below
    // also prevents a second scan.
    if (TRY(read_track_lyrics_row(**db, id))) return IdleJobOutcome::Skipped;
    auto found = TRY(get_track_by_id(**db, id));
    if (!found) return fail("pista no encontrada");
    track = std::move(*found);
  }
  const fs::path audio = resolve_track_file(s.music_root, track.file_path);
  const EmbeddedTags tags = s.probe ? s.probe(audio) : probe_audio_decodes(audio);
  if (!is_blank_text(tags.lyrics)) {
    TrackLyrics r = normalize_lyrics_text(id, *tags.lyrics);
    {
      auto db = TRY(try_library(s));
      if (!db) return IdleJobOutcome::Skipped;
      TRY(upsert_track_lyrics(**db, r));
    }
    emit_lyrics_ready(s.events, r);
    return IdleJobOutcome::Done;
  }
  // The placeholder marks the file as scanned; the refresh later finds it by its blank texts.
  TrackLyrics scanned;
  scanned.track_id = id;
  scanned.source = "embedded_scan";
  scanned.sync_quality.clear();
  scanned.engine_version = "2";
  // Saving the placeholder is best effort: with a busy lock or a failed write the answer is still
  // NoResult, and the cycle sets the track aside. The first test is for the error, the second for
  // the lock.
  if (auto db = try_library(s); db && *db) (void)upsert_track_lyrics(***db, scanned);
  return IdleJobOutcome::NoResult;
}

Result<IdleJobOutcome> identification(const MusicIdleEnv& env, const std::string& id) {
  if (!env.identify) return fail("identificación no disponible");
  // Only a failed identification fails the job; the result of the lyrics load below is dropped, so
  // the answer is Done even if no lyrics came.
  const IdentificationResult result = TRY(env.identify(id));
  if (result.composition_tier == IdentityConfidence::unknown || !result.composition_id) return IdleJobOutcome::NoResult;
  // Lyrics follow the composition just found, when heavy work is still allowed.
  if (background_budget().allows_p5_heavy) (void)load_or_fetch_track_lyrics(env.services, id, false);
  return IdleJobOutcome::Done;
}

Result<IdleJobOutcome> lyrics_refresh(const LyricsServices& s, const std::string& id) {
  const TrackLyrics r = TRY(load_or_fetch_track_lyrics(s, id, false));
  // Either text counts as success. With both blank the answer is NoResult, which makes the cycle
  // set the track aside.
  return is_blank_text(r.plain_lyrics) && is_blank_text(r.synced_lyrics) ? IdleJobOutcome::NoResult : IdleJobOutcome::Done;
}

// Gives estimated stamps to a track that has plain lyrics but no timed ones. The texts are copied
// out under the lock, timed without it, and stored under a second lock.
Result<IdleJobOutcome> auto_sync(const LyricsServices& s, const std::string& id) {
  Track track;
  std::string plain;
  {
    auto db = TRY(try_library(s));
    if (!db) return IdleJobOutcome::Skipped;
    auto row = TRY(read_track_lyrics_row(**db, id));
    if (!row || !is_blank_text(row->synced_lyrics) || is_blank_text(row->plain_lyrics)) return IdleJobOutcome::Skipped;
    plain = *row->plain_lyrics;
    auto found = TRY(get_track_by_id(**db, id));
    if (!found) return fail("pista no encontrada");
    track = std::move(*found);
  }
  // A duration of 0 becomes 1 s, which auto_sync_plain_lyrics turns into its per-line floor: with
  // no trim, 1 s less the 1 s reserve leaves 0, so 10 lines get 8.5 s.
  const double duration = std::max(track.duration_secs, 1.0);
  auto timed = auto_sync_plain_lyrics(plain, duration, track.lead_trim_secs.value_or(0));
  if (!timed) return IdleJobOutcome::NoResult;
  TrackLyrics r = auto_sync_lyrics_record(id, std::move(plain), std::move(*timed), duration);
  {
    auto db = TRY(try_library(s));
    if (!db) return IdleJobOutcome::Skipped;
    TRY(upsert_track_lyrics(**db, r));
  }
  emit_lyrics_ready(s.events, r);
  return IdleJobOutcome::Done;
}

void write_stderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

} // namespace

void IdleSetAside::add(IdleLyricsJob kind, std::string track_id, SteadyClock::time_point now) {
  std::lock_guard lock(mutex_);
  // Adding the same job and track again restarts its span instead of keeping the earlier end.
  until_.insert_or_assign({kind, std::move(track_id)}, now + kIdleSetAsideSpan);
}

// Returns the track ids still set aside for one kind, as JSON for the selection query. The walk
// also erases expired entries of every kind, which keeps the map from growing without end.
std::string IdleSetAside::ids_json(IdleLyricsJob kind, SteadyClock::time_point now) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (auto it = until_.begin(); it != until_.end();) {
    if (it->second <= now) {
      it = until_.erase(it);
      continue;
    }
    if (it->first.first == kind) ids.push_back(it->first.second);
    ++it;
  }
  return json::to_text(ids);
}

Result<IdleJobOutcome> run_music_idle_job(const MusicIdleEnv& env, const MusicIdleJob& job) {
  // The budget is read afresh because the job may have waited in a queue since it was selected; a
  // job no longer allowed is Skipped, not failed.
  if (!allowed(background_budget(), job.kind)) return IdleJobOutcome::Skipped;
  switch (job.kind) {
  case IdleLyricsJob::MissingLyrics: return embedded_scan(env.services, job.track_id);
  case IdleLyricsJob::Identity: return identification(env, job.track_id);
  case IdleLyricsJob::LyricsRefresh: return lyrics_refresh(env.services, job.track_id);
  case IdleLyricsJob::AutoSync: return auto_sync(env.services, job.track_id);
  }
  return IdleJobOutcome::Skipped;
}

// Takes the first kind that has a track, light jobs before heavy ones. The caller holds the
// library lock.
std::optional<MusicIdleJob> select_music_idle_job(Database& db, const TivBudget& budget, IdleSetAside& set_aside,
                                                  SteadyClock::time_point now) {
  using Selector = Result<std::optional<std::string>> (*)(Database&, std::string_view);
  auto pick = [&](IdleLyricsJob kind, Selector select) -> std::optional<MusicIdleJob> {
    auto id = select(db, set_aside.ids_json(kind, now));
    // A failed query counts as no track, so the next kind still gets its turn.
    if (!id || !*id) return std::nullopt;
    return MusicIdleJob{.kind = kind, .track_id = std::move(**id)};
  };
  std::optional<MusicIdleJob> job;
  if (budget.allows_p4_light) {
    job = pick(IdleLyricsJob::MissingLyrics, next_track_without_lyrics);
    if (!job) job = pick(IdleLyricsJob::Identity, next_track_needing_identity);
  }
  if (!job && budget.allows_p5_heavy) {
    job = pick(IdleLyricsJob::LyricsRefresh, next_track_needing_lyrics_refresh);
    if (!job) job = pick(IdleLyricsJob::AutoSync, next_track_for_lyrics_autosync);
  }
  return job;
}

std::chrono::seconds music_idle_period(int tier, bool recovery_active) {
  const std::chrono::seconds base = tier <= 0   ? std::chrono::seconds(120)
                                    : tier == 1 ? std::chrono::seconds(240)
                                                : std::chrono::seconds(480);
  // Tier 1 waits 240 s, or 480 s during recovery.
  return recovery_active ? base * 2 : base;
}

IdleCycle run_music_idle_cycle(const MusicIdleEnv& env, IdleSetAside& set_aside, const MusicIdleCycleHooks& hooks) {
  // No optimizer profile exists yet: idle work counts as switched on and the machine as not on low battery.
  const TivBudget budget = background_budget();
  if (budget.budget_class == BudgetClass::kill_switch || (!budget.allows_p4_light && !budget.allows_p5_heavy))
    return IdleCycle::Skipped;
  const auto now = SteadyClock::now();
  std::optional<MusicIdleJob> job;
  {
    // This lock must end with the block: the job tries the same lock itself and would find it
    // busy.
    auto db = env.services.db->try_lock();
    if (!db) return IdleCycle::Skipped;
    job = select_music_idle_job(**db, budget, set_aside, now);
  }
  if (!job) return IdleCycle::NoJob;

  // The job runs on the shared runtime; this thread only waits for it.
  struct Outcome {
    std::optional<Result<IdleJobOutcome>> result;
    bool panicked = false;
  };
  // The promise and the job live on this stack and are captured by reference. That holds because
  // done.get() below does not return until the job has run or been refused.
  std::promise<Outcome> promise;
  auto done = promise.get_future();
  auto body = [&env, &job, &promise] {
    Outcome o;
    try {
      o.result = run_music_idle_job(env, *job);
    } catch (...) {
      // An exception must still lead to set_value, or the thread waiting on the future would never
      // wake.
      o.panicked = true;
    }
    promise.set_value(std::move(o));
  };
  // Without the lyrics worker (tests), or with its queue full, the job runs on this thread; a job the worker
  // drops at its stop counts as one that failed.
  if (!spawn_lyrics_task(LyricsLane::Background,
                         {.run = body, .refused = [&promise] { promise.set_value({.result = std::nullopt, .panicked = true}); }}))
    body();
  const Outcome outcome = done.get();

  // Tested first because `result` is empty in this case and is dereferenced below.
  if (outcome.panicked) {
    set_aside.add(job->kind, job->track_id, now);
    log_info("lyrics:idle", "ciclo recuperado; la cola idle unificada continúa");
    return IdleCycle::Panicked;
  }
  if (!*outcome.result) {
    set_aside.add(job->kind, job->track_id, now);
    const std::string line = fmt::format("{}{}\n", kMusicIdleErrorPrefix, outcome.result->error().to_string());
    hooks.error_line ? hooks.error_line(line) : write_stderr(line);
    return IdleCycle::Failed;
  }
  // Skipped is not set aside, so the same track may be picked in the next cycle. It still counts
  // as a succeeded cycle.
  if (**outcome.result == IdleJobOutcome::NoResult) set_aside.add(job->kind, job->track_id, now);
  hooks.pause ? hooks.pause(kMusicIdleAfterSuccess) : std::this_thread::sleep_for(kMusicIdleAfterSuccess);
  return IdleCycle::Succeeded;
}

void music_idle_loop(std::weak_ptr<Application> app, std::stop_token stop) {
  // Lower still than the class of its name: it works only while the library is idle. Refused: it stays there.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
  IdleSetAside set_aside;
  std::mutex m;
  std::condition_variable_any cv;
  while (!stop.stop_requested() && !is_shutting_down()) {
    {
      std::unique_lock lock(m);
      // Worked out anew each turn, so a change of tier or recovery applies from the next wait. The
      // first cycle comes only after a full period.
      const auto period = music_idle_period(effective_tiv_tier(), main_thread_recovery_active());
      if (cv.wait_for(lock, stop, period, [] { return false; })) break;
    }
    // A stop request cuts the wait short, so both flags are read again before any work starts.
    if (stop.stop_requested() || is_shutting_down()) break;
    auto held = app.lock();
    if (!held) break;
    auto state = held->try_state();
    auto services = lyrics_services_for(*held);
    // Without state or services the loop waits another period and tries again; only a vanished
    // application ends it.
    if (!state || !services) continue;
    MusicIdleEnv env{.services = std::move(*services), .identify = [state](std::string_view id) -> Result<IdentificationResult> {
                       auto root = TRY(canonical_music_root(*state));
                       return identify_track(IdentifyEnv{}, state->db, root, id, IdentifyOptions{});
                     }};
    // Dropped before the cycle so that a long job does not keep the application alive.
    held.reset();
    (void)run_music_idle_cycle(env, set_aside);
  }
}

Status spawn_music_idle_thread(const std::shared_ptr<Application>& app) {
  auto thread = TRY(
      spawn_worker_thread(std::string(kMusicIdleThreadName),
                          [weak = std::weak_ptr<Application>(app)](std::stop_token stop) { music_idle_loop(weak, stop); }));
  // The application keeps the thread, so the thread's function holds it weakly; a strong pointer
  // would make each keep the other alive.
  app->keep_thread(std::move(thread));
  return {};
}

} // namespace vornix
