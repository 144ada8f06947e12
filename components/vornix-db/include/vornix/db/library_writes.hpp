#pragma once

// What tells the caches of library rows that the rows changed, whoever wrote them.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/db/sql.hpp"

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

// A read transaction whose rows are exactly what the commits up to `version` wrote: none of this process's commits
// was between landing (where other connections read it) and publishing its row changes when it began. A reader under
// the library's lock always is; one on a handle of its own may place a page from an older one's anchor only so.
struct SettledRead {
  sql::Transaction tx;
  std::uint64_t version = 0;
};
// Any thread; `reader` is a connection in autocommit mode that no other thread uses meanwhile. Nothing when a
// commit stayed under way for a few tries (or the connection is already in a transaction): the caller reads without.
[[nodiscard]] Result<std::optional<SettledRead>> begin_settled_read(sql::Connection& reader);

// Tests: `seam` runs on the writer's thread whenever a commit of library rows has landed and not yet been
// published (null: nothing). The caller keeps it alive while set.
void set_commit_landed_seam(const std::function<void()>* seam);

} // namespace vornix
