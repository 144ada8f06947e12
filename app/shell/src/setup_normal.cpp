// The normal start: one function per step and the table that orders them.

#include <cstdio>
#include <future>

#include <fmt/format.h>

#include "setup_internal.hpp"
#include "vornix/base/file_kind.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/thread.hpp"
#include "vornix/config/config.hpp"
#include "vornix/config/settings_migration.hpp"
#include "vornix/core/app_link.hpp"
#include "vornix/db/file_moves.hpp"
#include "vornix/db/health.hpp"
#include "vornix/db/ingest_jobs.hpp"
#include "vornix/emit/emit.hpp"
#include "vornix/fs_util/staging.hpp"
#include "vornix/governor/optimizer_state.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/oxe/output.hpp"
#include "vornix/oxe_engine/delta_watch_thread.hpp"
#include "vornix/oxe_engine/engine.hpp"
#include "vornix/pipeline/checkpoint.hpp"
#include "vornix/pipeline/ytdlp_health.hpp"
#include "vornix/platform/folders.hpp"
#include "vornix/profiles/locks.hpp"
#include "vornix/profiles/migration.hpp"
#include "vornix/runtime/runtime_state.hpp"
#include "vornix/runtime/update_state.hpp"
#include "vornix/shell/downloader_refresh.hpp"
#include "vornix/shell/repairs.hpp"
#include "vornix/shell/runtime_integrity.hpp"
#include "vornix/shell/safe_mode.hpp"
#include "vornix/shell/start_notices.hpp"
#include "vornix/sidecar/bound_child.hpp"
#include "vornix/workers/workers.hpp"

