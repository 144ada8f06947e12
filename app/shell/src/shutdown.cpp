// The shutdown sequence as an ordered table. Every step is skipped silently when it fails; no two
// locks are held at once.

#include <map>
#include <mutex>
#include <vector>

#include "setup_internal.hpp"
#include "vornix/platform/folders.hpp"
#include "vornix/runtime/runtime_state.hpp"
#include "vornix/shell/process_tree.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_shutting_down{false};

struct ShutdownContext {
  const ShutdownOptions& options;
  AppState* state = nullptr;
  std::optional<fs::path> exit_dir;
};

using ShutdownFn = void (*)(ShutdownContext&);

enum class Needs : std::uint8_t { Nothing, State, StateAndDir, Dir };

struct ShutdownStep {
  std::string_view name;
  ShutdownFn run = nullptr;
  Needs needs = Needs::Nothing;
  std::string_view pending = {};
};

Guarded<std::map<std::string, ShutdownStepRun, std::less<>>>& registered_steps() {
  static Guarded<std::map<std::string, ShutdownStepRun, std::less<>>> steps;
  return steps;
}

ShutdownStepRun registered_step(std::string_view name) {
  auto steps = registered_steps().lock();
  if (!steps) return {};
  auto it = (*steps)->find(name);
  return it == (*steps)->end() ? ShutdownStepRun{} : it->second;
}

Guarded<std::function<void()>>& shutdown_drain() {
  static Guarded<std::function<void()>> drain;
  return drain;
}

void kill_children(ShutdownContext& ctx) {
  std::vector<std::uint32_t> pids;
  {
    auto children = ctx.state->child_processes.lock();
    if (!children) return;
    for (const auto& [job, pid] : **children) pids.push_back(pid);
    (*children)->clear();
  }
  for (auto pid : pids) kill_process_tree(pid);
  std::function<void()> drain;
  if (auto d = shutdown_drain().lock()) drain = **d;
  if (drain) drain();
}

void clear_cancelled_jobs(ShutdownContext& ctx) {
  if (auto jobs = ctx.state->cancelled_ingest_jobs.lock()) (*jobs)->clear();
}

void checkpoint_library(ShutdownContext& ctx) {
  if (!ctx.state->db) return;
  if (auto db = lock_db(ctx.state->db)) (void)(*db)->writer.execute_batch("PRAGMA wal_checkpoint(PASSIVE);");
}

void mark_clean_exit(ShutdownContext& ctx) { (void)mark_clean_shutdown(*ctx.exit_dir); }

void clear_instance_lock(ShutdownContext& ctx) {
  if (ctx.options.clear_stale_instance_lock) ctx.options.clear_stale_instance_lock();
}

constexpr ShutdownStep kShutdown[] = {
    {"child_processes", kill_children, Needs::State},
    {"cancelled_ingest_jobs", clear_cancelled_jobs, Needs::State},
    {"party_server_stop", nullptr, Needs::State, "fiesta y control remoto"},
    {"party_global_state", nullptr, Needs::State, "fiesta y control remoto"},
    {"identity_sync_stop", nullptr, Needs::State, "identidad"},
    {"discord_presence_off", nullptr, Needs::State, "integración de escritorio"},
    {"library_checkpoint", checkpoint_library, Needs::State},
    {"brain_insights_checkpoint", nullptr, Needs::StateAndDir, "inteligencia de escucha"},
    {"clean_shutdown_mark", mark_clean_exit, Needs::StateAndDir},
    {"session_heartbeat", nullptr, Needs::Dir, "actualizaciones"},
    {"instance_lock", clear_instance_lock, Needs::Nothing},
    {"telemetry_state", nullptr, Needs::Nothing, "salud y diagnóstico"},
};

bool applies(const ShutdownStep& step, const ShutdownContext& ctx) {
  switch (step.needs) {
  case Needs::Nothing: return true;
  case Needs::State: return ctx.state != nullptr;
  case Needs::StateAndDir: return ctx.state != nullptr && ctx.exit_dir.has_value();
  case Needs::Dir: return ctx.exit_dir.has_value();
  }
  return false;
}

std::mutex& lock_check_mutex() {
  static std::mutex m;
  return m;
}
std::function<void()>& lock_check_slot() {
  static std::function<void()> f;
  return f;
}

} // namespace

bool is_shutting_down() { return g_shutting_down.load(); }
std::atomic<bool>& shutting_down_flag() { return g_shutting_down; }

void set_shutdown_step(std::string_view step, ShutdownStepRun run) {
  auto steps = registered_steps().lock();
  if (!steps) return;
  if (run) (*steps)->insert_or_assign(std::string(step), std::move(run));
  else if (auto it = (*steps)->find(step); it != (*steps)->end()) (*steps)->erase(it);
}

void set_shutdown_drain(std::function<void()> drain) {
  if (auto d = shutdown_drain().lock()) **d = std::move(drain);
}

std::vector<SetupStepInfo> shutdown_steps() {
  std::vector<SetupStepInfo> out;
  for (const auto& s : kShutdown) out.push_back({s.name, s.run != nullptr || registered_step(s.name) != nullptr});
  return out;
}

ShutdownSequence::ShutdownSequence(ShutdownOptions options) : options_(std::move(options)) {}

bool ShutdownSequence::run(AppState* state) {
  if (started_.exchange(true)) return false;
  (options_.shutting_down != nullptr ? *options_.shutting_down : g_shutting_down).store(true);

  ShutdownContext ctx{.options = options_, .state = state, .exit_dir = std::nullopt};
  if (state != nullptr) {
    ctx.exit_dir = state->data_dir;
  } else if (options_.fallback_data_dir) {
    ctx.exit_dir = *options_.fallback_data_dir;
  } else if (auto dir = platform::data_dir()) {
    ctx.exit_dir = *dir;
  }
  for (const auto& step : kShutdown) {
    if (!applies(step, ctx)) continue;
    if (step.run == nullptr) {
      auto registered = registered_step(step.name);
      if (registered && ctx.state != nullptr && ctx.exit_dir) {
        if (options_.trace != nullptr) options_.trace->ran.emplace_back(step.name);
        try {
          registered(*ctx.state, *ctx.exit_dir);
        } catch (...) {
          // A failing step is skipped; the rest still run.
        }
        continue;
      }
      if (options_.trace != nullptr) options_.trace->placeholders.emplace_back(step.name);
      continue;
    }
    if (options_.trace != nullptr) options_.trace->ran.emplace_back(step.name);
    try {
      step.run(ctx);
    } catch (...) {
      // A failing step is skipped; the rest still run.
    }
  }
  return true;
}

void set_process_instance_lock_check(std::function<void()> clear_stale_instance_lock) {
  std::lock_guard lock(lock_check_mutex());
  lock_check_slot() = std::move(clear_stale_instance_lock);
}

namespace {

ShutdownSequence& process_shutdown() {
  static ShutdownSequence sequence([] {
    ShutdownOptions o;
    o.clear_stale_instance_lock = [] {
      std::function<void()> check;
      {
        std::lock_guard lock(lock_check_mutex());
        check = lock_check_slot();
      }
      if (check) check();
    };
    return o;
  }());
  return sequence;
}

} // namespace

void run_shutdown(AppState& state) { process_shutdown().run(&state); }

void run_shutdown(Application& app) {
  auto state = app.try_state();
  process_shutdown().run(state.get());
}

} // namespace vornix
