#include "vornix/profiles/session.hpp"

#include <fmt/format.h>

#include <system_error>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/private_folders.hpp"
#include "vornix/profiles/cache.hpp"
#include "vornix/profiles/creation_pin_hash.hpp"
#include "vornix/profiles/guest.hpp"
#include "vornix/profiles/manager.hpp"

namespace vornix {

namespace fs = std::filesystem;

namespace {

ProfileSession copy_of(const ActiveProfileSession& s) {
  return ProfileSession{.entry = s.entry, .paths = s.paths, .manifest = s.manifest, .audio_outcome = s.audio_outcome};
}

// The registry entry with this id, read through the manager's cache.
ProfileResult<ProfileEntry> find_entry(ProfileManager& pm, std::string_view id) {
  auto registry = read_root_manifest(pm);
  if (!registry) return std::unexpected(ProfileError::spot(registry.error()));
  // Ids become folder names: only plain names that the registry holds are accepted.
  const ProfileEntry* entry = is_plain_profile_id(id) ? find_profile_entry(*registry, id) : nullptr;
  if (entry == nullptr) return std::unexpected(ProfileError::other(fmt::format("perfil no encontrado: {}", id)));
  return *entry;
}

ProfileResult<void> prepare_folders(const ProfilePaths& paths) {
  if (auto st = ensure_profile_dirs(paths); !st)
    return std::unexpected(
        ProfileError::other(std::move(st.error()).context(fmt::format("workspace {}", path_to_text(paths.root)))));
  return {};
}

ProfileResult<void> journal(ProfileManager& pm, TransitionPhase phase) {
  if (auto st = append_switch_journal(pm.data_dir(), phase, pm.clock()); !st)
    return std::unexpected(ProfileError::other(std::move(st.error())));
  return {};
}

} // namespace

std::expected<SessionSlot::Locked, ProfileError> try_lock_active_session(ProfileManager& pm) {
  auto locked = pm.session_slot().try_lock();
  if (locked) return std::move(*locked);
  if (locked.error() == SessionSlot::Failure::Busy) return std::unexpected(ProfileError::busy());
  return std::unexpected(ProfileError::other(std::string(kSessionPoisonedText)));
}

std::optional<ProfileSession> current_profile_session(ProfileManager& pm) {
  auto locked = pm.session_slot().try_lock();
  if (!locked || !locked->operator*().has_value()) return std::nullopt;
  return copy_of(**(*locked));
}

ProfileResult<void> end_active_session(ProfileManager& pm) {
  auto locked = try_lock_active_session(pm);
  if (!locked) return std::unexpected(std::move(locked.error()));
  std::optional<ActiveProfileSession> old = std::exchange(**locked, std::nullopt);
  if (old) release_profile_lock(old->lock_guard);
  // The cached profile row was the ended session's.
  invalidate_cached_profile();
  return {};
}

ProfileResult<void> activate_startup_profile(ProfileManager& pm, std::string_view profile_id) {
  auto entry = find_entry(pm, profile_id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto guard = acquire_profile_lock(pm.data_dir(), entry->id);
  if (!guard) return std::unexpected(ProfileError::lock(std::move(guard.error())));
  ProfilePaths paths = profile_paths(pm.data_dir(), entry->id);
  auto manifest = ensure_identity_manifest(paths.manifest, entry->id, entry->slug, entry->display_name);
  if (!manifest) {
    release_profile_lock(*guard);
    return std::unexpected(ProfileError::other(std::move(manifest.error())));
  }
  auto locked = try_lock_active_session(pm);
  if (!locked) {
    release_profile_lock(*guard);
    return std::unexpected(std::move(locked.error()));
  }
  // A session already there is replaced without deleting its lock file.
  **locked = ActiveProfileSession{.entry = std::move(*entry),
                                  .paths = std::move(paths),
                                  .manifest = std::move(*manifest),
                                  .lock_guard = std::move(*guard),
                                  .audio_outcome = 0};
  invalidate_cached_profile();
  return {};
}

ProfileResult<void> verify_profile_gate(ProfileManager& pm, std::string_view profile_id,
                                        std::optional<std::string_view> pin, const PinCheck& pin_check) {
  auto entry = find_entry(pm, profile_id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  const ProfilePaths paths = profile_paths(pm.data_dir(), entry->id);
  if (auto st = prepare_folders(paths); !st) return st;
  auto vault = load_profile_vault_config(paths.root);
  if (!vault) return std::unexpected(ProfileError::other(Error(vault.error().message())));
  if (!vault->has_pin()) return {};
  if (!pin) return std::unexpected(pin_required_error());
  auto matched = pin_check ? pin_check(*entry, paths, *pin) : verify_profile_pin(paths.root, *pin);
  if (!matched) return std::unexpected(ProfileError::other(Error(matched.error().message())));
  if (!*matched) return std::unexpected(ProfileError::other(fmt::format("{}: PIN incorrecto", "PROFILE_PIN_INVALID")));
  return {};
}

ProfileResult<void> journal_switch_start(ProfileManager& pm, std::string_view target_id) {
  auto active = current_profile_session(pm);
  TransitionPhase::Start start{.from_profile_id = active ? std::optional<std::string>(active->entry.id) : std::nullopt,
                               .to_profile_id = std::string(target_id)};
  return journal(pm, TransitionPhase{.kind = std::move(start)});
}

namespace {

ProfileResult<MountedProfile> mount_with(ProfileManager& pm, std::string_view profile_id, std::uint8_t audio_outcome,
                                         std::optional<ProfileLockGuard> held) {
  // A lock handed in and not taken over is given up whole, file included.
  auto give_up = [&held] {
    if (held) release_profile_lock(*held);
  };
  auto entry = find_entry(pm, profile_id);
  if (!entry) {
    give_up();
    return std::unexpected(std::move(entry.error()));
  }
  if (auto ended = end_active_session(pm); !ended) {
    give_up();
    return std::unexpected(std::move(ended.error()));
  }
  LockResult<ProfileLockGuard> guard = held ? LockResult<ProfileLockGuard>(std::move(*held))
                                            : acquire_profile_lock(pm.data_dir(), entry->id);
  if (!guard) return std::unexpected(ProfileError::lock(std::move(guard.error())));
  ProfilePaths paths = profile_paths(pm.data_dir(), entry->id);
  if (auto st = prepare_folders(paths); !st) return std::unexpected(std::move(st.error()));
  auto manifest = ensure_identity_manifest(paths.manifest, entry->id, entry->slug, entry->display_name);
  if (!manifest) return std::unexpected(ProfileError::other(std::move(manifest.error())));

  auto registry = read_root_manifest(pm);
  if (!registry) return std::unexpected(ProfileError::spot(registry.error()));
  registry->dual_enabled = true;
  set_last_active_profile_id(*registry, entry->id);
  if (auto written = write_root_manifest(pm, *registry); !written) return std::unexpected(std::move(written.error()));

  if (auto st = journal(pm, TransitionPhase{.kind = TransitionPhase::DbMounted{.profile_id = entry->id}}); !st)
    return std::unexpected(std::move(st.error()));

  const auto& hooks = pm.hooks();
  if (hooks.set_profile_log_context) hooks.set_profile_log_context(entry->slug);
  if (hooks.init_crash_log) hooks.init_crash_log(paths.root);

  auto locked = try_lock_active_session(pm);
  if (!locked) return std::unexpected(std::move(locked.error()));
  **locked = ActiveProfileSession{.entry = std::move(*entry),
                                  .paths = std::move(paths),
                                  .manifest = std::move(*manifest),
                                  .lock_guard = std::move(*guard),
                                  .audio_outcome = audio_outcome};
  invalidate_cached_profile();
  return MountedProfile{.session = copy_of(***locked), .reserved = false, .audio_outcome = audio_outcome};
}

} // namespace

ProfileResult<MountedProfile> mount_profile(ProfileManager& pm, std::string_view profile_id, std::uint8_t audio_outcome) {
  return mount_with(pm, profile_id, audio_outcome, std::nullopt);
}

ProfileResult<MountedProfile> mount_profile(ProfileManager& pm, std::string_view profile_id, std::uint8_t audio_outcome,
                                            ProfileLockGuard held) {
  return mount_with(pm, profile_id, audio_outcome, std::move(held));
}

ProfileResult<void> finish_profile_switch(ProfileManager& pm, std::string_view profile_id) {
  if (auto st = journal(pm, TransitionPhase{.kind = TransitionPhase::Complete{.profile_id = std::string(profile_id)}}); !st)
    return st;
  (void)clear_switch_journal(pm.data_dir());
  (void)dismiss_ghost_recovery(pm);
  return {};
}

std::optional<GhostRecovery> read_dual_state(ProfileManager& pm) {
  auto locked = pm.ghost_slot().lock();
  if (!locked) return std::nullopt;
  return **locked;
}

void store_ghost_recovery(ProfileManager& pm, GhostRecovery ghost) {
  if (auto locked = pm.ghost_slot().lock()) **locked = std::move(ghost);
}

ProfileResult<void> dismiss_ghost_recovery(ProfileManager& pm) {
  if (auto st = clear_switch_journal(pm.data_dir()); !st)
    return std::unexpected(ProfileError::other(Error(st.error().to_string())));
  if (auto locked = pm.ghost_slot().lock()) (*locked)->reset();
  return {};
}

ProfileResult<void> leave_active_profile(ProfileManager& pm) {
  if (auto active = current_profile_session(pm); active && active->entry.kind == ProfileKind::Guest) {
    if (auto purged = purge_guest_workspace(pm, active->entry); !purged) return purged;
  }
  if (auto ended = end_active_session(pm); !ended) return ended;
  auto registry = read_root_manifest(pm);
  if (!registry) return std::unexpected(ProfileError::spot(registry.error()));
  set_last_active_profile_id(*registry, std::nullopt);
  if (auto written = write_root_manifest(pm, *registry); !written) return written;

  const auto& hooks = pm.hooks();
  if (hooks.set_profile_log_context) hooks.set_profile_log_context(std::nullopt);
  if (hooks.crash_base_folder) {
    if (auto base = hooks.crash_base_folder()) {
      std::error_code ec;
      make_private_directories(*base / "core", ec);
      if (hooks.set_log_file) hooks.set_log_file(*base / "core" / "crash_log.txt");
    }
  }
  return {};
}

ProfileResult<void> mark_dual_profiles_enabled(ProfileManager& pm) {
  auto registry = read_root_manifest(pm);
  if (!registry) return std::unexpected(ProfileError::spot(registry.error()));
  registry->dual_enabled = true;
  return write_root_manifest(pm, *registry);
}

ProfileResult<void> disable_dual_profiles(ProfileManager& pm) {
  auto registry = read_root_manifest(pm);
  if (!registry) return std::unexpected(ProfileError::spot(registry.error()));
  if (auto active = current_profile_session(pm)) set_last_active_profile_id(*registry, active->entry.id);
  registry->dual_enabled = false;
  return write_root_manifest(pm, *registry);
}

} // namespace vornix
