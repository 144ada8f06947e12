#pragma once

// The synthetic engine status records the two encoder scenarios feed in.

#include "vornix/oxe_engine/status.hpp"

namespace vornix {

// Status A: the playback delta's input (position set per repetition).
[[nodiscard]] OxeStatusReport delta_status();
// Status B: the binary hot path's input.
[[nodiscard]] OxeStatusReport hotpath_status();

} // namespace vornix
