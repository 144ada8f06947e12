/*
 * Runs the brain's background cycle: sleep, check the load, then refresh the prefetch queue, warm
 * files, fold listening sessions into affinities, tend crates and measure one crossfade. The steps
 * share one cached brain connection that follows the active data folder. Sessions and tracks are
 * read over separate read-only library connections. A stored cursor marks how far folding has
 * come, so each cycle continues from there. The loop ends on a stop request, at shutdown or when
 * the application is gone.
 */
#include "vornix/brain/idle_worker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "vornix/analysis/analysis_runs.hpp"
#include "vornix/analysis/semantic_tags.hpp"
#include "vornix/brain/crates.hpp"
#include "vornix/brain/idle.hpp"
#include "vornix/brain/replay.hpp"
#include "vornix/brain/store.hpp"
#include "vornix/brain/thread_class.hpp"
#include "vornix/db/analytics_queries.hpp"
#include "vornix/db/health.hpp"
#include "vornix/emit/emitters.hpp"
#include "vornix/governor/budget.hpp"
#include "vornix/profiles/cross_db_journal.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kWarmBytes = 2'097'152;
constexpr std::int32_t kTracksPerPattern = 2;
constexpr std::int32_t kRecentSessionDays = 30;
constexpr std::uint32_t kFullPassSessions = 4;

struct PrefetchTrack {
  std::string id;
  std::string file_path;
};

// The bind order must match the SQL: artist, genre, limit when a genre is given, and artist, limit
// when it is not. The limit is therefore ?3 in one query and ?2 in the other.
Result<std::vector<PrefetchTrack>> tracks_of(sql::Connection& lib, std::string_view sql, std::string_view artist,
                                             std::optional<std::string_view> genre) {
  auto st = TRY(lib.prepare_cached(sql));
  if (genre) TRY(st.bind_all(artist, *genre, kTracksPerPattern));
  else TRY(st.bind_all(artist, kTracksPerPattern));
  return collect_rows(st, [](const sql::Statement& s) -> Result<PrefetchTrack> {
    return PrefetchTrack{TRY(s.text(0)), TRY(s.exact_text(1))};
  });
}

// Reads up to 2 MiB and discards it; the point is that the operating system then holds the start
// of the file in its cache. Failures are ignored, as warming is only a help.
void warm_file(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<char> buffer(kWarmBytes, 0);
  (void)::read(fd, buffer.data(), buffer.size());
  ::close(fd);
}

// A read-only connection to the state's library file; WAL readers see what is committed.
Result<sql::Connection> library_reader(AppState& state) {
  fs::path path;
  {
    // The shared lock is held just long enough to copy the path, not while the new connection is
    // opened.
    auto db = TRY(lock_db(state.db));
    path = db->path;
  }
  return open_sqlite_connection(path, sql::OpenMode::ReadOnly);
}

fs::path music_root_or_empty(AppState& state) {
  auto root = music_root(state);
  return root ? *root : fs::path();
}

} // namespace

std::atomic<bool>& brain_idle_started() {
  static std::atomic<bool> started{false};
  return started;
}

// The same limit bounds the patterns looked up and the queue entries warmed in a cycle.
std::int32_t cycle_limit_for_tier(int tier) { return tier <= 0 ? 10 : tier == 1 ? 3 : 1; }

// NaN and out-of-range weights are sorted out first, because casting them to an integer is
// undefined. Results below 2 become 1: 1.9 gives 1, 2.7 gives 2, and both -5 and NaN give 1.
std::int32_t pattern_priority(double weight) {
  std::int32_t p = 0;
  if (std::isnan(weight)) p = 0;
  else if (weight >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) p = std::numeric_limits<std::int32_t>::max();
  else if (weight <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) p = std::numeric_limits<std::int32_t>::min();
  else p = static_cast<std::int32_t>(weight);
  return p < 2 ? 1 : p;
}

// Needs track_secs above zero, which fold_sessions checks before the call. The finished test comes
// first: 20 of 24 seconds is 0.83 and counts as finished, although it is under 30 seconds. 20 of
// 200 seconds is a skip, and 90 of 200 gets the small bonus.
SessionOutcome session_outcome(bool completed, double listened_secs, double track_secs) {
  if (completed || listened_secs / track_secs > 0.8) return {1.4, 1.0, 0.0};
  if (listened_secs < 30.0) return {-2.2, 0.0, 1.0};
  return {0.15, 0.0, 0.0};
}

