// The optimizer's commands and wiring: the front-end's signals (playback, frame stress, a stalled main
// thread, activity), the published state and budget, the rules reload; the program in front; the
// start-up steps of the optimizer, the foreground watcher and the governor; a track's precomputed
// values.

#include <algorithm>
#include <mutex>

#include "handlers.hpp"
#include "hidden_tracks.hpp"
#include "vornix/commands/dispatcher.hpp"
#include "vornix/commands/invocation.hpp"
#include "vornix/core/ipc_checks.hpp"
#include "vornix/cover/thumbs.hpp"
#include "vornix/db/track.hpp"
#include "vornix/db/track_data.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/emit/emit.hpp"
#include "vornix/game_detect/foreground.hpp"
#include "vornix/governor/budget.hpp"
#include "vornix/hardware/hardware.hpp"
#include "vornix/library/library_cache.hpp"
#include "vornix/library/library_prefetch.hpp"
#include "vornix/library/precompute.hpp"
#include "vornix/optimizer/governor.hpp"
#include "vornix/oxe/output.hpp"
#include "vornix/oxe_engine/device_profiles_store.hpp"
#include "vornix/oxe_engine/gain.hpp"
#include "vornix/precompute/precompute.hpp"
#include "vornix/profiles/cache.hpp"
#include "vornix/sentinel/boot_check.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/sidecar/sidecar.hpp"
#include "vornix/update/version.hpp"
#include "vornix/workers/workers.hpp"

namespace vornix {
namespace {

// Feeds the optimizer with the page's signals and the desktop's foreground program, and publishes
// what it decides. The command handlers set flags or stamp activity and, where needed, have the
// profile applied again; the precompute handlers share track_call for their state, arguments and
// checked id. The foreground sources live in one process-wide Desktop under a mutex, which the
// hooks, the commands and the GameMode callback all take. install_optimizer_workers registers the
// hooks and the named start-up steps, which run later with the application, and
// stop_optimizer_watchers takes the sources down again.
inline constexpr std::string_view kOptimizerStateEvent = "vornix-optimizer-state";
inline constexpr std::string_view kRecoveryEvent = "vornix-main-thread-recovery";

struct StressArgs {
  bool stressed = false;
};
struct PlayingArgs {
  bool playing = false;
};
struct TrackIdArgs {
  std::string track_id;
};
// The page samples five colours of a cover.
constexpr std::size_t kMaxPaletteColours = 16;

// The Record below bounds the number of colours and the bytes of each while the arguments are
// read; whether a text is a colour is checked later, in the handler.
struct SavePrecomputeArgs {
  std::string track_id;
  std::optional<std::vector<std::string>> cover_palette;
  std::optional<float> audio_peak_db;
  std::optional<float> audio_rms;
};

// The program in front as the desktop tells: the X server when there is one, else the last game
// GameMode registered, else our own window while it has the focus.
struct Desktop {
  // Guards the three members below. It is not recursive, so code that holds it must not call
  // foreground_now.
  std::mutex mutex;
  std::unique_ptr<X11Foreground> x11;
  // Tells "not tried yet" from "tried, no X server", since x11 is null in both cases.
  bool x11_tried = false;
  std::unique_ptr<GameModeWatch> gamemode;
};

// Built on first use and shared by the whole process; the language makes that first construction
// happen once even when threads race for it.
Desktop& desktop() {
  static Desktop d;
  return d;
}

// Describes this process itself. If the link cannot be read, the path is empty but the record,
// with its process id, is still returned.
std::optional<ForegroundProcess> own_window_record() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  ForegroundProcess p{.exe_name = {},
                      .exe_path = ec ? std::string() : exe.string(),
                      .window_title = {},
                      .pid = static_cast<std::uint32_t>(::getpid()),
                      .is_fullscreen = false};
  // Set after the initialiser because it is derived from the path stored there.
  p.exe_name = exe_name_from_path(p.exe_path);
  return p;
}

// Asks the sources in a fixed order under the lock and returns nothing when none of them knows a
// program.
std::optional<ForegroundProcess> foreground_now() {
  Desktop& d = desktop();
  std::lock_guard lock(d.mutex);
  // A first failed open leaves x11 null and is not repeated on each call. A connection that worked
  // and then broke is opened again; if that also fails, x11 is null and the later calls go on to
  // GameMode.
  if (!d.x11_tried || (d.x11 && d.x11->broken())) {
    d.x11_tried = true;
    d.x11 = X11Foreground::open();
  }
  // With an X server its answer is final, even an empty one; GameMode and our own window are not
  // asked.
  if (d.x11) return d.x11->probe_active();
  if (d.gamemode) {
    if (auto game = d.gamemode->last_game()) return game_as_foreground(*game);
  }
  if (window_foreground()) return own_window_record();
  return std::nullopt;
}

std::string hardware_tier() {
  // The hardware is probed on the first call only, so the tier stays fixed for the life of the
  // process.
  static const std::string tier = probe_hardware_profile().performance_tier;
  return tier;
}

void emit_event(std::string_view name, std::string_view json_text) {
  // Without an application the event is dropped, and a failed emit is ignored: callers do not
  // depend on delivery.
  if (auto app = command_application()) (void)emit_json_text(app->events(), name, json_text);
}

// A precompute command's state, arguments and checked track id; nothing after the call was answered.
template <class Args>
struct TrackCall {
  AppState* state;
  Args args;
  std::string id;
};
// Args must have a track_id text. The three checks run in order and the first that fails ends the
// call, so a handler needs only to return on an empty result.
template <class Args>
std::optional<TrackCall<Args>> track_call(Invocation& in) {
  AppState* state = in.state();
  if (!state) return std::nullopt;
  auto args = in.args<Args>();
  if (!args) return std::nullopt;
  auto id = validate_ipc_id("track_id", args->track_id);
  if (!id) {
    in.fail_text(id.error().message());
    return std::nullopt;
  }
  // Moving a short std::string carries its characters to a new place, so a view kept across the
  // move would no longer show the id.
  std::string checked(*id); // a view into the arguments, taken before they move
  return TrackCall<Args>{state, std::move(*args), std::move(checked)};
}

BootProbeEnv probe_env() { return {.app_version = std::string(update::CURRENT_VERSION)}; }

} // namespace

