#pragma once

// The profile commands as plain functions: the dispatcher takes the JSON arguments, calls these with
// the command context, and answers with the JSON form of the result or the error's message (the
// front-end text, without causes).
//
// Ids that name a profile's folder are accepted only as plain folder names of registered profiles.
// Deleting a profile and bridging into a profile require that profile's PIN when its vault has one,
// checked by the rate-limited PIN gate (gates.hpp).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/profile_store.hpp"
#include "vornix/profiles/health.hpp"
#include "vornix/profiles/manager.hpp"
#include "vornix/profiles/profile_transfer.hpp"
#include "vornix/profiles/records.hpp"
#include "vornix/profiles/switch.hpp"

namespace vornix {

inline constexpr std::string_view kBridgeNoSessionText = "BRIDGE_NO_SESSION: activa un perfil primero";
inline constexpr std::string_view kDeleteActiveText = "PROFILE_DELETE_ACTIVE: cierra la sesión antes de borrar este perfil";
inline constexpr std::string_view kDeleteLastText = "PROFILE_DELETE_LAST: no puedes borrar el único perfil estándar";

struct ProfileCommandContext {
  ProfileManager& manager;
  ProfileNeighbours neighbours;
  // The library database attached to the application (the local profile page).
  SharedDatabase database;
  // The active data folder (the mounted profile's, or the data directory). Empty: the data directory.
  std::function<std::filesystem::path()> active_data_dir;
  // Creates the user's identity with this name when none exists; its outcome is not used.
  std::function<void(const std::filesystem::path& data_dir, std::string_view display_name)> ensure_identity;
  // Stores a new PIN in {folder}/vault.json. Empty: the Argon2id hash is written into the file's
  // "pin_hash", its other keys kept.
  std::function<Status(const std::filesystem::path& folder, std::string_view pin)> set_profile_pin;
  // The disk list of the health report.
  HealthOptions health;
};

// ---- switch ---------------------------------------------------------------------------------------

[[nodiscard]] Result<ProfileSummary> activate_dual_profile(ProfileCommandContext& ctx, std::string_view profile_id,
                                                           std::optional<std::string_view> pin);
[[nodiscard]] Status return_to_identity_gate_cmd(ProfileCommandContext& ctx);

// ---- lifecycle ------------------------------------------------------------------------------------

struct DeletedProfile {
  std::string profile_id;
  std::string display_name;
};

struct GhostRecoveryInfo {
  std::string target_profile_id;
  std::optional<std::string> from_profile_id;
  std::string last_phase;
};

struct DualState {
  bool dual_enabled = false;
  bool needs_identity_gate = false;
  std::optional<ProfileSummary> session;
  std::vector<ProfileCard> profiles;
  std::optional<GhostRecoveryInfo> ghost_recovery;
};

struct DualOnboardingState {
  bool show_wizard = true;
  bool dual_onboarding_complete = false;
  bool dual_enabled = false;
};

// A PIN that cannot be stored (its rules, the vault file) removes the new profile again.
[[nodiscard]] Result<ProfileCard> create_dual_profile_cmd(ProfileCommandContext& ctx, std::string_view display_name,
                                                          std::optional<std::string_view> accent_color,
                                                          std::optional<std::string_view> pin,
                                                          std::optional<std::string_view> eula_version);
[[nodiscard]] Result<ProfileCard> create_guest_profile_cmd(ProfileCommandContext& ctx);
[[nodiscard]] Result<DeletedProfile> delete_dual_profile_cmd(ProfileCommandContext& ctx, std::string_view profile_id,
                                                             std::optional<std::string_view> pin);
[[nodiscard]] Status enable_dual_profiles_cmd(ProfileCommandContext& ctx);
[[nodiscard]] Status disable_dual_profiles_cmd(ProfileCommandContext& ctx);
[[nodiscard]] Status dismiss_ghost_recovery_cmd(ProfileCommandContext& ctx);
[[nodiscard]] Result<DualState> get_dual_state(ProfileCommandContext& ctx);
[[nodiscard]] Result<DualOnboardingState> get_dual_onboarding_state_cmd(ProfileCommandContext& ctx);

// ---- bridge ---------------------------------------------------------------------------------------

struct BridgePlaylistResult {
  std::string target_profile_id;
  std::string source_playlist_id;
  std::string target_playlist_id;
  std::uint32_t tracks_bridged = 0;
  std::uint32_t tracks_skipped = 0;
};

// "Rock (Vornix Bridge)", or "Playlist importada" for a blank name.
[[nodiscard]] std::string bridged_playlist_name(std::string_view source_name);

[[nodiscard]] Result<BridgeTrackResult> bridge_track_to_profile_cmd(ProfileCommandContext& ctx,
                                                                    std::string_view target_profile_id,
                                                                    std::string_view track_id,
                                                                    std::optional<std::string_view> pin);
[[nodiscard]] Result<BridgePlaylistResult> bridge_playlist_to_profile_cmd(ProfileCommandContext& ctx,
                                                                          std::string_view target_profile_id,
                                                                          std::string_view playlist_id,
                                                                          std::optional<std::string_view> pin);

// ---- local profile page -------------------------------------------------------------------------

// The stored row; the command turns its pictures into front-end references.
[[nodiscard]] Result<LocalProfile> create_profile(ProfileCommandContext& ctx, const CreateProfileInput& input);
[[nodiscard]] Result<LocalProfile> update_profile(ProfileCommandContext& ctx, const UpdateProfileInput& input);
[[nodiscard]] Result<std::string> save_profile_avatar_cmd(ProfileCommandContext& ctx, std::span<const std::uint8_t> image_bytes);
[[nodiscard]] Result<std::string> save_profile_banner_cmd(ProfileCommandContext& ctx, std::span<const std::uint8_t> image_bytes);

// ---- EULA and vault gate --------------------------------------------------------------------------

struct EulaStatus {
  bool accepted = false;
  std::string required_version;
};
struct VaultGateState {
  bool pin_required = false;
};

[[nodiscard]] Status accept_profile_eula_cmd(ProfileCommandContext& ctx, std::string_view profile_id, std::string_view version);
[[nodiscard]] Status sync_global_eula_acceptance_cmd(ProfileCommandContext& ctx, std::string_view version);
[[nodiscard]] EulaStatus get_profile_eula_status_cmd(ProfileCommandContext& ctx, std::string_view profile_id);
[[nodiscard]] Result<VaultGateState> get_profile_vault_gate_cmd(ProfileCommandContext& ctx, std::string_view profile_id);

// ---- maintenance ----------------------------------------------------------------------------------

struct ProfileMaintenanceReport {
  std::uint32_t vacuumed_profiles = 0;
  std::vector<std::string> errors;
  std::string completed_at;
};

// The report of collect_profiles_health over the cached registry, the active profile and the
// last maintenance time of global.json.
[[nodiscard]] Result<ProfilesHealthReport> get_profiles_health_cmd(ProfileCommandContext& ctx);
// VACUUM of the database of every standard profile in `entries` whose vornix.db exists (the others
// are skipped), each failure collected as "{slug}: {error}"; then completed_at = now is stored as
// last_profile_maintenance_at in global.json (its load or save error fails the whole run).
[[nodiscard]] Result<ProfileMaintenanceReport> run_profile_maintenance(const std::filesystem::path& data_dir,
                                                                       const std::vector<ProfileEntry>& entries,
                                                                       const Clock& clock = system_clock());
// The same over the cached registry.
[[nodiscard]] Result<ProfileMaintenanceReport> run_profile_maintenance_cmd(ProfileCommandContext& ctx);

} // namespace vornix

