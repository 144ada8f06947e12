/*
 * Turns a stored identity document into a view holding the public fields plus, about recovery,
 * only a flag and a hint, and wraps library access for identity work. A lookup loads the document
 * first and goes to the database only when there is none, to take the name from the local profile.
 */
#include "vornix/identity/view.hpp"

#include <sodium.h>

#include "vornix/db/library_reader.hpp"
#include "vornix/db/profile_store.hpp"
#include "vornix/identity/keys.hpp"
#include "vornix/identity/store.hpp"

namespace vornix {

IdentityView identity_view(VornixIdentityDocument&& doc) {
  VornixIdentityDocument d = std::move(doc);
  IdentityView v;
  static_cast<IdentityPublicFields&>(v) = std::move(static_cast<IdentityPublicFields&>(d));
  v.has_recovery_key = d.recovery.export_key_wrap_recovery.has_value();
  v.recovery_key_hint = std::move(d.recovery.recovery_key_hint);
  // Zeroed before d is destroyed, because releasing memory does not erase the bytes in it.
  sodium_memzero(d.private_key.data(), d.private_key.size());
  return v;
}

Result<DbGuard> lock_library_for_identity(const SharedDatabase& db) {
  if (!db) return fail(std::string(kPoisonedLock));
  auto guard = lock_db(db);
  if (!guard) return fail(std::string(kPoisonedLock));
  return std::move(*guard);
}

LibraryTurns library_turns(const SharedDatabase& db) {
  return [db](const LibraryStep& step) -> Status {
    if (!db) return fail(std::string(kPoisonedLock));
    return TRY(library_turn(*db, step));
  };
}

LibraryTurns library_turns(Database& held) {
  // No lock is taken here: the caller must keep the database and its guard alive for as long as
  // the returned function is used.
  return [&held](const LibraryStep& step) { return step(held); };
}

Result<IdentityView> ensure_vornix_identity(const std::filesystem::path& data_dir, const SharedDatabase& db) {
  auto guard = TRY(lock_library_for_identity(db));
  auto profile = TRY(get_local_profile(*guard));
  if (!profile) return fail("crea un perfil Vornix primero");
  auto doc = TRY(ensure_identity(data_dir, profile->display_name));
  return identity_view(std::move(doc));
}

Result<std::optional<IdentityView>> get_vornix_identity(const std::filesystem::path& data_dir, const SharedDatabase& db) {
  if (auto doc = TRY(load_identity(data_dir))) return std::optional<IdentityView>(identity_view(std::move(*doc)));
  std::optional<LocalProfile> profile;
  {
    // The inner scope drops the guard before ensure_identity starts its own work.
    auto guard = TRY(lock_library_for_identity(db));
    profile = TRY(get_local_profile(*guard));
  }
  if (!profile) return std::optional<IdentityView>{};
  auto doc = TRY(ensure_identity(data_dir, profile->display_name));
  return std::optional<IdentityView>(identity_view(std::move(doc)));
}

} // namespace vornix
