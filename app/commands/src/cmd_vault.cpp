// Vault commands: status and settings, the PIN and the lock, private folders and playlists; the live
// vault's set-up steps, its folder-summary worker and its hooks into the profile switch.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "handlers.hpp"
#include "hidden_tracks.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/thread.hpp"
#include "vornix/brain/idle.hpp"
#include "vornix/commands/dispatcher.hpp"
#include "vornix/commands/invocation.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/emit/emit.hpp"
#include "vornix/governor/budget.hpp"
#include "vornix/ingest_queue/job_notices.hpp"
#include "vornix/library/active_library.hpp"
#include "vornix/profiles/creation.hpp"
#include "vornix/profiles/session.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/references.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/vault/encryption.hpp"
#include "vornix/vault/runtime.hpp"
#include "vornix/vault/vault.hpp"
#include "vornix/workers/workers.hpp"

namespace vornix {
namespace {

struct VaultSettingsArgs {
  std::optional<bool> lock_on_startup;
  std::optional<bool> lock_on_minimize;
  std::optional<std::uint16_t> auto_lock_minutes;
  std::optional<bool> incognito_enabled;
};
struct VaultIncognitoArgs {
  bool active = false;
};
struct VaultPinArgs {
  std::string pin;
};
struct VaultSetupPinArgs {
  std::string pin;
  std::optional<std::string> old_pin;
};
struct VaultTargetsArgs {
  std::optional<std::vector<std::string>> folder_paths;
  std::optional<std::vector<std::string>> playlist_ids;
};
struct VaultFoldersArgs {
  std::vector<SecureFolderEntry> folders;
};
struct VaultEncryptionArgs {
  bool enabled = false;
  std::optional<std::string> pin;
};
struct VaultBatchArgs {
  std::optional<std::uint32_t> limit;
};
struct VaultTrackArgs {
  std::string track_id;
};
struct VaultRecoverArgs {
  std::optional<std::string> pin;
};

} // namespace

template <>
struct json::Record<VaultSettingsArgs> {
  static constexpr std::string_view name = "VaultSettingsArgs";
  static constexpr auto fields = std::tuple{json::member("lockOnStartup", &VaultSettingsArgs::lock_on_startup),
                                            json::member("lockOnMinimize", &VaultSettingsArgs::lock_on_minimize),
                                            json::member("autoLockMinutes", &VaultSettingsArgs::auto_lock_minutes),
                                            json::member("incognitoEnabled", &VaultSettingsArgs::incognito_enabled)};
};
template <>
struct json::Record<VaultIncognitoArgs> {
  static constexpr std::string_view name = "VaultIncognitoArgs";
  static constexpr auto fields = std::tuple{json::required("active", &VaultIncognitoArgs::active)};
};
template <>
struct json::Record<VaultPinArgs> {
  static constexpr std::string_view name = "VaultPinArgs";
  static constexpr auto fields = std::tuple{json::required("pin", &VaultPinArgs::pin)};
};
template <>
struct json::Record<VaultSetupPinArgs> {
  static constexpr std::string_view name = "VaultSetupPinArgs";
  static constexpr auto fields = std::tuple{json::required("pin", &VaultSetupPinArgs::pin),
                                            json::member("oldPin", &VaultSetupPinArgs::old_pin)};
};
template <>
struct json::Record<VaultTargetsArgs> {
  static constexpr std::string_view name = "VaultTargetsArgs";
  static constexpr auto fields =
      std::tuple{json::member("folderPaths", &VaultTargetsArgs::folder_paths,
                              json::at_most(kMaxSecureFolders, kTooManySecureFoldersText).each_text(kMaxPathBytes)),
                 json::member("playlistIds", &VaultTargetsArgs::playlist_ids,
                              json::at_most(kMaxPrivatePlaylists, kTooManyPrivatePlaylistsText).each_text(kMaxIdBytes))};
};
template <>
struct json::Record<VaultFoldersArgs> {
  static constexpr std::string_view name = "VaultFoldersArgs";
  static constexpr auto fields = std::tuple{
      json::required("folders", &VaultFoldersArgs::folders, json::at_most(kMaxSecureFolders, kTooManySecureFoldersText))};
};

template <>
struct json::Record<VaultEncryptionArgs> {
  static constexpr std::string_view name = "VaultEncryptionArgs";
  static constexpr auto fields = std::tuple{json::required("enabled", &VaultEncryptionArgs::enabled),
                                            json::member("pin", &VaultEncryptionArgs::pin)};
};
template <>
struct json::Record<VaultBatchArgs> {
  static constexpr std::string_view name = "VaultBatchArgs";
  static constexpr auto fields = std::tuple{json::member("limit", &VaultBatchArgs::limit)};
};
template <>
struct json::Record<VaultRecoverArgs> {
  static constexpr std::string_view name = "VaultRecoverArgs";
  static constexpr auto fields = std::tuple{json::member("pin", &VaultRecoverArgs::pin)};
};
template <>
struct json::Record<VaultTrackArgs> {
  static constexpr std::string_view name = "VaultTrackArgs";
  static constexpr auto fields = std::tuple{json::required("trackId", &VaultTrackArgs::track_id)};
};

namespace {

constexpr std::string_view kNoVaultText = "Vornix Vault no disponible";
constexpr std::string_view kRecoveredVaultLacksSaltText =
    "vault.json dañado ya no guarda la sal de cifrado y hay archivos cifrados en la biblioteca: restaura vault.json "
    "desde una copia o un respaldo para poder abrirlos";
constexpr std::string_view kSealedFilesWithoutSaltText =
    "Hay archivos cifrados en la biblioteca y vault.json no guarda su sal de cifrado: restaura vault.json desde una "
    "copia o un respaldo antes de configurar un PIN";
constexpr std::string_view kVaultWorkerThread = "vornix-vault-worker";

// The invoking state's vault, or nothing after answering the failure.
Vault* vault_of(Invocation& in) {
  AppState* state = in.state();
  if (!state) return nullptr;
  if (!state->vault) {
    in.fail_text(kNoVaultText);
    return nullptr;
  }
  return state->vault.get();
}

// Errors reach the page as their outermost message.
void answer(Invocation& in, const Status& st) {
  if (!st) return in.fail_text(st.error().message());
  in.ok_null();
}

// The private files: the library lock covers their query only.
Result<std::vector<PrivateFile>> private_files_of(AppState& state, Vault& vault) { return list_private_files(vault, state.db); }

// A PIN change or removal would strand sealed files under the old key: refused while any file of the library is
// sealed, whichever folder it lies in now. So is a first PIN while no salt is known: the files need the salt they
// were sealed under, which the next save would drop for good.
Status no_sealed_files(AppState& state, Vault& vault) {
  // A damaged file refuses the change itself, before the library is looked through.
  if (vault_status(vault).damaged) return fail(std::string(kVaultDamagedText));
  const bool pin = vault_has_pin(vault);
  if (!pin && vault.settings().kdf_salt) return {};
  if (!TRY(any_library_file_sealed(vault, state.db))) return {};
  return fail(std::string(pin ? kSealedFilesBlockPinText : kSealedFilesWithoutSaltText));
}

// A private folder that holds sealed files stays one: the opening batch reaches only files inside such a folder.
PrivateFoldersCheck sealed_files_stay_reachable(AppState& state) {
  return [&state](const std::vector<std::string>& before, const std::vector<std::string>& after) {
    return check_sealed_files_stay_private(state.db, before, after);
  };
}

// What the vault found when it read its settings (lists cut to their caps) reaches the user once, as a notice.
void tell_vault_notice(EventSink& events, Vault& vault) {
  if (auto notice = take_vault_notice(vault))
    (void)emit_json(events, kUserNoticeEvent, UserNotice{.message = std::move(*notice), .source = "vault"});
}

std::chrono::milliseconds worker_period() {
  static constexpr std::chrono::seconds kPeriods[] = {std::chrono::seconds(45), std::chrono::seconds(90),
                                                      std::chrono::seconds(180)};
  const int tier = effective_tiv_tier();
  std::chrono::milliseconds period = kPeriods[tier >= 0 && tier <= 2 ? tier : 1];
  if (main_thread_recovery_active()) period *= 2;
  return period;
}

// Waits in one-second steps: shutdown joins the thread without asking it to stop, so a long wait
// would hold the exit (and a second start behind the single-instance lock) for a whole period.
// Each folder's count scans the library: read beside its lock, so no page waits on them.
Result<std::vector<SecureFolderSummary>> vault_folders_summary(AppState& state) {
  return secure_folders_summary(state, [&state](const std::function<Status(Database&)>& read) {
    return read_active_library(state, [&](LibraryRead& library) { return read(library.db); });
  });
}

bool wait_period(std::chrono::milliseconds period, std::stop_token stop) {
  for (auto left = period; left.count() > 0; left -= std::chrono::seconds(1)) {
    if (!idle_sleep(std::min<std::chrono::milliseconds>(left, std::chrono::seconds(1)), stop)) return false;
    if (is_shutting_down()) return false;
  }
  return true;
}

void run_vault_worker(const std::weak_ptr<Application>& weak, std::stop_token stop) {
  if (!wait_period(std::chrono::seconds(3), stop)) return;
  // A batch killed midway left its copy beside the file (the opened one is plain audio): it goes first.
  if (auto app = weak.lock())
    if (auto state = app->try_state(); state && state->vault)
      if (auto swept = sweep_sealing_leftovers(*state->vault, state->db); !swept)
        record_breadcrumb("vault_worker", swept.error().to_string());
  while (!stop.stop_requested() && !is_shutting_down()) {
    if (auto app = weak.lock()) {
      if (auto state = app->try_state()) {
        auto summary = vault_folders_summary(*state);
        if (!summary) record_breadcrumb("vault_worker", summary.error().to_string());
        else (void)emit_app_event(app->events(), kVaultFoldersEvent, json::to_value(*summary));
        if (state->vault) tell_vault_notice(app->events(), *state->vault);
      }
    } else {
      return;
    }
    if (!wait_period(worker_period(), stop)) return;
  }
}

} // namespace

namespace {

// Why a folder the page asks the vault to keep private is refused: it must be an absolute path to a folder that
// exists, unless the vault keeps it already (a folder on a drive that is away stays listed). Blank entries are
// skipped by the vault itself. The path is echoed as sent; its length is capped where the arguments are declared.
std::optional<std::string> refused_private_folder(const Vault& vault, std::string_view raw) {
  namespace fs = std::filesystem;
  const std::string_view path = trim_white_space(raw);
  if (path.empty()) return std::nullopt;
  if (!fs::path(path).is_absolute()) return "Carpeta segura no válida (no es una ruta absoluta): " + std::string(path);
  for (const auto& kept : get_secure_folders(vault))
    if (kept.path == path) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(fs::path(path), ec)) return "Carpeta segura no válida (no existe): " + std::string(path);
  return std::nullopt;
}

} // namespace

