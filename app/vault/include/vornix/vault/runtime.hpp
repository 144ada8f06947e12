#pragma once

// The live vault in the running application: opened at start-up, the end-to-end bootstrap, and the
// answer behind the shell's current_vault_filter.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"
#include "vornix/vault/vault.hpp"

namespace vornix {

struct AppState;
struct E2eSettings;
class TrackFilter;
struct VaultPort;

inline constexpr std::string_view kVaultOpenFailedText = "no se pudo abrir Vornix Vault";

// The data folder's vault. A damaged vault.json (kept aside by Vault::open) does not stop the start: the run
// gets a locked vault that hides what the file still says is private (everything when it says nothing) and
// refuses every change, so the file is never replaced; the breadcrumb "vault" records why. `held` as Vault::open.
[[nodiscard]] std::shared_ptr<Vault> open_live_vault(const std::filesystem::path& folder, const Clock& clock,
                                                     const VaultHeldCheck& held = {});

// What shows the active profile's vault had a PIN or sealed files when its vault.json no longer says: the profile
// marked as needing its PIN, or a sealed file anywhere in the library (a library that cannot be looked through
// counts as holding one).
[[nodiscard]] VaultHeldCheck vault_held_elsewhere(const std::shared_ptr<AppState>& state);
// Start-up's vault: open_live_vault on the state's active data folder, with vault_held_elsewhere; a profile switch
// and a restore's reload then ask the library for sealed files.
[[nodiscard]] std::shared_ptr<Vault> open_state_vault(const std::shared_ptr<AppState>& state, const Clock& clock);

// The vault as the profile switch reaches it: seal, re-point, the PIN check and the unlock by a PIN
// the switch's gate already matched.
[[nodiscard]] VaultPort profile_switch_vault_port(std::shared_ptr<Vault> vault);

// With the test mode on: a vault without a PIN gets the test PIN and the lock on start; then sealed and
// the lock on start applied. The first failure is returned (start-up records it and goes on).
[[nodiscard]] Status run_e2e_bootstrap(Vault& vault, const E2eSettings& e2e);

struct SecureFolderSummary {
  std::string path;
  std::string label;
  std::uint32_t track_count = 0; // library tracks under the folder; 0 when it is no existing folder
  bool exists = false;           // an existing directory, links followed
};

inline constexpr std::string_view kVaultFoldersEvent = "vornix-vault-folders-updated";

// Runs one read of the active library; the commands hand in one that reads beside the library's lock.
using LibraryReadFn = std::function<Status(const std::function<Status(Database&)>&)>;

// The secure folders with their track counts, counted in one read through `read_library` after the
// vault's settings lock is released: each count scans the library.
[[nodiscard]] Result<std::vector<SecureFolderSummary>> secure_folders_summary(AppState& state, const LibraryReadFn& read_library);

// What listings hide: the vault's filter, none without a vault.
[[nodiscard]] Result<std::shared_ptr<const TrackFilter>> live_vault_filter(AppState& state, Database& locked_db);

} // namespace vornix

namespace vornix::json {

template <>
struct Record<SecureFolderSummary> {
  static constexpr std::string_view name = "SecureFolderSummary";
  static constexpr auto fields = std::tuple{member("path", &SecureFolderSummary::path),
                                            member("label", &SecureFolderSummary::label),
                                            member("trackCount", &SecureFolderSummary::track_count),
                                            member("exists", &SecureFolderSummary::exists)};
};

} // namespace vornix::json
