#include "vornix/vault/vault.hpp"

#include <algorithm>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/text.hpp"
#include "vornix/config/settings_migration.hpp"
#include "vornix/db/playlists_store.hpp"
#include "vornix/db/vault_paths.hpp"
#include "vornix/profiles/creation_pin_hash.hpp"
#include "vornix/profiles/gates.hpp"

namespace vornix {

namespace fs = std::filesystem;

namespace {

// Marks the unlock state locked; the key's bytes are wiped as it goes.
void lock_unlock_state(VaultUnlockState& u, bool clear_incognito) {
  u.unlocked = false;
  u.last_activity.reset();
  if (u.key) u.key->wipe();
  u.key.reset();
  if (clear_incognito) u.incognito_runtime = false;
}

void unlock_with(VaultUnlockState& u, std::optional<VaultKey> key, std::chrono::steady_clock::time_point now) {
  u.unlocked = true;
  u.last_activity = now;
  if (u.key) u.key->wipe();
  u.key = std::move(key);
}

std::vector<std::string> trimmed_non_empty(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& item : items)
    if (auto t = trim_white_space(item); !t.empty()) out.emplace_back(t);
  return out;
}

} // namespace

// ---- settings ----

std::string default_folder_label(std::string_view path) {
  // Both separators count: folders chosen on another system keep their names.
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const auto cut = path.find_last_of("/\\");
  const std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  const bool drive = cut == std::string_view::npos && name.size() == 2 && name[1] == ':';
  if (name.empty() || name == "." || name == ".." || drive) return std::string(kSecureFolderDefaultLabel);
  return std::string(name);
}

void normalize_vault_folders(VaultConfig& s) {
  if (s.secure_folders.empty()) {
    for (const auto& path : s.private_folder_paths) s.secure_folders.push_back({path, default_folder_label(path)});
  }
  s.private_folder_paths.clear();
  for (const auto& entry : s.secure_folders)
    if (!entry.path.empty()) s.private_folder_paths.push_back(entry.path);
}

std::optional<std::string> cap_vault_lists(VaultConfig& s) {
  std::vector<std::string> cut;
  if (s.secure_folders.size() > kMaxSecureFolders) {
    cut.push_back(fmt::format("{} carpetas seguras; se usan las primeras {}", s.secure_folders.size(), kMaxSecureFolders));
    s.secure_folders.resize(kMaxSecureFolders);
    s.private_folder_paths.clear();
    for (const auto& entry : s.secure_folders)
      if (!entry.path.empty()) s.private_folder_paths.push_back(entry.path);
  }
  if (s.private_playlist_ids.size() > kMaxPrivatePlaylists) {
    cut.push_back(
        fmt::format("{} playlists privadas; se usan las primeras {}", s.private_playlist_ids.size(), kMaxPrivatePlaylists));
    s.private_playlist_ids.resize(kMaxPrivatePlaylists);
  }
  if (cut.empty()) return std::nullopt;
  std::string text = "Vornix Vault: vault.json tenía " + cut.front();
  for (std::size_t i = 1; i < cut.size(); ++i) text += " y " + cut[i];
  return text;
}

