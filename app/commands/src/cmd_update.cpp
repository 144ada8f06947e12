// The update commands: health, recovery, changelog, channel, restart-on-quit, pre-update backups,
// the restart that hands a staged update over, and the set-up and shutdown steps of the update guard.

#include <linux/close_range.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "handlers.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/platform/instance_lock.hpp"
#include "vornix/runtime/runtime_state.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/safe_mode.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/telemetry/telemetry.hpp"
#include "vornix/update/update_state.hpp"
#include "vornix/update/version.hpp"
#include "vornix/updates/backups.hpp"
#include "vornix/updates/boot_guard.hpp"
#include "vornix/updates/check.hpp"
#include "vornix/updates/commands_data.hpp"
#include "vornix/updates/download.hpp"
#include "vornix/updates/finalize.hpp"
#include "vornix/updates/gates.hpp"
#include "vornix/updates/handover.hpp"
#include "vornix/updates/pending.hpp"
#include "vornix/updates/plan.hpp"
#include "vornix/updates/route.hpp"
#include "vornix/updates/settings.hpp"

// Puts the update library behind page commands and ties it to the program's start and exit. Many
// handlers fetch the state, parse their arguments and pass the library's result to answer_top. A
// staged update can be installed from two places, restart_app and the session_heartbeat shutdown
// step, and both go through prepare_pending_install with the hooks of handover_env. When an
// updater takes over, restart_app leaves at once; otherwise it runs the shutdown and replaces the
// process with a fresh image of the same program. What has to survive between runs lives in the
// data directory.
extern char** environ;

