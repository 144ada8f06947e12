#pragma once

// Library search over the full-text table `tracks_fts` with a LIKE fallback, and the upkeep
// of that table. The handle is locked by the caller.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/db/track_store.hpp"

namespace vornix {

struct Database;

// MATCH expressions built from the query's words (letters and digits only, lower-cased):
// whole tokens ("a" "b") or prefixes ("a"* "b"*). Empty when the query has no words.
[[nodiscard]] std::string fts_match_expression(std::string_view query, bool prefix);

// Whole-token full-text list, best match first, at most 250 (writer). Context "búsqueda FTS".
[[nodiscard]] Result<std::vector<Track>> search_tracks_fts(Database& db, std::string_view query);
// Prefix full-text page (reader), best match first, `total` every match; a query without words finds nothing.
// Answered from the handle's search memo (search_memo_facts) when it can, else from the full-text table.
[[nodiscard]] Result<TracksPage> search_tracks_fts_page(Database& db, std::string_view query, std::uint64_t offset,
                                                        std::uint64_t limit);
// Full-text list, then a scored LIKE fallback, at most 250; the whole library for an empty query.
[[nodiscard]] Result<std::vector<Track>> search_track_list(Database& db, std::string_view query);
// The paged search behind the front-end's search box and the global search: the library page for an empty
// query, nothing for a query without words, the prefix full-text page when it finds anything, else the
// scored LIKE page. Every page of every match is reachable and `total` counts them all.
[[nodiscard]] Result<TracksPage> search_library_tracks(Database& db, std::string_view query, std::uint64_t offset,
                                                       std::uint64_t limit);

// What the search keeps of the library in memory beside the handle: read on the first search, then following
// the rows the handle writes.
struct SearchMemoFacts {
  std::uint64_t tracks = 0;
  std::uint64_t terms = 0;
  std::uint64_t bytes = 0;
  std::uint64_t whole_reads = 0; // times the whole tracks table was read
  std::uint64_t rows_reread = 0; // written rows read again one by one
};
[[nodiscard]] SearchMemoFacts search_memo_facts(const Database& db);

[[nodiscard]] Result<std::int64_t> count_tracks_missing_from_fts(Database& db);
// Adds the rows of tracks that have none, one by one; returns how many were added.
[[nodiscard]] Result<std::uint64_t> repair_missing_fts_entries(Database& db);
// Refills the whole table and optimises it; returns the track count taken before.
[[nodiscard]] Result<std::int64_t> rebuild_fts_index(Database& db);

} // namespace vornix