namespace {

struct ReadSettings {
  VaultConfig settings;
  std::optional<std::string> capped; // what cap_vault_lists cut
  std::optional<std::string> damage; // why the file did not read whole
  bool lists_known = true;           // with damage: the folder and playlist lists were read whole
  bool pin_known = true;             // with damage: the PIN's hash (or its absence) was read whole
  bool members_only = false;         // with damage: the file read cleanly and only lacks members
};

void finish_read(ReadSettings& out) {
  normalize_vault_folders(out.settings);
  out.capped = cap_vault_lists(out.settings);
}

// What a damaged file still says: each top-level member that was read whole and reads beside the ones kept before
// it (a value of the wrong type, a repeated key, a cut-off end are left out).
ReadSettings salvage_settings(std::string_view text, std::string why) {
  ReadSettings out;
  out.damage = std::move(why);
  json::Value kept = json::Value::object();
  std::unordered_set<std::string> keys;
  if (auto prefix = json::parse_object_prefix(text)) {
    for (auto& member : prefix->members) {
      json::Value trial = kept;
      trial.members.push_back(member);
      if (!json::read<VaultConfig>(trial)) continue;
      keys.insert(member.key);
      kept = std::move(trial);
    }
  }
  if (auto read = json::read<VaultConfig>(kept)) out.settings = std::move(*read);
  out.lists_known = (keys.contains("private_folder_paths") || keys.contains("secure_folders")) &&
                    keys.contains("private_playlist_ids");
  finish_read(out);
  return out;
}

// The members this vault always writes and cannot do without: what a file that lacks them does not say (another
// version's names, a hand edit, a tool that wrote "{}") is unknown, not "no PIN" or "nothing private".
std::vector<std::string_view> missing_members(const json::Value& object, const VaultConfig& read) {
  const auto has = [&](std::string_view key) { return object.find(key) != nullptr; };
  std::vector<std::string_view> missing;
  if (!has("pin_hash")) missing.push_back("pin_hash");
  // Older files list only the paths; secure_folders is rebuilt from them.
  if (!has("private_folder_paths") && !has("secure_folders")) missing.push_back("secure_folders");
  if (!has("private_playlist_ids")) missing.push_back("private_playlist_ids");
  if (read.encryption_enabled && !has("kdf_salt")) missing.push_back("kdf_salt");
  return missing;
}

// A file without members is damage when it holds, or the folder shows it held, a PIN or sealed files; one that never
// did (an older version's file of a vault without a PIN) is read as it is.
ReadSettings read_settings_text(std::string_view text, const VaultHeldCheck& held) {
  auto value = json::parse(text);
  if (!value) return salvage_settings(text, value.error().to_string());
  if (!value->is_object()) return salvage_settings(text, "no es un objeto JSON");
  auto read = json::read<VaultConfig>(*value);
  if (!read) return salvage_settings(text, read.error().to_string());
  const auto missing = missing_members(*value, *read);
  ReadSettings out{.settings = std::move(*read)};
  if (!missing.empty()) {
    const auto& s = out.settings;
    const bool holds = s.has_pin() || s.encryption_enabled || s.kdf_salt.has_value();
    if (holds || (held && held())) {
      std::string names;
      for (const auto name : missing) names += (names.empty() ? "" : ", ") + std::string(name);
      out.damage = "le faltan " + names;
      out.lists_known = std::ranges::find(missing, "secure_folders") == missing.end() &&
                        std::ranges::find(missing, "private_playlist_ids") == missing.end();
      out.pin_known = std::ranges::find(missing, "pin_hash") == missing.end();
      out.members_only = true;
    }
  }
  finish_read(out);
  return out;
}

// A file that cannot be read at all is the system's error; one that reads but is no vault's settings is damage.
Result<ReadSettings> read_vault_file(const fs::path& folder, const VaultHeldCheck& held = {}) {
  const fs::path path = folder / kVaultFileName;
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return ReadSettings{};
  (void)make_file_private(path); // it holds the PIN's hash
  // Settings are a few kilobytes even at their caps: a file far past that is not parsed at every start.
  if (const auto size = fs::file_size(path, ec); !ec && size > kVaultFileMaxBytes)
    return ReadSettings{.damage = fmt::format("mide {} bytes", size), .lists_known = false};
  auto text = read_to_string_with_retry(path);
  if (!text) {
    if (text.error().is(std::errc::illegal_byte_sequence))
      return ReadSettings{.damage = "stream did not contain valid UTF-8", .lists_known = false};
    return fail(Error(system_error_text(text.error().code()), text.error().code()));
  }
  return read_settings_text(*text, held);
}

// The damage as the user is told it, once the file is kept aside (or could not be).
VaultDamage damage_told(const fs::path& folder, const ReadSettings& read, const Clock& clock) {
  const fs::path file = folder / kVaultFileName;
  std::string kept;
  if (auto copy = keep_damaged_file_aside(file, {.clock = &clock}))
    kept = "se guardó una copia en " + path_to_text(copy->filename());
  else kept = "no se pudo guardar una copia (" + copy.error().to_string() + ")";
  return VaultDamage{.text = fmt::format("Vornix Vault: vault.json está dañado ({}); {}. Las pistas privadas siguen ocultas y la "
                                         "bóveda no guarda cambios hasta que lo resuelvas en Vornix Vault",
                                         *read.damage, kept),
                     .lists_known = read.lists_known};
}

// The vault takes what was read. Settings lock held; a damaged file is told once and holds every save.
void take_read_settings(Vault& vault, ReadSettings read, std::optional<VaultDamage> damage, std::optional<std::string> notice) {
  vault.settings_value = std::move(read.settings);
  vault.damage = std::move(damage);
  vault.save_refusal.reset();
  if (vault.damage) {
    vault.save_refusal = std::string(kVaultDamagedText);
    notice = vault.damage->text;
  }
  vault.notice = std::move(notice);
}

// A file whose lists were cut is copied whole beside itself first: the next save writes the cut lists.
std::optional<std::string> capped_notice(const fs::path& folder, const ReadSettings& read, const Clock& clock) {
  if (!read.capped) return std::nullopt;
  auto copy = keep_file_copy_aside(folder / kVaultFileName, "capped", {.clock = &clock});
  if (!copy) return *read.capped;
  return fmt::format("{} (copia completa en {})", *read.capped, path_to_text(copy->filename()));
}

} // namespace

