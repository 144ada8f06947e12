// Commands of the foundation (runtime state, health, hardware, flight recorder), the catalogue's key table and
// the configuration-backed settings of playlist watching and ingest rules.

#include "handlers.hpp"
#include "vornix/commands/app_commands.hpp"
#include "vornix/config/ingest_rules.hpp"
#include "vornix/config/watched_playlists.hpp"
#include "vornix/core/flight_recorder.hpp"
#include "vornix/db/crates_keys.hpp"
#include "vornix/db/stats_store.hpp"
#include "vornix/hardware/hardware.hpp"
#include "vornix/library/track_filter.hpp"
#include "vornix/runtime/health_metrics.hpp"
#include "vornix/runtime/runtime_state.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/references.hpp"
#include "vornix/telemetry/telemetry.hpp"

namespace vornix {
namespace {

// Adapts page invocations to the foundation's own functions, most of which work on the data
// directory. A typical handler fetches the AppState, decodes its arguments through a json::Record,
// calls the matching function and replies. Two handlers also reach into the library: crash
// recovery filters the saved session, and the health report counts listens through the vault's
// filter, so hidden tracks show up in neither. The handlers keep no state between calls.
struct SnapshotArgs {
  SessionSnapshot snapshot;
};
// The zeros are only starting values for decoding; the record marks each of these members as
// required.
struct HealthSampleArgs {
  double ram_mb = 0;
  double cpu_pct = 0;
  std::uint64_t active_secs_delta = 0;
};
// An absent limit is handed on as an empty optional; no default count is chosen in this layer.
struct FoundationLimitArgs {
  std::optional<std::uint64_t> limit;
};
struct KeyArgs {
  std::string key;
};
struct WatchedPlaylistsArgs {
  std::vector<WatchedPlaylist> items;
};
// Both members are required by the record, so the page restates the on/off flag even when it
// changes only the interval.
struct WatchSchedulerArgs {
  bool enabled = false;
  std::uint32_t interval_min = 0;
};
struct IngestRulesArgs {
  std::vector<IngestRule> rules;
};

} // namespace

template <>
struct json::Record<SnapshotArgs> {
  static constexpr std::string_view name = "SnapshotArgs";
  static constexpr auto fields = std::tuple{json::required("snapshot", &SnapshotArgs::snapshot)};
};
template <>
struct json::Record<HealthSampleArgs> {
  static constexpr std::string_view name = "HealthSampleArgs";
  static constexpr auto fields = std::tuple{json::required("ramMb", &HealthSampleArgs::ram_mb),
                                            json::required("cpuPct", &HealthSampleArgs::cpu_pct),
                                            json::required("activeSecsDelta", &HealthSampleArgs::active_secs_delta)};
};
template <>
struct json::Record<FoundationLimitArgs> {
  static constexpr std::string_view name = "FoundationLimitArgs";
  static constexpr auto fields = std::tuple{json::member("limit", &FoundationLimitArgs::limit)};
};
template <>
struct json::Record<KeyArgs> {
  static constexpr std::string_view name = "KeyArgs";
  static constexpr auto fields = std::tuple{json::required("key", &KeyArgs::key)};
};
template <>
struct json::Record<WatchedPlaylistsArgs> {
  static constexpr std::string_view name = "WatchedPlaylistsArgs";
  // The length limit is part of decoding, so it applies before set_watched_playlists_cmd receives
  // the list.
  static constexpr auto fields = std::tuple{
      json::required("items", &WatchedPlaylistsArgs::items, json::at_most(kMaxWatchedPlaylists))};
};
template <>
struct json::Record<WatchSchedulerArgs> {
  static constexpr std::string_view name = "WatchSchedulerArgs";
  static constexpr auto fields = std::tuple{json::required("enabled", &WatchSchedulerArgs::enabled),
                                            json::required("intervalMin", &WatchSchedulerArgs::interval_min)};
};
template <>
struct json::Record<IngestRulesArgs> {
  static constexpr std::string_view name = "IngestRulesArgs";
  static constexpr auto fields = std::tuple{json::required("rules", &IngestRulesArgs::rules, json::at_most(kMaxIngestRules))};
};

namespace cmd {
namespace {

// A command on the data directory that answers null or the error.
template <class F>
void on_data_dir(Invocation& in, F&& body) {
  AppState* state = in.state();
  if (!state) return;
  // The explicit Status fixes the type passed to answer, so whatever a body returns must convert
  // to Status. A body that yields a value for the page does not fit this helper.
  answer(in, Status(body(state->data_dir)));
}

// The session the page saved, without the tracks the locked vault hides: a hidden current track is none, and the
// queue keeps its visible tracks in order.
Status drop_hidden_tracks(AppState& state, SessionSnapshot& snapshot) {
  // Queue and current track go into one list so that a single lookup covers both. With queue a, b,
  // c and current track b the list is a, b, c, b; the repeat does no harm, as the result is only
  // asked whether it contains an id. If b is hidden, the session ends up with queue a, c and no
  // current track.
  std::vector<std::string> ids = snapshot.queue;
  if (snapshot.track_id) ids.push_back(*snapshot.track_id);
  // A failed lookup returns here, before the snapshot is touched, so the snapshot is never left
  // half filtered.
  const auto hidden = TRY(hidden_track_ids(state, ids));
  if (hidden.empty()) return {};
  if (snapshot.track_id && hidden.contains(*snapshot.track_id)) snapshot.track_id.reset();
  // Removes each occurrence of a hidden id, since the same track may be queued more than once, and
  // keeps the order of the rest.
  std::erase_if(snapshot.queue, [&](const std::string& id) { return hidden.contains(id); });
  return {};
}

}  // namespace

// This handler and the three after it differ only in the function they forward to; on_data_dir
// does the state check and the reply.
void init_runtime(Invocation& in) {
  on_data_dir(in, [](const auto& dir) { return init_runtime_cmd(dir); });
}
void begin_runtime_session(Invocation& in) {
  on_data_dir(in, [](const auto& dir) { return begin_runtime_session_cmd(dir); });
}
void mark_clean_shutdown(Invocation& in) {
  on_data_dir(in, [](const auto& dir) { return mark_clean_shutdown_cmd(dir); });
}
void dismiss_crash_recovery(Invocation& in) {
  on_data_dir(in, [](const auto& dir) { return dismiss_crash_recovery_cmd(dir); });
}

// The snapshot is passed on as the page sent it, hidden tracks included. Filtering waits until
// get_crash_recovery reads it back, so the result follows the vault's state at that moment.
void save_session_snapshot(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<SnapshotArgs>();
  if (!args) return;
  answer(in, save_session_snapshot_cmd(state->data_dir, args->snapshot));
}

// Filters the loaded snapshot in memory and writes nothing back. If the filter cannot be worked
// out, the whole command fails rather than sending an unfiltered session.
void get_crash_recovery(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto recovery = get_crash_recovery_cmd(state->data_dir);
  if (recovery.snapshot) {
    if (auto kept = drop_hidden_tracks(*state, *recovery.snapshot); !kept) return in.fail_text(kept.error().to_string());
  }
  in.ok(recovery);
}

void record_health_sample(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<HealthSampleArgs>();
  if (!args) return;
  // The last argument is the address of the telemetry store's own health view, so the callee works
  // on the live object and not on a copy made here.
  answer(in, record_health_sample_cmd(state->data_dir, args->ram_mb, args->cpu_pct, args->active_secs_delta,
                                      &telemetry_store().health_view()));
}

void increment_library_scan(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  answer(in, increment_library_scan_cmd(state->data_dir));
}

// The listening figures are handed over as a callable, which leaves it to get_vornix_health_cmd
// when to run the query. A failure to lock, build the filter or aggregate comes back to it as a
// failed Result.
void get_vornix_health(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  // Listening figures of the library, without the tracks the locked vault hides.
  ListenFiguresSource listen = [state]() -> Result<ListenFigures> {
    // The lock is held until the lambda returns, so the filter and the totals are worked out under
    // one hold of the database.
    auto db = lock_db(state->db);
    if (!db) return fail(std::string(kPoisonedLock));
    // vault owns the filter and must outlive the next call, which receives only a raw pointer to
    // it.
    const auto vault = TRY(vault_filter_for(*state, **db));
    const auto stats = TRY(compute_listen_aggregates(**db, vault.get()));
    // The listen total is signed, so it is clamped before the cast: -1 becomes 0, whereas casting
    // it directly would give 18446744073709551615.
    return ListenFigures{.songs_played = static_cast<std::uint64_t>(std::max<std::int64_t>(stats.total_listens, 0)),
                         .listen_hours = stats.total_hours};
  };
  answer(in, get_vornix_health_cmd(state->data_dir, listen));
}

void export_flight_recorder(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  // The recorder is held by a pointer that may be empty, so this test must come before the
  // dereference below.
  if (!state->flight_recorder) return in.fail_text("flight recorder no disponible");
  in.ok(export_flight_recorder_cmd(*state->flight_recorder, app_build_info().version));
}

// Neither this nor the next handler asks for the AppState: their figures do not depend on the
// library or the data directory.
void get_hardware_profile(Invocation& in) { in.ok(get_hardware_profile_cmd()); }
void get_system_resources(Invocation& in) { in.ok(get_system_resources_cmd()); }

void get_top_processes(Invocation& in) {
  auto args = in.args<FoundationLimitArgs>();
  if (!args) return;
  in.ok(get_top_processes_cmd(args->limit));
}

void get_harmonic_neighbors(Invocation& in) {
  auto args = in.args<KeyArgs>();
  if (!args) return;
  in.ok(get_harmonic_neighbors_cmd(args->key));
}

// ---- configuration-backed settings ------------------------------------------------------------------------

void get_watched_playlists(Invocation& in) {
  // The getters in this section reply through in.ok and have no error branch; the setters go
  // through answer, so a refused or failed change reaches the page as an error.
  AppState* state = in.state();
  if (!state) return;
  in.ok(get_watched_playlists_cmd(state->data_dir));
}

void set_watched_playlists(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<WatchedPlaylistsArgs>();
  if (!args) return;
  // The list is moved out of the arguments, so args->items must not be read after this call.
  answer(in, set_watched_playlists_cmd(state->data_dir, std::move(args->items)));
}

void get_playlist_watch_scheduler(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  in.ok(get_playlist_watch_scheduler_cmd(state->data_dir));
}

void set_playlist_watch_scheduler(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<WatchSchedulerArgs>();
  if (!args) return;
  answer(in, set_playlist_watch_scheduler_cmd(state->data_dir, args->enabled, args->interval_min));
}

void get_ingest_rules(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  in.ok(get_ingest_rules_cmd(state->data_dir));
}

// Decoding has already bounded the number of rules. Their content is not examined here, so any
// objection to a rule has to come from the result of set_ingest_rules_cmd.
void set_ingest_rules(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<IngestRulesArgs>();
  if (!args) return;
  answer(in, set_ingest_rules_cmd(state->data_dir, std::move(args->rules)));
}

} // namespace cmd
} // namespace vornix
