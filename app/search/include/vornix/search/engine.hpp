#pragma once

// The global search: the built-in settings and commands ranked by a small fixed scheme (word prefixes
// through the trie 900, the whole query inside the texts 950 or 820, fuzzy hits on the label and the
// hint), and the library's first tracks, as one list of groups: settings, commands, tracks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/db/track.hpp"
#include "vornix/search/static_index.hpp"
#include "vornix/search/trie.hpp"

namespace vornix {

struct Database;
class TrackFilter;

enum class SearchHitKind : std::uint32_t { Setting = 0, Command = 1, Track = 2 };

struct GlobalSearchHit {
  SearchHitKind kind = SearchHitKind::Setting;
  std::string id;
  std::string title;
  std::optional<std::string> subtitle;
  std::optional<std::string> section; // settings only
  std::int64_t score = 0;
  std::optional<Track> track; // track hits only
};

struct GlobalSearchResponse {
  std::vector<GlobalSearchHit> results;
  std::uint64_t elapsed_ms = 0;
};

struct StaticSearchIndex {
  std::vector<StaticIndexEntry> entries;
  SearchTrie trie;
};

// Entries collected for one query word at most.
inline constexpr std::size_t kWordPassCap = 48;

// (label, hint) in English when lang is exactly "en", else in Spanish.
[[nodiscard]] std::pair<std::string_view, std::string_view> localized_texts(const StaticIndexEntry& entry, std::string_view lang);

// Entries and trie over the given entries' words (labels' and hints' words, keywords whole, the id).
[[nodiscard]] StaticSearchIndex build_static_index(std::vector<StaticIndexEntry> entries);
// The same over the built-in text.
[[nodiscard]] StaticSearchIndex build_static_index();

// The process-wide index, built by the first caller; later callers read the same one.
[[nodiscard]] const StaticSearchIndex& static_search_index();

// The scored settings and commands of one query, before the tracks (Database not needed).
[[nodiscard]] std::vector<GlobalSearchHit> search_static_index(const StaticSearchIndex& index, std::string_view query,
                                                               std::string_view lang, std::uint64_t limit_settings,
                                                               std::uint64_t limit_commands);

// The whole search. The caller holds the library database locked for the call. The tracks `hidden` (the locked
// vault's filter) keeps out are no match: the track hits are the first `limit_tracks` of the others.
[[nodiscard]] Result<GlobalSearchResponse> global_search(Database& db, std::string_view query, std::string_view lang,
                                                         std::uint64_t limit_settings, std::uint64_t limit_commands,
                                                         std::uint64_t limit_tracks, const TrackFilter* hidden = nullptr);

} // namespace vornix