namespace vornix {
namespace fs = std::filesystem;

namespace {

struct SettingsJsonArgs {
  std::optional<std::string> settings_json;
};
struct BackupIdArgs {
  std::string backup_id;
};
struct VersionArgs {
  std::string version;
};
// The version may be left out, and set_restart_on_quit then passes on an empty optional.
// VersionArgs, used to dismiss the changelog, insists on one.
struct OptionalVersionArgs {
  std::optional<std::string> version;
};
struct ChannelArgs {
  std::string channel;
};
struct CheckArgs {
  std::optional<std::string> channel;
  std::optional<std::string> feed_base_url;
};
struct ManifestArgs {
  update::UpdateManifest manifest;
};
struct DownloadArgs {
  update::UpdateManifest manifest;
  std::optional<std::string> settings_json;
};

} // namespace

template <>
struct json::Record<SettingsJsonArgs> {
  static constexpr std::string_view name = "SettingsJsonArgs";
  static constexpr auto fields = std::tuple{json::member("settingsJson", &SettingsJsonArgs::settings_json)};
};
template <>
struct json::Record<BackupIdArgs> {
  static constexpr std::string_view name = "BackupIdArgs";
  static constexpr auto fields = std::tuple{json::required("backupId", &BackupIdArgs::backup_id)};
};
template <>
struct json::Record<VersionArgs> {
  static constexpr std::string_view name = "VersionArgs";
  static constexpr auto fields = std::tuple{json::required("version", &VersionArgs::version, json::text_at_most(kMaxIdBytes))};
};
template <>
struct json::Record<OptionalVersionArgs> {
  static constexpr std::string_view name = "OptionalVersionArgs";
  static constexpr auto fields = std::tuple{
      json::member("version", &OptionalVersionArgs::version, json::text_at_most(kMaxIdBytes))};
};
template <>
struct json::Record<ChannelArgs> {
  static constexpr std::string_view name = "ChannelArgs";
  static constexpr auto fields = std::tuple{json::required("channel", &ChannelArgs::channel)};
};

template <>
struct json::Record<CheckArgs> {
  static constexpr std::string_view name = "CheckArgs";
  static constexpr auto fields = std::tuple{json::member("channel", &CheckArgs::channel),
                                            json::member("feedBaseUrl", &CheckArgs::feed_base_url)};
};
template <>
struct json::Record<ManifestArgs> {
  static constexpr std::string_view name = "ManifestArgs";
  static constexpr auto fields = std::tuple{json::required("manifest", &ManifestArgs::manifest)};
};
template <>
struct json::Record<DownloadArgs> {
  static constexpr std::string_view name = "DownloadArgs";
  static constexpr auto fields = std::tuple{json::required("manifest", &DownloadArgs::manifest),
                                            json::member("settingsJson", &DownloadArgs::settings_json)};
};

namespace {

// The update commands answer the outermost message only.
template <class T>
void answer_top(Invocation& in, const Result<T>& r) {
  // Tested first, because the value below may be read only from a result that succeeded.
  if (!r) return in.fail_text(r.error().message());
  // The choice has to be made at compile time: a Result<void> holds no value, so the *r branch
  // would not compile for it. Such a success is answered with null.
  if constexpr (std::is_void_v<T>) in.ok_null();
  else in.ok(*r);
}

// The command line this process was started with, for the restart.
std::vector<std::string> own_command_line() {
  std::vector<std::string> args;
  auto text = read_to_string_with_retry("/proc/self/cmdline");
  if (!text) return args;
  std::string_view rest(*text);
  // The kernel ends each argument with a zero byte, so "app\0--x\0" gives "app" and "--x". An
  // empty argument is kept: "app\0\0" gives "app" and "".
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    // Text without a closing zero byte ends here, its remainder already added as the last
    // argument. Going on would add 1 to npos, wrap to 0 and remove nothing, so the loop would
    // never finish.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return args;
}

// The same process becomes the program again. Nothing open here may outlive the exec (a listening
// socket would keep its port), except the single-instance lock, which the new image takes over.
[[noreturn]] void exec_self() {
  // argv holds bare pointers into these strings, so args must stay alive and unchanged until the
  // exec.
  auto args = own_command_line();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  // Has to come after close_range, which marks every descriptor from 3 up to be closed by the
  // exec, the lock's included. The entry it returns tells the new image which descriptor carries
  // the lock.
  auto lock_entry = keep_instance_lock_across_exec();
  std::vector<char*> envp;
  // The "=" is part of the prefix, so a variable whose longer name merely starts the same way is
  // kept.
  const auto lock_name = std::string(kInstanceLockFdVariable) + "=";
  // Copies the environment without an earlier lock entry. A process that was itself started by
  // such a restart may still carry one, and the new image must not find two.
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with(lock_name)) envp.push_back(*e);
  // Points into lock_entry's own text, which therefore has to live until the exec.
  if (lock_entry) envp.push_back(lock_entry->data());
  envp.push_back(nullptr);
  // The exec discards this process's memory, and with it any output still waiting in stdio
  // buffers.
  std::fflush(nullptr);
  ::execve("/proc/self/exe", argv.data(), envp.data());
  // Reached only when the exec fails. The process ends without running destructors or exit
  // handlers, since restart_app has already gone through the shutdown and there is nothing to
  // return to.
  std::_Exit(1);
}

// The pre-install check opens the library this state uses (the active profile's) read-only.
updates::HandoverEnv handover_env(const fs::path& library_db) {
  updates::HandoverEnv env;
  // The path is captured by value, so the hook does not depend on the caller's argument, which is
  // a temporary at both call sites.
  env.check_pending_install_ready = [library_db](const fs::path& data_dir) {
    return updates::check_pending_install_ready(data_dir, library_db);
  };
  return env;
}

updates::DownloadHooks download_hooks() {
  updates::DownloadHooks hooks;
  hooks.create_pre_update_backup = [](const fs::path& data_dir, std::string_view version,
                                      const std::optional<std::string>& settings) -> Status {
    // TRY passes a failed backup on to the download as an error. On success the backup's
    // description is dropped, as the hook reports only a Status.
    TRY(updates::create_pre_update_backup(data_dir, version, settings));
    return {};
  };
  hooks.record_update_outcome = [](std::string_view from, std::string_view to, bool ok) {
    telemetry_store().record_update_result(from, to, ok);
  };
  return hooks;
}

// Installs the update that was asked for on quit, after the shutdown's own steps.
void install_on_quit(const fs::path& data_dir, const fs::path& library_db) {
  auto state = update::load_update_state(data_dir);
  // Goes on only if a version was asked for and is still the one pending: a wish for 2.1.0 does
  // nothing once 2.2.0 is staged.
  if (!state || !state->restart_on_quit_version || state->restart_on_quit_version != state->pending_version) return;
  // No page is waiting for an answer at this point, so a failed hand-over is let go and the exit
  // continues.
  auto handed = updates::prepare_pending_install(data_dir, handover_env(library_db));
  if (handed && *handed == updates::Handover::Updater) updates::append_updater_log(data_dir, "exit", updates::kExitLogLine);
}

} // namespace

