/*
 * Runs the app's start as a table of named steps and keeps the process-wide slots where work for
 * those steps is registered. run_setup fills a SetupContext, sends the normal table through
 * run_steps and returns the state the steps left in the context; run_outer_setup adds the window
 * hooks around it. The registries are asked as each step is reached, so a registration has to be
 * made before its step comes up.
 */
#include "vornix/shell/setup.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "setup_internal.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/base/json.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/shell/safe_mode.hpp"

namespace vornix {
namespace fs = std::filesystem;

// ---- breadcrumbs ----------------------------------------------------------------------------------

namespace {

std::mutex& breadcrumb_mutex() {
  static std::mutex m;
  return m;
}
BreadcrumbWriter& breadcrumb_slot() {
  static BreadcrumbWriter writer;
  return writer;
}

} // namespace

void record_breadcrumb(std::string_view tag, std::string_view message) {
  // The writer is copied under the lock and called outside it; a writer that records a breadcrumb
  // itself would otherwise block on the same mutex.
  BreadcrumbWriter writer;
  {
    std::lock_guard lock(breadcrumb_mutex());
    writer = breadcrumb_slot();
  }
  if (writer) {
    writer(tag, message);
  } else {
    log_error(tag, message);
  }
}

void set_breadcrumb_writer(BreadcrumbWriter writer) {
  std::lock_guard lock(breadcrumb_mutex());
  breadcrumb_slot() = std::move(writer);
}

// ---- end-to-end settings --------------------------------------------------------------------------

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

E2eSettings read_e2e_settings(const EnvLookup& env) {
  E2eSettings s;
  const auto lookup = env ? env : EnvLookup(process_env);
  auto flag = lookup(kE2eEnv);
  // Only the exact text "1" switches this on; "true" or "1 " leaves it off.
  s.enabled = flag && is_valid_utf8(*flag) && *flag == "1";
  s.pin = std::string(kDefaultE2ePin);
  // Exactly four ASCII digits replace the default: "0420" is taken, while "42" and "12a4" are
  // ignored without a message.
  if (auto pin = lookup(kE2ePinEnv); pin && pin->size() == 4 &&
                                     pin->find_first_not_of("0123456789") == std::string::npos)
    s.pin = *pin;
  return s;
}

// ---- the tables -----------------------------------------------------------------------------------

SetupWorkerStart shell_detail::setup_worker(std::string_view step) { return shell_detail::setup_starts().find(step); }

namespace {

using shell_detail::setup_worker;

std::mutex& data_steps_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, SetupDataStep, std::less<>>& data_steps() {
  static std::map<std::string, SetupDataStep, std::less<>> steps;
  return steps;
}
// Returns a copy, so the step runs without the lock and may register others meanwhile.
SetupDataStep setup_data_step(std::string_view step) {
  std::lock_guard lock(data_steps_mutex());
  auto it = data_steps().find(step);
  return it == data_steps().end() ? SetupDataStep{} : it->second;
}

// The second value is true when the step has its own function, a registered worker or a registered
// data step, so the answer can change between calls.
std::vector<SetupStepInfo> infos(std::span<const shell_detail::Step> steps) {
  std::vector<SetupStepInfo> out;
  out.reserve(steps.size());
  for (const auto& s : steps)
    out.push_back({s.name, s.run != nullptr || setup_worker(s.name) != nullptr || setup_data_step(s.name) != nullptr});
  return out;
}

} // namespace

void set_setup_worker(std::string_view step, SetupWorkerStart start) { shell_detail::setup_starts().set(step, std::move(start)); }

void set_setup_data_step(std::string_view step, SetupDataStep run) {
  std::lock_guard lock(data_steps_mutex());
  // An empty function unregisters the step, so the map never holds an entry that cannot be called.
  if (run) data_steps().insert_or_assign(std::string(step), std::move(run));
  else if (auto it = data_steps().find(step); it != data_steps().end()) data_steps().erase(it);
}

namespace {
struct HistoryRepairHooks {
  HistoryRepairRun run;
  HistoryDamageCheck damaged;
};
Guarded<HistoryRepairHooks>& history_repair_slot() {
  static Guarded<HistoryRepairHooks> slot;
  return slot;
}
// If the slot cannot be locked, both hooks come back empty, the same as when none were registered.
HistoryRepairHooks history_repair_hooks() {
  auto r = history_repair_slot().with([](HistoryRepairHooks& h) { return h; });
  return r ? *r : HistoryRepairHooks{};
}
} // namespace

void set_history_repair(HistoryRepairRun run, HistoryDamageCheck damaged) {
  (void)history_repair_slot().with([&](HistoryRepairHooks& h) { h = {std::move(run), std::move(damaged)}; });
}

HistoryRepairRun shell_detail::history_repair() { return history_repair_hooks().run; }
HistoryDamageCheck shell_detail::history_damage_check() { return history_repair_hooks().damaged; }

std::vector<SetupStepInfo> normal_setup_steps() { return infos(shell_detail::normal_steps()); }
std::vector<SetupStepInfo> safe_mode_setup_steps() { return infos(shell_detail::safe_mode_steps()); }

namespace shell_detail {

// Goes through the table in order until a step fails or sets ctx.finished. A step without its own
// function takes the first choice that fits: a data step, a worker started now, a worker put off,
// or a placeholder noted in the trace.
Status run_steps(std::span<const Step> steps, SetupContext& ctx) {
  for (const auto& step : steps) {
    if (ctx.finished) break;
    if (step.run == nullptr) {
      // Needs a data folder, so a step met before the folder is known falls through to the choices
      // below.
      if (auto data_step = setup_data_step(step.name); data_step && ctx.options.app && !ctx.data_dir.empty()) {
        if (ctx.options.trace != nullptr) ctx.options.trace->ran.emplace_back(step.name);
        // A failing data step leaves only a breadcrumb and set-up goes on, whereas a failing table
        // function ends it.
        if (auto st = data_step(ctx.options.app, ctx.data_dir); !st) ctx.breadcrumb(step.name, st.error().to_string());
        continue;
      }
      auto start = setup_worker(step.name);
      // A worker starts at once only when the state exists; without the state its name is queued
      // in ctx.deferred_workers and noted in neither trace list here.
      if (start && ctx.state && ctx.options.app) {
        if (ctx.options.trace != nullptr) ctx.options.trace->ran.emplace_back(step.name);
        start(ctx.options.app);
        continue;
      }
      if (start && ctx.options.app) {
        ctx.deferred_workers.push_back(step.name);
        continue;
      }
      if (ctx.options.trace != nullptr) ctx.options.trace->placeholders.emplace_back(step.name);
      continue;
    }
    // Noted before the call, so a step that fails is still listed as run.
    if (ctx.options.trace != nullptr) ctx.options.trace->ran.emplace_back(step.name);
    TRY(step.run(ctx));
  }
  return {};
}

void record_thread_spawn_failure(const BreadcrumbWriter& breadcrumb, std::string_view thread_name, const Error& error) {
  const auto message = fmt::format("{}: {}", thread_name, error.to_string());
  if (is_peripheral_log("thread_spawn", message)) {
    log_peripheral("thread_spawn", message);
  } else if (breadcrumb) {
    breadcrumb("thread_spawn", message);
  }
}

} // namespace shell_detail

// ---- set-up ---------------------------------------------------------------------------------------

namespace {
// Set-up and its workers run on one thread; the hooks belong to that run only.
thread_local const ShellHooks* running_shell_hooks = nullptr;

// Installs the hooks for one scope and puts the outer ones back at its end, also on an early
// return. Copying is barred because a second destructor would restore the pointer again.
struct RunningHooks {
  const ShellHooks* outer;
  explicit RunningHooks(const ShellHooks& hooks) : outer(std::exchange(running_shell_hooks, &hooks)) {}
  ~RunningHooks() { running_shell_hooks = outer; }
  RunningHooks(const RunningHooks&) = delete;
  RunningHooks& operator=(const RunningHooks&) = delete;
};
} // namespace

// Does nothing on a thread that is not inside run_setup, since the pointer is kept per thread.
void eval_setup_main_script(std::string_view script) {
  if (running_shell_hooks != nullptr && running_shell_hooks->eval_main_script) running_shell_hooks->eval_main_script(script);
}

Result<std::shared_ptr<AppState>> run_setup(const SetupOptions& options) {
  if (!options.app) return fail("run_setup: falta la aplicación");
  // Has to exist before the first step, as steps may evaluate scripts. It keeps a pointer into
  // options, which must outlive this call.
  const RunningHooks running(options.shell);
  shell_detail::forget_first_page();
  BreadcrumbWriter breadcrumb = options.breadcrumb ? options.breadcrumb : BreadcrumbWriter(record_breadcrumb);
  shell_detail::SetupContext ctx{.options = options,
                                 .app = *options.app,
                                 .clock = options.clock != nullptr ? *options.clock : system_clock(),
                                 .breadcrumb = std::move(breadcrumb)};
  TRY(shell_detail::run_steps(shell_detail::normal_steps(), ctx));
  // All steps may succeed without registering a state, for instance when one ends set-up early;
  // that counts as a failure.
  if (!ctx.state) return fail("run_setup: el estado no quedó registrado");
  // Left until every step is done, and skipped in safe mode or when a step ended set-up.
  if (ctx.library_check_due && !ctx.safe_mode && !ctx.finished) shell_detail::start_library_check(ctx);
  return ctx.state;
}

Status run_outer_setup(bool notice, const SetupOptions& options, const MainWindowHooks& window) {
  if (options.app) options.app->set_launch_mode(notice);
  // A notice start prepares its windows and returns without running set-up, so no AppState is
  // built on this path.
  if (notice) {
    if (window.ensure_main_window) TRY(window.ensure_main_window());
    if (window.prepare_notice_window) TRY(window.prepare_notice_window());
    return {};
  }
  // The updater plug-in registers here once updates exist.
  TRY(run_setup(options));
  // The main window comes after set-up, so a failed set-up returns before these window hooks are
  // called.
  if (window.ensure_main_window) TRY(window.ensure_main_window());
  if (window.show_main_window) TRY(window.show_main_window());
  return {};
}

} // namespace vornix
