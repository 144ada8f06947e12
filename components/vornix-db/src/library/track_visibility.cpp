#include "vornix/db/track_visibility.hpp"

#include "history_rows.hpp"
#include "stats/stats_filter.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/database.hpp"

namespace vornix {

Result<std::unordered_set<std::string>> list_hidden_track_ids(Database& db, const TrackFilter& filter) {
  const TrackFilterSql f = stats::filter_for(&filter);
  auto st = TRY(stats::prepare(db.reader, "SELECT t.id FROM tracks t WHERE NOT COALESCE((1", f, "), 0)"));
  auto ids = TRY_CTX("pistas ocultas", collect_rows(st, rows::read_text0));
  return std::unordered_set<std::string>(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
}

Result<std::unordered_set<std::string>> list_hidden_among(Database& db, const TrackFilter& filter,
                                                          std::span<const std::string> ids) {
  if (ids.empty()) return std::unordered_set<std::string>{};
  json::Writer w;
  w.begin_array();
  for (const auto& id : ids) w.string(id);
  w.end_array();
  const TrackFilterSql f = stats::filter_for(&filter);
  auto st = TRY(stats::prepare(db.reader,
                               "SELECT t.id FROM tracks t WHERE t.id IN (SELECT value FROM json_each(?1)) AND NOT COALESCE((1", f,
                               "), 0)", {sql::Value(w.take())}));
  auto hidden = TRY_CTX("pistas ocultas", collect_rows(st, rows::read_text0));
  return std::unordered_set<std::string>(std::make_move_iterator(hidden.begin()), std::make_move_iterator(hidden.end()));
}

Result<std::unordered_set<std::string>> list_hidden_artists_among(Database& db, const TrackFilter& filter,
                                                                  std::span<const std::string> artists) {
  if (artists.empty()) return std::unordered_set<std::string>{};
  json::Writer w;
  w.begin_array();
  for (const auto& a : artists) w.string(a);
  w.end_array();
  const TrackFilterSql f = stats::filter_for(&filter);
  auto st = TRY(
      stats::prepare(db.reader,
                     "SELECT j.value FROM json_each(?1) j WHERE NOT EXISTS (SELECT 1 FROM tracks t WHERE t.artist = j.value", f,
                     ")", {sql::Value(w.take())}));
  auto hidden = TRY_CTX("artistas ocultos", collect_rows(st, rows::read_text0));
  return std::unordered_set<std::string>(std::make_move_iterator(hidden.begin()), std::make_move_iterator(hidden.end()));
}

Result<std::uint64_t> count_visible_tracks(Database& db, const TrackFilter* filter) {
  auto st = TRY(stats::prepare(db.reader, "SELECT COUNT(*) FROM tracks t WHERE 1", stats::filter_for(filter), ""));
  const auto n = TRY_CTX("contar pistas", stats::single_int(st));
  return static_cast<std::uint64_t>(n);
}

} // namespace vornix
