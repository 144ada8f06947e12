// Commands of full backups: export to an archive the user chose, restore from one. Both run off the
// command thread and tell the page each step as a "vornix-backup-progress" event; the library lock is held
// only for the checkpoint, and the restore takes none.

#include <algorithm>

#include "handlers.hpp"
#include "vornix/backup/backup.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/base/text.hpp"
#include "vornix/commands/page_access.hpp"
#include "vornix/db/database.hpp"
#include "vornix/emit/emit.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/references.hpp"
#include "vornix/vault/vault.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;

struct ExportBackupArgs {
  std::string dest_path;
  std::optional<std::string> settings_json;
};
struct RestoreBackupArgs {
  std::string zip_path;
};
struct BackupProgress {
  std::string operation; // "export" | "restore"
  std::string phase;     // export: "checkpoint", "writing"; restore: "reading"; both end "done" or "failed"
  std::optional<std::string> message;
};

constexpr std::string_view kBackupProgressEvent = "vornix-backup-progress";

} // namespace

template <>
struct json::Record<ExportBackupArgs> {
  static constexpr std::string_view name = "ExportBackupArgs";
  static constexpr auto fields = std::tuple{json::required("destPath", &ExportBackupArgs::dest_path),
                                            json::member("settingsJson", &ExportBackupArgs::settings_json)};
};
template <>
struct json::Record<RestoreBackupArgs> {
  static constexpr std::string_view name = "RestoreBackupArgs";
  static constexpr auto fields = std::tuple{json::required("zipPath", &RestoreBackupArgs::zip_path)};
};

template <>
struct json::Record<BackupProgress> {
  static constexpr std::string_view name = "BackupProgress";
  static constexpr auto fields = std::tuple{json::required("operation", &BackupProgress::operation),
                                            json::required("phase", &BackupProgress::phase),
                                            json::member("message", &BackupProgress::message)};
};

namespace cmd {

Result<fs::path> resolve_user_file(AppState& state, std::string_view text, bool for_save) {
  auto file = page_path(state, text, for_save ? assets::PageUse::Save : assets::PageUse::Open);
  if (!file) return fail(std::move(file.error()));
  return std::move(*file);
}

Status require_unlocked_vault(AppState& state) {
  if (!state.vault) return {};
  return require_vault_unlocked(*state.vault);
}

} // namespace cmd

namespace {

Status checkpoint_library(AppState& state) {
  auto db = lock_db(state.db);
  if (!db) return fail(std::string(kPoisonedLock));
  return (*db)->writer.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
}

void report_backup_step(std::string_view operation, std::string_view phase, std::optional<std::string> message = {}) {
  if (auto app = command_application())
    (void)emit_json(app->events(), kBackupProgressEvent,
                    BackupProgress{std::string(operation), std::string(phase), std::move(message)});
}

// The step's own message only: the front-end shows what failed, not the chain below it. The last progress
// event says how it ended.
template <class T>
void answer_message(Invocation& in, std::string_view operation, const Result<T>& r) {
  report_backup_step(operation, r ? "done" : "failed", r ? std::nullopt : std::optional(r.error().message()));
  if (!r) return in.fail_text(r.error().message());
  if constexpr (std::is_void_v<T>) in.ok_null();
  else in.ok(*r);
}

} // namespace

namespace cmd {

void export_v_backup(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<ExportBackupArgs>();
  if (!args) return;
  answer_message(in, "export", [&]() -> Status {
    TRY(require_unlocked_vault(*state));
    const fs::path dest = TRY(resolve_user_file(*state, args->dest_path, /*for_save=*/true));
    report_backup_step("export", "checkpoint");
    TRY(checkpoint_library(*state));
    report_backup_step("export", "writing");
    return export_full_backup(active_data_dir(*state), dest, args->settings_json);
  }());
}

void restore_v_backup(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<RestoreBackupArgs>();
  if (!args) return;
  answer_message(in, "restore", [&]() -> Result<RestoreResult> {
    TRY(require_unlocked_vault(*state));
    const fs::path archive = TRY(resolve_user_file(*state, args->zip_path, /*for_save=*/false));
    report_backup_step("restore", "reading");
    const fs::path dir = active_data_dir(*state);
    auto restored = TRY(restore_full_backup(dir, archive));
    // The live vault reads the restored settings now (sealed), so no later save writes the old ones back.
    const bool vault_restored = std::find(restored.restored_files.begin(), restored.restored_files.end(), "data/vault.json") !=
                                restored.restored_files.end();
    if (vault_restored && state->vault) TRY(switch_vault_profile(*state->vault, dir));
    return restored;
  }());
}

} // namespace cmd
} // namespace vornix
