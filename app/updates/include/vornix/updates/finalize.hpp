#pragma once

// The start-up finalize: at every normal start, before the library opens, it decides what became of
// the update that was pending when the application last ran (installed, stale, or still waiting) and
// keeps the update state honest. Set-up thread only, before any command runs.

#include <filesystem>
#include <functional>
#include <string_view>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"
#include "vornix/update/update_state.hpp"

namespace vornix::updates {

inline constexpr std::uint32_t kBootSkipLimit = 3;
inline constexpr std::string_view kGivenUpMessage =
    "La instalación no se aplicó tras varios reinicios. Descarga el MSI manualmente desde la web o Ajustes → Vornix Update.";
inline constexpr std::string_view kStaleMessage = "Estado de actualización obsoleto — limpiado al arrancar";
inline constexpr std::string_view kInstallSuccessName = "install-success.json";

struct FinalizeHooks {
  // The download's clean-up of a stale heartbeat; its failures do not matter.
  std::function<void(const std::filesystem::path&)> clear_stale_download_heartbeat;
  // The clean-up of stale phases, an expired pause and an unusable pending installer; its error stops the finalize.
  std::function<Status(const std::filesystem::path&)> sanitize_pending_update_state;
  const Clock* clock = nullptr;
};
// The hooks the entry point installs (the download module's clean-ups). Any thread.
void set_finalize_hooks(FinalizeHooks hooks);
[[nodiscard]] FinalizeHooks finalize_hooks();

// Clears the pending update in memory and records `message` as the last download error.
void clear_pending_update(update::VornixUpdateState& state, std::string_view message);

// An install cut off midway (a kill, a power cut) is undone; what it did or could not do goes to the
// breadcrumbs. Every start runs it, a safe-mode one included, before anything reads what is installed.
void recover_install_at_start(const std::filesystem::path& data_dir);
inline constexpr std::string_view kInstallRecoveryStep = "update_recover";
// Registers recover_install_at_start as the safe-mode start's step of that name (the normal start runs
// it inside the finalize).
void register_install_recovery_step();

// A given-up update never installed, so nothing is restored: the program in place is the one that runs.
[[nodiscard]] Status reconcile_update_state_at_boot(const std::filesystem::path& data_dir, const FinalizeHooks& hooks);

} // namespace vornix::updates
