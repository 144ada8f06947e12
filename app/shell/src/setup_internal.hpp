#pragma once

// The set-up tables and what their steps share while set-up runs.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"
#include "vornix/emit/sentinel_payloads.hpp"
#include "vornix/shell/setup.hpp"

namespace vornix::shell_detail {

struct SetupContext {
  const SetupOptions& options;
  Application& app;
  const Clock& clock;
  BreadcrumbWriter breadcrumb;

  std::filesystem::path data_dir;
  std::filesystem::path workspace_dir;
  std::shared_ptr<ProfileManager> profile_manager;
  bool auto_heal_marker = false;
  bool crash_reported = false;
  bool listening_db_damaged = false;
  SharedDatabase db;
  std::filesystem::path db_path;
  std::vector<RepairNotice> repair_notices; // for "db-auto-healed"
  std::filesystem::path music_root;
  std::optional<EventBus> event_bus;
  std::shared_ptr<FlightRecorder> flight_recorder;
  std::optional<PathGuard> path_guard;
  std::shared_ptr<OxeOutputBackend> output_backend;
  std::string node_id;
  std::shared_ptr<AppState> state;
  // Workers of steps met before the state existed (the vault's): they run, in order, once it is registered.
  std::vector<std::string_view> deferred_workers;
  bool safe_mode = false;
  bool finished = false;          // the safe-mode start ended set-up
  bool disk_full = false;         // nothing could be written: the library is open for reading only
  bool library_check_due = false; // the library's whole-file check waits for the first page
};

// The library's whole-file check beside the start (kLibraryCheckPatience), when the open left it due.
void start_library_check(SetupContext& ctx);
// Until the page has answered its first library page (note_library_page_answered) or `patience` has passed; false when stopped
// meanwhile. What reads the whole library file at the start waits here.
[[nodiscard]] bool wait_for_first_page(std::stop_token stop, std::chrono::milliseconds patience);
// A page answered belongs to the start that showed it: each start begins without one.
void forget_first_page();

using StepFn = Status (*)(SetupContext&);

// The worker registered for a step, or none.
[[nodiscard]] SetupWorkerStart setup_worker(std::string_view step);

// The registered listening databases' repair, or none.
[[nodiscard]] HistoryRepairRun history_repair();
[[nodiscard]] HistoryDamageCheck history_damage_check();

// A step of a table. A step whose subsystem is not built yet has no function; `pending` names the
// subsystem whose work will stand there.
struct Step {
  std::string_view name;
  StepFn run = nullptr;
  std::string_view pending = {};
};

[[nodiscard]] std::span<const Step> normal_steps();
[[nodiscard]] std::span<const Step> safe_mode_steps();
[[nodiscard]] Status run_steps(std::span<const Step> steps, SetupContext& ctx);

// "{name}: {error}" to the peripheral log for Discord and zuraziv threads, else as a "thread_spawn"
// breadcrumb.
void record_thread_spawn_failure(const BreadcrumbWriter& breadcrumb, std::string_view thread_name, const Error& error);

// Starts that modules above the shell register under a step's name: one table for the background
// group, one for set-up. Any thread.
class RegisteredStarts {
public:
  void set(std::string_view step, BackgroundWorkerStart start);
  // The start registered for the step, empty when none.
  [[nodiscard]] BackgroundWorkerStart find(std::string_view step);

private:
  std::mutex mutex_;
  std::map<std::string, BackgroundWorkerStart, std::less<>> starts_;
};
[[nodiscard]] RegisteredStarts& background_starts();
[[nodiscard]] RegisteredStarts& setup_starts();

// Where the state's folders point, the one thing normal and safe start-up build it differently from.
struct StatePlace {
  std::filesystem::path current_data_dir;
  std::filesystem::path music_root;
  bool safe_mode = false;
};
// Builds the AppState from what the steps before gathered (the event bus and the path guard move into
// it) and registers it; ctx.state becomes the registered one.
[[nodiscard]] Status register_state(SetupContext& ctx, StatePlace place);

} // namespace vornix::shell_detail