template <>
struct json::Record<StressArgs> {
  static constexpr std::string_view name = "StressArgs";
  static constexpr auto fields = std::tuple{json::required("stressed", &StressArgs::stressed)};
};
template <>
struct json::Record<PlayingArgs> {
  static constexpr std::string_view name = "PlayingArgs";
  static constexpr auto fields = std::tuple{json::required("playing", &PlayingArgs::playing)};
};
template <>
struct json::Record<TrackIdArgs> {
  static constexpr std::string_view name = "TrackIdArgs";
  static constexpr auto fields = std::tuple{json::required("trackId", &TrackIdArgs::track_id)};
};
template <>
struct json::Record<SavePrecomputeArgs> {
  using A = SavePrecomputeArgs;
  static constexpr std::string_view name = "SavePrecomputeArgs";
  static constexpr auto fields = std::tuple{json::required("trackId", &A::track_id),
                                            json::member("coverPalette", &A::cover_palette,
                                                         json::at_most(kMaxPaletteColours).each_text(kMaxColourBytes)),
                                            json::member("audioPeakDb", &A::audio_peak_db),
                                            json::member("audioRms", &A::audio_rms)};
};

void window_focus_changed(bool foreground, bool minimized) { on_focus_change(foreground, minimized); }

void window_closing() { reset_process_priority(); }

