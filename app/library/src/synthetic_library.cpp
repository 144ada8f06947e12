/*
 * Seeds the library with synthetic tracks in turns, locking the database anew for each one so that
 * others can use it in between. The stop check runs before a turn and the hook after it, both
 * outside the database lock. The hook is copied once at the start, so replacing it affects later
 * runs only.
 */
#include "vornix/library/synthetic_library.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "vornix/db/track_listings.hpp"

namespace vornix {
namespace {

struct Hooks {
  std::mutex mutex;
  SyntheticSeedHooks hooks;
};

Hooks& hooks() {
  static Hooks h;
  return h;
}

std::function<void(std::uint64_t)> between_turns() {
  auto& h = hooks();
  std::lock_guard lock(h.mutex);
  return h.hooks.between_turns;
}

} // namespace

void set_synthetic_seed_hooks(SyntheticSeedHooks next) {
  auto& h = hooks();
  std::lock_guard lock(h.mutex);
  h.hooks = std::move(next);
}

Result<std::uint64_t> seed_synthetic_library(const SharedDatabase& db, std::string_view prefix, std::uint64_t count,
                                             const std::function<bool()>& stopped) {
  if (!db) return fail("db lock: no hay base de datos abierta");
  const auto between = between_turns();
  for (std::uint64_t at = 0; at < count; at += kSyntheticRowsPerTurn) {
    // The answer counts the rows of the finished turns, which stay in the library.
    if (stopped && stopped()) return at;
    const std::uint64_t rows = std::min(kSyntheticRowsPerTurn, count - at);
    {
      // A poisoned lock fails with its text alone, as the command reports it.
      auto held = TRY(db->lock());
      TRY(seed_synthetic_tracks(*held, prefix, at, rows));
    }
    // Not called after the last turn.
    if (between && at + rows < count) between(at + rows);
  }
  return count;
}

} // namespace vornix
