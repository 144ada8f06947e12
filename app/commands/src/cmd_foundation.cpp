// Commands of the foundation (runtime state, health, hardware, flight recorder), the catalogue's key table and
// the configuration-backed settings of playlist watching and ingest rules.

#include "handlers.hpp"
#include "vornix/commands/app_commands.hpp"
#include "vornix/config/ingest_rules.hpp"
#include "vornix/config/watched_playlists.hpp"
#include "vornix/core/crates_keys.hpp"
#include "vornix/core/flight_recorder.hpp"
#include "vornix/db/stats_store.hpp"
#include "vornix/hardware/hardware.hpp"
#include "vornix/runtime/health_metrics.hpp"
#include "vornix/runtime/runtime_state.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix::cmd {

namespace {

// A command on the data directory that answers null or the error.
template <class F>
void on_data_dir(Invocation& in, F&& body) {
  AppState* state = in.state();
  if (!state) return;
  answer(in, Status(body(state->data_dir)));
}

}  // namespace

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

void save_session_snapshot(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  SessionSnapshot snapshot;
  if (!in.arg("snapshot", snapshot)) return;
  answer(in, save_session_snapshot_cmd(state->data_dir, snapshot));
}

void get_crash_recovery(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  in.ok(get_crash_recovery_cmd(state->data_dir));
}

void record_health_sample(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  double ram_mb = 0, cpu_pct = 0;
  std::uint64_t active_secs_delta = 0;
  if (!in.arg("ramMb", ram_mb) || !in.arg("cpuPct", cpu_pct) || !in.arg("activeSecsDelta", active_secs_delta)) return;
  // Telemetry's own state does not exist in this build; the health file alone takes the sample.
  answer(in, record_health_sample_cmd(state->data_dir, ram_mb, cpu_pct, active_secs_delta));
}

void increment_library_scan(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  answer(in, increment_library_scan_cmd(state->data_dir));
}

void get_vornix_health(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  // Listening figures of the library; the vault, which would hide tracks, is not part of this build.
  ListenFiguresSource listen = [state]() -> Result<ListenFigures> {
    auto db = lock_db(state->db);
    if (!db) return fail(std::string(kPoisonedLock));
    auto stats = compute_listen_aggregates(**db);
    if (!stats) return fail(stats.error());
    return ListenFigures{.songs_played = static_cast<std::uint64_t>(std::max<std::int64_t>(stats->total_listens, 0)),
                         .listen_hours = stats->total_hours};
  };
  answer(in, get_vornix_health_cmd(state->data_dir, listen));
}

void export_flight_recorder(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  if (!state->flight_recorder) return in.fail_text("flight recorder no disponible");
  in.ok(export_flight_recorder_cmd(*state->flight_recorder, app_build_info().version));
}

void get_hardware_profile(Invocation& in) { in.ok(get_hardware_profile_cmd()); }
void get_system_resources(Invocation& in) { in.ok(get_system_resources_cmd()); }

void get_top_processes(Invocation& in) {
  std::optional<std::uint64_t> limit;
  if (!in.opt("limit", limit)) return;
  in.ok(get_top_processes_cmd(limit));
}

void get_harmonic_neighbors(Invocation& in) {
  std::string key;
  if (!in.arg("key", key)) return;
  in.ok(get_harmonic_neighbors_cmd(key));
}

// ---- configuration-backed settings ------------------------------------------------------------------------

void get_watched_playlists(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  in.ok(get_watched_playlists_cmd(state->data_dir));
}

void set_watched_playlists(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  std::vector<WatchedPlaylist> items;
  if (!in.arg("items", items)) return;
  answer(in, set_watched_playlists_cmd(state->data_dir, std::move(items)));
}

void get_playlist_watch_scheduler(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  in.ok(get_playlist_watch_scheduler_cmd(state->data_dir));
}

void set_playlist_watch_scheduler(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  bool enabled = false;
  std::uint32_t interval_min = 0;
  if (!in.arg("enabled", enabled) || !in.arg("intervalMin", interval_min)) return;
  answer(in, set_playlist_watch_scheduler_cmd(state->data_dir, enabled, interval_min));
}

void get_ingest_rules(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  in.ok(get_ingest_rules_cmd(state->data_dir));
}

void set_ingest_rules(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  std::vector<IngestRule> rules;
  if (!in.arg("rules", rules)) return;
  answer(in, set_ingest_rules_cmd(state->data_dir, std::move(rules)));
}

}  // namespace vornix::cmd
