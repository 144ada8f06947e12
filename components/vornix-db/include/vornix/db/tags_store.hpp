#pragma once

// The semantic tag dictionary (keyword -> category, table `tag_dictionary`) and each track's
// categories in `tracks.semantic_tags`. That column holds NULL (never tagged), or a compact JSON
// array of category names; "[]" means tagged and nothing found; the empty text counts as untagged.
//
// Every operation takes a connection of the library database already locked by its caller; those
// that write need the writer. Errors are SQLite's own, without a label of their own.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix {

namespace sql {
class Connection;
}

struct TagDictionaryEntry {
  std::string_view keyword;
  std::string_view category;
};

// The 60 built-in pairs, in insertion order.
[[nodiscard]] std::span<const TagDictionaryEntry> tag_dictionary_seed();

// Schema step: the table and its index (errors labelled "migrate tag_dictionary"), the seed when the
// table is empty (never completed or re-seeded otherwise), and the column tracks.semantic_tags.
Status create_tag_dictionary(sql::Connection& w);

// Every (keyword, category) pair, longest keyword first.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> load_tag_dictionary(sql::Connection& c);

// Stores the list as written (no de-duplication); an empty list stores "[]". An unknown id is no error.
[[nodiscard]] Status set_track_semantic_tags(sql::Connection& w, std::string_view track_id,
                                             std::span<const std::string> tags);

// The stored text read back: empty for NULL, blank or anything but a JSON array of strings. Never fails.
[[nodiscard]] std::vector<std::string> parse_semantic_tags_column(const std::optional<std::string>& column);

// The text a track row writer stores: none (NULL) for an empty list, else the compact array.
[[nodiscard]] std::optional<std::string> semantic_tags_to_json(std::span<const std::string> tags);

struct UntaggedTrack {
  std::string id;
  std::string title;
  std::string artist;
  std::string album;
  std::optional<std::string> genre;
};

// Present tracks never tagged, oldest created_at first.
[[nodiscard]] Result<std::vector<UntaggedTrack>> list_untagged_tracks(sql::Connection& c, std::int64_t limit);
[[nodiscard]] Result<std::uint32_t> count_untagged_tracks(sql::Connection& c);

} // namespace vornix
