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

// Prepares, binds ?1.. and reads 31-column track rows. Prepare and bind failures stay plain;
// a failure while reading the rows carries `context` when one is given.
template <class... Args>
Result<std::vector<Track>> query_tracks(sql::Connection& c, TrackTextInterner& interner, std::string_view sql,
                                        std::string_view context, const Args&... args) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = st->bind_all(args...); !b) return std::unexpected(std::move(b.error()));
  auto rows = collect_track_rows(*st, interner);
  if (!rows && !context.empty()) return std::unexpected(std::move(rows.error()).context(std::string(context)));
  return rows;
}

// The first row as a Track, or none.
template <class... Args>
Result<std::optional<Track>> query_one_track(sql::Connection& c, TrackTextInterner& interner, std::string_view sql,
                                             const Args&... args) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = st->bind_all(args...); !b) return std::unexpected(std::move(b.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<Track>{};
  auto t = read_track_row(*st, interner);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<Track>(std::move(*t));
}

// The first row's first column as text, or none when there is no row.
template <class... Args>
Result<std::optional<std::string>> query_optional_text(sql::Connection& c, std::string_view sql, const Args&... args) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = st->bind_all(args...); !b) return std::unexpected(std::move(b.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>{};
  auto t = st->text(0);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}

} // namespace vornix
