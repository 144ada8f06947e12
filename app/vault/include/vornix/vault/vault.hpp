#pragma once

// The PIN vault of the active profile: its settings file vault.json, the runtime object with its four
// locked parts (unlock state, settings, path; the lock-out lives in the folder's pin-gate.json), the
// PIN and the moves between locked and unlocked, and the private folders and playlists with the
// filters that hide their tracks while the vault is locked.
//
// Any thread. Lock order: the library database, then settings, then unlock state (path after settings).
// Sealing and the profile switch's re-pointing never wait for a lock: they answer "VAULT_BUSY: …".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/stats_store.hpp"
#include "vornix/db/vault_paths.hpp"
#include "vornix/vault/crypto.hpp"

namespace vornix {

struct Database;
struct Track;

inline constexpr std::string_view kVaultFileName = "vault.json";
inline constexpr std::string_view kVaultBusySealText = "VAULT_BUSY: vault ocupado durante cambio de perfil";
inline constexpr std::string_view kVaultBusyPathText = "VAULT_BUSY: ruta de vault ocupada";
inline constexpr std::string_view kVaultBusyConfigText = "VAULT_BUSY: config de vault ocupada";
inline constexpr std::string_view kVaultNoSaltText = "Vault sin salt de cifrado — reconfigura el PIN";
inline constexpr std::string_view kCurrentPinRequiredText = "Se requiere el PIN actual";
inline constexpr std::string_view kCurrentPinWrongText = "PIN actual incorrecto";
inline constexpr std::string_view kPinWrongText = "PIN incorrecto";
inline constexpr std::string_view kSecureFolderDefaultLabel = "Carpeta segura";
inline constexpr std::uint16_t kAutoLockMinutesMax = 120;
// More than a user ever keeps private; each one is looked at by every locked listing and counted by the summary.
inline constexpr std::size_t kMaxSecureFolders = 100;
inline constexpr std::size_t kMaxPrivatePlaylists = 1000;
inline constexpr std::string_view kTooManySecureFoldersText = "Demasiadas carpetas seguras: el máximo es 100";
inline constexpr std::string_view kTooManyPrivatePlaylistsText = "Demasiadas playlists privadas: el máximo es 1000";
// Every change is refused with this while the vault's file is damaged and the user has not resolved it.
inline constexpr std::string_view kVaultDamagedText =
    "VAULT_DAMAGED: vault.json está dañado; resuélvelo en Vornix Vault antes de cambiar la bóveda";
inline constexpr std::string_view kVaultNotDamagedText = "Vornix Vault no tiene nada que resolver";

struct SecureFolderEntry {
  std::string path;
  std::string label;
  friend bool operator==(const SecureFolderEntry&, const SecureFolderEntry&) = default;
};

// The content of vault.json.
struct VaultConfig {
  std::optional<std::string> pin_hash; // PHC text; absent or empty: no PIN
  bool lock_on_startup = false;
  bool lock_on_minimize = false;
  std::uint16_t auto_lock_minutes = 0;
  bool incognito_enabled = false;
  std::vector<std::string> private_folder_paths;
  std::vector<SecureFolderEntry> secure_folders;
  std::vector<std::string> private_playlist_ids;
  bool encryption_enabled = false;
  std::optional<std::string> kdf_salt;

