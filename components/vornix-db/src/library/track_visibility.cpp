/*
 * Works out which tracks, artists or title and artist pairs a filter hides, and how many tracks it
 * leaves visible. Each filtered query wraps fixed SQL around the condition that stats::filter_for
 * makes, with `t` as the alias for the tracks being tested, and runs on the reader connection. The
 * `among` variants pass the caller's values as one JSON array that json_each unfolds, so the SQL
 * text does not grow with the number of values.
 */
#include "vornix/db/track_visibility.hpp"

#include "history_rows.hpp"
#include "stats/stats_filter.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track_store.hpp"

namespace vornix {

Result<std::unordered_set<std::string>> list_hidden_track_ids(Database& db, const TrackFilter& filter) {
  const TrackFilterSql f = stats::filter_for(&filter);
  // With an empty condition this reads `NOT COALESCE((1), 0)` and hides nothing. COALESCE turns a
  // NULL outcome into 0, so a track whose test is unknown counts as hidden, just as a plain WHERE
  // would drop it.
  auto st = TRY(stats::prepare(db.reader, "SELECT t.id FROM tracks t WHERE NOT COALESCE((1", f, "), 0)"));
  auto ids = TRY_CTX("pistas ocultas", collect_rows(st, rows::read_text0));
  return std::unordered_set<std::string>(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
}

namespace {

// The texts of `values` the statement picks out of them: `head` + the filter's condition + `tail`, with the
// values bound as one JSON array at ?1.
Result<std::unordered_set<std::string>> pick_among(Database& db, const TrackFilter& filter, std::span<const std::string> values,
                                                   std::string_view head, std::string_view tail, std::string_view context) {
  if (values.empty()) return std::unordered_set<std::string>{};
  json::Writer w;
  w.begin_array();
  for (const auto& v : values) w.string(v);
  w.end_array();
  auto st = TRY(stats::prepare(db.reader, head, stats::filter_for(&filter), tail, {sql::Value(w.take())}));
  auto picked = TRY_CTX(std::string(context), collect_rows(st, rows::read_text0));
  return std::unordered_set<std::string>(std::make_move_iterator(picked.begin()), std::make_move_iterator(picked.end()));
}

} // namespace

// The rows come from `tracks`, so an id with no track there is not reported as hidden.
Result<std::unordered_set<std::string>> list_hidden_among(Database& db, const TrackFilter& filter,
                                                          std::span<const std::string> ids) {
  return pick_among(db, filter, ids,
                    "SELECT t.id FROM tracks t WHERE t.id IN (SELECT value FROM json_each(?1)) AND NOT COALESCE((1", "), 0)",
                    "pistas ocultas");
}

// An artist is hidden when no track of theirs passes the filter: one visible track out of three
// keeps the name out of the result. A name with no tracks at all is returned too, unlike an
// unknown id in list_hidden_among. The tail closes the EXISTS that the head leaves open.
Result<std::unordered_set<std::string>> list_hidden_artists_among(Database& db, const TrackFilter& filter,
                                                                  std::span<const std::string> artists) {
  return pick_among(db, filter, artists,
                    "SELECT j.value FROM json_each(?1) j WHERE NOT EXISTS (SELECT 1 FROM tracks t WHERE t.artist = j.value", ")",
                    "artistas ocultos");
}

// Returns positions in `names`, taken from json_each's key, which is the array index. If only the
// second of two pairs is hidden, the result is {1}; a repeated pair reports each of its positions.
Result<std::unordered_set<std::size_t>> list_hidden_title_artist_among(Database& db, const TrackFilter& filter,
                                                                       std::span<const TitleArtist> names) {
  if (names.empty()) return std::unordered_set<std::size_t>{};
  json::Writer w;
  w.begin_array();
  for (const auto& n : names) {
    w.begin_array();
    w.string(n.title);
    w.string(n.artist);
    w.end_array();
  }
  w.end_array();
  // The first EXISTS looks for the pair under the alias `h`, without the filter, so a pair the
  // library does not hold is not called hidden. The second looks for a copy that passes the
  // filter; one such copy is enough to keep the pair visible.
  auto st = TRY(stats::prepare(db.reader,
                               "SELECT j.key FROM json_each(?1) j WHERE EXISTS (SELECT 1 FROM tracks h WHERE "
                               "h.title = json_extract(j.value, '$[0]') AND h.artist = json_extract(j.value, '$[1]')) AND NOT "
                               "EXISTS (SELECT 1 FROM tracks t WHERE t.title = json_extract(j.value, '$[0]') AND "
                               "t.artist = json_extract(j.value, '$[1]')",
                               stats::filter_for(&filter), ")", {sql::Value(w.take())}));
  std::unordered_set<std::size_t> out;
  while (TRY_CTX("pistas ocultas", st.step())) out.insert(static_cast<std::size_t>(TRY(st.int64(0))));
  return out;
}

Result<std::uint64_t> count_visible_tracks(Database& db, const TrackFilter* filter) {
  const TrackFilterSql f = stats::filter_for(filter);
  if (f.condition.empty()) return with_context(count_tracks(db), "contar pistas");
  auto st = TRY(stats::prepare(db.reader, "SELECT COUNT(*) FROM tracks t WHERE 1", f, ""));
  const auto n = TRY_CTX("contar pistas", stats::single_int(st));
  return static_cast<std::uint64_t>(n);
}

} // namespace vornix
