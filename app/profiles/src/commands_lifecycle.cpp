/*
 * Runs the commands that create, switch and delete profiles, turn the profile system on or off,
 * and describe its state to the interface. Creation and deletion change both the registry and the
 * profile's folder, so the order of their steps decides what remains after a failure. Switching
 * and returning to the identity gate are handed to the session functions. The state queries
 * combine the registry with the open session, the record of an unfinished switch and the global
 * settings.
 */
#include <fmt/format.h>

#include "vornix/base/text.hpp"
#include "vornix/base/time.hpp"
#include "vornix/config/global_config.hpp"
#include "vornix/profiles/commands.hpp"
#include "vornix/profiles/creation.hpp"
#include "vornix/profiles/creation_pin_hash.hpp"
#include "vornix/profiles/gates.hpp"
#include "vornix/profiles/guest.hpp"
#include "vornix/profiles/migration.hpp"
#include "vornix/profiles/session.hpp"

namespace vornix {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAdoptFailedText = "No se pudieron activar los perfiles: la biblioteca no pasó al primer perfil: ";

// Takes a just-created profile out again: its registry entry and its folder.
void undo_created_profile(ProfileManager& pm, const ProfileEntry& entry) {
  // Read from disk, not from the cache, because the list is saved back straight away.
  if (auto registry = load_profiles_registry(pm.data_dir())) {
    std::erase_if(registry->profiles, [&](const ProfileEntry& e) { return e.id == entry.id; });
    (void)save_root_manifest(pm.data_dir(), *registry);
  }
  (void)remove_profile_folder(pm.data_dir(), entry.id);
  // Done even when the registry could not be loaded, so a cached list does not go on showing the
  // removed profile.
  invalidate_root_manifest_cache(pm);
}

std::optional<std::string> last_active_id(ProfileManager& pm) {
  // An unreadable registry counts as no last active profile; the card can still be built without
  // it.
  auto registry = read_root_manifest(pm);
  return registry ? registry->last_active_profile_id : std::nullopt;
}

} // namespace

// ---- switch ---------------------------------------------------------------------------------------

Result<ProfileSummary> activate_dual_profile(ProfileCommandContext& ctx, std::string_view profile_id,
                                             std::optional<std::string_view> pin) {
  return run_profile_switch(ctx.manager, ctx.neighbours, profile_id, pin);
}

Status return_to_identity_gate_cmd(ProfileCommandContext& ctx) {
  return run_return_to_identity_gate(ctx.manager, ctx.neighbours);
}

// ---- lifecycle ------------------------------------------------------------------------------------

Result<ProfileCard> create_dual_profile_cmd(ProfileCommandContext& ctx, std::string_view display_name,
                                            std::optional<std::string_view> accent_color,
                                            std::optional<std::string_view> pin,
                                            std::optional<std::string_view> eula_version) {
  ProfileManager& pm = ctx.manager;
  auto created = create_dual_profile(pm, trim_ascii_space(display_name), accent_color);
  if (!created) return fail(created.error().text());

  // A PIN of nothing but spaces counts as none. The trim serves only this test: the PIN itself is
  // passed on exactly as given.
  if (pin && !trim_ascii_space(*pin).empty()) {
    // A callback in the context, when set, replaces the direct store.
    auto stored = ctx.set_profile_pin ? ctx.set_profile_pin(created->paths.root, *pin)
                                      : store_profile_pin(created->paths.root, *pin);
    if (!stored) {
      // A profile the user meant to protect is never left behind without its PIN.
      undo_created_profile(pm, created->entry);
      return fail(stored.error().message());
    }
    (void)sync_pin_required(pm, created->entry.id);
  }
  // A blank version is treated like a missing one, and the profile is created without an
  // acceptance on record.
  if (eula_version && !trim_ascii_space(*eula_version).empty()) {
    if (auto st = accept_profile_eula(pm.data_dir(), created->entry.id, trim_ascii_space(*eula_version), false, pm.clock()); !st)
      return fail(st.error().message());
  }
  ProfileEntry entry = created->entry;
  // The entry is read again because the PIN sync may have changed it in the registry:
  // created->entry still says pin_required = false from its creation, even when a PIN was stored
  // above. If the read fails, that first copy is used.
  if (auto registry = read_root_manifest(pm)) {
    if (const auto* e = find_profile_entry(*registry, entry.id)) entry = *e;
  }
  return build_profile_card(pm.data_dir(), entry, last_active_id(pm));
}

Result<ProfileCard> create_guest_profile_cmd(ProfileCommandContext& ctx) {
  auto created = create_guest_profile(ctx.manager);
  if (!created) return fail(created.error().text());
  return build_profile_card(ctx.manager.data_dir(), created->entry, last_active_id(ctx.manager));
}

