#pragma once

// The brain's share of the cross-database journal replay: storing the curator cursor of an
// interrupted affinity step in the folder's brain.

#include "vornix/profiles/cross_db_journal.hpp"

namespace vornix {

// store_curator_cursor filled; the insights and crates members as the caller set them.
[[nodiscard]] CrossDbReplayStores brain_replay_stores(CrossDbReplayStores base = {});

} // namespace vornix
