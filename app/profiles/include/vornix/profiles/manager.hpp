#pragma once

// The profile manager: the process-wide owner of the active profile session, the notice of an
// interrupted switch and a cached copy of profiles.json, and the error of its operations.
//
// No profile operation waits for a lock it does not own briefly: spot_lock and the session slot are
// tried once and a held lock ends the operation with a PROFILE_BUSY text. The registry cache and the
// ghost-recovery slot are waited for; each is held only while a copy is made or replaced, and never
// while spot_lock or the session slot is tried. Lock order: spot_lock before the registry cache.

#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/profiles/journal.hpp"
#include "vornix/profiles/locks.hpp"
#include "vornix/profiles/manifest.hpp"
#include "vornix/profiles/paths.hpp"
#include "vornix/profiles/registry.hpp"
#include "vornix/profiles/session.hpp"

namespace vornix {

class EventSink;
struct Database;
namespace sql {
class Connection;
}

inline constexpr std::string_view kProfileManagerBusyText = "PROFILE_BUSY: ProfileManager ocupado — reintenta";
inline constexpr std::string_view kProfileSwitchPhaseEvent = "profile-switch-phase";
inline constexpr std::int64_t kProfileMmapBytes = 268'435'456;

// ---- errors -------------------------------------------------------------------------------------

class ProfileError {
public:
  enum class Kind : std::uint8_t { Busy, Spot, Lock, Other };

  static ProfileError busy() { return ProfileError(std::monostate{}); }
  static ProfileError spot(SpotError e) { return ProfileError(std::move(e)); }
  static ProfileError lock(LockError e) { return ProfileError(std::move(e)); }
  static ProfileError other(Error e) { return ProfileError(std::move(e)); }
  static ProfileError other(std::string message) { return ProfileError(Error(std::move(message))); }

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(value_.index()); }
  [[nodiscard]] const SpotError* spot_error() const { return std::get_if<SpotError>(&value_); }
  [[nodiscard]] const LockError* lock_error() const { return std::get_if<LockError>(&value_); }
  [[nodiscard]] const Error* other_error() const { return std::get_if<Error>(&value_); }

  // The front-end's text: the busy text, the SpotError's or LockError's text, or the outermost
  // message of an Other error without its causes.
  [[nodiscard]] std::string text() const&;
  [[nodiscard]] std::string text() &&;
  // With its causes, for logs.
  [[nodiscard]] Error to_error() const;

private:
  using Value = std::variant<std::monostate, SpotError, LockError, Error>;
  explicit ProfileError(Value v) : value_(std::move(v)) {}
  Value value_;
};

template <class T>
using ProfileResult = std::expected<T, ProfileError>;

// "PROFILE_PIN_REQUIRED: Se requiere el PIN del perfil" as an Other error.
[[nodiscard]] ProfileError pin_required_error();

// ---- the manager --------------------------------------------------------------------------------

struct ProfileManagerOptions {
  // Journal stamps, lock-outs of the PIN gate. nullptr: the real clock.
  const Clock* clock = nullptr;
  ProfileHooks hooks;
  // The file operations of profiles.json's saves and kept copies. nullptr: the real ones.
  const FileOps* files = nullptr;
};

class ProfileManager {
public:
  // Touches no file; all three slots start empty.
  explicit ProfileManager(std::filesystem::path data_dir, ProfileManagerOptions options = {});
  ProfileManager(const ProfileManager&) = delete;
  ProfileManager& operator=(const ProfileManager&) = delete;

  [[nodiscard]] const std::filesystem::path& data_dir() const { return data_dir_; }
  [[nodiscard]] const Clock& clock() const { return clock_ != nullptr ? *clock_ : system_clock(); }
  // How profiles.json is saved and kept aside: the options' file operations and clock.
  [[nodiscard]] FileEnv registry_files() const { return FileEnv{.ops = files_, .clock = &clock()}; }

  // The active session slot: tried only (try_lock_active_session, session.hpp).
  [[nodiscard]] SessionSlot& session_slot() { return session_; }
  // The ghost-recovery slot: waited for.
  [[nodiscard]] GhostSlot& ghost_slot() { return ghost_; }
  // Logs and breadcrumbs of the session steps.
  [[nodiscard]] ProfileHooks& hooks() { return hooks_; }
  [[nodiscard]] const ProfileHooks& hooks() const { return hooks_; }
  // The registry cache: waited for. A poisoned cache counts as empty and is never filled again.
  [[nodiscard]] Guarded<std::optional<ProfilesRegistry>>& registry_cache() { return cache_; }

private:
  std::filesystem::path data_dir_;
  const Clock* clock_;
  ProfileHooks hooks_;
  const FileOps* files_;
  SessionSlot session_;
  GhostSlot ghost_;
  Guarded<std::optional<ProfilesRegistry>> cache_;
};

// ---- registry through the manager ----------------------------------------------------------------

// Under spot_lock for reading: the cached copy, else profiles.json loaded (failure: Io "leer manifest
// SPOT") and cached. Busy/Poisoned at once when a writer holds spot_lock or it is poisoned.
[[nodiscard]] SpotResult<ProfilesRegistry> read_root_manifest(ProfileManager& manager);
// Under spot_lock for writing: saves and caches what was written. Busy/Poisoned become Spot; a failed
// save becomes Other "escribir manifest SPOT" and leaves file and cache as they were.
[[nodiscard]] ProfileResult<void> write_root_manifest(ProfileManager& manager, const ProfilesRegistry& registry);
void cache_root_manifest(ProfileManager& manager, const ProfilesRegistry& registry);
void invalidate_root_manifest_cache(ProfileManager& manager);

// ---- the rest -----------------------------------------------------------------------------------

// Sends "profile-switch-phase" {phase, detail?}; the detail key is left out without one. Never fails.
void emit_profile_switch_phase(EventSink* app, std::string_view phase, std::optional<std::string_view> detail = {});
[[nodiscard]] std::string profile_switch_phase_payload(std::string_view phase, std::optional<std::string_view> detail);

// "PRAGMA mmap_size=268435456;" on the connection; a failure is ignored.
void apply_mmap_pragma(sql::Connection& connection);
// On the writer and on the reader.
void apply_mmap_pragma(Database& db);

// Entries of kind standard.
[[nodiscard]] std::uint32_t count_standard_profiles(const std::vector<ProfileEntry>& entries);
[[nodiscard]] std::uint32_t count_standard_profiles(const ProfilesRegistry& registry);

} // namespace vornix
