#pragma once

// Query helpers of the track-reading sources.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/db/rows.hpp"
#include "vornix/db/sql.hpp"
#include "vornix/db/track.hpp"

namespace vornix {

// Rows whose fingerprint text equals ?1, found through the index of the texts' heads (idx_tracks_fp_head).
inline constexpr std::string_view kTrackFingerprintLookup =
    "substr(acoustic_fingerprint, 1, 48) = substr(?1, 1, 48) AND acoustic_fingerprint = ?1";

// The Track row, whose SELECT list is track_select_list().
[[nodiscard]] const sql::Row<Track>& track_row();

// Prepares, binds ?1.. and reads track rows. Prepare and bind failures stay plain;
// a failure while reading the rows carries `context` when one is given.
template <class... Args>
Result<std::vector<Track>> query_tracks(sql::Connection& c, TrackTextInterner& interner, std::string_view sql,
                                        std::string_view context, const Args&... args) {
  auto st = TRY(c.prepare(sql));
  TRY(st.bind_all(args...));
  auto rows = collect_rows(st, track_row().reader(interner));
  return context.empty() ? rows : with_context(std::move(rows), std::string(context));
}

// The first row as a Track, or none.
template <class... Args>
Result<std::optional<Track>> query_one_track(sql::Connection& c, TrackTextInterner& interner, std::string_view sql,
                                             const Args&... args) {
  auto st = TRY(c.prepare(sql));
  TRY(st.bind_all(args...));
  auto row = TRY(st.step());
  if (!row) return std::optional<Track>{};
  auto t = TRY(track_row().read(st, interner));
  return std::optional<Track>(std::move(t));
}

// The first row's first column as text, or none when there is no row.
template <class... Args>
Result<std::optional<std::string>> query_optional_text(sql::Connection& c, std::string_view sql, const Args&... args) {
  auto st = TRY(c.prepare(sql));
  TRY(st.bind_all(args...));
  auto row = TRY(st.step());
  if (!row) return std::optional<std::string>{};
  auto t = TRY(st.text(0));
  return std::optional<std::string>(std::move(t));
}

} // namespace vornix
