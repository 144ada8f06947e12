// Identity commands: the identity's public view, change marks, export protection and recovery keys,
// the account export and import, and the automatic backup. Errors reach the page as their outermost
// message only, never with the causes below it.

#include <filesystem>

#include "handlers.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/commands/invocation.hpp"
#include "vornix/core/path_guard.hpp"
#include "vornix/identity/account.hpp"
#include "vornix/identity/auto_backup.hpp"
#include "vornix/identity/recovery.hpp"
#include "vornix/identity/store.hpp"
#include "vornix/identity/view.hpp"
#include "vornix/ingest_queue/job_runner.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/references.hpp"

namespace vornix {
namespace {

// Connects the page to the identity functions that work on the data directory and the library
// database. Handlers with arguments decode them before asking for the AppState, and paths sent by
// the page go through resolve_user_file before an account function sees them. Replies go out
// through answer_outer, or are unwrapped by hand where a success may still hold nothing.
// Separately, install_identity_workers gives the ingest queue a callback, so that work done there
// also marks the identity as changed.
struct BumpChangeArgs {
  std::optional<std::uint64_t> delta;
  std::optional<std::string> reason;
};
struct SetupExportArgs {
  std::string export_password;
};
// There is no field for the current password: the recovery key takes its place as the proof that
// allows a new one.
struct ResetExportArgs {
  std::string recovery_key;
  std::string new_password;
};
struct RecoveryKeyArgs {
  std::string recovery_key;
};
// The optional members are forwarded as they arrive, so an absent password and an empty one remain
// different things for the export.
struct ExportAccountArgs {
  std::string dest_path;
  std::optional<std::string> settings_json;
  std::optional<std::string> password;
};
// Password and recovery key are both optional and may come together; this layer does not choose
// between them but passes both on.
struct ImportAccountArgs {
  std::string source_path;
  std::optional<std::string> password;
  std::optional<std::string> recovery_key;
  bool merge_settings = false;
};
// run_identity_auto_backup fills in an absent threshold and an absent daily flag; absent settings
// stay absent.
struct AutoBackupArgs {
  std::optional<std::string> settings_json;
  std::optional<std::uint64_t> change_threshold;
  std::optional<bool> daily;
};

} // namespace

template <>
struct json::Record<BumpChangeArgs> {
  static constexpr std::string_view name = "BumpChangeArgs";
  static constexpr auto fields = std::tuple{json::member("delta", &BumpChangeArgs::delta),
                                            json::member("reason", &BumpChangeArgs::reason)};
};

template <>
struct json::Record<SetupExportArgs> {
  static constexpr std::string_view name = "SetupExportArgs";
  static constexpr auto fields = std::tuple{json::required("exportPassword", &SetupExportArgs::export_password)};
};
template <>
struct json::Record<ResetExportArgs> {
  static constexpr std::string_view name = "ResetExportArgs";
  static constexpr auto fields = std::tuple{json::required("recoveryKey", &ResetExportArgs::recovery_key),
                                            json::required("newPassword", &ResetExportArgs::new_password)};
};
template <>
struct json::Record<RecoveryKeyArgs> {
  static constexpr std::string_view name = "RecoveryKeyArgs";
  static constexpr auto fields = std::tuple{json::required("recoveryKey", &RecoveryKeyArgs::recovery_key)};
};
template <>
struct json::Record<ExportAccountArgs> {
  static constexpr std::string_view name = "ExportAccountArgs";
  static constexpr auto fields = std::tuple{json::required("destPath", &ExportAccountArgs::dest_path),
                                            json::member("settingsJson", &ExportAccountArgs::settings_json),
                                            json::member("password", &ExportAccountArgs::password)};
};
template <>
struct json::Record<ImportAccountArgs> {
  static constexpr std::string_view name = "ImportAccountArgs";
  // mergeSettings is required even though the struct starts it at false, so the page has to state
  // the choice on each import.
  static constexpr auto fields = std::tuple{json::required("sourcePath", &ImportAccountArgs::source_path),
                                            json::member("password", &ImportAccountArgs::password),
                                            json::member("recoveryKey", &ImportAccountArgs::recovery_key),
                                            json::required("mergeSettings", &ImportAccountArgs::merge_settings)};
};
template <>
struct json::Record<AutoBackupArgs> {
  static constexpr std::string_view name = "AutoBackupArgs";
  static constexpr auto fields = std::tuple{json::member("settingsJson", &AutoBackupArgs::settings_json),
                                            json::member("changeThreshold", &AutoBackupArgs::change_threshold),
                                            json::member("daily", &AutoBackupArgs::daily)};
};

namespace {

// Sends message(), the outermost text, where to_string() would not keep to this file's rule about
// causes. The compile-time branch is needed because a Result<void> has no value to pass to in.ok;
// such a success is answered with null.
template <class T>
void answer_outer(Invocation& in, const Result<T>& r) {
  if (!r) return in.fail_text(r.error().message());
  if constexpr (std::is_void_v<T>) in.ok_null();
  else in.ok(*r);
}

} // namespace

namespace cmd {

// The vornix:: prefix matters here and in the handlers below: inside cmd, the bare name finds the
// handler itself first.
void ensure_vornix_identity(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  answer_outer(in, vornix::ensure_vornix_identity(state->data_dir, state->db));
}

// The result has two layers: the Result tells whether the lookup worked, and the value inside
// tells whether there is an identity. A missing identity is therefore answered with null and not
// as an error.
void get_vornix_identity(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto view = vornix::get_vornix_identity(state->data_dir, state->db);
  if (!view) return in.fail_text(view.error().message());
  if (!*view) return in.ok_null();
  in.ok(**view);
}

// Neither delta nor reason gets a default here; absent values travel on as empty optionals.
void bump_identity_change_counter(Invocation& in) {
  auto args = in.args<BumpChangeArgs>();
  if (!args) return;
  AppState* state = in.state();
  if (!state) return;
  answer_outer(in, vornix::bump_identity_change_counter(state->data_dir, args->delta, args->reason));
}

void setup_identity_export_encryption(Invocation& in) {
  auto args = in.args<SetupExportArgs>();
  if (!args) return;
  AppState* state = in.state();
  if (!state) return;
  answer_outer(in, vornix::setup_identity_export_encryption(state->data_dir, args->export_password));
}

void reset_identity_export_password(Invocation& in) {
  auto args = in.args<ResetExportArgs>();
  if (!args) return;
  AppState* state = in.state();
  if (!state) return;
  // Both arguments are plain strings, so swapping the recovery key and the new password would
  // still compile. Keep the order in step with the function's signature.
  answer_outer(in, vornix::reset_identity_export_password(state->data_dir, args->recovery_key, args->new_password));
}

void verify_identity_recovery_key(Invocation& in) {
  auto args = in.args<RecoveryKeyArgs>();
  if (!args) return;
  AppState* state = in.state();
  if (!state) return;
  answer_outer(in, vornix::verify_identity_recovery_key(state->data_dir, args->recovery_key));
}

void export_vornix_account(Invocation& in) {
  auto args = in.args<ExportAccountArgs>();
  if (!args) return;
  AppState* state = in.state();
  if (!state) return;
  // From here on only *dest may be used: args->dest_path is the page's raw text, while dest is
  // what the resolver accepted. The flag marks the path as a target to write; the import passes
  // false for a file to read.
  auto dest = resolve_user_file(*state, args->dest_path, /*for_save=*/true);
  if (!dest) return in.fail_text(dest.error().message());
  answer_outer(in, vornix::export_vornix_account(state->data_dir, state->db, *dest, args->settings_json, args->password));
}

void import_vornix_account(Invocation& in) {
  auto args = in.args<ImportAccountArgs>();
  if (!args) return;
  AppState* state = in.state();
  if (!state) return;
  // Resolving comes before the import call, so a path that is turned down ends the command before
  // the identity or the database is involved.
  auto source = resolve_user_file(*state, args->source_path, /*for_save=*/false);
  if (!source) return in.fail_text(source.error().message());
  answer_outer(in, vornix::import_vornix_account(state->data_dir, state->db, *source,
                                                 AccountImportOptions{.password = args->password,
                                                                      .recovery_key = args->recovery_key,
                                                                      .merge_settings = args->merge_settings}));
}

// The page can tell three outcomes apart: an error text when the backup failed, null when the run
// succeeded without producing a file path, and otherwise that path as text.
void run_identity_auto_backup(Invocation& in) {
  auto args = in.args<AutoBackupArgs>();
  if (!args) return;
  AppState* state = in.state();
  if (!state) return;
  // value_or replaces only what was not sent. An empty request runs with kDefaultBackupThreshold
  // and daily true, while an explicit daily of false, or a threshold of 0, is passed on unchanged.
  auto made = vornix::run_identity_auto_backup(state->data_dir, state->db,
                                               AutoBackupOptions{.settings_json = args->settings_json,
                                                                 .change_threshold = args->change_threshold.value_or(
                                                                     kDefaultBackupThreshold),
                                                                 .daily = args->daily.value_or(true)});
  if (!made) return in.fail_text(made.error().message());
  if (!*made) return in.ok_null();
  // The first dereference opens the Result and the second the optional inside it; both were
  // checked just above.
  in.ok(path_to_text(**made));
}

// Only registers the callback; nothing is marked until the ingest queue calls it. The lambda
// captures nothing and gets the data directory with each call, so it does not depend on the
// lifetime of an AppState.
void install_identity_workers() {
  set_ingest_identity_marker([](const std::filesystem::path& data_dir, std::string_view reason) -> Status {
    // A reason that matches a known value is marked by that value. Any other text goes to the text
    // variant instead of being dropped, so a new reason in the queue still counts as a change.
    if (auto known = change_reason_from_text(reason)) return mark_identity_changed(data_dir, *known);
    return mark_identity_changed_text(data_dir, reason);
  });
}

} // namespace cmd
} // namespace vornix
