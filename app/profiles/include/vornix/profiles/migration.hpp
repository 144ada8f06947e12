#pragma once

// Start-up of the profile registry: the move of a legacy single-library data folder into a first
// profile, the machine-wide global.json, the EULA back-fill and the ghost-recovery check of the switch
// journal; and the start-up plan built on it (which profile, if any, the start reopens).
//
// A migration that stops half-way is resumed at the next start: before anything moves, the new entry
// is recorded in {data folder}/.profiles-migration.json, which is removed once profiles.json is saved.
// That record, when it does not read, is kept aside and the start goes on without it.
//
// Only a folder that has never been opened by this program is migrated. A fresh start, and a folder
// whose owner answered "Continuar sin perfiles" (global.json), get an empty registry with profiles
// off, so the single library they then hold stays where it is. A migration checkpoints the library
// first and moves it with its -wal and -shm, and the live vornix_config.json with the older file.
//
// Profiles switched on later over that single library take it along: at the next start the library
// (when it holds tracks, playlists or plays) becomes the first profile's, or moves into a primary
// profile whose own library is still empty.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/db/database.hpp"
#include "vornix/profiles/journal.hpp"
#include "vornix/profiles/manager.hpp"
#include "vornix/profiles/registry.hpp"

namespace vornix {

inline constexpr std::string_view kMigrationMarkerFileName = ".profiles-migration.json";
inline constexpr std::string_view kSkipRegistryExists = "profiles.json ya existe";
inline constexpr std::string_view kSkipFreshInstall = "sin vornix.db legacy — instalación nueva";
inline constexpr std::string_view kSkipSingleLibrary = "biblioteca única elegida — sin perfiles";
inline constexpr std::string_view kGhostBreadcrumbTag = "profile_ghost_recovery";

struct MigrationReport {
  std::vector<std::string> moved;
  std::vector<std::string> conflicts;
  std::vector<std::string> notes;
  std::optional<std::string> migrated_profile_id;
  std::optional<std::string> skipped_reason;
  bool migrated = false;
  bool ghost_recovery = false;

  friend bool operator==(const MigrationReport&, const MigrationReport&) = default;
};

// Moves one legacy file {data folder}/{name} into the profile's folder. When the profile already holds
// one, the conflict is listed and the larger copy wins (the other kept aside, noted in `notes`).
[[nodiscard]] Status migrate_legacy_file(const std::filesystem::path& data_dir, const std::filesystem::path& profile_root,
                                         std::string_view name, MigrationReport& report);

// Start-up thread, before any other user of the registry. Errors: the workspace or move failures
// ("mover {} → {}", "reemplazar {} en workspace con copia legacy", "archivar orphan legacy {}"), the
// SpotError's text when profiles.json cannot be saved, and global.json's load or save error.
[[nodiscard]] Result<MigrationReport> init_profile_registry(ProfileManager& pm);

// Profiles switched on while the program runs over its single library (no profile active, the data
// folder's own library attached, no standard profile yet): that library, when it holds tracks,
// playlists or plays, is copied whole into a first profile made for it (named as the migration names
// it, primary, the last active one), with its settings files; the data folder's copy stays as the
// gate's. The new profile's id, or nothing when there was nothing to take along.
[[nodiscard]] Result<std::optional<std::string>> adopt_open_library(ProfileManager& pm, Database& db);

// A profiles.json that did not read was rebuilt from the profile folders.
struct RegistryRebuild {
  // Where the damaged file was kept aside; empty when no copy could be made (`unkept` says why).
  std::filesystem::path kept_copy;
  std::optional<std::string> unkept;
  std::size_t profiles = 0;
  // Profile folders whose profile.json did not read (or names another profile): left where they are,
  // out of the list, and named to the user.
  std::vector<std::filesystem::path> left_out;
  // The rebuilt list. `saved`: it replaced the damaged file (or, empty, the file went); otherwise it
  // lives in memory for this run and the damaged file stays as it was.
  ProfilesRegistry registry;
  bool saved = false;
};
inline constexpr std::string_view kRegistryRebuiltText =
    "La lista de perfiles (profiles.json) estaba dañada: se guardó una copia y se reconstruyó desde las carpetas de los perfiles.";
inline constexpr std::string_view kRegistryRebuiltTextEn =
    "The profile list (profiles.json) was damaged: a copy was kept and it was rebuilt from the profile folders.";
// Told instead when the rebuilt list could not be saved (followed by the reason).
inline constexpr std::string_view kRegistryUnsavedText =
    "La lista de perfiles (profiles.json) estaba dañada y no se pudo guardar una copia ni reemplazar: se usa una lista "
    "reconstruida solo en esta sesión y el archivo queda como estaba. Motivo: ";
inline constexpr std::string_view kRegistryUnsavedTextEn =
    "The profile list (profiles.json) was damaged and could neither be copied nor replaced: a rebuilt list is used for "
    "this session only and the file stays as it was. Reason: ";
// Followed by the folders, separated by ", ".
inline constexpr std::string_view kRegistryLeftOutText =
    "Estas carpetas de perfil no se pudieron leer y quedan fuera de la lista, sin tocar: ";
inline constexpr std::string_view kRegistryLeftOutTextEn =
    "These profile folders could not be read and stay out of the list, untouched: ";

// Start-up thread, before anything reads the registry. A profiles.json that cannot be read or parsed is
// kept aside under a dated name (keep_damaged_file_aside) and replaced by what the profile folders tell:
// every folder whose profile.json reads becomes an entry (oldest first, the oldest primary, a PIN
// required whenever its vault has one or cannot be read), with no last active profile, so the profile
// question is asked again; a folder whose profile.json does not read is left as it is and listed in
// `left_out`. No entry: the file is removed and the start goes on as without one.
// When no copy can be made, or the rebuilt list cannot be saved, the damaged file stays where it is and
// the list lives in the manager's registry cache for this run: the start never stops on it.
// Nothing when the file reads or is missing.
[[nodiscard]] Result<std::optional<RegistryRebuild>> repair_damaged_profiles_registry(ProfileManager& pm);

struct StartupPlan {
  MigrationReport report;
  std::optional<RegistryRebuild> registry_rebuilt;
  ProfilesRegistry registry;
  std::optional<GhostRecovery> ghost;
  bool dual_enabled = false;
  bool needs_identity_gate = false;
  std::optional<std::string> restored_profile_id; // the profile activated at start
  std::filesystem::path workspace_dir;            // its folder, or the data folder
  // The registry could not be written for a full disk: this run goes on with the data folder and what it reads,
  // and writes the registry at a later start.
  bool disk_full = false;
};

// init_profile_registry, then profiles.json, then the choice: with dual profiles off, the last
// active registered profile's folder (nothing activated); with them on, the last active profile is
// reopened (activate_startup_profile) when registered, without PIN and with no interrupted switch,
// else the identity gate. A failed reopening is dropped. Fails with "plan arranque Dual" around the
// cause when the registry cannot be prepared or read, except for a full disk (disk_full).
[[nodiscard]] Result<StartupPlan> plan_startup(ProfileManager& pm);

} // namespace vornix