namespace vornix::shell_detail {
namespace fs = std::filesystem;

namespace {

bool same_folder(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

// The data folder, its core/, profiles/ and each profile's own folders (logs/, …).
constexpr int kLeftoverSweepDepth = 3;
constexpr std::string_view kDiskFullReadOnlyText =
    "El disco de los datos de Vornix está lleno: la biblioteca se abrió solo para leer y no se guarda nada. Libera "
    "espacio y reinicia Vornix";
constexpr std::string_view kDiskFullNoLibraryText =
    "El disco de los datos de Vornix está lleno: Vornix arrancó sin biblioteca y no se guarda nada. Libera espacio y "
    "reinicia Vornix";
// The library of a start on a full disk that has none yet: shared by the two connections, gone at the end of the run.
constexpr std::string_view kFullDiskMemoryLibrary = "file:vornix-disco-lleno?mode=memory&cache=shared";

// A full disk, named by the system's error or by the program's text for it.
bool says_disk_full(const Error& e) {
  return is_disk_full(e) || std::ranges::find(e.chain(), std::string(kDiskFullText)) != e.chain().end();
}

constexpr std::string_view kInterruptedRestoreText =
    "Una restauración de respaldo se interrumpió: los archivos quedaron como estaban antes de empezarla";

// ---- 1 to 4 ---------------------------------------------------------------------------------------

Status step_data_directory(SetupContext& ctx) {
  if (ctx.options.data_dir) {
    ctx.data_dir = *ctx.options.data_dir;
  } else {
    ctx.data_dir = TRY_CTX("no se pudo resolver app_data_dir", platform::data_dir());
  }
  // The folder holds settings, PIN records and the library: the user's alone.
  TRY_CTX("no se pudo crear app_data_dir", with_context(create_private_directories(ctx.data_dir), path_to_text(ctx.data_dir)));
  ctx.workspace_dir = ctx.data_dir;
  return {};
}

Status step_stale_profile_locks(SetupContext& ctx) {
  (void)clear_stale_profile_locks(ctx.data_dir);
  return {};
}

// What a kill left of an atomic write ("vornix_config.json.tmp-…") goes before anything writes again: in the data
// folder with its profiles, and in the local state folder.
Status step_atomic_write_leftovers(SetupContext& ctx) {
  std::size_t removed = sweep_atomic_write_leftovers(ctx.data_dir, kLeftoverSweepDepth);
  if (!ctx.options.data_dir)
    if (auto state = platform::find_local_state_dir()) removed += sweep_atomic_write_leftovers(*state, kLeftoverSweepDepth);
  if (removed > 0) write_log_line(fmt::format("escrituras interrumpidas retiradas: {}", removed));
  return {};
}

Status step_safe_mode_decision(SetupContext& ctx) {
  if (!is_update_safe_mode(ctx.data_dir)) return {};
  ctx.safe_mode = true;
  auto st = run_steps(safe_mode_steps(), ctx);
  ctx.finished = true;
  return st;
}

// ---- 5 to 13 --------------------------------------------------------------------------------------

Status step_startup_plan(SetupContext& ctx) {
  ProfileManagerOptions pm_options{.clock = &ctx.clock, .files = ctx.options.profile_list_files};
  pm_options.hooks.breadcrumb = ctx.breadcrumb;
  pm_options.hooks.set_profile_log_context = [](std::optional<std::string> label) { set_profile_log_context(std::move(label)); };
  pm_options.hooks.init_crash_log = [data_dir = ctx.data_dir](const fs::path& folder) { init_crash_log(folder, data_dir); };
  pm_options.hooks.set_log_file = [data_dir = ctx.data_dir](const fs::path& file) { set_log_file(file, data_dir); };
  ctx.profile_manager = std::make_shared<ProfileManager>(ctx.data_dir, std::move(pm_options));
  auto plan = TRY(plan_startup(*ctx.profile_manager));
  ctx.workspace_dir = plan.workspace_dir;
  ctx.disk_full = plan.disk_full;
  // Told once: the rebuilt file reads at the next start.
  if (const auto& rebuilt = plan.registry_rebuilt) {
    if (rebuilt->saved) {
      ctx.repair_notices.push_back({.database = std::string(kProfilesRegistryFileName),
                                    .action = "rebuilt",
                                    .message_es = std::string(kRegistryRebuiltText),
                                    .message_en = std::string(kRegistryRebuiltTextEn)});
    } else {
      // Nothing could be written: the list is this run's alone, and the damaged file stays where it is.
      const std::string why = rebuilt->unkept.value_or(std::string());
      ctx.repair_notices.push_back({.database = std::string(kProfilesRegistryFileName),
                                    .action = "rebuilt_in_memory",
                                    .message_es = std::string(kRegistryUnsavedText) + why,
                                    .message_en = std::string(kRegistryUnsavedTextEn) + why});
    }
    // A profile the rebuild could not read is never lost without a word: its folder is named.
    if (const auto& left_out = rebuilt->left_out; !left_out.empty()) {
      std::string folders;
      for (const auto& folder : left_out) folders += (folders.empty() ? "" : ", ") + utf8_lossy(folder.native());
      ctx.repair_notices.push_back({.database = std::string(kProfilesRegistryFileName),
                                    .action = "left_out",
                                    .message_es = std::string(kRegistryLeftOutText) + folders,
                                    .message_en = std::string(kRegistryLeftOutTextEn) + folders});
    }
  }
  return {};
}

// The crash log starts in the data directory's core folder and follows an opened profile.
Status step_profile_crash_log(SetupContext& ctx) {
  set_log_file(platform::core_dir(ctx.data_dir) / std::string(kCrashLogFileName), ctx.data_dir);
  if (!same_folder(ctx.workspace_dir, ctx.data_dir)) init_crash_log(ctx.workspace_dir, ctx.data_dir);
  return {};
}

// A restore killed while it moved its files in is put back (or, when it had finished, its replaced files kept)
// before anything reads the files it moved: the settings, the vault, the staged databases.
Status step_interrupted_moves(SetupContext& ctx) {
  auto settled = settle_interrupted_moves(ctx.data_dir);
  if (!same_folder(ctx.workspace_dir, ctx.data_dir)) {
    const auto more = settle_interrupted_moves(ctx.workspace_dir);
    settled.put_back += more.put_back;
    settled.finished += more.finished;
  }
  if (settled.put_back > 0) {
    ctx.breadcrumb(kStartupRepairTag, fmt::format("{} restauraciones interrumpidas deshechas", settled.put_back));
    hold_start_notice({.level = "warn", .message = std::string(kInterruptedRestoreText), .source = "backup"});
  }
  if (settled.finished > 0)
    ctx.breadcrumb(kStartupRepairTag,
                   fmt::format("{} restauraciones terminadas: lo reemplazado quedó guardado", settled.finished));
  return {};
}

Status step_state_file_repairs(SetupContext& ctx) {
  repair_unreadable_state_files(ctx.data_dir, ctx.breadcrumb);
  return {};
}

// A configuration that does not read goes on as the defaults, its bytes kept aside by its reader: the user is told
// where, before the first save of this start writes the defaults in its place.
void tell_damaged_config(const fs::path& folder) {
  const fs::path file = folder / std::string(kConfigFileName);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec) || read_config_file(file)) return;
  (void)load_config(folder);
  const auto copies = damaged_file_copies(file);
  const auto now = read_to_string_with_retry(file, FileEnv{.attempts = 1});
  if (copies.empty() || !now || read_to_string_with_retry(copies.back(), FileEnv{.attempts = 1}) != *now) return;
  hold_start_notice({.level = "warn",
                     .message = fmt::format("{} no se pudo leer: Vornix usa los ajustes por defecto y tu archivo quedó "
                                            "guardado en {}",
                                            kConfigFileName, path_to_text(copies.back().filename())),
                     .source = "config"});
}

Status step_music_root(SetupContext& ctx) {
  tell_damaged_config(ctx.data_dir);
  if (!same_folder(ctx.workspace_dir, ctx.data_dir)) tell_damaged_config(ctx.workspace_dir);
  ctx.music_root = ensure_music_root(ctx.workspace_dir);
  if (ctx.music_root.empty()) ctx.music_root = ensure_music_root(ctx.data_dir);
  if (ctx.music_root.empty()) return fail(std::string(kMusicFolderUnresolved));
  (void)set_config_music_root(ctx.workspace_dir, ctx.music_root);
  return {};
}

Status step_pending_db_restore(SetupContext& ctx) {
  TRY_CTX("no se pudo aplicar respaldo pendiente", apply_pending_database_restore(ctx.data_dir));
  // A restore made while a profile was open staged its databases in that profile's folder.
  if (!same_folder(ctx.workspace_dir, ctx.data_dir))
    TRY_CTX("no se pudo aplicar respaldo pendiente", apply_pending_database_restore(ctx.workspace_dir));
  return {};
}

// A failed migration is recorded and the start goes on; the next start tries again.
Status step_update_migrations(SetupContext& ctx) {
  // The updater changes the same file from its own process: its flock as well as our turn.
  auto hold = hold_file(ctx.data_dir / kUpdateStateFile);
  if (!hold) {
    ctx.breadcrumb("update_migrations", hold.error().to_string());
    return {};
  }
  auto migrated = migrate_settings_files(
      ctx.data_dir, [](const fs::path& root) { return load_update_state(root); },
      [](const fs::path& root, const VornixUpdateState& state) { return save_update_state(root, state); });
  if (!migrated) ctx.breadcrumb("update_migrations", migrated.error().to_string());
  return {};
}

Status step_repair_triggers(SetupContext& ctx) {
  std::error_code ec;
  ctx.auto_heal_marker = fs::is_regular_file(ctx.workspace_dir / kAutoHealMarker, ec);
  ctx.crash_reported = read_crash_recovery(ctx.data_dir).detected || read_crash_recovery(ctx.workspace_dir).detected;
  if (auto damaged = history_damage_check()) ctx.listening_db_damaged = damaged(ctx.workspace_dir);
  return {};
}

// ---- 14 to 17 -------------------------------------------------------------------------------------

// A full disk stops no start: the library opens as it lies, for reading only (none yet: an empty one in memory), and
// the window says why nothing is saved.
Status step_library_database(SetupContext& ctx) {
  ctx.db_path = ctx.workspace_dir / "vornix.db";
  // Reading the whole file waits until the page shows the library (start_library_check).
  ctx.library_check_due = is_regular_file_no_follow(ctx.db_path) && whole_file_check_due(ctx.db_path);
  auto opened = open_database(ctx.db_path, {.clock = &ctx.clock, .check_beside = true});
  if (!opened && (ctx.disk_full || says_disk_full(opened.error()))) {
    std::error_code ec;
    // A file the failed open made holds nothing yet.
    const bool exists = fs::is_regular_file(ctx.db_path, ec) && fs::file_size(ctx.db_path, ec) > 0 && !ec;
    auto read_only = exists ? open_database_at_rest(ctx.db_path) : open_database(fs::path(kFullDiskMemoryLibrary));
    // Nothing is written, in memory either: a change is refused, never kept only until the program ends.
    if (read_only && read_only->writer.execute_batch("PRAGMA query_only = ON;") &&
        read_only->reader.execute_batch("PRAGMA query_only = ON;")) {
      opened = std::move(read_only);
      ctx.disk_full = true;
      ctx.library_check_due = false;
      ctx.breadcrumb(kStartupRepairTag, "disco lleno: la biblioteca se abrió solo para leer");
      hold_start_notice(
          {.level = "warn", .message = std::string(exists ? kDiskFullReadOnlyText : kDiskFullNoLibraryText), .source = "disk"});
    }
  }
  auto db = TRY_CTX("no se pudo abrir SQLite", std::move(opened));
  apply_mmap_pragma(db);
  // A file move a kill cut short is finished or undone before anything reads the library: the file and
  // its row end alike.
  if (const auto settled = settle_interrupted_file_moves(db); settled.finished + settled.undone > 0)
    ctx.breadcrumb(kStartupRepairTag,
                   fmt::format("traslados de archivos completados: {}, deshechos: {}", settled.finished, settled.undone));
  ctx.db = share_database(std::move(db));
  return {};
}

// The listening databases are repaired after a crash, an auto-heal, or when one was found damaged
// before anything opened it; their notices wait for the state's "db-auto-healed".
Status step_behavioral_history_repair(SetupContext& ctx) {
  if (!ctx.auto_heal_marker && !ctx.crash_reported && !ctx.listening_db_damaged) return {};
  auto repair = history_repair();
  if (!repair) return {};
  auto db = TRY(lock_db(ctx.db));
  auto notices = repair(ctx.workspace_dir, *db);
  ctx.repair_notices.insert(ctx.repair_notices.end(), notices.begin(), notices.end());
  return {};
}

// The marker goes whether or not the history repair ran.
Status step_auto_heal_marker(SetupContext& ctx) {
  std::error_code ec;
  fs::remove(ctx.workspace_dir / kAutoHealMarker, ec);
  return {};
}

Status step_stale_corrupt_marks(SetupContext& ctx) {
  auto db = TRY(lock_db(ctx.db));
  (void)clear_stale_corrupt_marks(*db);
  return {};
}

// What the last run left running (a kill -9 gives it no time to end its children) ends before the
// interrupted jobs run again; this run's children are written down from here on.
Status step_previous_children(SetupContext& ctx) {
  const auto record = ctx.data_dir / kChildRecordFileName;
  if (const auto ended = end_children_of_previous_run(record); ended > 0)
    write_log_line(fmt::format("procesos de la sesión anterior terminados: {}", ended));
  set_child_record_file(record);
  return {};
}

Status step_interrupted_ingest_jobs(SetupContext& ctx) {
  auto db = TRY(lock_db(ctx.db));
  (void)requeue_interrupted_ingest_jobs(*db);
  return {};
}

// ---- 20 to 28 -------------------------------------------------------------------------------------

Status step_core_services(SetupContext& ctx) {
  ctx.event_bus = TRY(create_event_bus(kEventBusCapacity, ctx.clock));
  ctx.flight_recorder = create_flight_recorder(kFlightRecorderCapacity, ctx.clock);
  ctx.path_guard.emplace(create_path_guard(ctx.data_dir, ctx.music_root, ctx.data_dir / "themes"));
  ctx.output_backend = std::make_shared<OxeOutputBackend>();
  return {};
}

// A plain party password left by an older version becomes its hash on disk too.
Status step_config_cleanup(SetupContext& ctx) {
  const auto file = ctx.workspace_dir / std::string(kConfigFileName);
  auto stored = read_config_file(file);
  if (!stored || !stored->party.password) return {};
  auto config = load_config(ctx.workspace_dir);
  (void)save_config(ctx.workspace_dir, config);
  return {};
}

// The check reads the whole library file: it runs beside the start once the page shows the library, and what it
// finds is recorded under "startup_integrity", one line per problem, kept for «Salud», and shown to the user as
// start notices: those the page asks for, and sent again should the page have asked before the check ended.
Status step_runtime_integrity(SetupContext& ctx) {
  auto check = [data_dir = ctx.data_dir, library = ctx.db_path, breadcrumb = ctx.breadcrumb, events = ctx.app.shared_events(),
                patience = ctx.options.library_check_patience](std::stop_token stop) {
    if (!wait_for_first_page(stop, patience)) return;
    const auto report = check_runtime_integrity(data_dir, library);
    for (const auto& problem : report.problems) {
      if (breadcrumb) breadcrumb(kStartupIntegrityTag, problem);
      hold_start_notice({.level = "warn",
                         .message = fmt::format("Comprobación al arrancar: {}", problem),
                         .source = std::string(kStartupIntegrityTag)});
    }
    record_startup_integrity(report);
    if (!report.problems.empty() && events) (void)emit_json(*events, kStartNoticesEvent, start_notices());
  };
  auto thread = spawn_worker_thread(std::string(kStartupCheckThreadName), check);
  if (!thread) {
    record_thread_spawn_failure(ctx.breadcrumb, kStartupCheckThreadName, thread.error());
    return {};
  }
  ctx.app.keep_thread(std::move(*thread));
  return {};
}

// The downloader's repair when its health file asks for it; set-up never waits for it.
Status step_downloader_refresh(SetupContext& ctx) {
  if (!load_ytdlp_health(ctx.data_dir)) return {};
  (void)start_downloader_refresh(ctx.app, ctx.data_dir, ctx.options.refresh_downloader);
  return {};
}

Status step_party_records(SetupContext& ctx) {
  ctx.node_id = uuid_v4();
  return {};
}

Status step_stale_ingest_work(SetupContext& ctx) {
  sweep_ingest_work(ctx.workspace_dir, ctx.clock);
  return {};
}

Status step_state(SetupContext& ctx) {
  return register_state(ctx, {.current_data_dir = ctx.workspace_dir, .music_root = ctx.music_root, .safe_mode = false});
}

// ---- 29 to 42 -------------------------------------------------------------------------------------

Status step_deep_link(SetupContext& ctx) {
  auto text = startup_link(ctx.options.args);
  if (!text) return {};
  if (auto sent = deliver_app_link(ctx.app, *text); !sent) ctx.breadcrumb("deep_link", sent.error().to_string());
  return {};
}

Status step_repair_notice(SetupContext& ctx) {
  if (!ctx.repair_notices.empty()) (void)emit_json(ctx.app.events(), "db-auto-healed", ctx.repair_notices);
  return {};
}

enum class DeviceCheck : std::uint8_t { Opens, Fails, Missing, NoAnswer };

// The saved device is opened and released on a thread of its own: a device whose open or close blocks
// (a sink that stopped reading) costs the start the bound, never the start. The thread is kept, so the
// exit still waits for it.
DeviceCheck check_saved_output_device(SetupContext& ctx, const std::string& id) {
  auto check = ctx.options.check_output_device;
  if (!check)
    check = [](const std::string& device) -> Status {
      TRY(open_output_stream(device)); // released at once: the audio thread opens it again
      return {};
    };
  const auto verdict = [id](const Status& s) {
    if (s) return DeviceCheck::Opens;
    // Not connected now (a USB DAC unplugged) is no fault of the device: the choice waits for it.
    return is_output_device_missing(s.error(), id) ? DeviceCheck::Missing : DeviceCheck::Fails;
  };
  auto answer = std::make_shared<std::promise<DeviceCheck>>();
  auto opened = answer->get_future();
  auto thread = spawn_worker_thread(std::string(kOutputDeviceCheckThreadName),
                                    [answer, check, verdict, id](std::stop_token) { answer->set_value(verdict(check(id))); });
  // Without a thread of its own the check runs here, as it always could.
  if (!thread) return verdict(check(id));
  ctx.app.keep_thread(std::move(*thread));
  if (opened.wait_for(kOutputDeviceCheckBound) != std::future_status::ready) return DeviceCheck::NoAnswer;
  return opened.get();
}

Status step_audio_engine(SetupContext& ctx) {
  // What the sound libraries print during a device scan belongs in the log, not on the terminal.
  set_audio_log_sink([](std::string_view line) { log_info("oxe", line); });
  if (!ctx.options.start_audio) return {};
  const auto folder = active_data_dir(*ctx.app.state());
  const auto config = load_config(folder);
  std::optional<std::string> preferred;
  if (const auto& id = config.ui.oxe_output_device_id; id && !trim_ascii_space(*id).empty()) {
    switch (check_saved_output_device(ctx, *id)) {
    case DeviceCheck::Opens: preferred = *id; break;
    case DeviceCheck::Fails: (void)set_config_output_device(folder, std::nullopt); break;
    // The default device sounds until it is back (open_preferred_output).
    case DeviceCheck::Missing: preferred = *id; break;
    case DeviceCheck::NoAnswer:
      // Not known to fail: the engine tries it again on its own thread.
      preferred = *id;
      ctx.breadcrumb("audio_engine", fmt::format("la salida {} no respondió en {} ms; el arranque sigue sin esperarla", *id,
                                                 kOutputDeviceCheckBound.count()));
      break;
    }
  }
  set_preferred_output_device(preferred);
  process_oxe_engine().spawn();
  return {};
}

struct EnginePlayingObserver {
  std::mutex mutex;
  std::function<void(bool)> observer;
};

EnginePlayingObserver& engine_playing_observer() {
  static EnginePlayingObserver o;
  return o;
}

void notify_engine_playing(bool playing) {
  std::function<void(bool)> observer;
  {
    std::lock_guard lock(engine_playing_observer().mutex);
    observer = engine_playing_observer().observer;
  }
  if (observer) observer(playing);
}

Status step_playback_delta(SetupContext& ctx) {
  if (!ctx.options.start_audio) return {};
  Application* app = &ctx.app;
  DeltaWatchHooks hooks;
  hooks.app = &app->events();
  hooks.active_data_dir = [app]() -> std::optional<fs::path> {
    if (auto state = app->try_state()) return active_data_dir(*state);
    return std::nullopt;
  };
  hooks.shutting_down = [] { return is_shutting_down(); };
  hooks.last_user_activity_ms = [] { return last_user_activity_ms(); };
  hooks.effective_tier = [] { return effective_tiv_tier(); };
  hooks.playing_changed = [](bool playing) { notify_engine_playing(playing); };
  auto thread = spawn_playback_delta_thread(std::move(hooks));
  if (!thread) {
    record_thread_spawn_failure(ctx.breadcrumb, kPlaybackDeltaThreadName, thread.error());
    return {};
  }
  app->keep_thread(std::move(*thread));
  return {};
}

Status step_background_group(SetupContext& ctx) {
  if (!ctx.options.start_background) return {};
  std::weak_ptr<Application> app = ctx.options.app;
  BackgroundOptions options{.pause = ctx.options.pause, .trace = nullptr};
  auto thread = spawn_worker_thread(std::string(kCascadeThreadName),
                                    [app, options](std::stop_token stop) { start_background_workers(app, options, stop); });
  if (thread) ctx.app.keep_thread(std::move(*thread)); // a refused thread is ignored
  return {};
}

Status step_tray(SetupContext& ctx) {
  if (!ctx.options.shell.build_tray) return {};
  auto icon = ctx.options.shell.build_tray(kTrayMenu);
  if (!icon) {
    std::fputs(fmt::format("{}{}\n", kTrayUnavailablePrefix, icon.error().to_string()).c_str(), stderr);
    return {};
  }
  auto state = ctx.app.state();
  if (auto slot = state->tray_icon.lock()) **slot = std::move(*icon);
  return {};
}

constexpr std::string_view kUpdates = "actualizaciones";
constexpr std::string_view kHealth = "salud y diagnóstico";
constexpr std::string_view kVault = "bóveda";
constexpr std::string_view kParty = "fiesta y control remoto";
constexpr std::string_view kIdentity = "identidad";
constexpr std::string_view kDesktop = "integración de escritorio";
constexpr std::string_view kLyrics = "letras";

constexpr Step kNormalSteps[] = {
    {"data_directory", step_data_directory},
    {"stale_profile_locks", step_stale_profile_locks},
    {"atomic_write_leftovers", step_atomic_write_leftovers},
    {"session_beacon", nullptr, kUpdates},
    {"safe_mode_decision", step_safe_mode_decision},
    {"startup_plan", step_startup_plan},
    {"crash_hook", nullptr, kHealth},
    {"crash_log", step_profile_crash_log},
    {"interrupted_moves", step_interrupted_moves},
    {"state_file_repairs", step_state_file_repairs},
    {"telemetry_pass", nullptr, kHealth},
    {"music_root", step_music_root},
    {"pending_db_restore", step_pending_db_restore},
    {"update_migrations", step_update_migrations},
    {"update_finalize", nullptr, kUpdates},
    {"repair_triggers", step_repair_triggers},
    {"library_database", step_library_database},
    // A tag write a kill cut short is finished or undone as the state is registered: before the vault, the watcher,
    // the workers and the page reach the library or its files.
    {"tag_rewrites", nullptr, kHealth},
    {"behavioral_history_repair", step_behavioral_history_repair},
    {"auto_heal_marker", step_auto_heal_marker},
    {"stale_corrupt_marks", step_stale_corrupt_marks},
    {"previous_children", step_previous_children},
    {"interrupted_ingest_jobs", step_interrupted_ingest_jobs},
    {"telemetry_thread", nullptr, kHealth},
    {"runtime_integrity", step_runtime_integrity},
    {"core_services", step_core_services},
    {"backup_staging", nullptr, kVault},
    {"vault", nullptr, kVault},
    {"e2e_bootstrap", nullptr, kVault},
    {"config_cleanup", step_config_cleanup},
    {"party_records", step_party_records},
    {"command_server", nullptr, kParty},
    {"identity_sync_state", nullptr, kIdentity},
    {"stale_ingest_work", step_stale_ingest_work},
    {"downloader_refresh", step_downloader_refresh},
    {"state", step_state},
    {"deep_link", step_deep_link},
    {"repair_notice", step_repair_notice},
    {"lan_identity_server", nullptr, kIdentity},
    {"party_autostart", nullptr, kParty},
    {"audio_engine", step_audio_engine},
    {"playback_delta", step_playback_delta},
    {"frontend_listeners", nullptr, kDesktop},
    {"idle_worker", nullptr, kLyrics},
    {"optimizer", nullptr, kDesktop},
    {"foreground_hook", nullptr, kDesktop},
    {"governor", nullptr, kDesktop},
    {"background_group", step_background_group},
    {"tray", step_tray},
    {"healthy_start", nullptr, kUpdates},
};

} // namespace