// The pointer stays valid until a call for another folder, which closes the old brain before
// opening the new one. After a failed open nothing is cached, so the next call tries again.
BrainDb* BrainIdleWorker::brain_for(const fs::path& dir) {
  if (brain_ && dir_ == dir) return &*brain_;
  brain_.reset();
  auto b = open_brain_db(dir);
  if (!b) {
    std::fprintf(stderr, "[brain] idle worker: %s\n", b.error().to_string().c_str());
    return nullptr;
  }
  brain_ = std::move(*b);
  dir_ = dir;
  // The resting ids were gathered against the previous brain and say nothing about this one.
  crossfade_rest_ = {};
  return &*brain_;
}

// Returns how many entries were written. A failure on the way ends the pass with the count so far,
// and entries already written stay.
std::uint32_t BrainIdleWorker::prefetch_from_patterns(BrainDb& brain, const fs::path& dir, std::int32_t limit) {
  const fs::path library = dir / "vornix.db";
  std::error_code ec;
  if (!fs::is_regular_file(library, ec)) return 0;
  auto lib = open_sqlite_connection(library, sql::OpenMode::ReadOnly);
  if (!lib) return 0;
  const LocalSlot slot = local_slot(std::chrono::system_clock::now());
  auto patterns = top_listening_patterns(brain, slot.day_of_week, slot.hour_of_day, limit);
  if (!patterns) return 0;
  const std::string stamp = rfc3339_local(std::chrono::system_clock::now());
  std::uint32_t written = 0;
  for (const auto& p : *patterns) {
    const std::int32_t priority = pattern_priority(p.weight);
    std::vector<PrefetchTrack> taken;
    if (p.genre && !p.genre->empty()) {
      auto by_genre = tracks_of(*lib,
                                "SELECT t.id, t.file_path FROM tracks t WHERE t.artist = ?1 AND COALESCE(t.genre,'') = ?2 "
                                "ORDER BY t.created_at DESC LIMIT ?3",
                                p.artist, *p.genre);
      if (!by_genre) return written;
      taken = std::move(*by_genre);
    }
    // When the genre query finds fewer than two tracks, or the pattern has no genre, the artist's
    // newest tracks are added. Ids already taken are left out, since that query can return them
    // again.
    if (taken.size() < static_cast<std::size_t>(kTracksPerPattern)) {
      auto by_artist = tracks_of(*lib,
                                 "SELECT t.id, t.file_path FROM tracks t WHERE t.artist = ?1 ORDER BY t.created_at DESC LIMIT ?2",
                                 p.artist, std::nullopt);
      if (!by_artist) return written;
      for (auto& t : *by_artist) {
        const bool seen = std::any_of(taken.begin(), taken.end(), [&](const PrefetchTrack& x) { return x.id == t.id; });
        if (!seen) taken.push_back(std::move(t));
      }
    }
    for (const auto& t : taken) {
      if (!upsert_prefetch_entry(brain, t.id, t.file_path, priority, stamp)) return written;
      ++written;
    }
  }
  return written;
}

std::uint32_t BrainIdleWorker::fold_sessions(BrainDb& brain, AppState& state, const fs::path& dir) {
  // The replay runs before the cursor is read, so that any cursor it moves is the one used below.
  replay_cross_db_journal(dir, brain_replay_stores());
  auto cursor = get_curator_session_cursor(brain);
  if (!cursor) return 0;
  std::vector<SessionAnalyticsRow> sessions;
  {
    // Read on a connection of the worker's own (no shared lock), folded afterwards.
    auto lib = library_reader(state);
    if (!lib) return 0;
    auto read = list_listen_sessions_after(*lib, *cursor, kSessionBatch);
    if (!read) return 0;
    sessions = std::move(*read);
  }
  const std::string now = rfc3339(std::chrono::system_clock::now());
  auto store_cursor = [&](std::string_view text) { return set_brain_meta(brain, kCuratorCursorKey, text); };
  std::uint32_t folded = 0;
  for (const auto& s : sessions) {
    append_cross_db_journal_entry(dir, {CrossDbJournalKind::Affinity, s.id, std::nullopt, false});
    // Written as a negation so that NaN is caught along with zero and negative lengths. The cursor
    // still moves past such a session, or it would be read again every cycle, but the session is
    // not counted as folded.
    if (!(s.track_duration_secs > 0)) {
      if (!save_curator_session_cursor(dir, store_cursor, s.id)) break;
      continue;
    }
    const SessionOutcome o = session_outcome(s.completed, s.duration_secs, s.track_duration_secs);
    const auto context = build_track_context_json(s.genre, s.semantic_tags);
    append_cross_db_journal_entry(dir, {CrossDbJournalKind::Affinity, s.id, std::nullopt, true});
    // Breaking, not continuing, matters here: the cursor stays at the session before, so the next
    // cycle starts from this one. Going on would let a later save step over it.
    if (!bump_track_affinity(brain, s.track_id, s.artist, o.delta, o.completion_weight, o.skip_penalty, context, now)) break;
    // An unreadable start time costs only the hour-and-day pattern; the affinity has already been
    // counted.
    if (auto started = parse_rfc3339(s.started_at)) {
      const LocalSlot slot = local_slot(*started);
      (void)bump_listening_pattern(brain, slot.day_of_week, slot.hour_of_day, s.genre, s.artist, now);
    }
    if (!save_curator_session_cursor(dir, store_cursor, s.id)) break;
    ++folded;
  }
  return folded;
}

