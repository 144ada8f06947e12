/*
 * Removes from track and album lists whatever a TrackFilter does not let through. The list and
 * single-track checks both go through visible_ids, which asks the database which ids pass; the
 * album check reads each album's tracks and sends them through the track list check. A null filter
 * means nothing is hidden, and the lists then come back unchanged.
 */
#include "vornix/library/records_hidden.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "vornix/db/database.hpp"
#include "vornix/db/sql.hpp"
#include "vornix/db/stats_store.hpp"

namespace vornix {
namespace {

constexpr std::size_t kIdsPerQuery = 500; // well under SQLite's bound-parameter limit

// The ids among `ids` that the filter lets through.
Result<std::unordered_set<std::string>> visible_ids(Database& db, const TrackFilter& filter,
                                                    const std::vector<std::string_view>& ids) {
  std::unordered_set<std::string> visible;
  const TrackFilterSql f = filter.sql_for("t");
  // Ids go out in batches: 1200 of them make three queries of 500, 500 and 200, whose results
  // gather in one set.
  for (std::size_t from = 0; from < ids.size(); from += kIdsPerQuery) {
    const std::size_t to = std::min(ids.size(), from + kIdsPerQuery);
    std::string text = "SELECT t.id FROM tracks t WHERE t.id IN (";
    std::vector<sql::Value> values;
    values.reserve(to - from + f.values.size());
    for (std::size_t i = from; i < to; ++i) {
      text.append(i == from ? "?" : ", ?");
      values.emplace_back(std::string(ids[i]));
    }
    // The condition is joined straight after the bracket, so it has to bring its own leading AND.
    // It is built for the alias "t" used in the query above.
    text.append(")").append(f.condition);
    // Bound values must follow the order of the placeholders in the text: the batch's ids first,
    // then the filter's own values.
    for (const auto& v : f.values) values.emplace_back(v);
    auto st = TRY(db.writer.prepare(text));
    TRY(st.bind_values(values));
    while (TRY(st.step())) visible.insert(TRY(st.text(0)));
  }
  return visible;
}

} // namespace

Result<std::vector<Track>> drop_hidden_tracks(Database& db, const TrackFilter* filter, std::vector<Track> tracks) {
  if (filter == nullptr || tracks.empty()) return tracks;
  // These views point into `tracks`, so they are used up by the query before erase_if moves any
  // element; `visible` holds its own strings.
  std::vector<std::string_view> ids;
  ids.reserve(tracks.size());
  for (const auto& t : tracks) ids.push_back(t.id);
  const auto visible = TRY(visible_ids(db, *filter, ids));
  std::erase_if(tracks, [&](const Track& t) { return !visible.contains(t.id); });
  return tracks;
}

// With a filter set, an id that has no row in `tracks` also counts as hidden, because the query
// returns nothing for it.
Result<bool> track_is_hidden(Database& db, const TrackFilter* filter, std::string_view track_id) {
  if (filter == nullptr) return false;
  const auto visible = TRY(visible_ids(db, *filter, {track_id}));
  return visible.empty();
}

Result<std::vector<AlbumSummary>> drop_hidden_albums(Database& db, const TrackFilter* filter, std::vector<AlbumSummary> albums) {
  if (filter == nullptr) return albums;
  std::vector<AlbumSummary> kept;
  for (auto& album : albums) {
    auto tracks = get_album_tracks(db, album.artist, album.album);
    if (!tracks || tracks->empty()) continue; // an unreadable album is hidden rather than failing the list
    auto shown = drop_hidden_tracks(db, filter, std::move(*tracks));
    // One visible track is enough to keep the album, and its summary is passed on as it was,
    // without recounting. A failed visibility check drops the album too.
    if (shown && !shown->empty()) kept.push_back(std::move(album));
  }
  return kept;
}

} // namespace vornix