  [[nodiscard]] bool has_pin() const { return pin_hash.has_value() && !pin_hash->empty(); }
  friend bool operator==(const VaultConfig&, const VaultConfig&) = default;
};

struct VaultStatus {
  bool pin_enabled = false;
  bool lock_on_startup = false;
  bool lock_on_minimize = false;
  std::uint16_t auto_lock_minutes = 0;
  bool incognito_enabled = false;
  std::vector<std::string> private_folder_paths;
  std::vector<SecureFolderEntry> secure_folders;
  std::vector<std::string> private_playlist_ids;
  bool encryption_enabled = false;
  bool unlocked = true;
  // What is wrong with vault.json, while the user has not resolved it.
  std::optional<std::string> damaged;
};

// A vault.json that did not read whole: what the user is told, and whether its lists of private folders and
// playlists were among what it still said (when they were not, a locked vault hides every track).
struct VaultDamage {
  std::string text;
  bool lists_known = false;
};

// secure_folders rebuilt from private_folder_paths when empty, then private_folder_paths from it.
void normalize_vault_folders(VaultConfig& settings);
// A folder's label: its last path component, or "Carpeta segura" when it has none.
[[nodiscard]] std::string default_folder_label(std::string_view path);

// Cuts lists longer than their caps to their first entries; the text for the user when it cut anything.
[[nodiscard]] std::optional<std::string> cap_vault_lists(VaultConfig& settings);

// {folder}/vault.json. Missing or not a regular file: defaults. A file that exists and cannot be read, is not
// UTF-8 or does not read as the vault's settings: an error (the settings are never guessed from it), unless it
// read cleanly with its PIN's hash and lacks only other members (these readers ask for the PIN). The result is
// normalised and capped.
[[nodiscard]] Result<VaultConfig> load_vault_settings(const std::filesystem::path& folder);
// A parsed vault.json that holds every member the vault cannot do without, of the right types.
[[nodiscard]] bool vault_file_reads_whole(const json::Value& value);
// Makes load_vault_settings the reader behind the profiles' PIN gate, and store_folder_pin their
// writer of a new profile's PIN (set_profile_vault_access); vault_file_reads_whole is the settings
// migration's check of vault.json.
void install_profile_vault_access();
// The PIN rules, then the folder's settings as load_vault_settings reads them with the PIN's hash,
// saved as the vault saves them.
[[nodiscard]] Status store_folder_pin(const std::filesystem::path& folder, std::string_view pin);
// Pretty JSON, two-space indents, keys in their fixed order.
[[nodiscard]] std::string vault_settings_text(const VaultConfig& settings);

struct VaultUnlockState {
  std::optional<std::chrono::steady_clock::time_point> last_activity;
  bool unlocked = false;
  std::optional<VaultKey> key;
  bool incognito_runtime = false;
};

// Asked only about a vault.json that lacks members and holds no PIN or salt itself: whether anything else shows that
// the folder's vault had a PIN or sealed files (sealed files in the library, a profile marked as needing its PIN).
using VaultHeldCheck = std::function<bool()>;

// Far past what the settings are at their caps: such a file is damage and is not parsed.
inline constexpr std::uintmax_t kVaultFileMaxBytes = 4u << 20;

class Vault {
public:
  // Opens the vault of a data folder: locked, whatever the settings say. A vault.json that does not read whole is
  // damage, never defaults: it is kept aside ("vault.json.corrupt-<stamp>.bak") and left in place, the vault holds
  // what the file still said (see VaultDamage), stays locked, refuses every change until the user resolves it,
  // and tells the user once. So is a file without the vault's members (the PIN's hash, the private lists, the salt
  // of an encrypting vault) when it holds a PIN or salt, or `held` says it did. An error only when the file cannot be
  // read at all and cannot be kept aside either.
  [[nodiscard]] static Result<std::shared_ptr<Vault>> open(const std::filesystem::path& folder,
                                                           const Clock& clock = system_clock(), const VaultHeldCheck& held = {});

  Vault(std::filesystem::path path, VaultConfig settings, const Clock& clock);
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  [[nodiscard]] const Clock& clock() const { return *clock_; }
  // The file operations of the folder's PIN record (pin-gate.json): the real ones unless set (a full disk in tests).
  void set_gate_file_ops(const FileOps* ops) { gate_ops_.store(ops); }
  [[nodiscard]] FileEnv gate_env() const { return FileEnv{.ops = gate_ops_.load()}; }
  // What the profile switch and a restore's reload ask, as open's `held`, when the file they read lacks members.
  void set_held_check(VaultHeldCheck check) {
    std::lock_guard g(path_mutex);
    held_check_ = std::move(check);
  }
  [[nodiscard]] VaultHeldCheck held_check() const {
    std::lock_guard g(path_mutex);
    return held_check_;
  }
  [[nodiscard]] std::filesystem::path path() const;
  [[nodiscard]] std::filesystem::path folder() const { return path().parent_path(); }
  // A copy of the settings in memory.
  [[nodiscard]] VaultConfig settings() const;