Result<VaultConfig> load_vault_settings(const fs::path& folder) {
  auto read = TRY(read_vault_file(folder));
  // These readers ask for the PIN alone: a file that said it whole answers them, whatever lists it lacks.
  const bool pin_whole = read.members_only && read.pin_known && read.settings.has_pin();
  if (read.damage && !pin_whole) return fail(fmt::format("vault.json está dañado: {}", *read.damage));
  return std::move(read.settings);
}

bool vault_file_reads_whole(const json::Value& value) {
  if (!value.is_object()) return false;
  auto read = json::read<VaultConfig>(value);
  return read && missing_members(value, *read).empty();
}

void install_profile_vault_access() {
  // Start-up's marking of the settings files leaves a vault.json without its members as the user's bytes.
  set_settings_file_check(kVaultFileName, vault_file_reads_whole);
  set_profile_vault_access({.read = [](const fs::path& folder) -> Result<ProfileVaultSettings> {
                              auto settings = TRY(load_vault_settings(folder));
                              return ProfileVaultSettings{.pin_hash = std::move(settings.pin_hash)};
                            },
                            .store_pin = store_folder_pin});
}

Status store_folder_pin(const fs::path& folder, std::string_view pin) {
  TRY(validate_pin_format(pin));
  auto settings = TRY(load_vault_settings(folder));
  settings.pin_hash = TRY(hash_profile_pin(pin));
  return write_json_atomic(folder / kVaultFileName, vault_settings_text(settings));
}

std::string vault_settings_text(const VaultConfig& settings) { return json::to_text(settings, json::Style::Pretty); }

// ---- the vault ----

Vault::Vault(fs::path path, VaultConfig settings, const Clock& clock)
    : settings_value(std::move(settings)), path_value(std::move(path)), clock_(&clock) {}

Result<std::shared_ptr<Vault>> Vault::open(const fs::path& folder, const Clock& clock, const VaultHeldCheck& held) {
  auto read = read_vault_file(folder, held);
  if (!read) {
    // A file that cannot be read at all says nothing: it is damage only once its bytes are kept aside.
    if (!keep_damaged_file_aside(folder / kVaultFileName, {.clock = &clock})) return fail(std::move(read.error()));
    read = ReadSettings{.damage = read.error().to_string(), .lists_known = false};
  }
  std::optional<VaultDamage> damage;
  if (read->damage) damage = damage_told(folder, *read, clock);
  auto notice = capped_notice(folder, *read, clock);
  auto vault = std::make_shared<Vault>(folder / kVaultFileName, VaultConfig{}, clock);
  std::lock_guard g(vault->settings_mutex);
  take_read_settings(*vault, std::move(*read), std::move(damage), std::move(notice));
  return vault;
}

fs::path Vault::path() const {
  std::lock_guard g(path_mutex);
  return path_value;
}

VaultConfig Vault::settings() const {
  std::lock_guard g(settings_mutex);
  return settings_value;
}

std::optional<std::string> take_vault_notice(Vault& vault) {
  std::lock_guard g(vault.settings_mutex);
  return std::exchange(vault.notice, std::nullopt);
}

Status save_vault_config(Vault& vault, const VaultConfig& settings) {
  if (vault.save_refusal) return fail(*vault.save_refusal);
  const fs::path path = vault.path();
  // write_json_atomic: exclusive temporary beside the target, fsync, rename, 0600.
  return write_json_atomic(path, vault_settings_text(settings));
}

