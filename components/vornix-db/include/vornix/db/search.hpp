#pragma once

// Library search over the full-text table `tracks_fts` with a LIKE fallback, and the upkeep
// of that table. The handle is locked by the caller.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/db/track_store.hpp"

namespace vornix {

struct Database;
class TrackFilter;

// The most words a paged search takes: each is a bit of the memo's match mask, and past them a search would leave
// the memo for the table, whose cost grows with every word times every track. A longer query is refused with
// kTooManySearchWords.
inline constexpr std::size_t kMaxSearchWords = 64;
inline constexpr std::string_view kTooManySearchWords = "IPC: la búsqueda admite hasta 64 palabras";

// MATCH expressions built from the query's words (letters and digits only, lower-cased): whole tokens ("a" "b")
// or prefixes ("a"* "b"*). A word the index splits is its pieces as a phrase or its joined form, which the index
// holds too: "ac/dc" is ("ac dc"* OR "acdc"*), and a last piece of one letter is whole ("don t" OR "dont"*).
// Empty when the query has no words.
[[nodiscard]] std::string fts_match_expression(std::string_view query, bool prefix);

// Whole-token full-text list, best match first, at most 250 (writer), without the tracks `hidden` keeps out (left
// out before the 250 are taken). Context "búsqueda FTS".
[[nodiscard]] Result<std::vector<Track>> search_tracks_fts(Database& db, std::string_view query,
                                                           const TrackFilter* hidden = nullptr);
// Prefix full-text page (reader), best match first, `total` every match; a query without words finds nothing.
// Answered from the handle's search memo (search_memo_facts) when it can, else from the full-text table. With
// `hidden` (the locked vault's filter) its tracks are left out before the page is cut and `total` counts only the rest.
[[nodiscard]] Result<TracksPage> search_tracks_fts_page(Database& db, std::string_view query, std::uint64_t offset,
                                                        std::uint64_t limit, const TrackFilter* hidden = nullptr);
// Full-text list, then a scored LIKE fallback, at most 250, both without the tracks `hidden` keeps out (left out
// before the 250 are taken); the whole library for an empty query (which the caller filters). More than
// kMaxSearchWords words are refused.
[[nodiscard]] Result<std::vector<Track>> search_track_list(Database& db, std::string_view query,
                                                           const TrackFilter* hidden = nullptr);
// The paged search behind the front-end's search box and the global search: the library page for an empty
// query, nothing for a query without words, the prefix full-text page when it finds anything, else the
// scored LIKE page. Every page of every match is reachable and `total` counts them all. With `hidden` (the locked
// vault's filter) its tracks are no match: left out before the page is cut, and not counted. More than
// kMaxSearchWords words are refused with kTooManySearchWords.
[[nodiscard]] Result<TracksPage> search_library_tracks(Database& db, std::string_view query, std::uint64_t offset,
                                                       std::uint64_t limit, const TrackFilter* hidden = nullptr);

// Reads the library into the search memo of `library`'s handle now, so that the first search does not: on a
// read-only handle of its own, the library's lock taken only to begin the read and to hand the memo over. Nothing
// is done when the memo already holds the library; the memo is left empty (the first search reads the library, as
// without it) when another process wrote the file meanwhile. For a start-up task, off the command thread.
struct SearchMemoWarmSeams {
  std::function<void()> while_reading; // tests: runs while the library is read, its lock free
};
[[nodiscard]] Status warm_search_memo(Guarded<Database>& library, const SearchMemoWarmSeams& seams = {});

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
