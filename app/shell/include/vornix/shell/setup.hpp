#pragma once

// Start-up and shutdown of the desktop application.
//
// run_setup is the set-up step: an ordered table of named steps (normal start) or the safe-mode start,
// ending with the AppState registered on the Application. Steps of subsystems that are not built yet
// stand in the table as named placeholders that do nothing. run_shutdown is the shutdown sequence; it
// runs at most once per process. run_outer_setup is the hook the window runs when its event loop is
// ready. start_background_workers is the body of "vornix-plugin-cascade".

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"
#include "vornix/emit/sentinel_payloads.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {

class FileOps;

// ---- telemetry breadcrumbs ----------------------------------------------------------------------

// (tag, message). An error breadcrumb: a line in the current log file and, once telemetry runs, a count.
using BreadcrumbWriter = std::function<void(std::string_view tag, std::string_view message)>;
// Any thread. Through the installed writer (log_error by default).
void record_breadcrumb(std::string_view tag, std::string_view message);
// Replaces the process-wide writer; an empty writer restores the default.
void set_breadcrumb_writer(BreadcrumbWriter writer);

// ---- end-to-end test mode -----------------------------------------------------------------------

inline constexpr std::string_view kE2eEnv = "VORNIX_E2E";
inline constexpr std::string_view kE2ePinEnv = "VORNIX_E2E_PIN";
inline constexpr std::string_view kDefaultE2ePin = "7391";

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// getenv.
[[nodiscard]] std::optional<std::string> process_env(std::string_view name);

struct E2eSettings {
  bool enabled = false; // VORNIX_E2E is exactly "1"
  std::string pin;      // VORNIX_E2E_PIN when it is four ASCII digits, else "7391"
};
// Read at every call. Nothing but the test mode may use the PIN.
[[nodiscard]] E2eSettings read_e2e_settings(const EnvLookup& env = process_env);

// ---- shell hooks ----------------------------------------------------------------------------------

struct TrayMenuItem {
  std::string_view id;
  std::string_view text;
};
inline constexpr std::array<TrayMenuItem, 5> kTrayMenu{{{"tray-play-pause", "Reproducir / Pausar"},
                                                        {"tray-next", "Siguiente"},
                                                        {"tray-previous", "Anterior"},
                                                        {"tray-show", "Mostrar Vornix"},
                                                        {"tray-quit", "Salir"}}};
inline constexpr std::string_view kTrayUnavailablePrefix = "Bandeja del sistema no disponible: ";
inline constexpr std::string_view kNoWindowIcon = "icono de ventana no disponible";
// How long the start waits on the saved output device before it goes on without the answer.
inline constexpr std::chrono::milliseconds kOutputDeviceCheckBound{2000};
inline constexpr std::string_view kOutputDeviceCheckThreadName = "vornix-oxe-check";

// What set-up needs of the desktop window. Unset hooks: no tray, no page script.
struct ShellHooks {
  // Builds the tray icon with these items; the error's text is printed after kTrayUnavailablePrefix.
  std::function<Result<std::shared_ptr<TrayIcon>>(std::span<const TrayMenuItem>)> build_tray;
  // Runs a script in the main window when it exists; failures are ignored.
  std::function<void(std::string_view script)> eval_main_script;
};

// ---- application links ------------------------------------------------------------------------------

inline constexpr std::string_view kUriFlagPrefix = "--vornix-uri=";
// The link a start was given: "--vornix-uri=…" (trimmed) or an argument beginning "vornix://".
[[nodiscard]] std::optional<std::string> startup_link(const std::vector<std::string>& args);
// Delivers an application link as a start-up link is: the event bus, the flight recorder,
// "vornix://deep-link" and, for a track, "vornix://play-track". An unreadable link is refused and
// nothing is delivered. Any thread.
[[nodiscard]] Status deliver_app_link(Application& app, std::string_view text);

// Told by the playback-delta thread, each round, whether the audio engine plays (the desktop media
// buttons follow it). Any thread; an empty function removes it.
void set_engine_playing_observer(std::function<void(bool playing)> observer);

// ---- set-up ---------------------------------------------------------------------------------------

// A step as the set-up table holds it.
struct SetupStepInfo {
  std::string_view name;
  bool built = true; // false: the subsystem does not exist yet and the step does nothing
};
// The normal start's steps in order, and the safe-mode start's.
[[nodiscard]] std::vector<SetupStepInfo> normal_setup_steps();
[[nodiscard]] std::vector<SetupStepInfo> safe_mode_setup_steps();

