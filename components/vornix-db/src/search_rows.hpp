#pragma once

// The rows of tracks_fts. The table keys rows by its own rowid and keeps track_id unindexed, so
// finding one track's row by track_id alone scans the whole table. Each row is therefore written
// under a rowid derived from its track id; a lookup goes straight to that rowid and falls back to
// the scan only when two ids share a rowid.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"

namespace vornix {
namespace sql {
class Connection;
}

[[nodiscard]] std::int64_t search_rowid(std::string_view track_id);

struct SearchRow {
  std::string_view track_id, title, artist, album, genre;
};

// The text of the row's joined column: joined_search_text of the title, artist, album and genre that have
// punctuation inside a word, in that order.
[[nodiscard]] std::string joined_search_words(const std::array<std::string_view, 4>& texts);

[[nodiscard]] Status insert_search_row(sql::Connection& conn, const SearchRow& row);
// The row of the track as stored in tracks (nothing when there is no such track).
[[nodiscard]] Status insert_search_row_of_track(sql::Connection& conn, std::string_view track_id);
[[nodiscard]] Status delete_search_row(sql::Connection& conn, std::string_view track_id);
[[nodiscard]] Result<bool> has_search_row(sql::Connection& conn, std::string_view track_id);
// One row for every track, from the tracks table (the table is expected empty).
[[nodiscard]] Status fill_search_rows(sql::Connection& conn);

} // namespace vornix
