// The background group: the staggered start of the long-lived workers, as an ordered table.

#include <condition_variable>
#include <mutex>

#include "setup_internal.hpp"

namespace vornix {
namespace {

struct CascadeContext {
  std::weak_ptr<Application> app;
  const BackgroundOptions& options;
  std::stop_token stop;
};

// false: stopped during the pause, the group ends.
using CascadeFn = bool (*)(CascadeContext&);

struct CascadeStep {
  std::string_view name;
  CascadeFn run = nullptr;
  std::string_view pending = {};
};

bool real_pause(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  (void)cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

bool pause_for(CascadeContext& ctx, std::chrono::milliseconds d) {
  if (ctx.options.pause) return ctx.options.pause(d, ctx.stop);
  return real_pause(d, ctx.stop);
}

bool first_pause(CascadeContext& ctx) { return pause_for(ctx, kCascadeFirstPause); }
bool second_pause(CascadeContext& ctx) { return pause_for(ctx, kCascadeSecondPause); }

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

} // namespace

std::vector<SetupStepInfo> background_steps() {
  std::vector<SetupStepInfo> out;
  for (const auto& s : kCascade) out.push_back({s.name, s.run != nullptr});
  return out;
}

void start_background_workers(std::weak_ptr<Application> app, const BackgroundOptions& options, std::stop_token stop) {
  CascadeContext ctx{.app = std::move(app), .options = options, .stop = std::move(stop)};
  for (const auto& step : kCascade) {
    if (step.run == nullptr) {
      if (options.trace != nullptr) options.trace->placeholders.emplace_back(step.name);
      continue;
    }
    if (options.trace != nullptr) options.trace->ran.emplace_back(step.name);
    if (!step.run(ctx)) return;
  }
}

} // namespace vornix