  // The four parts, for the operations below.
  mutable std::mutex settings_mutex;
  VaultConfig settings_value; // guarded by settings_mutex
  mutable std::mutex unlock_mutex;
  VaultUnlockState unlock_state; // guarded by unlock_mutex
  mutable std::mutex path_mutex;
  std::filesystem::path path_value; // guarded by path_mutex
  // Set when the run started on an unreadable vault.json: saves are refused with this text so the
  // defaults in memory never replace the user's file.
  std::optional<std::string> save_refusal; // guarded by settings_mutex
  // What the user must be told about the settings as they were read (lists cut to their caps), until told.
  std::optional<std::string> notice; // guarded by settings_mutex
  std::optional<VaultDamage> damage; // guarded by settings_mutex

private:
  const Clock* clock_;
  std::atomic<const FileOps*> gate_ops_{nullptr};
  VaultHeldCheck held_check_; // guarded by path_mutex
};

// ---- settings and state ----

// The notice about the settings as read, once: the next call answers none.
[[nodiscard]] std::optional<std::string> take_vault_notice(Vault& vault);

// Writes the settings to the vault's path (temporary, fsync, rename; 0600). The caller holds the
// settings lock and passes what it holds.
[[nodiscard]] Status save_vault_config(Vault& vault, const VaultConfig& settings);

[[nodiscard]] bool vault_has_pin(const Vault& vault);
// True without a PIN, else the unlock flag; the auto-lock deadline is applied first.
[[nodiscard]] bool is_vault_unlocked(Vault& vault);
// kVaultLockedText while locked.
[[nodiscard]] Status require_vault_unlocked(Vault& vault);
// The file key while unlocked (none while locked or when encryption is off).
[[nodiscard]] std::optional<VaultKey> current_vault_key(Vault& vault);
[[nodiscard]] bool is_incognito_active(const Vault& vault);
void set_vault_incognito_runtime(Vault& vault, bool active);
// Locks an unlocked vault whose last activity is more than auto_lock_minutes old.
void enforce_auto_lock(Vault& vault);
void touch_vault_activity(Vault& vault);
[[nodiscard]] Result<VaultConfig> save_vault_settings(Vault& vault, std::optional<bool> lock_on_startup,
                                                      std::optional<bool> lock_on_minimize,
                                                      std::optional<std::uint32_t> auto_lock_minutes,
                                                      std::optional<bool> incognito_enabled);
[[nodiscard]] VaultStatus vault_status(Vault& vault);

// ---- keys and PIN ----

// The file key from the PIN and the stored salt: none when encryption is off; kVaultNoSaltText when it
// is on without a salt. Takes the settings lock: callers must not hold it.
[[nodiscard]] Result<std::optional<VaultKey>> derive_vault_key(Vault& vault, std::string_view pin);

// The PIN rules: 4 to 8 bytes, then ASCII digits only.
[[nodiscard]] Status validate_pin_format(std::string_view pin);

// True when the PIN matches (the vault is then unlocked, its key derived) or no PIN is set; false for a
// wrong PIN. Every check counts in the folder's pin-gate.json lock-out.
[[nodiscard]] Result<bool> verify_vault_pin(Vault& vault, std::string_view pin);
// For a PIN the profile switch's gate already matched and counted against `checked_hash`: while the
// stored hash is still that text, unlocks (and derives the key) without checking the PIN again;
// otherwise verify_vault_pin.
[[nodiscard]] Result<bool> unlock_vault_with_checked_pin(Vault& vault, std::string_view checked_hash, std::string_view pin);
// Sets or changes the PIN (the current one checked and counted); leaves the vault unlocked.
[[nodiscard]] Status set_vault_pin(Vault& vault, std::string_view new_pin, std::optional<std::string_view> current_pin);
// Removes the PIN (checked and counted); leaves the vault unlocked without a key.
[[nodiscard]] Status remove_vault_pin(Vault& vault, std::string_view pin);
// Locks without waiting: kVaultBusySealText when the unlock state is in use elsewhere.
[[nodiscard]] Status seal_vault(Vault& vault);
void apply_lock_on_startup(Vault& vault);
// Seals, then points the vault at {folder}/vault.json and loads it; then the lock on start.
[[nodiscard]] Status switch_vault_profile(Vault& vault, const std::filesystem::path& folder);

// While something else replaces the vault's file (a restore moving its files in), every save is refused with
// `why`, so none lands between the new file and the vault reading it. Answers the refusal it replaced.
[[nodiscard]] std::optional<std::string> hold_vault_saves(Vault& vault, std::string why);
// Saves as before the hold (the replaced file was not replaced after all).
void release_vault_saves(Vault& vault, std::optional<std::string> previous);
// The vault's own file read again after it was replaced, waiting for the locks as long as it takes (the profile
// switch never waits); the hold on saves ends and the vault is locked, so the PIN of the file read governs. An
// unreadable file: its error, and saves stay refused so it is never overwritten.
[[nodiscard]] Status reload_vault_settings(Vault& vault);
// The damaged file's resolution: the settings it still said are written whole as the vault's file, and the vault
// works again. With a PIN among them, that PIN must be given (checked and counted) and the vault is unlocked by
// it. kVaultNotDamagedText when there is nothing to resolve.
[[nodiscard]] Status accept_recovered_vault_settings(Vault& vault, std::optional<std::string_view> pin);
// Checks a PIN against another folder's vault.json without touching the live vault (counted).
[[nodiscard]] Result<bool> verify_profile_pin_with_gate(const std::filesystem::path& folder, std::string_view pin,
                                                        const Clock& clock);

// ---- private targets and filters ----

// What listings hide while the vault is locked.
class VaultFilter final : public TrackFilter {
public:
  VaultFilter(std::unordered_set<std::string> track_ids, std::vector<std::string> folders);
  // Hides every track: what a locked vault hides when its file no longer says which are private.
  [[nodiscard]] static std::shared_ptr<const VaultFilter> everything();
  [[nodiscard]] const std::unordered_set<std::string>& track_ids() const { return track_ids_; }
  [[nodiscard]] const std::vector<std::string>& folders() const { return folders_; }
  // The track's id is a private playlist's, or its path lies under a private folder.
  [[nodiscard]] bool covers(std::string_view track_id, std::string_view file_path) const;
  // " AND (…)" hiding exactly what covers() hides; empty when nothing is hidden. At most two conditions with one
  // parameter each, however many private tracks and folders there are.
  [[nodiscard]] TrackFilterSql sql_for(std::string_view alias) const override;

private:
  std::unordered_set<std::string> track_ids_;
  std::vector<std::string> folders_; // as stored
  VaultFolderSet folder_set_;
  bool everything_ = false;
};

// A look at a change of the private folders before it is saved (the library's sealed files), run with none of
// the vault's locks held: (folders before, folders after).
using PrivateFoldersCheck = std::function<Status(const std::vector<std::string>&, const std::vector<std::string>&)>;

// Lists past their caps are refused (kTooManySecureFoldersText, kTooManyPrivatePlaylistsText); while locked, so is
// dropping a folder or playlist. When the targets changed while `check` ran: kVaultBusyConfigText.
[[nodiscard]] Status set_vault_private_targets(Vault& vault, std::optional<std::vector<std::string>> folder_paths,
                                               std::optional<std::vector<std::string>> playlist_ids,
                                               const PrivateFoldersCheck& check = {});
[[nodiscard]] Status set_secure_folders(Vault& vault, std::vector<SecureFolderEntry> entries,
                                        const PrivateFoldersCheck& check = {});
[[nodiscard]] std::vector<SecureFolderEntry> get_secure_folders(const Vault& vault);

[[nodiscard]] bool is_path_in_vault(const Vault& vault, std::string_view path);
[[nodiscard]] bool is_private_playlist(const Vault& vault, std::string_view playlist_id);
// What a locked vault with these settings hides; none when nothing is private. The caller holds the
// library database's lock.
[[nodiscard]] std::shared_ptr<const VaultFilter> locked_vault_filter(const VaultConfig& settings, Database& db);
// None while unlocked or when nothing is private. The caller holds the library database's lock.
[[nodiscard]] Result<std::shared_ptr<const VaultFilter>> vault_hidden_track_ids(Vault& vault, Database& db);
// The vault covers the track in any lock state.
[[nodiscard]] Result<bool> is_track_in_vault(Vault& vault, Database& db, std::string_view track_id, std::string_view file_path);
// kVaultLockedText for a covered track while locked.
[[nodiscard]] Status require_vault_unlocked_for_track(Vault& vault, Database& db, std::string_view track_id,
                                                      std::string_view file_path);

} // namespace vornix

