/*
 * Ties the vault to the running program: opening it at start-up, handing its operations to the
 * profile switch, preparing it for end-to-end runs, and answering folder summaries and listing
 * filters. Opening yields a vault even when the file cannot be used, so later calls meet a locked,
 * damaged vault instead of a null one. State lives in the shared Vault; the functions here keep
 * none of their own.
 */
#include "vornix/vault/runtime.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "vornix/db/database.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/profiles/session.hpp"
#include "vornix/profiles/switch.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/vault/encryption.hpp"

namespace vornix {

std::shared_ptr<Vault> open_live_vault(const std::filesystem::path& folder, const Clock& clock, const VaultHeldCheck& held) {
  auto vault = Vault::open(folder, clock, held);
  if (vault) {
    // Copied, not taken: take_vault_notice can still hand the same text out later.
    if (const auto& notice = (*vault)->notice) record_breadcrumb("vault", *notice);
    apply_lock_on_startup(**vault);
    return *vault;
  }
  // Neither read nor kept aside: nothing is known of it, so the run hides every track and changes nothing.
  const std::string why = std::string(kVaultOpenFailedText) + ": " + vault.error().to_string();
  record_breadcrumb("vault", why);
  auto fallback = std::make_shared<Vault>(folder / kVaultFileName, VaultConfig{}, clock);
  std::lock_guard g(fallback->settings_mutex);
  // With damage set, the empty config's missing PIN no longer counts as unlocked, and lists_known
  // = false makes vault_hidden_track_ids return the filter that covers everything.
  fallback->damage = VaultDamage{.text = why, .lists_known = false};
  fallback->save_refusal = std::string(kVaultDamagedText);
  fallback->notice = why;
  return fallback;
}

// Asked only when vault.json parses but lacks members and itself shows no PIN or encryption; true
// turns that file into damage.
VaultHeldCheck vault_held_elsewhere(const std::shared_ptr<AppState>& state) {
  return [state] {
    if (state->profile_manager)
      if (auto session = current_profile_session(*state->profile_manager); session && session->entry.pin_required) return true;
    // A library that cannot be looked through may hold them: the file is damage until the user resolves it.
    auto sealed = any_library_file_sealed(state->db);
    return !sealed || *sealed;
  };
}

std::shared_ptr<Vault> open_state_vault(const std::shared_ptr<AppState>& state, const Clock& clock) {
  auto vault = open_live_vault(active_data_dir(*state), clock, vault_held_elsewhere(state));
  // A switch reads the next profile's file once its library is attached (the handle is swapped in place); the
  // registry's session still names the profile being left, so only the library is asked then.
  vault->set_held_check([db = state->db] {
    auto sealed = any_library_file_sealed(db);
    return !sealed || *sealed;
  });
  return vault;
}

VaultPort profile_switch_vault_port(std::shared_ptr<Vault> vault) {
  VaultPort port;
  // Without a vault the port goes back with no operation set here.
  if (!vault) return port;
  port.seal = [vault] { return seal_vault(*vault); };
  port.switch_profile = [vault](const std::filesystem::path& folder) { return switch_vault_profile(*vault, folder); };
  port.verify_pin = [vault](std::string_view pin) { return verify_vault_pin(*vault, pin); };
  // When the hash checked earlier is still the vault's own, this skips a second gated check;
  // otherwise it falls back to verify_vault_pin.
  port.unlock_checked = [vault](std::string_view hash, std::string_view pin) {
    return unlock_vault_with_checked_pin(*vault, hash, pin);
  };
  return port;
}

Status run_e2e_bootstrap(Vault& vault, const E2eSettings& e2e) {
  if (!e2e.enabled) return {};
  if (!vault_has_pin(vault)) {
    TRY(set_vault_pin(vault, e2e.pin, std::nullopt));
    // Lock on startup on, lock on minimize off, and 0 minutes, which enforce_auto_lock treats as
    // no timeout.
    TRY(save_vault_settings(vault, true, false, 0u, std::nullopt));
  }
  // set_vault_pin leaves the vault unlocked, so a fresh PIN still needs this seal.
  TRY(seal_vault(vault));
  apply_lock_on_startup(vault);
  return {};
}

Result<std::vector<SecureFolderSummary>> secure_folders_summary(AppState& state, const LibraryReadFn& read_library) {
  std::vector<SecureFolderSummary> out;
  if (!state.vault) return out;
  const auto folders = get_secure_folders(*state.vault);
  if (folders.empty()) return out;
  for (const auto& f : folders) {
    SecureFolderSummary summary{.path = f.path, .label = f.label};
    std::error_code ec;
    summary.exists = std::filesystem::is_directory(f.path, ec) && !ec;
    out.push_back(std::move(summary));
  }
  // The library is not read when no listed folder is on disk.
  if (std::ranges::none_of(out, &SecureFolderSummary::exists)) return out;
  TRY(read_library([&](Database& db) -> Status {
    for (auto& summary : out) {
      if (!summary.exists) continue;
      const auto count = TRY(count_tracks_under_folder(db, summary.path));
      // Clamped before narrowing: -1 becomes 0, and 5000000000 becomes 4294967295 instead of
      // wrapping.
      summary.track_count = static_cast<std::uint32_t>(
          std::clamp<std::int64_t>(count, 0, std::numeric_limits<std::uint32_t>::max()));
    }
    return {};
  }));
  return out;
}

// A null filter hides nothing: there is no vault, it is unlocked, or it has no private targets.
// The settings lock is taken here under the library lock, so code holding the settings lock must
// not wait for the library.
Result<std::shared_ptr<const TrackFilter>> live_vault_filter(AppState& state, Database& locked_db) {
  if (!state.vault) return std::shared_ptr<const TrackFilter>{};
  return TRY(vault_hidden_track_ids(*state.vault, locked_db));
}

} // namespace vornix