// Without a brain the report comes back with nothing done. After that a failed step does not end
// the cycle, and the later steps still run.
IdleCycleReport BrainIdleWorker::work_cycle(AppState& state, EventSink& events, int tier, std::stop_token stop) {
  IdleCycleReport report;
  const fs::path dir = active_data_dir(state);
  BrainDb* brain = brain_for(dir);
  if (brain == nullptr) return report;
  const std::int32_t limit = cycle_limit_for_tier(tier);

  // A: prefetch priorities; B: warm the most urgent files.
  report.prefetch_rows = prefetch_from_patterns(*brain, dir, limit);
  if (auto queue = list_prefetch_queue(*brain, limit)) {
    const fs::path root = music_root_or_empty(state);
    for (const auto& e : *queue) {
      if (e.file_path.empty()) continue;
      warm_file(resolve_track_file(root, e.file_path));
      ++report.files_warmed;
    }
  }

  // C: sessions into affinities.
  report.sessions_folded = fold_sessions(*brain, state, dir);

  // D: crates.
  std::optional<std::uint32_t> recent;
  if (auto lib = library_reader(state)) {
    if (auto n = count_recent_listen_sessions(*lib, kRecentSessionDays)) recent = *n;
  }
  // An empty count means the library could not be read. Crates are then left alone, not treated as
  // if there had been no sessions.
  if (recent) {
    const SysTime now = std::chrono::system_clock::now();
    // Four sessions within 30 days earn a full pass; three get hygiene only.
    report.crates_full_pass = *recent >= kFullPassSessions;
    report.crates_ran = report.crates_full_pass ? static_cast<bool>(run_auto_crates_pass(state.db, *brain, dir, now))
                                                : static_cast<bool>(run_hygiene_only(state.db, *brain, dir, now));
  }

  // E: one crossfade measurement.
  if (!stop.stop_requested())
    report.crossfade_written = run_crossfade_step(*brain, state, SidecarLookup::for_data_dir(dir), crossfade_rest_,
                                                  std::chrono::system_clock::now(), stop);

  // F: tell the page.
  report.notified = static_cast<bool>(emit_brain_updated(events));
  return report;
}

// The application is held weakly and locked only for the early open and for each cycle, so a
// sleeping worker does not keep it alive.
void BrainIdleWorker::run(std::weak_ptr<Application> app, std::stop_token stop) {
  lower_to_lowest_normal();
  {
    // Opened early so that a damaged brain is reported at start; one that cannot be opened now is
    // tried again at every cycle instead of ending the worker for the rest of the run.
    auto held = app.lock();
    auto state = held ? held->try_state() : nullptr;
    if (state) (void)brain_for(active_data_dir(*state));
  }
  while (!stop.stop_requested() && !is_shutting_down()) {
    if (!sleep(idle_period(effective_tiv_tier(), main_thread_recovery_active()), stop)) break;
    // The sleep can last up to twelve minutes, so shutdown is checked again before any work
    // starts.
    if (is_shutting_down()) break;
    const auto snapshot = machine_snapshot();
    // A missing snapshot is treated like a busy machine.
    if (!snapshot || !brain_budget_allows(*snapshot)) continue;
    auto held = app.lock();
    // An application that is gone ends the worker, while a state that is not there yet only costs
    // this cycle.
    if (!held) break;
    auto state = held->try_state();
    if (!state) continue;
    (void)work_cycle(*state, held->events(), effective_tiv_tier(), stop);
  }
  // The brain is closed before the flag is cleared, so whoever sees false finds this connection
  // already released.
  brain_.reset();
  brain_idle_started().store(false);
}

} // namespace vornix