namespace vornix::json {

template <>
struct Record<DeletedProfile> {
  static constexpr std::string_view name = "DeletedProfile";
  static constexpr auto fields =
      std::tuple{member("profileId", &DeletedProfile::profile_id), member("displayName", &DeletedProfile::display_name)};
};

template <>
struct Record<GhostRecoveryInfo> {
  static constexpr std::string_view name = "GhostRecoveryInfo";
  static constexpr auto fields = std::tuple{member("targetProfileId", &GhostRecoveryInfo::target_profile_id),
                                            member("fromProfileId", &GhostRecoveryInfo::from_profile_id),
                                            member("lastPhase", &GhostRecoveryInfo::last_phase)};
};

template <>
struct Record<DualState> {
  static constexpr std::string_view name = "DualState";
  static constexpr auto fields = std::tuple{member("dualEnabled", &DualState::dual_enabled),
                                            member("needsIdentityGate", &DualState::needs_identity_gate),
                                            member("session", &DualState::session),
                                            member("profiles", &DualState::profiles),
                                            member("ghostRecovery", &DualState::ghost_recovery)};
};

template <>
struct Record<DualOnboardingState> {
  static constexpr std::string_view name = "DualOnboardingState";
  static constexpr auto fields = std::tuple{member("showWizard", &DualOnboardingState::show_wizard),
                                            member("dualOnboardingComplete", &DualOnboardingState::dual_onboarding_complete),
                                            member("dualEnabled", &DualOnboardingState::dual_enabled)};
};

template <>
struct Record<BridgePlaylistResult> {
  static constexpr std::string_view name = "BridgePlaylistResult";
  static constexpr auto fields = std::tuple{member("targetProfileId", &BridgePlaylistResult::target_profile_id),
                                            member("sourcePlaylistId", &BridgePlaylistResult::source_playlist_id),
                                            member("targetPlaylistId", &BridgePlaylistResult::target_playlist_id),
                                            member("tracksBridged", &BridgePlaylistResult::tracks_bridged),
                                            member("tracksSkipped", &BridgePlaylistResult::tracks_skipped)};
};

template <>
struct Record<EulaStatus> {
  static constexpr std::string_view name = "EulaStatus";
  static constexpr auto fields =
      std::tuple{member("accepted", &EulaStatus::accepted), member("requiredVersion", &EulaStatus::required_version)};
};

template <>
struct Record<VaultGateState> {
  static constexpr std::string_view name = "VaultGateState";
  static constexpr auto fields = std::tuple{member("pinRequired", &VaultGateState::pin_required)};
};

template <>
struct Record<ProfileMaintenanceReport> {
  static constexpr std::string_view name = "ProfileMaintenanceReport";
  static constexpr auto fields = std::tuple{member("vacuumedProfiles", &ProfileMaintenanceReport::vacuumed_profiles),
                                            member("errors", &ProfileMaintenanceReport::errors),
                                            member("completedAt", &ProfileMaintenanceReport::completed_at)};
};

} // namespace vornix::json