std::span<const Step> normal_steps() { return kNormalSteps; }

Status register_state(SetupContext& ctx, StatePlace place) {
  AppStateInit init{.db = ctx.db,
                    .data_dir = ctx.data_dir,
                    .current_data_dir = std::move(place.current_data_dir),
                    .profile_manager = ctx.profile_manager,
                    .music_root = std::move(place.music_root),
                    .event_bus = std::move(*ctx.event_bus),
                    .flight_recorder = ctx.flight_recorder,
                    .path_guard = std::move(*ctx.path_guard),
                    .output_backend = ctx.output_backend,
                    .node_id = ctx.node_id,
                    .safe_mode = place.safe_mode};
  ctx.event_bus.reset();
  ctx.path_guard.reset();
  ctx.app.manage(std::make_shared<AppState>(std::move(init)));
  ctx.state = ctx.app.try_state();
  if (ctx.state && ctx.options.app) {
    for (const auto name : std::exchange(ctx.deferred_workers, {})) {
      if (ctx.options.trace != nullptr) ctx.options.trace->ran.emplace_back(name);
      if (auto start = setup_worker(name)) start(ctx.options.app);
    }
  }
  return {};
}

} // namespace vornix::shell_detail

namespace vornix {

void set_engine_playing_observer(std::function<void(bool playing)> observer) {
  std::lock_guard lock(shell_detail::engine_playing_observer().mutex);
  shell_detail::engine_playing_observer().observer = std::move(observer);
}

std::optional<std::string> startup_link(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    std::string_view a(arg);
    if (a.starts_with(kUriFlagPrefix)) {
      auto link = trim_ascii_space(a.substr(kUriFlagPrefix.size()));
      if (!link.empty()) return std::string(link);
    } else if (a.starts_with(kAppScheme)) {
      return arg;
    }
  }
  return std::nullopt;
}

Status deliver_app_link(Application& app, std::string_view text) {
  auto link = parse_app_link(text);
  if (!link) return fail(std::string(link.error().text()));
  if (auto state = app.try_state()) {
    state->event_bus.publish(AppEvent{.kind = AppEventKind::DeepLink, .payload = std::string(text), .timestamp = {}});
    state->flight_recorder->record("deep_link", std::string(text));
  }
  auto sent = emit_text_event(app.events(), "vornix://deep-link", text);
  if (sent && link->route == AppRoute::Track) sent = emit_text_event(app.events(), "vornix://play-track", *link->argument);
  return sent;
}

} // namespace vornix