bool vault_has_pin(const Vault& vault) {
  std::lock_guard g(vault.settings_mutex);
  return vault.settings_value.has_pin();
}

bool is_vault_unlocked(Vault& vault) {
  enforce_auto_lock(vault);
  std::lock_guard g(vault.settings_mutex);
  // A damaged file may have lost its PIN: the vault stays locked until the user resolves it.
  if (!vault.settings_value.has_pin() && !vault.damage) return true;
  std::lock_guard u(vault.unlock_mutex);
  return vault.unlock_state.unlocked;
}

Status require_vault_unlocked(Vault& vault) {
  if (!is_vault_unlocked(vault)) return fail(std::string(kVaultLockedText));
  return {};
}

std::optional<VaultKey> current_vault_key(Vault& vault) {
  if (!is_vault_unlocked(vault)) return std::nullopt;
  std::lock_guard u(vault.unlock_mutex);
  return vault.unlock_state.key;
}

bool is_incognito_active(const Vault& vault) {
  std::lock_guard u(vault.unlock_mutex);
  return vault.unlock_state.incognito_runtime;
}

void set_vault_incognito_runtime(Vault& vault, bool active) {
  std::lock_guard u(vault.unlock_mutex);
  vault.unlock_state.incognito_runtime = active;
}

void enforce_auto_lock(Vault& vault) {
  std::uint16_t minutes = 0;
  {
    std::lock_guard g(vault.settings_mutex);
    minutes = vault.settings_value.auto_lock_minutes;
  }
  if (minutes == 0) return;
  std::lock_guard u(vault.unlock_mutex);
  auto& state = vault.unlock_state;
  if (!state.unlocked || !state.last_activity) return;
  const auto now = vault.clock().steady();
  const auto elapsed = now > *state.last_activity ? now - *state.last_activity : std::chrono::steady_clock::duration{};
  if (elapsed > std::chrono::minutes(minutes)) lock_unlock_state(state, false);
}

void touch_vault_activity(Vault& vault) {
  if (!is_vault_unlocked(vault)) return;
  std::lock_guard u(vault.unlock_mutex);
  vault.unlock_state.last_activity = vault.clock().steady();
}

Result<VaultConfig> save_vault_settings(Vault& vault, std::optional<bool> lock_on_startup, std::optional<bool> lock_on_minimize,
                                        std::optional<std::uint32_t> auto_lock_minutes, std::optional<bool> incognito_enabled) {
  std::lock_guard g(vault.settings_mutex);
  // Memory follows only a saved file: a refused or failed save leaves the running vault as it was.
  VaultConfig s = vault.settings_value;
  if (lock_on_startup) s.lock_on_startup = *lock_on_startup;
  if (lock_on_minimize) s.lock_on_minimize = *lock_on_minimize;
  if (auto_lock_minutes)
    s.auto_lock_minutes = static_cast<std::uint16_t>(std::min<std::uint32_t>(*auto_lock_minutes, kAutoLockMinutesMax));
  if (incognito_enabled) s.incognito_enabled = *incognito_enabled;
  TRY(save_vault_config(vault, s));
  vault.settings_value = s;
  return s;
}

VaultStatus vault_status(Vault& vault) {
  enforce_auto_lock(vault);
  std::lock_guard g(vault.settings_mutex);
  std::lock_guard u(vault.unlock_mutex);
  const auto& s = vault.settings_value;
  VaultStatus out;
  out.pin_enabled = s.has_pin();
  out.lock_on_startup = s.lock_on_startup;
  out.lock_on_minimize = s.lock_on_minimize;
  out.auto_lock_minutes = s.auto_lock_minutes;
  out.incognito_enabled = s.incognito_enabled;
  out.private_folder_paths = s.private_folder_paths;
  out.secure_folders = s.secure_folders;
  out.private_playlist_ids = s.private_playlist_ids;
  out.encryption_enabled = s.encryption_enabled;
  out.unlocked = out.pin_enabled || vault.damage ? vault.unlock_state.unlocked : true;
  if (vault.damage) out.damaged = vault.damage->text;
  return out;
}

// ---- keys and PIN ----

