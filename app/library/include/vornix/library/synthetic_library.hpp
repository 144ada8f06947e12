#pragma once
// The synthetic library of the benchmarks, seeded in short turns of the library lock so that the window's
// commands get the library between them.

#include <cstdint>
#include <functional>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/db/database.hpp"

namespace vornix {

// Rows each turn inserts and commits under one hold of the library lock.
inline constexpr std::uint64_t kSyntheticRowsPerTurn = 1000;

// Told, with the library lock released, how many rows the turns so far asked for; called after every turn
// but the last.
struct SyntheticSeedHooks {
  std::function<void(std::uint64_t seeded)> between_turns;
};
// Replaces the process-wide hooks (tests). Any thread.
void set_synthetic_seed_hooks(SyntheticSeedHooks hooks);

// Any thread; not the command thread, whose commands wait for nothing this long. The rows of
// seed_synthetic_tracks for i from 0 to count - 1, kSyntheticRowsPerTurn at a time, each turn its own
// transaction. A failed turn ends the seed with its error (kPoisonedLock alone for a poisoned lock); the turns
// before it stay committed. `stopped`, asked before every turn, ends the seed early (the program quits).
// Returns the rows seeded: count, or fewer when stopped.
[[nodiscard]] Result<std::uint64_t> seed_synthetic_library(const SharedDatabase& db, std::string_view prefix, std::uint64_t count,
                                                           const std::function<bool()>& stopped = {});

} // namespace vornix
