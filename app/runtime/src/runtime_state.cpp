/*
 * Records how each run starts and ends in one JSON file and derives from it whether a crash is to
 * be offered for recovery. The writing commands go through one load-change-save helper under the
 * file's turn, while the recovery question only reads. Order matters: beginning a session puts
 * this run's id in the file, after which an earlier run's unclean end is no longer reported, so
 * the question has to come first.
 */
#include "vornix/runtime/runtime_state.hpp"

#include "state_file.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRuntimeLoadTag = "runtime_load";

// Load, change, save: the shape of every writing operation on the file.
template <class F> Status update_state(const fs::path &data_dir, const RuntimeEnv &env, F &&change) {
  // The load happens inside the turn, so the change is applied to the latest saved state and not
  // to one read earlier.
  return state_file::update<VornixRuntimeState>(
      data_dir / kRuntimeStateFile, [&] { return load_runtime_state(data_dir, env); },
      [&](const VornixRuntimeState& s) { return save_runtime_state(data_dir, s, env); }, change);
}

std::string_view run_of(const RuntimeEnv& env) { return env.run_id.empty() ? this_run_id() : env.run_id; }

} // namespace

VornixRuntimeState load_runtime_state(const fs::path &data_dir, const RuntimeEnv &env) {
  return state_file::load<VornixRuntimeState>(data_dir, kRuntimeStateFile, kRuntimeLoadTag, env);
}

Status save_runtime_state(const fs::path &data_dir, const VornixRuntimeState &state, const RuntimeEnv &env) {
  return state_file::save(data_dir, kRuntimeStateFile, state, env);
}

std::string serialize_runtime_state(const VornixRuntimeState &state) { return json::to_text(state, json::Style::Pretty); }

Status mark_clean_shutdown(const fs::path &data_dir, const RuntimeEnv &env) {
  return update_state(data_dir, env, [&](VornixRuntimeState &s) {
    s.clean_shutdown = true;
    // The resolved mark belongs to a dismissed crash; clearing it returns the file to the plain
    // clean state.
    s.recovery_resolved = false;
    s.last_clean_at = state_file::now_text(env);
  });
}

CrashRecoveryStatus crash_recovery_status(const fs::path &data_dir, const RuntimeEnv &env) {
  const bool update_pending = env.update_pending ? env.update_pending(data_dir) : update_pending_in_state_file(data_dir);
  // An update restart is not a crash, whatever the file says.
  if (update_pending) return {};
  auto state = load_runtime_state(data_dir, env);
  // A file without a run id equals no run's id, so its unclean session counts as another run's.
  const bool ours = state.run_id == run_of(env);
  // The start time and snapshot are filled in even when nothing is detected; callers must look at
  // the flag first.
  return {.detected = !state.clean_shutdown && !state.recovery_resolved && !ours,
          .last_started_at = std::move(state.last_started_at),
          .snapshot = std::move(state.session_snapshot)};
}

Status init_runtime_cmd(const fs::path &data_dir, const RuntimeEnv &env) {
  // The clean flag and run id are left alone, so a crash of the previous run can still be detected
  // after this step.
  return update_state(data_dir, env, [&](VornixRuntimeState &s) { s.last_started_at = state_file::now_text(env); });
}

Status begin_runtime_session_cmd(const fs::path &data_dir, const RuntimeEnv &env) {
  return update_state(data_dir, env, [&](VornixRuntimeState& s) {
    s.clean_shutdown = false;
    s.recovery_resolved = false;
    s.run_id = std::string(run_of(env));
  });
}

Status save_session_snapshot_cmd(const fs::path &data_dir, const SessionSnapshot &snapshot, const RuntimeEnv &env) {
  return update_state(data_dir, env, [&](VornixRuntimeState &s) { s.session_snapshot = snapshot; });
}

Status mark_clean_shutdown_cmd(const fs::path &data_dir, const RuntimeEnv &env) { return mark_clean_shutdown(data_dir, env); }

CrashRecoveryStatus get_crash_recovery_cmd(const fs::path &data_dir, const RuntimeEnv &env) {
  return crash_recovery_status(data_dir, env);
}

Status dismiss_crash_recovery_cmd(const fs::path &data_dir, const RuntimeEnv &env) {
  return update_state(data_dir, env, [&](VornixRuntimeState &s) {
    s.clean_shutdown = true;
    s.recovery_resolved = true;
    // Dismissing drops the snapshot for good, whereas a clean shutdown keeps it.
    s.session_snapshot.reset();
    s.last_clean_at = state_file::now_text(env);
  });
}

} // namespace vornix
