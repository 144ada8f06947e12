#pragma once

// Tidying the titles and artists of the whole library: bracketed tags and parenthesised video or
// audio remarks (lower-case words only) go, doubled spaces are halved, the ends trimmed, and by
// default every word is put in title case. TikTok tracks are left alone; an empty result is never
// written. Pure text helpers are safe on any thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "vornix/base/error.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/base/json.hpp"

namespace vornix {

struct Database;

// Removes "[…]" groups, then "(…)" groups whose text holds official, video, audio, lyric, hd, 4k or
// visualizer (case-sensitive, also inside a word); then replaces each "  " by " " in one pass; trims.
[[nodiscard]] std::string clean_metadata_text(std::string_view text);
// Words split at Unicode white space, each with its first character upper-cased (full mapping) and
// the rest lower-cased, joined by single spaces.
[[nodiscard]] std::string title_case_words(std::string_view text);

struct MetadataCleanCounts {
  std::uint64_t tracks_updated = 0;
  std::uint64_t titles_cleaned = 0;
  std::uint64_t artists_cleaned = 0;

  friend bool operator==(const MetadataCleanCounts&, const MetadataCleanCounts&) = default;
};

// Tracks read and cleaned in one hold of the library (one transaction): the library is free between two turns, so
// that a page or a play never waits behind the whole library.
inline constexpr std::size_t kTracksPerCleanTurn = 200;

// Tests: runs between two turns, with the library's lock released.
struct CleanTurns {
  std::function<void()> between_turns;
};

// Cleans every track, in id order, in turns of kTracksPerCleanTurn tracks under the database lock. A track added
// or changed meanwhile is cleaned when its id comes after the last one done. Errors: the poisoned lock's text; a
// failed read or update's text (the turns before it stay written, the failed turn is rolled back).
[[nodiscard]] Result<MetadataCleanCounts> batch_clean_metadata(Guarded<Database>& db, bool title_case,
                                                               const CleanTurns& turns = {});

} // namespace vornix

namespace vornix::json {

template <>
struct Record<MetadataCleanCounts> {
  static constexpr std::string_view name = "MetadataCleanCounts";
  static constexpr auto fields = std::tuple{required("tracksUpdated", &MetadataCleanCounts::tracks_updated),
                                            required("titlesCleaned", &MetadataCleanCounts::titles_cleaned),
                                            required("artistsCleaned", &MetadataCleanCounts::artists_cleaned)};
};

} // namespace vornix::json
