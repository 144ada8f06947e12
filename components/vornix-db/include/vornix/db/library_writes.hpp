#pragma once

// What tells the caches of library rows that the rows changed, whoever wrote them.

#include <cstdint>

namespace vornix {

// Any thread. Moves whenever a library handle opened by open_database writes rows that a library page
// shows (the tracks and their manual order): as the row changes, and again once its commit is visible
// to every other connection. A cache of such rows that compares it before and after a read never
// keeps what a reader saw before a commit.
[[nodiscard]] std::uint64_t library_rows_version();

} // namespace vornix
