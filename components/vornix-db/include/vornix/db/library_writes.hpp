#pragma once

// What tells the caches of library rows that the rows changed, whoever wrote them.

#include <cstdint>
#include <vector>

namespace vornix {

// Any thread. Moves whenever a library handle opened by open_database writes rows that a library page
// shows (the tracks and their manual order): as the row changes, and again once its commit is visible
// to every other connection. A cache of such rows that compares it before and after a read never
// keeps what a reader saw before a commit.
[[nodiscard]] std::uint64_t library_rows_version();

// What the commits since a version wrote of those rows, read together with the version they bring a reader to.
struct LibraryRowChanges {
  std::uint64_t version = 0;
  // False when the kept log no longer reaches back that far: the reader reads everything again.
  bool complete = true;
  // The rowids of `tracks` inserted, changed or deleted, ascending, each once.
  std::vector<std::int64_t> track_rowids;
  // A row of the manual order (`user_sort_order`) changed.
  bool order_changed = false;
};
// Any thread. A reader keeps the `version` it got with what it read; a commit after that comes with a later
// one. A row changed in a transaction that was rolled back may be named: reading it again finds it unchanged.
[[nodiscard]] LibraryRowChanges library_rows_changed_since(std::uint64_t since);

} // namespace vornix
