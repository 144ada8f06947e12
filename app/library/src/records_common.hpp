#pragma once

// Shared steps of the records commands: the library lock with the shell's poisoned-lock text and the
// vault's incognito question. The vault's hidden tracks come from the shell's current_vault_filter,
// which takes the library lock itself: callers ask it before they lock.

#include "vornix/base/error.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/db/database.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/references.hpp"

namespace vornix::records {

inline Result<DbGuard> lock_library(AppState& state) {
  auto db = lock_db(state.db);
  if (!db) return fail(std::string(kPoisonedLock));
  return std::move(*db);
}

// Incognito is a mode of the vault, which keeps no state of its own yet: nothing is incognito.
inline bool incognito_active(const AppState&) { return false; }

} // namespace vornix::records
