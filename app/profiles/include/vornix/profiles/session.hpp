#pragma once

// The active profile session and the steps a profile switch is built from: the PIN gate, the journal's
// start and completion, mounting a profile, leaving it for the identity gate, the ghost-recovery
// notice, and switching the dual-profile mode on and off.
//
// The ProfileManager (manager.hpp) holds one SessionSlot, one GhostSlot and the ProfileHooks:
//   pm.data_dir(), pm.session_slot(), pm.ghost_slot(), pm.hooks().
// The session mutex is only ever tried: a held one gives ProfileError::Busy at once, a poisoned one
// ProfileError::Other("active session lock poisoned"). The ghost slot's mutex is waited for.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vornix/base/error.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/profiles/journal.hpp"
#include "vornix/profiles/locks.hpp"
#include "vornix/profiles/manifest.hpp"
#include "vornix/profiles/paths.hpp"
#include "vornix/profiles/registry.hpp"

namespace vornix {

class ProfileManager;
class ProfileError;

inline constexpr std::string_view kSessionPoisonedText = "active session lock poisoned";

// What the session slot holds while a profile is active.
struct ActiveProfileSession {
  ProfileEntry entry;
  ProfilePaths paths;
  IdentityManifest manifest;
  ProfileLockGuard lock_guard;
  // The caller's audio hand-over outcome given to mount_profile, carried through unchanged.
  std::uint8_t audio_outcome = 0;
};

// The copy handed out by current_profile_session (no lock guard).
struct ProfileSession {
  ProfileEntry entry;
  ProfilePaths paths;
  IdentityManifest manifest;
  std::uint8_t audio_outcome = 0;

  friend bool operator==(const ProfileSession&, const ProfileSession&) = default;
};

// A slot whose mutex is only tried. A holder that leaves by an exception poisons it for good.
class SessionSlot {
public:
  enum class Failure : std::uint8_t { Busy, Poisoned };

  class Locked {
  public:
    Locked(Locked&& o) noexcept
        : slot_(std::exchange(o.slot_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
    Locked& operator=(Locked&&) = delete;
    ~Locked() {
      if (slot_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) slot_->poisoned_ = true;
    }
    std::optional<ActiveProfileSession>& operator*() const { return slot_->session_; }
    std::optional<ActiveProfileSession>* operator->() const { return &slot_->session_; }

  private:
    friend class SessionSlot;
    Locked(SessionSlot* s, std::unique_lock<std::mutex> l)
        : slot_(s), lock_(std::move(l)), exceptions_(std::uncaught_exceptions()) {}
    SessionSlot* slot_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Any thread; never waits.
  [[nodiscard]] std::expected<Locked, Failure> try_lock() {
    std::unique_lock<std::mutex> l(mutex_, std::try_to_lock);
    if (!l.owns_lock()) return std::unexpected(Failure::Busy);
    if (poisoned_) return std::unexpected(Failure::Poisoned);
    return Locked(this, std::move(l));
  }

private:
  std::mutex mutex_;
  bool poisoned_ = false; // written only under mutex_
  std::optional<ActiveProfileSession> session_;
};

using GhostSlot = Guarded<std::optional<GhostRecovery>>;

// Neighbours the session steps call; each may be empty (then the step is skipped).
struct ProfileHooks {
  // Telemetry breadcrumb (tag, message).
  std::function<void(std::string_view, std::string_view)> breadcrumb;
  // Log tag of the active profile (its slug), none at the identity gate.
  std::function<void(std::optional<std::string>)> set_profile_log_context;
  // Points the crash log at {folder}/logs/crash_log.txt.
  std::function<void(const std::filesystem::path&)> init_crash_log;
  // Points the log at this file (used with {base}/core/crash_log.txt when leaving a profile).
  std::function<void(const std::filesystem::path&)> set_log_file;
  // The crash handler's base folder, when start-up recorded one.
  std::function<std::optional<std::filesystem::path>()> crash_base_folder;
};

// ---- the session slot -----------------------------------------------------------------------

// Busy → ProfileError::Busy; poisoned → ProfileError::Other("active session lock poisoned").
[[nodiscard]] std::expected<SessionSlot::Locked, ProfileError> try_lock_active_session(ProfileManager& pm);
// None also while the mutex is held by someone else, or poisoned.
[[nodiscard]] std::optional<ProfileSession> current_profile_session(ProfileManager& pm);
// Empties the slot and releases the profile lock (its file deleted, failure ignored).
[[nodiscard]] std::expected<void, ProfileError> end_active_session(ProfileManager& pm);

// ---- switch steps ---------------------------------------------------------------------------

// Start-up reopening: lock, paths, identity manifest, session. No registry, journal or log change.
[[nodiscard]] std::expected<void, ProfileError> activate_startup_profile(ProfileManager& pm, std::string_view profile_id);
// The target exists and, when its vault has a PIN, the PIN is given and right. Creates the profile's
// folders. Changes nothing else. `pin_check` replaces verify_profile_pin when given (the rate-limited
// check of the gates); it answers match / mismatch / error like verify_profile_pin.
using PinCheck = std::function<Result<bool>(const ProfileEntry&, const ProfilePaths&, std::string_view pin)>;
[[nodiscard]] std::expected<void, ProfileError> verify_profile_gate(ProfileManager& pm, std::string_view profile_id,
                                                                    std::optional<std::string_view> pin,
                                                                    const PinCheck& pin_check = {});
// The journal's start line: from the active profile (or none) to the target.
[[nodiscard]] std::expected<void, ProfileError> journal_switch_start(ProfileManager& pm, std::string_view target_id);

struct MountedProfile {
  ProfileSession session;
  bool reserved = false; // always false
  std::uint8_t audio_outcome = 0;
};
// Ends the old session, locks the target, prepares its folders and manifest, records it in the
// registry (dual on, last active), appends db_mounted, points the logs at it and stores the session.
[[nodiscard]] std::expected<MountedProfile, ProfileError> mount_profile(ProfileManager& pm, std::string_view profile_id,
                                                                        std::uint8_t audio_outcome);
// The same with the target's lock already held by the caller, who takes it before recording anything.
[[nodiscard]] std::expected<MountedProfile, ProfileError> mount_profile(ProfileManager& pm, std::string_view profile_id,
                                                                        std::uint8_t audio_outcome, ProfileLockGuard held);
// Appends complete, then clears the journal and the ghost notice (those two failures ignored).
[[nodiscard]] std::expected<void, ProfileError> finish_profile_switch(ProfileManager& pm, std::string_view profile_id);

[[nodiscard]] std::optional<GhostRecovery> read_dual_state(ProfileManager& pm);
// Stores the notice (nothing when the slot is poisoned).
void store_ghost_recovery(ProfileManager& pm, GhostRecovery ghost);
// Deletes the journal (its failure is returned, the notice stays), then clears the notice.
[[nodiscard]] std::expected<void, ProfileError> dismiss_ghost_recovery(ProfileManager& pm);

// Purges an active guest, ends the session, clears last_active_profile_id, resets the log context.
[[nodiscard]] std::expected<void, ProfileError> leave_active_profile(ProfileManager& pm);

[[nodiscard]] std::expected<void, ProfileError> mark_dual_profiles_enabled(ProfileManager& pm);
[[nodiscard]] std::expected<void, ProfileError> disable_dual_profiles(ProfileManager& pm);

} // namespace vornix