namespace cmd {

void reload_optimizer_rules(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  // Rules are loaded before the state is resolved, so that the new ones take part. The same state
  // is then applied, published and answered, so the caller sees what is in force.
  load_optimizer_rules(state->data_dir);
  const OptimizerState st = resolve_with_rules_in_force(sample_optimizer_inputs());
  apply_priority_and_buffer(st);
  (void)publish_optimizer_state(st);
  in.ok(st);
}

void set_frame_budget_stress(Invocation& in) {
  auto args = in.args<StressArgs>();
  if (!args) return;
  set_frame_stressed(args->stressed);
  // Before the optimizer has started, the flag is stored but no profile is applied.
  if (optimizer_started()) apply_optimizer_profile();
  in.ok_null();
}

void trigger_main_thread_recovery(Invocation& in) {
  // Recovery is started first, so it is already under way when the event goes out and the profile
  // is applied.
  start_main_thread_recovery();
  // The payload is JSON text, so an event without data carries the literal null.
  emit_event(kRecoveryEvent, "null");
  apply_optimizer_profile();
  in.ok_null();
}

void get_optimizer_state(Invocation& in) {
  // There is no state to show until the optimizer has published one; that is an error here, not a
  // null answer.
  auto st = optimizer_state_snapshot();
  if (!st) return in.fail_text("optimizer not ready");
  in.ok(*st);
}

void set_audio_playback_active(Invocation& in) {
  auto args = in.args<PlayingArgs>();
  if (!args) return;
  // The same flag is set by the playback listener in cmd_music_id.cpp, so the latest of the two
  // signals holds.
  set_window_playback_active(args->playing);
  // Starting playback counts as the user's activity; stopping it does not.
  if (args->playing) stamp_user_activity();
  in.ok_null();
}

void get_scheduler_snapshot(Invocation& in) { in.ok(background_budget()); }

void touch_user_activity(Invocation& in) {
  stamp_user_activity();
  in.ok_null();
}

void get_foreground_process(Invocation& in) { in.ok_json(foreground_json(foreground_now())); }

void get_track_precompute(Invocation& in) {
  auto call = track_call<TrackIdArgs>(in);
  if (!call || answered_for_hidden_track(in, call->id)) return;
  auto db = lock_db(call->state->db);
  if (!db) return in.fail_text(db.error().message());
  auto row = read_track_precompute_row(**db, call->id);
  if (!row) return in.fail_text(row.error().message());
  // Three outcomes are kept apart: a failed read is an error, a track without a row is null, and a
  // row is sent as JSON.
  if (!*row) return in.ok_null();
  in.ok_json(serialize_track_precompute(**row));
}

void save_track_precompute(Invocation& in) {
  auto call = track_call<SavePrecomputeArgs>(in);
  if (!call) return;
  const SavePrecomputeArgs& a = call->args;
  // One bad colour refuses the whole save, before the database is locked. An absent palette skips
  // the check and an empty one passes it.
  if (a.cover_palette && !std::ranges::all_of(*a.cover_palette, is_colour_text))
    return in.fail_text(invalid_colour_text("coverPalette"));
  auto db = lock_db(call->state->db);
  if (!db) return in.fail_text(db.error().message());
  // Absent values are passed on as absent, so the store sees which ones the page did not send.
  auto saved = vornix::save_track_precompute(**db, call->id, a.cover_palette, a.audio_peak_db, a.audio_rms);
  if (!saved) return in.fail_text(saved.error().message());
  in.ok_null();
}

void ensure_track_audio_precompute(Invocation& in) {
  auto call = track_call<TrackIdArgs>(in);
  if (!call || answered_for_hidden_track(in, call->id, "Pista no encontrada")) return;
  // The computation runs before this handler takes the database lock, and the track is read
  // afterwards so that the answer holds the new values.
  if (auto done = vornix::ensure_track_audio_precompute(*call->state, call->id); !done)
    return in.fail_text(done.error().message());
  auto db = lock_db(call->state->db);
  if (!db) return in.fail_text(db.error().message());
  auto track = get_track_by_id(**db, call->id);
  if (!track) return in.fail_text(track.error().message());
  in.ok_json(serialize_track(*track));
}

// Moves both sources out under the lock and destroys them after it is released. x11_tried stays
// true, so a later foreground_now finds no source and does not open X11 again.
void stop_optimizer_watchers() {
  std::unique_ptr<GameModeWatch> gamemode;
  std::unique_ptr<X11Foreground> x11;
  {
    std::lock_guard lock(desktop().mutex);
    gamemode = std::move(desktop().gamemode);
    x11 = std::move(desktop().x11);
  }
  // Outside the lock: the GameMode thread's last callback takes it.
  gamemode.reset();
}

void install_optimizer_workers() {
  // The sentinel's idle pass reads the same published state the page shows.
  set_sentinel_pass_sources({
      .optimizer = []() -> std::optional<PassOptimizerSample> {
        // Before the first published state there is no sample, which differs from a sample of
        // zeros.
        auto st = optimizer_state_snapshot();
        if (!st) return std::nullopt;
        return PassOptimizerSample{.cpu_percent = st->cpu_percent,
                                   .vornix_foreground = st->vornix_foreground,
                                   .vornix_minimized = st->vornix_minimized,
                                   .frame_stressed = st->frame_stressed};
      },
      .last_user_activity_ms = [] { return last_user_activity_ms(); },
      .tier = [] { return effective_tiv_tier(); },
      .recovery_active = [] { return main_thread_recovery_active(); },
      .on_battery = {},
  });
  set_governor_hooks({
      .machine_root = "/",
      .hardware_tier = hardware_tier,
      .window_minimized = {},
      .foreground_exe = []() -> std::optional<std::string> {
        // Takes the desktop mutex through foreground_now, so the hook must not be called with it
        // held.
        if (auto p = foreground_now()) return p->exe_name;
        return std::nullopt;
      },
      .eval_main_script = [](std::string_view script) { eval_setup_main_script(script); },
      .emit_state = [](const OptimizerState& st) { emit_event(kOptimizerStateEvent, json::to_text(st)); },
      .release_background_memory =
          [] {
            invalidate_cached_profile();
            clear_oxe_preload_cache();
          },
      .release_window_caches =
          [] {
            invalidate_library_caches();
            invalidate_cover_thumb_cache();
          },
      .exclusive_output_on = [] { return exclusive_requested(); },
      .use_shared_output = [] { (void)set_output_mode({.device_id = preferred_output_device(), .exclusive = false}); },
      .restore_output_profile =
          [] {
            auto device = preferred_output_device();
            auto app = command_application();
            auto state = app ? app->try_state() : nullptr;
            // Runs only with both a preferred device and a state; otherwise the output is left as
            // it is.
            if (device && state) apply_output_device_profile(active_data_dir(*state), *device);
          },
      .nice_ops = nullptr,
  });
  set_prefetch_hooks({.effective_tier = [] { return effective_tiv_tier(); }, .spawn = {}});
  set_setup_worker("optimizer", [](const std::shared_ptr<Application>& app) {
    // Without a state there is no data directory to start from, and the optimizer is not started.
    if (auto state = app->try_state()) start_optimizer(state->data_dir, probe_env());
  });
  set_setup_worker("foreground_hook", [](const std::shared_ptr<Application>& app) {
    // The application keeps the thread, and the thread keeps emit. A shared pointer here would
    // close that circle and neither would be freed; with a weak one, events after the application
    // has gone are dropped.
    std::weak_ptr<Application> weak = app;
    auto emit = [weak](std::string_view json_text) {
      if (auto held = weak.lock()) (void)emit_json_text(held->events(), kForegroundChangedEvent, json_text);
    };
    {
      // Without X11, GameMode's registrations are the foreground changes.
      std::lock_guard lock(desktop().mutex);
      // Built while the lock is held: a callback from the watch's thread during construction
      // waits, and then finds gamemode already stored.
      desktop().gamemode = std::make_unique<GameModeWatch>([] {
        bool has_x11 = false;
        std::optional<GameModeGame> game;
        {
          // The values are copied under the lock and the change is emitted after it is released,
          // so whatever the event sets off may call foreground_now.
          std::lock_guard inner(desktop().mutex);
          has_x11 = desktop().x11 != nullptr;
          // gamemode can be null here, because stop_optimizer_watchers moves it out before the
          // watch's thread has ended.
          if (desktop().gamemode) game = desktop().gamemode->last_game();
        }
        // With an X server open, GameMode's registrations are not reported as foreground changes.
        if (has_x11) return;
        emit_foreground_change(game ? std::optional(game_as_foreground(*game)) : std::nullopt);
      });
    }
    auto thread = spawn_worker_thread(std::string(kForegroundHookThreadName),
                                      [emit](std::stop_token stop) { foreground_hook_thread(emit, stop); });
    // If the thread could not be started, start-up goes on without it and nothing is reported
    // here.
    if (thread) app->keep_thread(std::move(*thread));
  });
  set_setup_worker("governor", [](const std::shared_ptr<Application>& app) {
    // This thread learns of the end by asking is_shutting_down, where the foreground thread is
    // given a stop token.
    auto thread = spawn_governor_thread([] { return is_shutting_down(); });
    if (thread) app->keep_thread(std::move(*thread));
  });
}

} // namespace cmd
} // namespace vornix