Result<std::optional<VaultKey>> derive_vault_key(Vault& vault, std::string_view pin) {
  std::string salt;
  {
    std::lock_guard g(vault.settings_mutex);
    const auto& s = vault.settings_value;
    if (!s.encryption_enabled) return std::optional<VaultKey>{};
    if (!s.kdf_salt) return fail(std::string(kVaultNoSaltText));
    salt = *s.kdf_salt;
  }
  // Argon2id outside the settings lock: listings take it under the library lock.
  auto key = derive_kdf_key(pin, salt);
  if (!key) return fail(key.error().message());
  return std::optional<VaultKey>(std::move(*key));
}

Status validate_pin_format(std::string_view pin) { return check_pin_rules(pin); }

namespace {

// Nothing about the PIN changes while the file that holds it is damaged: a new one would strand what it sealed.
Status refuse_while_damaged(const Vault& vault) {
  std::lock_guard g(vault.settings_mutex);
  if (vault.damage) return fail(std::string(kVaultDamagedText));
  return {};
}

// After a PIN matched: the key it derives, then the unlock.
Status unlock_by_pin(Vault& vault, std::string_view pin) {
  auto key = TRY(derive_vault_key(vault, pin));
  std::lock_guard u(vault.unlock_mutex);
  unlock_with(vault.unlock_state, std::move(key), vault.clock().steady());
  return {};
}

} // namespace

Result<bool> verify_vault_pin(Vault& vault, std::string_view pin) {
  TRY(validate_pin_format(pin));
  std::optional<std::string> hash;
  {
    std::lock_guard g(vault.settings_mutex);
    hash = vault.settings_value.pin_hash;
    // No PIN left to check in a damaged file: nothing unlocks it but its resolution.
    if (!hash && vault.damage) return fail(std::string(kVaultDamagedText));
  }
  if (!hash) return true;
  const bool match = TRY(verify_pin_hash_gated(vault.folder(), *hash, pin, vault.clock(), vault.gate_env()));
  if (!match) return false;
  TRY(unlock_by_pin(vault, pin));
  return true;
}

Result<bool> unlock_vault_with_checked_pin(Vault& vault, std::string_view checked_hash, std::string_view pin) {
  TRY(validate_pin_format(pin));
  bool same_hash = false;
  {
    std::lock_guard g(vault.settings_mutex);
    same_hash = vault.settings_value.pin_hash == checked_hash;
  }
  if (!same_hash) return verify_vault_pin(vault, pin);
  TRY(unlock_by_pin(vault, pin));
  return true;
}

namespace {

// The stored PIN hash as it is now.
std::optional<std::string> stored_pin_hash(const Vault& vault) {
  std::lock_guard g(vault.settings_mutex);
  return vault.settings_value.pin_hash;
}

// Saves the settings with another PIN hash, unless the hash changed since `checked` was read (another
// change won the race meanwhile); memory follows only a saved file.
Status replace_pin_hash(Vault& vault, const std::optional<std::string>& checked, std::optional<std::string> next) {
  std::lock_guard g(vault.settings_mutex);
  if (vault.settings_value.pin_hash != checked) return fail(std::string(kVaultBusyConfigText));
  VaultConfig changed = vault.settings_value;
  changed.pin_hash = std::move(next);
  TRY(save_vault_config(vault, changed));
  vault.settings_value = std::move(changed);
  return {};
}

} // namespace

// The Argon2id runs (the current PIN's check, the new hash) happen outside the settings lock, which
// listings take under the library lock.
Status set_vault_pin(Vault& vault, std::string_view new_pin, std::optional<std::string_view> current_pin) {
  TRY(refuse_while_damaged(vault));
  TRY(validate_pin_format(new_pin));
  const auto stored = stored_pin_hash(vault);
  if (stored) {
    if (!current_pin) return fail(std::string(kCurrentPinRequiredText));
    TRY(validate_pin_format(*current_pin));
    const bool match = TRY(verify_pin_hash_gated(vault.folder(), *stored, *current_pin, vault.clock(), vault.gate_env()));
    if (!match) return fail(std::string(kCurrentPinWrongText));
  }
  TRY(replace_pin_hash(vault, stored, TRY(hash_profile_pin(new_pin))));
  return unlock_by_pin(vault, new_pin);
}

Status remove_vault_pin(Vault& vault, std::string_view pin) {
  TRY(refuse_while_damaged(vault));
  TRY(validate_pin_format(pin));
  const auto stored = stored_pin_hash(vault);
  if (!stored) return {};
  const bool match = TRY(verify_pin_hash_gated(vault.folder(), *stored, pin, vault.clock(), vault.gate_env()));
  if (!match) return fail(std::string(kPinWrongText));
  TRY(replace_pin_hash(vault, stored, std::nullopt));
  std::lock_guard u(vault.unlock_mutex);
  lock_unlock_state(vault.unlock_state, true);
  vault.unlock_state.unlocked = true;
  return {};
}

