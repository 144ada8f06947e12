#include "vornix/profiles/manager.hpp"

#include <fmt/format.h>

#include "vornix/db/database.hpp"
#include "vornix/db/sql.hpp"
#include "vornix/emit/emit.hpp"

namespace vornix {

namespace fs = std::filesystem;

std::string ProfileError::text() const& {
  switch (kind()) {
  case Kind::Busy: return std::string(kProfileManagerBusyText);
  case Kind::Spot: return std::get<SpotError>(value_).text();
  case Kind::Lock: return std::get<LockError>(value_).text();
  case Kind::Other: return std::get<Error>(value_).message();
  }
  return {};
}

// The cast makes the object a const lvalue and so picks the other overload; without it this
// function would call itself.
std::string ProfileError::text() && { return static_cast<const ProfileError&>(*this).text(); }

Error ProfileError::to_error() const {
  switch (kind()) {
  case Kind::Busy: return Error(std::string(kProfileManagerBusyText));
  case Kind::Spot: return std::get<SpotError>(value_).to_error();
  case Kind::Lock: return std::get<LockError>(value_).to_error();
  case Kind::Other: return std::get<Error>(value_);
  }
  return {};
}

ProfileError pin_required_error() {
  return ProfileError::other(std::string("PROFILE_PIN_REQUIRED: Se requiere el PIN del perfil"));
}

ProfileManager::ProfileManager(fs::path data_dir, ProfileManagerOptions options)
    : data_dir_(std::move(data_dir)), clock_(options.clock), hooks_(std::move(options.hooks)), files_(options.files) {}

SpotResult<ProfilesRegistry> read_root_manifest(ProfileManager& manager) {
  auto guard = spot_lock().try_read();
  if (!guard) return std::unexpected(guard.error());
  {
    // The inner block lets go of the cache lock before the load, because cache_root_manifest locks
    // the same cache again.
    auto cache = manager.registry_cache().lock();
    // The dereferences go through the lock result, the guard and the optional, in that order. The
    // registry is returned as a copy, so callers don't share the cached one.
    if (cache && **cache) return ***cache;
  }
  auto loaded = load_profiles_registry(manager.data_dir());
  if (!loaded) return std::unexpected(SpotError::io(loaded.error(), kSpotReadContext));
  // Has to come before the return, which moves the registry out.
  cache_root_manifest(manager, *loaded);
  return std::move(*loaded);
}

ProfileResult<void> write_root_manifest(ProfileManager& manager, const ProfilesRegistry& registry) {
  auto guard = spot_lock().try_write();
  if (!guard) return std::unexpected(ProfileError::spot(guard.error()));
  if (auto st = save_profiles_registry(manager.data_dir(), registry, manager.registry_files()); !st)
    return std::unexpected(ProfileError::other(st.error().context(std::string(kSpotWriteContext))));
  cache_root_manifest(manager, registry);
  return {};
}

void cache_root_manifest(ProfileManager& manager, const ProfilesRegistry& registry) {
  if (auto cache = manager.registry_cache().lock()) **cache = registry;
}

void invalidate_root_manifest_cache(ProfileManager& manager) {
  // Empties the optional, so the next read_root_manifest goes to disk.
  if (auto cache = manager.registry_cache().lock()) (*cache)->reset();
}

std::string profile_switch_phase_payload(std::string_view phase, std::optional<std::string_view> detail) {
  json::Writer w;
  w.begin_object();
  w.key("phase");
  w.string(phase);
  // Without a detail the key is left out, not written as null: {"phase":"x"} against
  // {"phase":"x","detail":"y"}.
  if (detail) {
    w.key("detail");
    w.string(*detail);
  }
  w.end_object();
  return w.take();
}

void emit_profile_switch_phase(EventSink* app, std::string_view phase, std::optional<std::string_view> detail) {
  // A null sink is allowed and makes this a no-op. The result of emitting is dropped below, so a
  // failed event doesn't reach the caller.
  if (app == nullptr) return;
  (void)emit_json_text(*app, kProfileSwitchPhaseEvent, profile_switch_phase_payload(phase, detail));
}

void apply_mmap_pragma(sql::Connection& connection) {
  if (!connection.is_open()) return;
  (void)connection.execute_batch(fmt::format("PRAGMA mmap_size={};", kProfileMmapBytes));
}

void apply_mmap_pragma(Database& db) {
  apply_mmap_pragma(db.writer);
  apply_mmap_pragma(db.reader);
}

// Entries of other kinds are not counted; an empty list gives 0.
std::uint32_t count_standard_profiles(const std::vector<ProfileEntry>& entries) {
  std::uint32_t n = 0;
  for (const auto& e : entries)
    if (e.kind == ProfileKind::Standard) ++n;
  return n;
}

std::uint32_t count_standard_profiles(const ProfilesRegistry& registry) { return count_standard_profiles(registry.profiles); }

} // namespace vornix