Result<DeletedProfile> delete_dual_profile_cmd(ProfileCommandContext& ctx, std::string_view profile_id,
                                               std::optional<std::string_view> pin) {
  ProfileManager& pm = ctx.manager;
  // The profile in use must be left first, since its folder and open database are about to go.
  if (auto session = current_profile_session(pm); session && session->entry.id == profile_id)
    return fail(std::string(kDeleteActiveText));
  // Taken from disk and not from the cache, because this copy is edited and written back below.
  auto registry = load_profiles_registry(pm.data_dir());
  if (!registry) return fail(registry.error().message());
  const auto it = std::find_if(registry->profiles.begin(), registry->profiles.end(),
                               [&](const ProfileEntry& e) { return e.id == profile_id; });
  // The id must also be a plain folder name, as the path that is purged later is built from it.
  if (it == registry->profiles.end() || !is_plain_profile_id(profile_id))
    return fail(fmt::format("perfil no encontrado: {}", profile_id));
  // Copied before the erase, which invalidates the iterator; the flags and the name are needed
  // afterwards.
  const ProfileEntry deleted = *it;
  const ProfilePaths paths = profile_paths(pm.data_dir(), profile_id);

  // Deleting a protected profile takes its PIN, checked before anything changes.
  if (auto st = require_profile_pin(paths.root, pin, pm.clock()); !st) return fail(st.error().message());

  // The primary profile can go only if another standard one can take its place. With one standard
  // profile and one guest the count is 1 and the request is refused; with two standard profiles it
  // is 2 and goes ahead.
  if (deleted.is_primary && count_standard_profiles(registry->profiles) <= 1) return fail(std::string(kDeleteLastText));
  registry->profiles.erase(it);
  if (deleted.is_primary) {
    // The first remaining standard profile in registry order becomes primary; guests are passed
    // over.
    for (auto& e : registry->profiles) {
      if (e.kind == ProfileKind::Standard) {
        e.is_primary = true;
        break;
      }
    }
  }
  // The registry is saved before any file is touched. If that fails, the profile is still listed
  // and its folder is whole.
  if (auto saved = save_root_manifest(pm.data_dir(), *registry); !saved) return fail(saved.error().text());

  std::error_code ec;
  // symlink_status looks at the entry itself, so a link in the folder's place is not followed. A
  // folder that does not exist skips the purge, and the deletion still succeeds.
  if (fs::is_directory(fs::symlink_status(paths.root, ec)) && lies_inside_profiles_root(pm.data_dir(), paths.root)) {
    // The known files go first, one by one, with their results ignored: some may not exist, and
    // the folder removal below decides whether the deletion worked.
    for (const char* name : {"vault.json", "vornix.db", "vornix.db-wal", "vornix.db-shm", "manifest.vornix",
                             "playback-state.json", "profile.json", "vornix-config.json"})
      (void)secure_delete_file(paths.root / name);
    for (const char* name : {"cache", "brain", "sentinel", ".ingest-work"}) {
      std::error_code rm_ec;
      // A link with one of these names is not descended into, so nothing outside the profile is
      // emptied through it.
      if (fs::is_directory(fs::symlink_status(paths.root / name, rm_ec))) fs::remove_all(paths.root / name, rm_ec);
    }
    if (!remove_profile_folder(pm.data_dir(), profile_id))
      return fail(fmt::format("eliminar workspace {}", path_to_text(paths.root)));
    if (pm.hooks().breadcrumb)
      pm.hooks().breadcrumb("profile_secure_purge", fmt::format("perfil purgado (derecho al olvido): {}", profile_id));
  }
  invalidate_root_manifest_cache(pm);
  return DeletedProfile{.profile_id = std::string(profile_id), .display_name = deleted.display_name};
}

Status enable_dual_profiles_cmd(ProfileCommandContext& ctx) {
  // The library in use goes along into the first profile before profiles are on; if it cannot,
  // profiles stay off.
  if (ctx.database) {
    // Held while the library is adopted and released before the profiles are marked as enabled. A
    // context without a database skips the adoption.
    auto db = lock_db(ctx.database);
    if (!db) return fail(db.error().message());
    if (auto adopted = adopt_open_library(ctx.manager, **db); !adopted)
      return fail(fmt::format("{}{}", kAdoptFailedText, adopted.error().message()));
  }
  if (auto st = mark_dual_profiles_enabled(ctx.manager); !st) return fail(st.error().text());
  return {};
}

Status disable_dual_profiles_cmd(ProfileCommandContext& ctx) {
  if (auto st = disable_dual_profiles(ctx.manager); !st) return fail(st.error().text());
  return {};
}

Status dismiss_ghost_recovery_cmd(ProfileCommandContext& ctx) {
  if (auto st = dismiss_ghost_recovery(ctx.manager); !st) return fail(st.error().text());
  return {};
}

Result<DualState> get_dual_state(ProfileCommandContext& ctx) {
  ProfileManager& pm = ctx.manager;
  auto registry = read_root_manifest(pm);
  if (!registry) return fail(registry.error().text());
  DualState state;
  const auto session = current_profile_session(pm);
  if (session) state.session = profile_summary(session->entry);
  // A record here means a switch did not run to its end; its two profiles and last phase let the
  // interface offer a recovery.
  if (auto ghost = read_dual_state(pm))
    state.ghost_recovery = GhostRecoveryInfo{.target_profile_id = ghost->target_profile_id,
                                             .from_profile_id = ghost->from_profile_id,
                                             .last_phase = ghost->last_phase};
  state.dual_enabled = registry->dual_enabled;
  // With profiles off the gate is never needed. With them on it is needed without a session, and
  // also with one when an unfinished switch is on record.
  state.needs_identity_gate = registry->dual_enabled && (!session || state.ghost_recovery.has_value());
  for (const auto& entry : registry->profiles)
    state.profiles.push_back(build_profile_card(pm.data_dir(), entry, registry->last_active_profile_id));
  return state;
}

Result<DualOnboardingState> get_dual_onboarding_state_cmd(ProfileCommandContext& ctx) {
  auto registry = read_root_manifest(ctx.manager);
  if (!registry) return fail(registry.error().text());
  auto global = load_global_config(ctx.manager.data_dir());
  if (!global) return fail(global.error().message());
  // The wizard shows until onboarding is marked complete, whether or not profiles are enabled.
  return DualOnboardingState{.show_wizard = !global->dual_onboarding_complete,
                             .dual_onboarding_complete = global->dual_onboarding_complete,
                             .dual_enabled = registry->dual_enabled};
}

} // namespace vornix