namespace cmd {

void restart_app(Invocation& in) {
  if (!in.no_args()) return;
  AppState* state = in.state();
  if (!state) return;
  const auto data_dir = state->data_dir;
  (void)vornix::mark_clean_shutdown(data_dir);
  // Tried before the shutdown, so that on failure the program is still running and can show the
  // page the reason.
  auto handed = updates::prepare_pending_install(data_dir, handover_env(active_data_dir(*state) / "vornix.db"));
  if (!handed) return in.fail_text(updates::user_facing_install_error(handed.error()));
  if (*handed == updates::Handover::Updater) {
    updates::append_updater_log(data_dir, "exit", updates::kExitLogLine);
    // The updater waits for this process; the shutdown would only delay it.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  // Nothing was handed to an updater, so this process restarts itself. The shutdown steps must run
  // first, because exec_self does not come back.
  if (auto app = command_application()) run_shutdown(*app);
  exec_self();
}

void check_updates(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<CheckArgs>();
  if (!args) return;
  auto result = updates::check_for_updates(state->data_dir, args->channel, args->feed_base_url, updates::read_update_settings());
  if (!result) return in.fail_text(result.error().message());
  in.ok_json(updates::write_update_check_result(*result));
}

void get_update_download_plan(Invocation& in) {
  // The state only has to exist; the plan itself is worked out from the manifest and the current
  // version.
  if (!in.state()) return;
  auto args = in.args<ManifestArgs>();
  if (!args) return;
  in.ok_json(updates::update_download_plan_json(args->manifest, update::CURRENT_VERSION));
}

void download_update(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<DownloadArgs>();
  if (!args) return;
  // The download reports through the application's events, so without an application the command
  // fails before it starts one.
  auto app = command_application();
  if (!app) return in.fail_text("aplicación no disponible");
  answer_top(in, updates::download_update(app->events(), state->data_dir, args->manifest, args->settings_json,
                                          updates::read_update_settings(), download_hooks()));
}

void cancel_update_download(Invocation& in) {
  // Needs neither state nor arguments, and answers success whatever the call found to cancel.
  updates::cancel_update_download();
  in.ok_null();
}

// Kept as a command that always fails with a fixed text; it reads and changes nothing.
void commit_pending_update(Invocation& in) { in.fail_text(updates::kCommitPendingObsolete); }

void create_pre_update_backup(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<SettingsJsonArgs>();
  if (!args) return;
  // The same library call that download_hooks makes before an update, here at the page's request
  // and under the running version.
  answer_top(in, updates::create_pre_update_backup(state->data_dir, update::CURRENT_VERSION, args->settings_json));
}

void list_update_backups(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  answer_top(in, updates::list_update_backups(state->data_dir));
}

void rollback_update(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<BackupIdArgs>();
  if (!args) return;
  // Restored like a backup the user picked: the live vault's key material kept, the vault and settings read again.
  answer_top(in,
             updates::rollback_to_backup(state->data_dir, args->backup_id, [state](const fs::path& dir, const fs::path& archive) {
               return restore_into_running_app(*state, dir, archive);
             }));
}

void get_update_health(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  answer_top(in, updates::read_update_health(state->data_dir));
}

void get_update_recovery(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  // The recovery data comes as a plain value rather than a Result, so there is no failure to
  // answer.
  in.ok(updates::read_update_recovery(state->data_dir));
}

void should_show_changelog(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  answer_top(in, updates::should_show_changelog(state->data_dir));
}

void dismiss_changelog(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<VersionArgs>();
  if (!args) return;
  answer_top(in, updates::dismiss_changelog(state->data_dir, args->version));
}

void acknowledge_version_run(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  answer_top(in, updates::acknowledge_version_run(state->data_dir));
}

void set_update_channel(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<ChannelArgs>();
  if (!args) return;
  answer_top(in, updates::set_update_channel(state->data_dir, args->channel));
}

void set_restart_on_quit(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<OptionalVersionArgs>();
  if (!args) return;
  // Only records the wish. install_on_quit reads it at exit and compares it with the version
  // pending by then.
  answer_top(in, updates::set_restart_on_quit(state->data_dir, args->version));
}

void install_update_workers() {
  update::set_update_breadcrumb_sink([](std::string_view name, std::string_view detail) { record_breadcrumb(name, detail); });
  set_setup_data_step("session_beacon", [](const std::shared_ptr<Application>&, const fs::path& data_dir) {
    return updates::run_boot_beacon(data_dir);
  });
  // Set while registering, because the update_finalize step below fetches these hooks when it
  // runs. A failure to clear the stale heartbeat is ignored and does not stop the finalizing.
  updates::set_finalize_hooks(
      {.clear_stale_download_heartbeat = [](const fs::path& dir) { (void)updates::clear_stale_download_heartbeat(dir); },
       .sanitize_pending_update_state = updates::sanitize_pending_update_state});
  updates::register_install_recovery_step();
  set_setup_data_step("update_finalize", [](const std::shared_ptr<Application>&, const fs::path& data_dir) {
    return updates::reconcile_update_state_at_boot(data_dir, updates::finalize_hooks());
  });
  set_setup_worker("healthy_start", [](const std::shared_ptr<Application>& app) {
    auto state = app->try_state();
    if (!state) return;
    cmd::start_search_memo_warm_up(state);
    // The heartbeat is ended before the validation check, so this also happens on an ordinary
    // start, which returns at the next line.
    updates::end_session_heartbeat(state->data_dir);
    if (!updates::post_update_validation_pending(state->data_dir)) return;
    // Runs as a task so that this worker need not wait for the validation. The captured shared
    // pointer keeps the state alive until the task is done.
    spawn_async_task([state] {
      auto exe = updates::current_executable();
      if (!exe) return record_breadcrumb("post_update_validation", exe.error().to_string());
      // An empty result means the check passed; otherwise it holds the reason as text.
      auto failed = updates::run_post_update_validation(*state, *exe);
      // A check that could not run judges nothing; only a verdict is counted.
      const bool judged = !failed || *failed == updates::kValidationRolledBack || *failed == updates::kValidationNoCopy;
      // A pass is counted as true with "ok", and a rollback or a missing copy as false with
      // "validation_failed". Any other reason leaves only the breadcrumb below.
      if (judged) telemetry_store().record_update_validation_event(!failed, failed ? "validation_failed" : "ok");
      if (failed) record_breadcrumb("post_update_validation", *failed);
    });
  });
  // Clears the heartbeat before the install is tried, so a hand-over that fails or takes long does
  // not leave the mark of a running session behind.
  set_shutdown_step("session_heartbeat", [](AppState& state, const fs::path& exit_dir) {
    clear_session_heartbeat(exit_dir);
    install_on_quit(exit_dir, active_data_dir(state) / "vornix.db");
  });
}

} // namespace cmd
} // namespace vornix
