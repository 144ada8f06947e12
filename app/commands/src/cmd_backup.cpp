// Commands of full backups: export to an archive the user chose, restore from one. Both run off the
// command thread and tell the page each step as a "vornix-backup-progress" event; the library lock is held
// only for the checkpoint, and the restore takes none.

#include <algorithm>

#include <fmt/format.h>

#include "handlers.hpp"
#include "vornix/backup/backup.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/base/text.hpp"
#include "vornix/commands/page_access.hpp"
#include "vornix/config/config.hpp"
#include "vornix/db/database.hpp"
#include "vornix/dialogs/dialogs.hpp"
#include "vornix/emit/emit.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/references.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/vault/encryption.hpp"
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
// The answer when the user said no to the restore's question; the page shows nothing for it.
constexpr std::string_view kRestoreCancelledText = "RESTORE_CANCELLED: restauración cancelada";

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

bool restored(const RestoreResult& r, std::string_view entry) {
  return std::ranges::find(r.restored_files, entry) != r.restored_files.end();
}

// The live vault's key material (PIN hash, salt, encryption switch) and every private folder holding a sealed
// file, kept in the vault.json a restore brings while any file of the library is sealed: those files stay
// readable with the PIN the user has now, and reachable by the opening batch. None: the restored text as it is.
Result<std::optional<std::string>> keep_live_key_material(AppState& state, const std::string& restored_text) {
  if (!state.vault) return std::nullopt;
  const VaultConfig live = state.vault->settings();
  auto incoming = TRY(json::from_text<VaultConfig>(restored_text));
  normalize_vault_folders(incoming);
  const bool same_keys = incoming.pin_hash == live.pin_hash && incoming.kdf_salt == live.kdf_salt &&
                         incoming.encryption_enabled == live.encryption_enabled;
  if (same_keys && incoming.private_folder_paths == live.private_folder_paths) return std::nullopt;
  if (!TRY(any_library_file_sealed(*state.vault, state.db))) return std::nullopt;
  incoming.pin_hash = live.pin_hash;
  incoming.kdf_salt = live.kdf_salt;
  incoming.encryption_enabled = live.encryption_enabled;
  for (const auto& entry : live.secure_folders) {
    if (entry.path.empty()) continue;
    // A folder is kept when leaving it out would leave a sealed file outside every private folder.
    if (check_sealed_files_stay_private(state.db, {entry.path}, incoming.private_folder_paths)) continue;
    incoming.secure_folders.push_back(entry);
    incoming.private_folder_paths.push_back(entry.path);
  }
  return vault_settings_text(incoming);
}

// The live vault saves nothing while a restore moves its files in: a save between the new vault.json and the
// vault reading it would put the old settings back, and the vault would read them as the restored ones.
class VaultSavesHeld {
public:
  explicit VaultSavesHeld(Vault* vault) : vault_(vault) {}
  VaultSavesHeld(const VaultSavesHeld&) = delete;
  VaultSavesHeld& operator=(const VaultSavesHeld&) = delete;
  ~VaultSavesHeld() {
    if (held_) release_vault_saves(*vault_, std::move(previous_));
  }
  void hold() {
    if (vault_ == nullptr) return;
    previous_ = hold_vault_saves(*vault_, "VAULT_BUSY: restauración de respaldo en curso");
    held_ = true;
  }
  // The restored file read again: that ends the hold.
  Status reload() {
    if (!held_) return {};
    held_ = false;
    return reload_vault_settings(*vault_);
  }

private:
  Vault* vault_;
  std::optional<std::string> previous_;
  bool held_ = false;
};

// After a restore into the active data folder, what the running program holds of it is read again from disk:
// the vault (sealed, so the restored PIN governs), the music root, the registry's PIN mark.
Status reload_restored_state(AppState& state, VaultSavesHeld& vault, const RestoreResult& result) {
  if (restored(result, "data/vault.json")) {
    TRY(vault.reload());
    cmd::refresh_profile_pin_required(state);
  }
  if (restored(result, "data/vornix_config.json")) {
    const fs::path root(load_config(active_data_dir(state)).music_root);
    if (!root.empty()) {
      auto slot = state.music_root.lock();
      if (!slot) return fail(std::string(kPoisonedLock));
      **slot = root;
    }
  }
  return {};
}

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

Result<RestoreResult> restore_into_running_app(AppState& state, const fs::path& dir, const fs::path& archive) {
  // Only a restore into the active folder touches what the program holds.
  const bool active = dir.lexically_normal() == active_data_dir(state).lexically_normal();
  VaultSavesHeld vault(active ? state.vault.get() : nullptr);
  RestoreOptions options;
  if (active) {
    // The live vault is this folder's: its key material is what the sealed files need.
    options.adjust_vault = [&state](const std::string& text) { return keep_live_key_material(state, text); };
    options.before_move_in = [&vault] { vault.hold(); };
  }
  auto result = TRY(restore_full_backup(dir, archive, options));
  if (active) TRY(reload_restored_state(state, vault, result));
  return result;
}

void install_backup_workers() {
  set_setup_worker("backup_staging", [](const std::shared_ptr<Application>& app) {
    auto state = app->try_state();
    if (!state) return;
    if (const auto removed = sweep_backup_leftovers(state->data_dir, active_data_dir(*state)); removed > 0)
      record_breadcrumb("backup_staging", fmt::format("{} carpetas de trabajo de respaldos interrumpidos eliminadas", removed));
  });
}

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
    // The window asks before anything is replaced, showing the archive's date and what it brings: a page cannot
    // restore on its own.
    const auto summary = TRY(read_backup_summary(archive));
    const bool yes = TRY(dialogs::show_message({.title = "Restaurar respaldo",
                                                .message = restore_question_text(summary),
                                                .kind = dialogs::MessageKind::Warning,
                                                .buttons = dialogs::MessageButtons::OkCancel}));
    if (!yes) return fail(std::string(kRestoreCancelledText));
    report_backup_step("restore", "reading");
    return restore_into_running_app(*state, active_data_dir(*state), archive);
  }());
}

} // namespace cmd
} // namespace vornix