// A set-up step whose module sits above the shell (the music idle thread): the entry point registers
// it under the step's name before set-up, and set-up calls it in that step's place (a start failure is
// the worker's to log); a step that comes before the state is registered runs right after that, in
// table order. Any thread; an empty start removes it.
using SetupWorkerStart = std::function<void(const std::shared_ptr<Application>&)>; // as BackgroundWorkerStart
void set_setup_worker(std::string_view step, SetupWorkerStart start);
// The main window's script runner (ShellHooks::eval_main_script) of the set-up running on this thread,
// for those workers: nothing happens outside a set-up run or when set-up was given no runner.
void eval_setup_main_script(std::string_view script);

// A set-up step of a module above the shell that must run before the state exists (the panic hook,
// the telemetry pass, the update guard's beacon, finalize and healthy start): called in that step's
// place with the application and the data directory. Its error is recorded as a breadcrumb under the
// step's name and set-up goes on. It takes precedence over a set_setup_worker start of the same step.
// Any thread; an empty function removes it.
using SetupDataStep = std::function<Status(const std::shared_ptr<Application>&, const std::filesystem::path& data_dir)>;
void set_setup_data_step(std::string_view step, SetupDataStep run);

// The listening databases' repair (the sentinel's, above the shell): set-up runs it on the workspace
// folder under the library lock after a crash, an auto-heal, or when `damaged` finds a listening
// database of the folder damaged, and sends its notices as "db-auto-healed". `damaged` is asked before
// the library opens and before anything opens a listening database, whose own open would set a damaged
// file aside silently and leave nothing to rebuild. Any thread; an empty function removes it.
using HistoryRepairRun = std::function<std::vector<RepairNotice>(const std::filesystem::path& folder, Database& db)>;
using HistoryDamageCheck = std::function<bool(const std::filesystem::path& folder)>;
void set_history_repair(HistoryRepairRun run, HistoryDamageCheck damaged = {});

// What a run went through, in order (tests and diagnostics).
struct SetupTrace {
  std::vector<std::string> ran;          // built steps that ran
  std::vector<std::string> placeholders; // not-yet-built steps met on the way
};

// The thread pauses of the background group; the real one waits on the steady clock and ends early
// when the stop token fires (it then returns false).
using PauseFn = std::function<bool(std::chrono::milliseconds, std::stop_token)>;

// The whole-file check of the library at the start runs beside it: on a thread and connections of its own,
// never under the library's lock, once the page has answered its first library page (or after
// kLibraryCheckPatience when no page asks). Damage it finds is handled as an open would have: the file is
// moved aside, a new library takes its place in the handle, the listening history is repaired and
// "db-auto-healed" tells the page.
inline constexpr std::chrono::seconds kLibraryCheckPatience{20};
inline constexpr std::string_view kLibraryCheckThreadName = "vornix-db-check";
// Any thread: a library page (or the whole list) has been answered to the page.
void note_library_page_answered();

struct SetupOptions {
  std::shared_ptr<Application> app; // required
  // The process's command line, program path first (the start-up deep link is looked for here).
  std::vector<std::string> args;
  // The data directory; the platform's data folder when absent.
  std::optional<std::filesystem::path> data_dir;
  ShellHooks shell;
  // Breadcrumbs of set-up; record_breadcrumb when empty.
  BreadcrumbWriter breadcrumb;
  EnvLookup env = process_env;
  const Clock* clock = nullptr;
  // The file operations of profiles.json's saves and kept copies at the start; nullptr: the real ones.
  const FileOps* profile_list_files = nullptr;
  // Start the audio engine thread and the playback-delta thread (tests without audio turn it off).
  bool start_audio = true;
  // Opens and releases the saved output device; the real device when empty. It gets
  // kOutputDeviceCheckBound: a device that takes longer is kept and the start goes on.
  std::function<Status(const std::string& device_id)> check_output_device;
  // Start "vornix-plugin-cascade".
  bool start_background = true;
  // The downloader's update when its health file asks for a refresh; the verified update from the releases when
  // empty.
  std::function<Result<bool>()> refresh_downloader;
  PauseFn pause;
  SetupTrace* trace = nullptr;
  // Called on the library check's thread just before it reads the file (tests hold or record it there).
  std::function<void()> before_library_check;
  // How long the checks that read the whole library file wait for the page's first library page.
  std::chrono::milliseconds library_check_patience = kLibraryCheckPatience;
};