Status seal_vault(Vault& vault) {
  std::unique_lock u(vault.unlock_mutex, std::try_to_lock);
  if (!u.owns_lock()) return fail(std::string(kVaultBusySealText));
  lock_unlock_state(vault.unlock_state, true);
  return {};
}

void apply_lock_on_startup(Vault& vault) {
  std::lock_guard g(vault.settings_mutex);
  if (!vault.settings_value.pin_hash || !vault.settings_value.lock_on_startup) return;
  std::lock_guard u(vault.unlock_mutex);
  lock_unlock_state(vault.unlock_state, true);
}

Status switch_vault_profile(Vault& vault, const fs::path& folder) {
  TRY(seal_vault(vault));
  auto read = read_vault_file(folder, vault.held_check());
  if (!read) return fail(read.error().message());
  std::optional<VaultDamage> damage;
  if (read->damage) damage = damage_told(folder, *read, vault.clock());
  auto notice = capped_notice(folder, *read, vault.clock());
  {
    std::unique_lock p(vault.path_mutex, std::try_to_lock);
    if (!p.owns_lock()) return fail(std::string(kVaultBusyPathText));
    std::unique_lock g(vault.settings_mutex, std::try_to_lock);
    if (!g.owns_lock()) return fail(std::string(kVaultBusyConfigText));
    vault.path_value = folder / kVaultFileName;
    take_read_settings(vault, std::move(*read), std::move(damage), std::move(notice));
  }
  apply_lock_on_startup(vault);
  return {};
}

std::optional<std::string> hold_vault_saves(Vault& vault, std::string why) {
  std::lock_guard g(vault.settings_mutex);
  return std::exchange(vault.save_refusal, std::move(why));
}

void release_vault_saves(Vault& vault, std::optional<std::string> previous) {
  std::lock_guard g(vault.settings_mutex);
  vault.save_refusal = std::move(previous);
}

Status reload_vault_settings(Vault& vault) {
  const fs::path folder = vault.folder();
  auto read = read_vault_file(folder, vault.held_check());
  if (!read) return fail(read.error().message());
  std::optional<VaultDamage> damage;
  if (read->damage) damage = damage_told(folder, *read, vault.clock());
  auto notice = capped_notice(folder, *read, vault.clock());
  std::lock_guard g(vault.settings_mutex);
  take_read_settings(vault, std::move(*read), std::move(damage), std::move(notice));
  std::lock_guard u(vault.unlock_mutex);
  lock_unlock_state(vault.unlock_state, true);
  return {};
}

Status accept_recovered_vault_settings(Vault& vault, std::optional<std::string_view> pin) {
  VaultConfig recovered;
  {
    std::lock_guard g(vault.settings_mutex);
    if (!vault.damage) return fail(std::string(kVaultNotDamagedText));
    recovered = vault.settings_value;
  }
  if (recovered.has_pin()) {
    if (!pin) return fail(std::string(kCurrentPinRequiredText));
    TRY(validate_pin_format(*pin));
    const bool match = TRY(verify_pin_hash_gated(vault.folder(), *recovered.pin_hash, *pin, vault.clock(), vault.gate_env()));
    if (!match) return fail(std::string(kPinWrongText));
  }
  {
    std::lock_guard g(vault.settings_mutex);
    if (!vault.damage || vault.settings_value != recovered) return fail(std::string(kVaultBusyConfigText));
    // The one write past the damage's hold: the file becomes whole with what it still said.
    TRY(write_json_atomic(vault.path(), vault_settings_text(recovered)));
    vault.damage.reset();
    vault.save_refusal.reset();
    vault.notice.reset();
  }
  if (recovered.has_pin()) return unlock_by_pin(vault, *pin);
  return {};
}

Result<bool> verify_profile_pin_with_gate(const fs::path& folder, std::string_view pin, const Clock& clock) {
  return verify_other_profile_pin(folder, pin, clock);
}

// ---- private targets ----

VaultFilter::VaultFilter(std::unordered_set<std::string> track_ids, std::vector<std::string> folders)
    : track_ids_(std::move(track_ids)), folders_(std::move(folders)), folder_set_(VaultFolderSet::from_paths(folders_)) {}