namespace cmd {

void refresh_profile_pin_required(AppState& state) {
  if (!state.profile_manager) return;
  if (auto session = current_profile_session(*state.profile_manager))
    (void)sync_pin_required(*state.profile_manager, session->entry.id);
}

void get_vault_status(Invocation& in) {
  if (Vault* v = vault_of(in)) in.ok(vault_status(*v));
}

void update_vault_settings(Invocation& in) {
  auto args = in.args<VaultSettingsArgs>();
  if (!args) return;
  Vault* v = vault_of(in);
  if (!v) return;
  const std::optional<std::uint32_t> minutes = args->auto_lock_minutes ? std::optional<std::uint32_t>(*args->auto_lock_minutes)
                                                                       : std::nullopt;
  auto saved = save_vault_settings(*v, args->lock_on_startup, args->lock_on_minimize, minutes, args->incognito_enabled);
  if (!saved) return in.fail_text(saved.error().message());
  in.ok(vault_status(*v));
}

void set_vault_incognito_runtime(Invocation& in) {
  auto args = in.args<VaultIncognitoArgs>();
  if (!args) return;
  Vault* v = vault_of(in);
  if (!v) return;
  vornix::set_vault_incognito_runtime(*v, args->active);
  in.ok_null();
}

void touch_vault_activity(Invocation& in) {
  Vault* v = vault_of(in);
  if (!v) return;
  vornix::touch_vault_activity(*v);
  in.ok_null();
}

void verify_vault_pin(Invocation& in) {
  auto args = in.args<VaultPinArgs>();
  if (!args) return;
  Vault* v = vault_of(in);
  if (!v) return;
  auto r = vornix::verify_vault_pin(*v, args->pin);
  if (!r) return in.fail_text(r.error().message());
  in.ok(*r);
}

void setup_vault_pin(Invocation& in) {
  auto args = in.args<VaultSetupPinArgs>();
  if (!args) return;
  Vault* v = vault_of(in);
  if (!v) return;
  const std::optional<std::string_view> old_pin = args->old_pin ? std::optional<std::string_view>(*args->old_pin) : std::nullopt;
  if (auto blocked = no_sealed_files(*in.state(), *v); !blocked) return answer(in, blocked);
  auto st = set_vault_pin(*v, args->pin, old_pin);
  if (st) refresh_profile_pin_required(*in.state());
  answer(in, st);
}

void remove_vault_pin(Invocation& in) {
  auto args = in.args<VaultPinArgs>();
  if (!args) return;
  Vault* v = vault_of(in);
  if (!v) return;
  if (auto blocked = no_sealed_files(*in.state(), *v); !blocked) return answer(in, blocked);
  auto st = vornix::remove_vault_pin(*v, args->pin);
  if (st) refresh_profile_pin_required(*in.state());
  answer(in, st);
}

void lock_vault(Invocation& in) {
  if (Vault* v = vault_of(in)) answer(in, seal_vault(*v));
}

// The damaged vault.json's resolution. Sealed files on the disk need the salt they were sealed under: without it
// in what the file still says, they stay as they are and the user restores the file instead.
void accept_recovered_vault(Invocation& in) {
  auto args = in.args<VaultRecoverArgs>();
  if (!args) return;
  Vault* v = vault_of(in);
  if (!v) return;
  if (!v->settings().kdf_salt) {
    auto sealed = any_library_file_sealed(*v, in.state()->db);
    if (!sealed) return in.fail_text(sealed.error().message());
    if (*sealed) return in.fail_text(kRecoveredVaultLacksSaltText);
  }
  const std::optional<std::string_view> pin = args->pin ? std::optional<std::string_view>(*args->pin) : std::nullopt;
  auto st = accept_recovered_vault_settings(*v, pin);
  if (!st) return in.fail_text(st.error().message());
  refresh_profile_pin_required(*in.state());
  in.ok(vault_status(*v));
}

void set_vault_private_targets(Invocation& in) {
  auto args = in.args<VaultTargetsArgs>();
  if (!args) return;
  Vault* v = vault_of(in);
  if (!v) return;
  if (args->folder_paths) {
    for (const auto& path : *args->folder_paths)
      if (auto refused = refused_private_folder(*v, path)) return in.fail_text(*refused);
  }
  auto st = vornix::set_vault_private_targets(*v, std::move(args->folder_paths), std::move(args->playlist_ids),
                                              sealed_files_stay_reachable(*in.state()));
  if (!st) return in.fail_text(st.error().message());
  in.ok(vault_status(*v));
}

void set_secure_folders(Invocation& in) {
  auto args = in.args<VaultFoldersArgs>();
  if (!args) return;
  Vault* v = vault_of(in);
  if (!v) return;
  for (const auto& entry : args->folders)
    if (auto refused = refused_private_folder(*v, entry.path)) return in.fail_text(*refused);
  auto st = vornix::set_secure_folders(*v, std::move(args->folders), sealed_files_stay_reachable(*in.state()));
  if (!st) return in.fail_text(st.error().message());
  in.ok(vault_status(*v));
}

void get_secure_folders_summary(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto summary = vault_folders_summary(*state);
  if (!summary) return in.fail_text(summary.error().message());
  in.ok(*summary);
}

void set_vault_encryption(Invocation& in) {
  auto args = in.args<VaultEncryptionArgs>();
  if (!args) return;
  Vault* v = vault_of(in);
  if (!v) return;
  const std::optional<std::string_view> pin = args->pin ? std::optional<std::string_view>(*args->pin) : std::nullopt;
  auto st = vornix::set_vault_encryption(*v, args->enabled, pin);
  if (!st) return in.fail_text(st.error().message());
  in.ok(vault_status(*v));
}

namespace {

void run_vault_batch(Invocation& in, bool seal) {
  auto args = in.args<VaultBatchArgs>();
  if (!args) return;
  Vault* v = vault_of(in);
  if (!v) return;
  auto files = private_files_of(*in.state(), *v);
  if (!files) return in.fail_text(files.error().message());
  const std::uint32_t limit = args->limit.value_or(kDefaultSealBatch);
  auto stats = seal ? encrypt_private_library(*v, *files, limit) : decrypt_private_library(*v, *files, limit);
  if (!stats) return in.fail_text(stats.error().message());
  in.ok(*stats);
}

} // namespace

void encrypt_vault_library(Invocation& in) { run_vault_batch(in, true); }
void decrypt_vault_library(Invocation& in) { run_vault_batch(in, false); }

void get_vault_encryption_status(Invocation& in) {
  Vault* v = vault_of(in);
  if (!v) return;
  auto files = private_files_of(*in.state(), *v);
  if (!files) return in.fail_text(files.error().message());
  auto stats = private_library_stats(*files);
  if (!stats) return in.fail_text(stats.error().message());
  in.ok(*stats);
}

void track_requires_decrypted_read(Invocation& in) {
  auto args = in.args<VaultTrackArgs>();
  if (!args) return;
  Vault* v = vault_of(in);
  if (!v) return;
  // A question of the audio path: a track the locked vault hides is refused as its audio is.
  if (answered_for_hidden_track(in, args->track_id, kVaultLockedText)) return;
  std::string path;
  {
    auto db = lock_db(in.state()->db);
    if (!db) return in.fail_text(db.error().message());
    auto track = get_track_by_id(**db, args->track_id);
    if (!track) return in.fail_text(track.error().message());
    if (!*track) return in.fail_text("Pista no encontrada");
    path = (*track)->file_path;
  }
  if (!is_path_in_vault(*v, path)) return in.ok(false);
  auto sealed = is_file_encrypted(path);
  in.ok(sealed.value_or(false));
}

VaultPort vault_port(const std::shared_ptr<AppState>& state) { return profile_switch_vault_port(state ? state->vault : nullptr); }

void install_vault_workers() {
  install_profile_vault_access();
  set_vault_filter_source(live_vault_filter);
  set_setup_worker("vault", [](const std::shared_ptr<Application>& app) {
    auto state = app->try_state();
    if (!state || state->vault) return;
    state->vault = open_state_vault(state, system_clock());
  });
  set_setup_worker("e2e_bootstrap", [](const std::shared_ptr<Application>& app) {
    auto state = app->try_state();
    if (!state || !state->vault) return;
    if (auto st = run_e2e_bootstrap(*state->vault, read_e2e_settings()); !st)
      record_breadcrumb("e2e_bootstrap", st.error().message());
    apply_lock_on_startup(*state->vault);
  });
  set_background_worker("vault_worker", [](const std::shared_ptr<Application>& app) {
    auto thread = spawn_worker_thread(std::string(kVaultWorkerThread),
                                      [weak = std::weak_ptr<Application>(app)](std::stop_token stop) {
                                        run_vault_worker(weak, stop);
                                      });
    if (!thread) return record_breadcrumb("thread_spawn", std::string(kVaultWorkerThread) + ": " + thread.error().to_string());
    app->keep_thread(std::move(*thread));
  });
}

} // namespace cmd
} // namespace vornix
