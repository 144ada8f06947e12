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
// Prefix full-text page (reader); a query without words gives the library page.
[[nodiscard]] Result<TracksPage> search_tracks_fts_page(Database& db, std::string_view query, std::uint64_t offset,
                                                        std::uint64_t limit);
// Full-text list, then a scored LIKE fallback; the whole library for an empty query.
[[nodiscard]] Result<std::vector<Track>> search_track_list(Database& db, std::string_view query);
// The paged search behind the front-end's search command.
[[nodiscard]] Result<TracksPage> search_library_tracks(Database& db, std::string_view query, std::uint64_t offset,
                                                       std::uint64_t limit);

// How many full-text matches the first tracks of a search are chosen from at most.
inline constexpr std::uint64_t kSearchRankBound = 1000;
// The first `limit` tracks of a search, without the total. Up to `bound` full-text matches they are those of
// search_library_tracks, in its order; past it, the best of the first `bound` matches in the index's order, by
// the words' column hits (title 12, artist 8, album 4, genre 2 for a word beginning a token), then the shortest
// title, artist and album, then the index's order. Ranking every match of a broad prefix costs a scan of all.
[[nodiscard]] Result<std::vector<Track>> search_library_first_tracks(Database& db, std::string_view query, std::uint64_t limit,
                                                                     std::uint64_t bound = kSearchRankBound);
// Its statements, for query plans: the bounded pass over the matches (?1 expression, ?2 bound + 1), the ranked
// page (?1 expression, ?2 limit, ?3 offset) and a candidate's track (?1 id).
[[nodiscard]] std::vector<std::string> search_first_tracks_statements();

[[nodiscard]] Result<std::int64_t> count_tracks_missing_from_fts(Database& db);
// Adds the rows of tracks that have none, one by one; returns how many were added.
[[nodiscard]] Result<std::uint64_t> repair_missing_fts_entries(Database& db);
// Refills the whole table and optimises it; returns the track count taken before.
[[nodiscard]] Result<std::int64_t> rebuild_fts_index(Database& db);

} // namespace vornix
