// The background group: the staggered start of the long-lived workers, as an ordered table.

#include <condition_variable>
#include <map>
#include <mutex>

#include "setup_internal.hpp"

namespace vornix {
namespace {

// The application is held weakly, so a pause in the cascade does not keep it alive. The options
// are held by reference and must outlive the run.
struct CascadeContext {
  std::weak_ptr<Application> app;
  const BackgroundOptions& options;
  std::stop_token stop;
};

// false: stopped during the pause, the group ends.
using CascadeFn = bool (*)(CascadeContext&);

// A row with a function runs it directly; a row without one is looked up by name among the
// registered starts when its turn comes.
struct CascadeStep {
  std::string_view name;
  CascadeFn run = nullptr;
  std::string_view pending = {};
};

// The predicate is constantly false, so spurious wake-ups do not shorten the pause: it ends when
// the time is up or as soon as a stop is requested.
bool real_pause(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  (void)cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

// A pause supplied in the options replaces the real one, and its result decides in the same way
// whether the cascade goes on.
bool pause_for(CascadeContext& ctx, std::chrono::milliseconds d) {
  if (ctx.options.pause) return ctx.options.pause(d, ctx.stop);
  return real_pause(d, ctx.stop);
}

bool first_pause(CascadeContext& ctx) { return pause_for(ctx, kCascadeFirstPause); }
bool second_pause(CascadeContext& ctx) { return pause_for(ctx, kCascadeSecondPause); }

// Rows run from top to bottom, so the order is the start order and a row's place sets which pauses
// come before it. The names are also the keys for set_background_worker: a renamed row no longer
// finds a start registered under the old name.
constexpr CascadeStep kCascade[] = {
    {"pause_400ms", first_pause},
    {"discord_presence", nullptr, "integración de escritorio"},
    {"pause_5s", second_pause},
    {"vault_worker", nullptr, "bóveda"},
    {"ingest_dispatch", nullptr, "descargas"},
    {"precompute_idle", nullptr, "inteligencia de escucha"},
    {"insights", nullptr, "inteligencia de escucha"},
    {"zuraziv", nullptr, "salud y diagnóstico"},
    {"brain_processor", nullptr, "inteligencia de escucha"},
    {"brain_idle", nullptr, "inteligencia de escucha"},
    {"ingest_poll", nullptr, "descargas"},
    {"playlist_watch", nullptr, "listas vigiladas"},
};

BackgroundWorkerStart registered_start(std::string_view step) { return shell_detail::background_starts().find(step); }

} // namespace

namespace shell_detail {

void RegisteredStarts::set(std::string_view step, BackgroundWorkerStart start) {
  std::lock_guard lock(mutex_);
  // A second start for the same step replaces the first; an empty one removes the entry, and
  // removing an unknown step does nothing.
  if (start) starts_.insert_or_assign(std::string(step), std::move(start));
  else if (auto it = starts_.find(step); it != starts_.end()) starts_.erase(it);
}

BackgroundWorkerStart RegisteredStarts::find(std::string_view step) {
  std::lock_guard lock(mutex_);
  auto it = starts_.find(step);
  // The caller gets a copy, so the start runs without this mutex and may itself register or look
  // up steps.
  return it == starts_.end() ? BackgroundWorkerStart{} : it->second;
}

// Built on first use, so a registration made during static initialisation finds it ready.
RegisteredStarts& background_starts() {
  static RegisteredStarts r;
  return r;
}

RegisteredStarts& setup_starts() {
  static RegisteredStarts r;
  return r;
}

} // namespace shell_detail

void set_background_worker(std::string_view step, BackgroundWorkerStart start) {
  shell_detail::background_starts().set(step, std::move(start));
}

std::vector<SetupStepInfo> background_steps() {
  std::vector<SetupStepInfo> out;
  for (const auto& s : kCascade) out.push_back({s.name, s.run != nullptr || registered_start(s.name) != nullptr});
  return out;
}

// Runs the whole table on the calling thread and returns after the last row or at a pause cut
// short. With nothing registered and no stop, the trace ends with the two pauses under ran and the
// ten other names under placeholders.
void start_background_workers(std::weak_ptr<Application> app, const BackgroundOptions& options, std::stop_token stop) {
  CascadeContext ctx{.app = std::move(app), .options = options, .stop = std::move(stop)};
  for (const auto& step : kCascade) {
    if (step.run == nullptr) {
      // Looked up only now, so a worker registered during an earlier pause is still started.
      if (auto start = registered_start(step.name)) {
        if (options.trace != nullptr) options.trace->ran.emplace_back(step.name);
        // The strong reference lasts only for this call; once the application is gone the start is
        // skipped.
        if (auto held = ctx.app.lock()) start(held);
        continue;
      }
      if (options.trace != nullptr) options.trace->placeholders.emplace_back(step.name);
      continue;
    }
    if (options.trace != nullptr) options.trace->ran.emplace_back(step.name);
    // The stop is looked at only in the pauses, so the rows after a completed pause run through
    // without another check.
    if (!step.run(ctx)) return;
  }
}

} // namespace vornix
