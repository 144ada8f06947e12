#include <thread>

#include "upkeep_internal.hpp"

#include "vornix/db/database.hpp"
#include "vornix/emit/emitters.hpp"
#include "vornix/library/tag_editing.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/sentinel/boot_check.hpp"
#include "vornix/sentinel/history_repair.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/telemetry/telemetry.hpp"
#include "vornix/updates/boot_guard.hpp"
#include "vornix/workers/workers.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

upkeep_detail::InstalledSlot<SentinelBootSeams>& boot_seams() {
  static upkeep_detail::InstalledSlot<SentinelBootSeams> slot;
  return slot;
}

void start_idle_thread(const std::shared_ptr<Application>& app) {
  // spawn_worker_thread records a refusal under "thread_spawn".
  auto thread = spawn_worker_thread("vornix-sentinel-idle", [app](std::stop_token) { sentinel_idle_loop(app); });
  if (!thread) {
    sentinel_idle_started().store(false);
    return;
  }
  app->keep_thread(std::move(*thread));
}

} // namespace

void set_sentinel_boot_seams(SentinelBootSeams seams) { boot_seams().set(std::move(seams)); }

void run_sentinel_boot(const std::shared_ptr<Application>& app) {
  auto state = app->try_state();
  if (!state) return;
  const auto seams = boot_seams().get();
  set_sentinel_context(state->data_dir);
  restore_sentinel_health(state->data_dir);

  // What set-up repaired before the page was there comes first.
  std::vector<RepairNotice> notices = take_setup_repair_notices();
  if (auto guard = lock_db(state->db)) {
    auto own = repair_behavioral_history(active_data_dir(*state), **guard);
    notices.insert(notices.end(), own.begin(), own.end());
  } else {
    log_error("sentinel_startup_db", std::string(kPoisonedLock));
  }
  for (const auto& n : notices) {
    (void)emit_sentinel_repair(app->events(), n);
    telemetry_store().record_sentinel_repair_event(n.database, n.action);
  }

  // The tag writes a kill cut short were settled by set-up's "tag_rewrites" step, whether or not a page asks for
  // this boot.

  if (seams.start_watcher) seams.start_watcher(app);
  else start_sentinel_watcher(app);

  if (!sentinel_idle_started().exchange(true)) {
    if (seams.start_idle) seams.start_idle(app);
    else start_idle_thread(app);
  }

  // The validation after an update is set-up's "healthy_start" step's: one caller, never two at once.
}

void recover_tag_rewrites_at_start(const std::shared_ptr<Application>& app) {
  auto state = app->try_state();
  if (!state || !state->db) return;
  // The file and its row end alike: the edit finished on both, or undone on both, and the work folder gone.
  const auto recovered = recover_interrupted_tag_writes(*state->db, active_data_dir(*state) / kTagRewriteRegistryName);
  if (recovered.finished + recovered.undone > 0)
    log_error("tag_rewrites_recovered",
              "finished=" + std::to_string(recovered.finished) + " undone=" + std::to_string(recovered.undone));
}

void install_sentinel_upkeep() {
  static std::once_flag once;
  std::call_once(once, [] {
    set_sentinel_boot(run_sentinel_boot);
    register_history_repair_step();
    set_setup_worker("tag_rewrites", recover_tag_rewrites_at_start);
  });
}

} // namespace vornix
