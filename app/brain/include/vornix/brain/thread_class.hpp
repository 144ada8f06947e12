#pragma once

// Thread priorities of the brain's threads: the class its name gives (the workers' frame) and the
// "lowest normal" level the brain threads lower themselves to. A refusal (no right to raise) is ignored.

#include <string_view>

#include "vornix/workers/workers.hpp"

namespace vornix {

void lower_to_lowest_normal();

} // namespace vornix