namespace vornix::json {

template <>
struct Record<SecureFolderEntry> {
  static constexpr std::string_view name = "SecureFolderEntry";
  // A command refuses a path or label longer than these (a stored file is read as it is).
  static constexpr auto fields = std::tuple{required("path", &SecureFolderEntry::path, text_at_most(4096)),
                                            member("label", &SecureFolderEntry::label, text_at_most(1024))};
};

template <>
struct Record<VaultConfig> {
  static constexpr std::string_view name = "VaultConfig";
  static constexpr auto fields = std::tuple{member("pin_hash", &VaultConfig::pin_hash),
                                            member("lock_on_startup", &VaultConfig::lock_on_startup),
                                            member("lock_on_minimize", &VaultConfig::lock_on_minimize),
                                            member("auto_lock_minutes", &VaultConfig::auto_lock_minutes),
                                            member("incognito_enabled", &VaultConfig::incognito_enabled),
                                            member("private_folder_paths", &VaultConfig::private_folder_paths),
                                            member("secure_folders", &VaultConfig::secure_folders),
                                            member("private_playlist_ids", &VaultConfig::private_playlist_ids),
                                            member("encryption_enabled", &VaultConfig::encryption_enabled),
                                            member("kdf_salt", &VaultConfig::kdf_salt)};
};

template <>
struct Record<VaultStatus> {
  static constexpr std::string_view name = "VaultStatus";
  static constexpr auto fields = std::tuple{member("pin_enabled", &VaultStatus::pin_enabled),
                                            member("lock_on_startup", &VaultStatus::lock_on_startup),
                                            member("lock_on_minimize", &VaultStatus::lock_on_minimize),
                                            member("auto_lock_minutes", &VaultStatus::auto_lock_minutes),
                                            member("incognito_enabled", &VaultStatus::incognito_enabled),
                                            member("private_folder_paths", &VaultStatus::private_folder_paths),
                                            member("secure_folders", &VaultStatus::secure_folders),
                                            member("private_playlist_ids", &VaultStatus::private_playlist_ids),
                                            member("encryption_enabled", &VaultStatus::encryption_enabled),
                                            member("unlocked", &VaultStatus::unlocked),
                                            member("damaged", &VaultStatus::damaged)};
};

} // namespace vornix::json