// Runs the normal or the safe-mode start and registers the AppState on options.app. Set-up runs
// once per process, on the thread that will run the event loop, before any command is served.
// Errors that stop the start carry the step's message, for example "no se pudo abrir SQLite: …".
[[nodiscard]] Result<std::shared_ptr<AppState>> run_setup(const SetupOptions& options);

// ---- outer set-up -------------------------------------------------------------------------------

// What the outer hook needs of the main window (the window module's). Unset hooks succeed.
struct MainWindowHooks {
  std::function<Status()> ensure_main_window;
  std::function<Status()> show_main_window;
  // 440 × 360 fixed, not resizable, titled "Vornix — aviso", centred.
  std::function<Status()> prepare_notice_window;
};

// Records the launch mode, then: notice mode: the main window prepared as the notice window, no
// state; normal mode: the set-up step, then the main window made sure of and shown. An error ends
// the start.
[[nodiscard]] Status run_outer_setup(bool notice, const SetupOptions& options, const MainWindowHooks& window);

// ---- background group ---------------------------------------------------------------------------

inline constexpr std::string_view kCascadeThreadName = "vornix-plugin-cascade";

struct BackgroundOptions {
  PauseFn pause; // real waits when empty
  SetupTrace* trace = nullptr;
};
inline constexpr std::chrono::milliseconds kCascadeFirstPause{400};
inline constexpr std::chrono::milliseconds kCascadeSecondPause{5000};

// A worker of the background group whose module sits above the shell (the playlist watcher): the
// entry point registers its start under the step's name before set-up, and the group calls it in that
// step's place, holding the application only for the call.
using BackgroundWorkerStart = std::function<void(const std::shared_ptr<Application>&)>;
// Any thread; an empty start removes the registration.
void set_background_worker(std::string_view step, BackgroundWorkerStart start);

// The background group's entries in start order (pauses included); a registered worker counts as built.
[[nodiscard]] std::vector<SetupStepInfo> background_steps();

// The body of "vornix-plugin-cascade": 0.4 s, the Discord presence worker, 5 s, then the library-side
// workers in their order. Ends early when the stop token fires during a pause. Holds the application
// only while a worker is being started.
void start_background_workers(std::weak_ptr<Application> app, const BackgroundOptions& options, std::stop_token stop = {});

// ---- shutdown -------------------------------------------------------------------------------------

// The process-wide flag that background loops poll; set once by the shutdown sequence, never reset.
[[nodiscard]] bool is_shutting_down();
[[nodiscard]] std::atomic<bool>& shutting_down_flag();

// The shutdown sequence's steps in order.
[[nodiscard]] std::vector<SetupStepInfo> shutdown_steps();

// Work of other modules that must end before the process does (the ingest workers): called by the
// sequence right after the child processes are ended, so that no worker outlives the state it uses.
// Any thread; an empty function removes it.
void set_shutdown_drain(std::function<void()> drain);

// A step of the sequence whose module sits above the shell (the listening databases' checkpoint): run
// in that step's place with the state and the exit folder, when the step applies. Any thread; an empty
// function removes it.
using ShutdownStepRun = std::function<void(AppState& state, const std::filesystem::path& exit_dir)>;
void set_shutdown_step(std::string_view step, ShutdownStepRun run);

struct ShutdownOptions {
  // The flag this sequence raises; the process-wide one when null.
  std::atomic<bool>* shutting_down = nullptr;
  // The data directory used when there is no state; the platform's data folder when absent.
  std::optional<std::filesystem::path> fallback_data_dir;
  // Removes the single-instance lock when its owner is gone (the entry point's; skipped when unset).
  std::function<void()> clear_stale_instance_lock;
  EventSink* events = nullptr; // where the Discord presence is withdrawn
  SetupTrace* trace = nullptr;
};

// Runs the sequence at most once per instance; later calls return at once, even while the first is
// still running. Every failing step is skipped silently.
class ShutdownSequence {
public:
  explicit ShutdownSequence(ShutdownOptions options = {});
  // Returns true when this call ran the sequence.
  bool run(AppState* state);
  [[nodiscard]] bool started() const { return started_.load(); }

private:
  ShutdownOptions options_;
  std::atomic<bool> started_{false};
};

// The entry point installs its lock check here before the event loop runs.
void set_process_instance_lock_check(std::function<void()> clear_stale_instance_lock);

// The process's sequence (graceful_shutdown), with the given or the registered state; without one
// only the per-directory steps run.
void run_shutdown(AppState& state);
void run_shutdown(Application& app);

} // namespace vornix