std::shared_ptr<const VaultFilter> VaultFilter::everything() {
  auto filter = std::make_shared<VaultFilter>(std::unordered_set<std::string>{}, std::vector<std::string>{});
  filter->everything_ = true;
  return filter;
}

bool VaultFilter::covers(std::string_view track_id, std::string_view file_path) const {
  if (everything_) return true;
  if (track_ids_.contains(std::string(track_id))) return true;
  return folder_set_.covers(file_path);
}

TrackFilterSql VaultFilter::sql_for(std::string_view alias) const {
  std::vector<std::string> conditions;
  TrackFilterSql out;
  if (everything_) return TrackFilterSql{.condition = " AND (0)", .values = {}};
  if (!track_ids_.empty()) {
    // One JSON array parameter, however many private tracks there are.
    json::Value ids = json::Value::array();
    std::vector<std::string> sorted(track_ids_.begin(), track_ids_.end());
    std::ranges::sort(sorted);
    for (auto& id : sorted) ids.items.emplace_back(std::move(id));
    conditions.push_back(fmt::format("{}.id NOT IN (SELECT value FROM json_each(?))", alias));
    out.values.push_back(json::to_text(ids));
  }
  if (!folder_set_.empty()) {
    // One test over the whole set: a condition per folder would nest as deep as the list is long.
    conditions.push_back(fmt::format("NOT {}({}.file_path, ?)", kVaultPathUnderAnySql, alias));
    out.values.push_back(folder_set_.keys_json());
  }
  if (conditions.empty()) return {};
  std::string joined;
  for (const auto& c : conditions) joined += (joined.empty() ? "" : " AND ") + c;
  out.condition = " AND (" + joined + ")";
  return out;
}

namespace {

// Dropping a private folder or playlist shows what it hid, so while locked only additions and new labels pass.
bool drops_any(const std::vector<std::string>& before, const std::vector<std::string>& after,
               std::string (*key)(std::string_view)) {
  std::unordered_set<std::string> kept;
  for (const auto& a : after) kept.insert(key(a));
  return std::ranges::any_of(before, [&](const std::string& b) { return !kept.contains(key(b)); });
}

std::string same_text(std::string_view s) { return std::string(s); }

bool same_targets(const VaultConfig& a, const VaultConfig& b) {
  return a.secure_folders == b.secure_folders && a.private_folder_paths == b.private_folder_paths &&
         a.private_playlist_ids == b.private_playlist_ids;
}

// Saves the changed targets under the settings lock; memory follows only a saved file. The check runs between
// two turns of the lock, and the change is dropped when the targets moved meanwhile.
template <class Change>
Status change_private_targets(Vault& vault, Change&& change, const PrivateFoldersCheck& check) {
  enforce_auto_lock(vault);
  VaultConfig seen;
  {
    std::lock_guard g(vault.settings_mutex);
    seen = vault.settings_value;
  }
  VaultConfig planned = seen;
  change(planned);
  if (planned.secure_folders.size() > kMaxSecureFolders) return fail(std::string(kTooManySecureFoldersText));
  if (planned.private_playlist_ids.size() > kMaxPrivatePlaylists) return fail(std::string(kTooManyPrivatePlaylistsText));
  if (check) TRY(check(seen.private_folder_paths, planned.private_folder_paths));
  std::lock_guard g(vault.settings_mutex);
  if (!same_targets(vault.settings_value, seen)) return fail(std::string(kVaultBusyConfigText));
  VaultConfig next = vault.settings_value;
  next.secure_folders = std::move(planned.secure_folders);
  next.private_folder_paths = std::move(planned.private_folder_paths);
  next.private_playlist_ids = std::move(planned.private_playlist_ids);
  const bool locked = [&] {
    if (!next.has_pin() || !vault.settings_value.has_pin()) return false;
    std::lock_guard u(vault.unlock_mutex);
    return !vault.unlock_state.unlocked;
  }();
  if (locked && (drops_any(vault.settings_value.private_folder_paths, next.private_folder_paths, vault_path_key) ||
                 drops_any(vault.settings_value.private_playlist_ids, next.private_playlist_ids, same_text)))
    return fail(std::string(kVaultLockedText));
  TRY(save_vault_config(vault, next));
  vault.settings_value = std::move(next);
  return {};
}

} // namespace

