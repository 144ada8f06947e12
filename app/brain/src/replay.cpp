/*
 * Completes a set of replay stores with a curator cursor writer that opens the brain database anew
 * and records the cursor as metadata.
 */
#include "vornix/brain/replay.hpp"

#include "vornix/brain/brain_db.hpp"
#include "vornix/brain/store.hpp"

namespace vornix {

CrossDbReplayStores brain_replay_stores(CrossDbReplayStores base) {
  base.store_curator_cursor = [](const std::filesystem::path& data_dir, std::string_view cursor) -> Status {
    auto brain = TRY(open_brain_db(data_dir));
    return set_brain_meta(brain, kCuratorCursorKey, cursor);
  };
  return base;
}

} // namespace vornix
