#pragma once

// The track queries of smart crates: a filter becomes a condition over `tracks t` whose text is
// made only of fixed fragments and "?" placeholders, with every value bound in order. The tempo,
// key, loudness and missing-file terms are written exactly as the partial indexes
// idx_tracks_bpm_active, idx_tracks_musical_key_active and idx_tracks_replaygain_lufs_active,
// so that SQLite can use them.
//
// Every query takes the handle already locked by its caller. Often-skipped track ids come from
// the listening database; the caller loads them whenever the filter sets highSkip or
// excludeHighSkip (absent and empty behave alike). Errors are SQLite's own, without a label.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/db/crates_filter.hpp"
#include "vornix/db/rows.hpp"
#include "vornix/db/track.hpp"

namespace vornix {

struct Database;
class TrackFilter;
namespace json {
class Writer;
}

using SkipIds = std::optional<std::vector<std::string>>;

inline constexpr std::uint64_t kCratePageMaxLimit = 2000;
inline constexpr std::uint64_t kCrateCandidateMaxLimit = 4000;

// The condition of a filter alone (no WHERE, no skip clause). Tags match one whole element of the
// stored JSON array, ASCII case ignored; "%" and "_" inside a tag match themselves. Pure.
[[nodiscard]] SqlCondition build_smart_crate_where(const SmartCrateFilter& filter);

// build_smart_crate_where followed by the often-skipped id clause of the filter's flags.
[[nodiscard]] SqlCondition build_smart_crate_condition(const SmartCrateFilter& filter, const SkipIds& skip_ids);

struct SmartCrateTracksPage {
  std::vector<Track> tracks;
  std::uint64_t total = 0;  // every matching track
  std::uint64_t offset = 0; // the offset used: never beyond total
  std::uint64_t limit = 0;  // the limit used: 1 .. 2000
  std::vector<std::string> expanded_keys;
};

struct CrateCandidate {
  std::string id;
  std::string artist;
  std::optional<std::string> genre;
};

struct CrateCandidates {
  std::vector<CrateCandidate> rows; // in SQLite's own order
  std::uint64_t total = 0;
  std::vector<std::string> expanded_keys;
};

// The statement texts the three queries run for a built condition (count, page, candidates); the
// page binds the limit and offset after the condition's values, the candidates the limit.
struct CrateQueryTexts {
  std::string count;
  std::string page;
  std::string candidates;
};
[[nodiscard]] CrateQueryTexts crate_query_texts(const SqlCondition& condition);

// The detail lines of EXPLAIN QUERY PLAN for a statement and its values, in plan order; shows
// which of the partial indexes a crate query uses.
[[nodiscard]] Result<std::vector<std::string>> explain_query_plan(sql::Connection& conn, std::string_view sql,
                                                                  std::span<const sql::Value> values);

// The number of matching tracks, on the reader connection, without the tracks `hidden` keeps out.
[[nodiscard]] Result<std::uint64_t> count_smart_crate_tracks(Database& db, const SmartCrateFilter& filter,
                                                             const SkipIds& skip_ids = std::nullopt,
                                                             const TrackFilter* hidden = nullptr);

// One page ordered by tempo (unknown tempo first), then artist and title ignoring ASCII case.
// The limit is clamped to 1..2000; the total is counted on the writer, the rows read on the reader. The tracks
// `hidden` keeps out are left out before the page is cut and not counted.
[[nodiscard]] Result<SmartCrateTracksPage> query_smart_crate_tracks(Database& db, const SmartCrateFilter& filter,
                                                                    std::uint64_t offset, std::uint64_t limit,
                                                                    const SkipIds& skip_ids = std::nullopt,
                                                                    const TrackFilter* hidden = nullptr);

// At most `limit` (clamped to 1..4000) rows of (id, artist, genre), unordered, with the total.
[[nodiscard]] Result<CrateCandidates> query_tracks_by_crate_filter(Database& db, const SmartCrateFilter& filter,
                                                                   const SkipIds& skip_ids, std::uint64_t limit);

// Every matching row of (id, artist, genre), unordered, without the tracks `hidden` keeps out; the
// total is the number of rows, so a ranking over them can page to its end.
[[nodiscard]] Result<CrateCandidates> list_crate_candidates(Database& db, const SmartCrateFilter& filter, const SkipIds& skip_ids,
                                                            const TrackFilter* hidden = nullptr);

// The page as a JSON object: tracks (the Track JSON form), total, offset, limit, expandedKeys.
void write_smart_crate_tracks_page(json::Writer& w, const SmartCrateTracksPage& page);

} // namespace vornix