Status set_vault_private_targets(Vault& vault, std::optional<std::vector<std::string>> folder_paths,
                                 std::optional<std::vector<std::string>> playlist_ids, const PrivateFoldersCheck& check) {
  return change_private_targets(
      vault,
      [&](VaultConfig& s) {
        if (folder_paths) {
          s.secure_folders.clear();
          s.private_folder_paths.clear();
          for (auto& path : trimmed_non_empty(*folder_paths)) {
            s.secure_folders.push_back({path, default_folder_label(path)});
            s.private_folder_paths.push_back(path);
          }
        }
        if (playlist_ids) s.private_playlist_ids = trimmed_non_empty(*playlist_ids);
      },
      check);
}

Status set_secure_folders(Vault& vault, std::vector<SecureFolderEntry> entries, const PrivateFoldersCheck& check) {
  return change_private_targets(
      vault,
      [&](VaultConfig& s) {
        s.secure_folders.clear();
        s.private_folder_paths.clear();
        for (auto& e : entries) {
          const std::string path(trim_white_space(e.path));
          if (path.empty()) continue;
          std::string label = trim_white_space(e.label).empty() ? default_folder_label(path) : std::move(e.label);
          s.secure_folders.push_back({path, std::move(label)});
          s.private_folder_paths.push_back(path);
        }
      },
      check);
}

std::vector<SecureFolderEntry> get_secure_folders(const Vault& vault) {
  std::lock_guard g(vault.settings_mutex);
  return vault.settings_value.secure_folders;
}

bool is_path_in_vault(const Vault& vault, std::string_view path) {
  std::vector<std::string> folders;
  {
    std::lock_guard g(vault.settings_mutex);
    folders = vault.settings_value.private_folder_paths;
  }
  return VaultFolderSet::from_paths(folders).covers(path);
}

bool is_private_playlist(const Vault& vault, std::string_view playlist_id) {
  std::lock_guard g(vault.settings_mutex);
  return std::ranges::find(vault.settings_value.private_playlist_ids, playlist_id) !=
         vault.settings_value.private_playlist_ids.end();
}

namespace {

// Ids of the private playlists' tracks; playlists that cannot be read are skipped. Settings lock held.
// The stored lists, not list_playlist_tracks: a track whose file is missing stays hidden too, and no
// file is looked at.
std::unordered_set<std::string> private_playlist_track_ids(const VaultConfig& s, Database& db) {
  std::unordered_set<std::string> ids;
  for (const auto& playlist_id : s.private_playlist_ids) {
    auto playlist = get_playlist_by_id(db, playlist_id);
    if (!playlist || !*playlist) continue;
    ids.insert((*playlist)->track_ids.begin(), (*playlist)->track_ids.end());
  }
  return ids;
}

} // namespace

std::shared_ptr<const VaultFilter> locked_vault_filter(const VaultConfig& settings, Database& db) {
  auto ids = private_playlist_track_ids(settings, db);
  if (ids.empty() && settings.private_folder_paths.empty()) return {};
  return std::make_shared<const VaultFilter>(std::move(ids), settings.private_folder_paths);
}

Result<std::shared_ptr<const VaultFilter>> vault_hidden_track_ids(Vault& vault, Database& db) {
  if (is_vault_unlocked(vault)) return std::shared_ptr<const VaultFilter>{};
  std::lock_guard g(vault.settings_mutex);
  // A damaged file that no longer says which tracks are private: none is shown until it is resolved.
  if (vault.damage && !vault.damage->lists_known) return VaultFilter::everything();
  return locked_vault_filter(vault.settings_value, db);
}

Result<bool> is_track_in_vault(Vault& vault, Database& db, std::string_view track_id, std::string_view file_path) {
  if (is_path_in_vault(vault, file_path)) return true;
  std::lock_guard g(vault.settings_mutex);
  if (vault.damage && !vault.damage->lists_known) return true;
  return private_playlist_track_ids(vault.settings_value, db).contains(std::string(track_id));
}

Status require_vault_unlocked_for_track(Vault& vault, Database& db, std::string_view track_id, std::string_view file_path) {
  const bool covered = TRY(is_track_in_vault(vault, db, track_id, file_path));
  if (!covered) return {};
  return require_vault_unlocked(vault);
}

} // namespace vornix
