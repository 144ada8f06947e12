// Identification commands: identify a track now, show its stored identification, record the user's
// verdict that it is wrong; the acoustic metadata scan; the music pipeline's figures.

#include "handlers.hpp"
#include "hidden_tracks.hpp"
#include "vornix/commands/invocation.hpp"
#include "vornix/db/identity_store.hpp"
#include "vornix/governor/budget.hpp"
#include "vornix/music_id/engine.hpp"
#include "vornix/music_id/metadata_scan.hpp"
#include "vornix/music_id/pipeline_metrics.hpp"
#include "vornix/oxe_engine/engine.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {
namespace {

// Answers the identification commands and connects the audio engine and the page's player to the
// playback signals. The handlers take the state, then the arguments, and pass the library's result
// to answer; those that show or identify a track first turn away one the vault hides. Reading or
// correcting a stored identification holds the library lock for the call, while identifying and
// scanning get the state or database handle and no lock from here. The wiring at the end is kept
// apart from the commands and may run more than once.
struct IdentifySongArgs {
  std::string track_id;
  std::optional<bool> force;
};
// The unnamed namespace keeps this type and its Record apart from the TrackIdArgs of
// cmd_optimizer.cpp.
struct TrackIdArgs {
  std::string track_id;
};
struct AcousticScanArgs {
  std::optional<std::uint32_t> limit;
};

} // namespace

template <>
struct json::Record<IdentifySongArgs> {
  static constexpr std::string_view name = "IdentifySongArgs";
  static constexpr auto fields = std::tuple{json::required("trackId", &IdentifySongArgs::track_id),
                                            json::member("force", &IdentifySongArgs::force)};
};
template <>
struct json::Record<TrackIdArgs> {
  static constexpr std::string_view name = "TrackIdArgs";
  static constexpr auto fields = std::tuple{json::required("trackId", &TrackIdArgs::track_id)};
};
template <>
struct json::Record<AcousticScanArgs> {
  static constexpr std::string_view name = "AcousticScanArgs";
  static constexpr auto fields = std::tuple{json::member("limit", &AcousticScanArgs::limit)};
};

namespace cmd {

void identify_song(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<IdentifySongArgs>();
  // args must be tested first, because the right-hand side dereferences it. When that side is true
  // the call already has its answer.
  if (!args || answered_for_hidden_track(in, args->track_id, "track not found")) return;
  auto root = canonical_music_root(*state);
  if (!root) return in.fail_text(root.error().to_string());
  // A request from the front-end is never held back by the budget or by playback.
  answer(in, identify_track(IdentifyEnv{}, state->db, *root, args->track_id,
                            IdentifyOptions{.force = args->force.value_or(false), .interactive = true}));
}

void get_track_identity(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<TrackIdArgs>();
  if (!args || answered_for_hidden_track(in, args->track_id)) return;
  // The guard stays alive until the answer is written, so the identity is read under the lock.
  auto guard = lock_library(state->db);
  if (!guard) return in.fail_text(guard.error().to_string());
  answer(in, load_cached_identity(**guard, args->track_id));
}

void mark_identity_incorrect(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<TrackIdArgs>();
  if (!args) return;
  auto guard = lock_library(state->db);
  if (!guard) return in.fail_text(guard.error().to_string());
  // The correction goes through the guard's writer, where the read above uses the guard as a
  // whole.
  answer(in, mark_track_identity_incorrect((**guard).writer, args->track_id));
}

void scan_acoustic_metadata(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<AcousticScanArgs>();
  if (!args) return;
  // An absent limit is passed on as absent; no default is chosen here.
  answer(in, vornix::scan_acoustic_metadata(*state, args->limit, SidecarLookup::for_this_process()));
}

void get_music_pipeline_metrics(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto figures = snapshot_pipeline_metrics();
  // The last calibration of a track the locked vault hides is not told.
  if (figures.last_calibrate) {
    // figures is a local copy, so the reset below changes this answer and not the pipeline's own
    // figures. If the check fails, the call fails and the calibration is not shown.
    auto hidden = is_track_hidden(*state, figures.last_calibrate->track_id);
    if (!hidden) return in.fail_text(hidden.error().to_string());
    if (*hidden) figures.last_calibrate.reset();
  }
  in.ok(figures);
}

void install_audio_playing_sources(const std::shared_ptr<Application>& app) {
  set_engine_activity_source([] {
    OxeEngine& engine = process_oxe_engine();
    // An engine that has not started gives the default activity and is not asked for a snapshot.
    if (!engine.started()) return EngineActivity{};
    // One snapshot feeds all four values, so they belong to the same moment.
    const OxeStatus s = engine.snapshot();
    return EngineActivity{.active = s.active,
                          .crossfading = s.crossfading,
                          .device_switching = s.device_switching,
                          .last_seek_latency_ms = s.last_seek_latency_ms};
  });
  // The page publishes its player's state; its "isPlaying" is the window's playback flag.
  static std::weak_ptr<Application> listened;
  // A second call with the same application would add a second listener, so it stops here. The
  // weak pointer does not keep the application alive, and a new application gets its own listener.
  // The activity source above is set even when app is null.
  if (!app || listened.lock() == app) return;
  listened = app;
  app->listeners().listen("vornix-playback-state-updated", [](std::string_view payload) {
    auto v = json::parse(payload);
    if (!v || !v->is_object()) return;
    // Only a JSON boolean counts: a missing key, 1 or the text "true" leaves the flag as it was.
    if (const json::Value* playing = v->find("isPlaying"); playing && playing->kind == json::Value::Kind::Bool)
      set_window_playback_active(playing->boolean);
  });
}

} // namespace cmd
} // namespace vornix
