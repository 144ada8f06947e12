/*
 * Carries out the profile commands that work on stored data: copying tracks and playlists into
 * another profile, editing the local profile row and its pictures, recording EULA acceptance, and
 * reporting on or compacting the profile databases. The commands check their arguments first, then
 * call the store functions and turn their errors into plain text for the caller. Edits to the
 * attached library go through its lock and afterwards drop the cached profile row, while the
 * bridge and the maintenance run open databases by path or id. Profile ids that arrive from
 * outside must be plain folder names before a path is built from them.
 */
#include <fmt/format.h>

#include "vornix/base/text.hpp"
#include "vornix/base/time.hpp"
#include "vornix/config/config.hpp"
#include "vornix/config/global_config.hpp"
#include "vornix/config/pictures.hpp"
#include "vornix/db/playlists_store.hpp"
#include "vornix/db/sql.hpp"
#include "vornix/profiles/cache.hpp"
#include "vornix/profiles/commands.hpp"
#include "vornix/profiles/creation.hpp"
#include "vornix/profiles/creation_pin_hash.hpp"
#include "vornix/profiles/gates.hpp"
#include "vornix/profiles/private_names.hpp"

namespace vornix {

namespace fs = std::filesystem;

namespace {

// The bridge's common entry: an active source, a registered target that is not the source, and the
// target's PIN when it has one. Returns the source profile id.
Result<std::string> bridge_preconditions(ProfileCommandContext& ctx, std::string_view target, std::optional<std::string_view> pin,
                                         std::vector<ProfileEntry>& entries) {
  ProfileManager& pm = ctx.manager;
  // The source is whichever profile has the open session; callers cannot choose another one.
  const auto session = current_profile_session(pm);
  if (!session) return fail(std::string(kBridgeNoSessionText));
  auto registry = read_root_manifest(pm);
  if (!registry) return fail(registry.error().text());
  // Handed back through the out parameter so that the caller works with the same registry snapshot
  // that was checked here and need not read it again.
  entries = registry->profiles;
  if (target == session->entry.id) return fail(std::string(kBridgeSameProfileText));
  // Being registered is not enough: the id must also be a plain folder name, because the next
  // check builds a path from it.
  if (find_profile_entry(*registry, target) == nullptr || !is_plain_profile_id(target))
    return fail(std::string(kBridgeTargetMissingText));
  // The PIN comes last, so an unknown target or the source itself is reported as such and not as a
  // PIN error.
  if (auto st = require_profile_pin(profile_paths(pm.data_dir(), target).root, pin, pm.clock()); !st)
    return fail(st.error().message());
  return session->entry.id;
}

// Without a callback for the active folder, the manager's root data folder stands in for it.
fs::path active_dir(const ProfileCommandContext& ctx) {
  return ctx.active_data_dir ? ctx.active_data_dir() : ctx.manager.data_dir();
}

// The lock of the attached library, with its poisoned text alone.
Result<DbGuard> lock_library(const ProfileCommandContext& ctx) {
  // A context without a database gives the same text as a poisoned lock, so callers have one
  // failure to handle.
  if (!ctx.database) return fail(std::string(kPoisonedLock));
  auto guard = ctx.database->lock();
  if (!guard) return fail(std::string(kPoisonedLock));
  return std::move(*guard);
}

} // namespace

// ---- bridge ---------------------------------------------------------------------------------------

std::string bridged_playlist_name(std::string_view source_name) {
  // The trim only decides whether the name is blank. "   " gives "Playlist importada", while
  // "Rock" gives "Rock (Vornix Bridge)" and keeps any spaces of its own.
  if (trim_ascii_space(source_name).empty()) return "Playlist importada";
  return fmt::format("{} (Vornix Bridge)", source_name);
}

Result<BridgeTrackResult> bridge_track_to_profile_cmd(ProfileCommandContext& ctx, std::string_view target_profile_id,
                                                      std::string_view track_id, std::optional<std::string_view> pin) {
  std::vector<ProfileEntry> entries;
  auto source = TRY(bridge_preconditions(ctx, target_profile_id, pin, entries));
  auto result = bridge_track_between_profiles(ctx.manager.data_dir(), entries, source, target_profile_id, track_id);
  if (!result) return fail(result.error().message());
  return result;
}

Result<BridgePlaylistResult> bridge_playlist_to_profile_cmd(ProfileCommandContext& ctx, std::string_view target_profile_id,
                                                            std::string_view playlist_id, std::optional<std::string_view> pin) {
  std::vector<ProfileEntry> entries;
  auto source_id = TRY(bridge_preconditions(ctx, target_profile_id, pin, entries));
  const fs::path& data_dir = ctx.manager.data_dir();
  // Both libraries are opened by profile id with handles of their own; the attached database in
  // the context and its lock are not used here.
  auto source = open_profile_database_by_id(data_dir, source_id);
  if (!source) return fail(source.error().message());
  auto playlist = get_playlist_by_id(*source, playlist_id);
  if (!playlist) return fail(playlist.error().message());
  // The outer result tells of a failed query, the inner optional of a playlist that does not
  // exist; they need separate checks.
  if (!*playlist) return fail(fmt::format("playlist no encontrada: {}", playlist_id));
  auto target = open_profile_database_by_id(data_dir, target_profile_id);
  if (!target) return fail(target.error().message());

  BridgePlaylistResult result{.target_profile_id = std::string(target_profile_id),
                              .source_playlist_id = std::string(playlist_id)};
  // Ids as the target library knows them. The source ids cannot be used for the new playlist,
  // since a track may have another id there.
  std::vector<std::string> bridged;
  for (const auto& track_id : (*playlist)->track_ids) {
    // A track that cannot be bridged is counted and passed over instead of ending the copy. With
    // five tracks of which two fail, tracks_bridged is 3, tracks_skipped is 2, and three ids go
    // into the new playlist.
    auto one = bridge_track_between_databases(*source, *target, target_profile_id, track_id);
    if (one) {
      bridged.push_back(one->target_track_id);
      ++result.tracks_bridged;
    } else {
      ++result.tracks_skipped;
    }
  }
  // Made after the tracks, and also when none of them could be bridged; the playlist is then empty
  // and the counts tell the caller why.
  auto created = insert_playlist(*target, CreatePlaylistInput{.name = bridged_playlist_name((*playlist)->name),
                                                              .description = (*playlist)->description,
                                                              .accent_color = (*playlist)->accent_color});
  if (!created) return fail(created.error().message());
  result.target_playlist_id = created->id;
  for (const auto& id : bridged) TRY(add_playlist_track(*target, created->id, id));
  return result;
}

// ---- local profile page -------------------------------------------------------------------------

Result<LocalProfile> create_profile(ProfileCommandContext& ctx, const CreateProfileInput& input) {
  Result<LocalProfile> row;
  {
    // The block ends the library lock once the row is written, so the name note, the cache and the
    // identity callback run without it.
    auto db = TRY(lock_library(ctx));
    row = create_local_profile(*db, input);
  }
  if (!row) return fail(row.error().message());
  note_profile_name(row->display_name);
  // Dropped after the write: a cached "no profile" answer would otherwise hide the new row until
  // it expired.
  invalidate_cached_profile();
  if (ctx.ensure_identity) ctx.ensure_identity(ctx.manager.data_dir(), row->display_name);
  return std::move(*row);
}

Result<LocalProfile> update_profile(ProfileCommandContext& ctx, const UpdateProfileInput& input) {
  // Held to the end of the function, so the row and the settings written from it change under one
  // lock.
  auto db = TRY(lock_library(ctx));
  auto row = update_local_profile(*db, input);
  if (!row) return fail(row.error().message());
  note_profile_name(row->display_name);
  const fs::path& data_dir = ctx.manager.data_dir();
  // The whole settings file is loaded and saved back, so fields other than the three profile ones
  // keep their values.
  VornixConfig config = load_config(data_dir);
  config.profile.name = row->display_name;
  // Copied only when the row has a value; a row without a bio or avatar leaves what the settings
  // already hold.
  if (row->bio) config.profile.status = row->bio;
  if (row->avatar_path) config.profile.avatar_path = row->avatar_path;
  // The settings carry the name the other windows show: a profile renamed only in the library is not renamed.
  TRY(save_config(data_dir, config));
  invalidate_cached_profile();
  return std::move(*row);
}

namespace {

// Shared path for both pictures: store the file, point the row at it, then resolve the stored path
// for the caller. The flag picks the store function, the row field and the error text.
Result<std::string> save_picture(ProfileCommandContext& ctx, std::span<const std::uint8_t> bytes, bool avatar) {
  if (bytes.empty()) return fail(avatar ? "La imagen del avatar está vacía" : "La imagen del banner está vacía");
  const fs::path dir = active_dir(ctx);
  // Written before the library lock is taken, so the file write does not keep other users of the
  // database waiting. If it fails, the row still names the former picture.
  auto stored = avatar ? save_profile_avatar_file(dir, bytes) : save_profile_banner_file(dir, bytes);
  if (!stored) return fail(stored.error().message());
  auto db = TRY(lock_library(ctx));
  // Just one picture field is set, so the request says nothing about the other.
  UpdateProfileInput input;
  if (avatar) input.avatar_path = *stored;
  else input.banner_path = *stored;
  if (auto row = update_local_profile(*db, input); !row) return fail(row.error().message());
  invalidate_cached_profile();
  // The row holds the path as the store function returned it, while the caller gets the resolved
  // form.
  auto published = resolve_stored_path(ctx.manager.data_dir(), *stored);
  if (!published) return fail(fmt::format("No se pudo publicar el archivo: {}", *stored));
  return *published;
}

} // namespace

Result<std::string> save_profile_avatar_cmd(ProfileCommandContext& ctx, std::span<const std::uint8_t> image_bytes) {
  return save_picture(ctx, image_bytes, true);
}

Result<std::string> save_profile_banner_cmd(ProfileCommandContext& ctx, std::span<const std::uint8_t> image_bytes) {
  return save_picture(ctx, image_bytes, false);
}

// ---- EULA and vault gate --------------------------------------------------------------------------

namespace {

// A plain folder name of a registered profile; anything else names no profile and no path is built.
bool is_known_profile(ProfileManager& pm, std::string_view profile_id) {
  if (!is_plain_profile_id(profile_id)) return false;
  auto registry = read_root_manifest(pm);
  // A registry that cannot be read counts as not knowing the profile, so callers refuse instead of
  // acting on an unchecked id.
  return registry && find_profile_entry(*registry, profile_id) != nullptr;
}

} // namespace

Status accept_profile_eula_cmd(ProfileCommandContext& ctx, std::string_view profile_id, std::string_view version) {
  // Only the exact current version is accepted; consent to another text must not be recorded as
  // consent to this one.
  if (version != kEulaVersion) return fail(std::string(kEulaMismatchText));
  if (!is_known_profile(ctx.manager, profile_id)) return fail(fmt::format("leer perfil {}", profile_id));
  if (auto st = accept_profile_eula(ctx.manager.data_dir(), profile_id, version, false, ctx.manager.clock()); !st)
    return fail(st.error().message());
  return {};
}

Status sync_global_eula_acceptance_cmd(ProfileCommandContext& ctx, std::string_view version) {
  // The version serves only as a check here. The backfill receives the data folder and the clock
  // and covers the profiles as a whole, not a single one.
  if (version != kEulaVersion) return fail(std::string(kEulaMismatchText));
  if (auto st = backfill_profile_eulas(ctx.manager.data_dir(), ctx.manager.clock()); !st) return fail(st.error().message());
  return {};
}

EulaStatus get_profile_eula_status_cmd(ProfileCommandContext& ctx, std::string_view profile_id) {
  // Starts as not accepted, and an unknown profile keeps that answer, so this query has no error
  // to report.
  EulaStatus status{.accepted = false, .required_version = std::string(kEulaVersion)};
  if (is_known_profile(ctx.manager, profile_id))
    status.accepted = profile_eula_accepted(profile_paths(ctx.manager.data_dir(), profile_id).profile_json);
  return status;
}

Result<VaultGateState> get_profile_vault_gate_cmd(ProfileCommandContext& ctx, std::string_view profile_id) {
  // An unknown profile gets the default gate state instead of an error.
  if (!is_known_profile(ctx.manager, profile_id)) return VaultGateState{};
  auto settings = load_profile_vault_config(profile_paths(ctx.manager.data_dir(), profile_id).root);
  if (!settings) return fail(settings.error().message());
  (void)sync_pin_required(ctx.manager, profile_id);
  // The answer comes from the vault settings just loaded, not from the registry's pin_required
  // copy, so it holds even when the sync above fails.
  return VaultGateState{.pin_required = settings->has_pin()};
}

// ---- health and maintenance -----------------------------------------------------------------------

Result<ProfilesHealthReport> get_profiles_health_cmd(ProfileCommandContext& ctx) {
  ProfileManager& pm = ctx.manager;
  auto registry = read_root_manifest(pm);
  if (!registry) return fail(registry.error().text());
  auto global = load_global_config(pm.data_dir());
  if (!global) return fail(global.error().message());
  // Stays empty when no session is open, which the report must accept as a normal state.
  std::optional<std::string> active;
  if (auto session = current_profile_session(pm)) active = session->entry.id;
  auto report = collect_profiles_health(pm.data_dir(), registry->profiles, active, global->last_profile_maintenance_at,
                                        ctx.health);
  if (!report) return fail(report.error().message());
  return report;
}

Result<ProfileMaintenanceReport> run_profile_maintenance(const fs::path& data_dir, const std::vector<ProfileEntry>& entries,
                                                         const Clock& clock) {
  ProfileMaintenanceReport report;
  for (const auto& entry : entries) {
    // Guest profiles are left out, and so is an entry whose id is not a plain folder name, because
    // the path below is built from it.
    if (entry.kind != ProfileKind::Standard || !is_plain_profile_id(entry.id)) continue;
    const fs::path db_path = profile_paths(data_dir, entry.id).database;
    std::error_code ec;
    // A profile without a database file is passed over silently; it adds neither to the count nor
    // to the errors.
    if (!fs::is_regular_file(db_path, ec)) continue;
    auto db = open_database(db_path);
    if (!db) {
      // One bad database does not stop the run. Its message is listed under the profile's slug and
      // the loop goes on, so a successful result can still carry errors.
      report.errors.push_back(fmt::format("{}: {}", entry.slug, db.error().message()));
      continue;
    }
    apply_mmap_pragma(*db);
    if (auto st = db->writer.execute_batch("VACUUM;"); st) ++report.vacuumed_profiles;
    else report.errors.push_back(fmt::format("{}: {}", entry.slug, st.error().message()));
  }
  report.completed_at = rfc3339(clock.now());
  // Loaded only after the loop, so the settings saved below are not a copy from before the long
  // VACUUM runs.
  auto global = load_global_config(data_dir);
  if (!global) return fail(global.error().message());
  // Set even if some profiles failed; the health command passes this time on to its report.
  global->last_profile_maintenance_at = report.completed_at;
  if (auto st = save_global_config(data_dir, *global); !st) return fail(st.error().message());
  return report;
}

Result<ProfileMaintenanceReport> run_profile_maintenance_cmd(ProfileCommandContext& ctx) {
  auto registry = read_root_manifest(ctx.manager);
  if (!registry) return fail(registry.error().text());
  return run_profile_maintenance(ctx.manager.data_dir(), registry->profiles, ctx.manager.clock());
}

} // namespace vornix
