#pragma once

// Thread priorities of the background workers, as per-thread nice values: the class a thread's name
// gives (0 highest .. 3 idle, the idle class as SCHED_IDLE), and the "lowest normal" level the brain
// threads lower themselves to. A refusal (no right to raise) is ignored.

#include <string_view>

namespace vornix {

// 0 for "oxe-audio", 1 "playback-delta", 3 "l1-prefetch", "sha", "hash", "sentinel", "lyrics" or
// "ingest", 2 otherwise; the name is lower-cased first.
[[nodiscard]] int thread_name_class(std::string_view name);
void apply_thread_class(std::string_view name);
void lower_to_lowest_normal();

} // namespace vornix
