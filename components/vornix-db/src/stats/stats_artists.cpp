/*
 * Builds the per-artist statistics, the genre, tempo and key weights, and the track lists drawn
 * from play history. Most figures come from listen_sessions joined to tracks, where a listen
 * counts from 30 seconds on, while decay and recent plays start from play_history. Row constants
 * pair each select list with its reader, and their column aliases are what the GROUP BY and ORDER
 * BY texts refer to. Artist profiles rest on list_artists_by_plays, whose order gives the rank,
 * and top_artist_profiles walks that same order.
 */
#include <algorithm>
#include <map>

#include "stats_filter.hpp"
#include "track_queries.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/stats_store.hpp"
#include "vornix/db/track.hpp"

namespace vornix {
namespace {

using stats::kSessionJoin;

// Already holds a WHERE, so the caller's filter can be appended directly as further AND
// conditions.
const std::string kCountedJoin = std::string(kSessionJoin) + " WHERE ls.duration_secs >= 30";
// The artist is ?1 here, so statements built on this text must pass artist_param() as their own
// values; stats::prepare then numbers the filter's placeholders from ?2.
const std::string kArtistCounted = std::string(kSessionJoin) + " WHERE t.artist = ?1 AND ls.duration_secs >= 30";

std::vector<sql::Value> artist_param(std::string_view artist) { return {sql::Value(std::string(artist))}; }

using sql::col;

// Plays are counted in play_history but seconds come from listen_sessions. The seconds use a
// subquery because joining both tables would repeat rows: 3 plays and 2 sessions would make 6.
// When no last play date can be worked out, days_since is 365.
const sql::Row<TrackDecayStat> kDecayRow{
    col("ph.track_id", &TrackDecayStat::track_id),
    col("COUNT(*) AS plays", &TrackDecayStat::plays),
    col("COALESCE((SELECT SUM(ls.duration_secs) FROM listen_sessions ls WHERE ls.track_id = ph.track_id "
        "AND ls.duration_secs >= 30), 0) AS total_secs",
        &TrackDecayStat::total_secs),
    col("COALESCE(julianday('now') - julianday(MAX(ph.played_at)), 365.0) AS days_since", &TrackDecayStat::days_since),
};

const sql::Row<SessionPatternRow> kSessionPatternRow{
    col("ls.started_at", &SessionPatternRow::started_at),
    col("t.artist", &SessionPatternRow::artist),
    col("t.genre", &SessionPatternRow::genre),
};

// NULL, empty and all-space genres fall together into 'unknown'. The alias g is the grouping key,
// so renaming it means changing the GROUP BY in list_listen_weights too.
const sql::Row<GenreWeight> kGenreWeightRow{
    col("COALESCE(NULLIF(TRIM(t.genre), ''), 'unknown') AS g", &GenreWeight::genre),
    col("COUNT(*) AS plays", &GenreWeight::play_count),
    col("COALESCE(SUM(ls.duration_secs), 0)", &GenreWeight::total_secs),
};

// The branches are tried in order, so each lower bound belongs to the faster bucket: 94.9 is slow,
// 95 is mid and 125 is fast. NULL is tested first because it would fail both comparisons and end
// up as 'fast'.
const sql::Row<BucketWeight> kTempoWeightRow{
    col("CASE WHEN t.bpm IS NULL THEN 'unknown' WHEN t.bpm < 95 THEN 'slow' WHEN t.bpm < 125 THEN 'mid' ELSE 'fast' END AS bucket",
        &BucketWeight::bucket),
    col("COUNT(*)", &BucketWeight::play_count),
};

const sql::Row<KeyWeight> kKeyWeightRow{
    col("COALESCE(NULLIF(TRIM(t.musical_key), ''), 'unknown') AS k", &KeyWeight::key),
    col("COUNT(*) AS plays", &KeyWeight::play_count),
};

const sql::Row<ArtistPlays> kArtistPlaysRow{
    col("t.artist", &ArtistPlays::artist),
    col("COUNT(*) AS plays", &ArtistPlays::plays),
};

// The artist's counted listens in total; a failure leaves them empty.
struct ListenTotals {
  std::int64_t plays = 0;
  double secs = 0;
  // Empty when nothing was counted, since MIN and MAX over no rows are NULL.
  std::optional<std::string> first;
  std::optional<std::string> last;
};

// An aggregate without GROUP BY gives one row even when nothing matches. SUM would then be NULL,
// hence the COALESCE.
const sql::Row<ListenTotals> kListenTotalsRow{
    col("COUNT(*)", &ListenTotals::plays),
    col("COALESCE(SUM(ls.duration_secs), 0)", &ListenTotals::secs),
    col("MIN(ls.started_at)", &ListenTotals::first),
    col("MAX(ls.started_at)", &ListenTotals::last),
};

// A name with its counted plays: the artist's best month or favourite album.
struct Ranked {
  std::string name;
  std::int64_t plays = 0;
};

// No 'localtime' modifier is used, so a listen near midnight at the end of a month may fall in
// another month than on the local calendar. kMonthPlaysRow cuts months the same way.
const sql::Row<Ranked> kBestMonthRow{
    col("strftime('%Y-%m', ls.started_at) AS month", &Ranked::name),
    col("COUNT(*) AS plays", &Ranked::plays),
};

const sql::Row<Ranked> kFavouriteAlbumRow{
    col("t.album", &Ranked::name),
    col("COUNT(*) AS plays", &Ranked::plays),
};

// One artist's counted plays in one month.
struct MonthPlays {
  std::string month;
  std::string artist;
  std::int64_t plays = 0;
};

const sql::Row<MonthPlays> kMonthPlaysRow{
    col("strftime('%Y-%m', ls.started_at) as mk", &MonthPlays::month),
    col("t.artist", &MonthPlays::artist),
    col("COUNT(*) as plays", &MonthPlays::plays),
};

// The first row of an optional single-row statement; none when there is no row.
template <class T>
Result<std::optional<T>> first_row(Result<sql::Statement> prepared, const sql::Row<T>& row_type) {
  // Taking the prepare result unopened lets a caller handle a failed prepare, step or read with
  // one check. The outcome is an error, an empty optional or a value.
  auto st = TRY(std::move(prepared));
  auto row = TRY(st.step());
  if (!row) return std::optional<T>{};
  auto v = TRY(row_type.read(st));
  return std::optional<T>(std::move(v));
}

} // namespace

Result<std::vector<TrackDecayStat>> list_decay_stats(Database& db) {
  auto st = TRY(db.writer.prepare("SELECT " + kDecayRow.select_list() +
                                  " FROM play_history ph GROUP BY ph.track_id ORDER BY plays DESC LIMIT 500"));
  auto decay = TRY_CTX("decay stats", collect_rows(st, kDecayRow.reader()));
  return decay;
}

// Each track appears once, at its latest play. With a filter, the condition sits inside the
// subquery, before LIMIT, so hidden tracks do not use up places. The outer ORDER BY is needed
// because a join does not promise to keep the subquery's order.
Result<std::vector<Track>> list_recently_played_tracks(Database& db, std::int64_t limit, const TrackFilter* hidden) {
  if (hidden != nullptr) {
    // The filter's anonymous placeholders come first and take ?1 onwards, so the limit gets the
    // next number: with two filter values it is ?3. It must therefore also be bound last.
    const TrackFilterSql f = stats::filter_for(hidden);
    auto st = TRY(
        db.writer.prepare("SELECT " + track_select_list("t.") +
                          " FROM tracks t INNER JOIN ( SELECT ph.track_id, MAX(ph.played_at) as last_played FROM play_history ph "
                          "INNER JOIN tracks t ON t.id = ph.track_id WHERE 1" +
                          f.condition + " GROUP BY ph.track_id ORDER BY last_played DESC LIMIT ?" +
                          std::to_string(f.values.size() + 1) + " ) h ON t.id = h.track_id ORDER BY h.last_played DESC"));
    std::vector<sql::Value> values(f.values.begin(), f.values.end());
    values.emplace_back(limit);
    TRY(st.bind_values(values));
    return TRY_CTX("leer escuchados recientemente", collect_rows(st, track_row().reader(db.interner)));
  }
  auto st = TRY(db.writer.prepare(
      "SELECT " + track_select_list("t.") +
      " FROM tracks t INNER JOIN ( SELECT track_id, MAX(played_at) as last_played FROM play_history "
      "GROUP BY track_id ORDER BY last_played DESC LIMIT ?1 ) h ON t.id = h.track_id ORDER BY h.last_played DESC"));
  TRY(st.bind_all(limit));
  auto tracks = TRY_CTX("leer escuchados recientemente", collect_rows(st, track_row().reader(db.interner)));
  return tracks;
}

Result<std::vector<SessionPatternRow>> list_sessions_for_patterns(Database& db) {
  auto st = TRY(db.writer.prepare("SELECT " + kSessionPatternRow.select_list() + kCountedJoin + " ORDER BY ls.started_at ASC"));
  return collect_rows(st, kSessionPatternRow.reader());
}

// Three groupings of the same counted listens under one filter. Genres and keys are cut to the 32
// and 24 most played, so their plays can add up to less than those of the tempos, which are not
// cut.
Result<ListenWeights> list_listen_weights(Database& db, const TrackFilter* filter) {
  const TrackFilterSql f = stats::filter_for(filter);
  ListenWeights w;

  auto genre_st = TRY(stats::prepare(db.writer, "SELECT " + kGenreWeightRow.select_list() + kCountedJoin, f,
                                     "GROUP BY g ORDER BY plays DESC LIMIT 32"));
  auto genres = TRY(collect_rows(genre_st, kGenreWeightRow.reader()));
  w.genres = std::move(genres);

  auto tempo_st = TRY(stats::prepare(db.writer, "SELECT " + kTempoWeightRow.select_list() + kCountedJoin, f, "GROUP BY bucket"));
  auto tempos = TRY(collect_rows(tempo_st, kTempoWeightRow.reader()));
  w.tempos = std::move(tempos);

  auto key_st = TRY(stats::prepare(db.writer, "SELECT " + kKeyWeightRow.select_list() + kCountedJoin, f,
                                   "GROUP BY k ORDER BY plays DESC LIMIT 24"));
  auto keys = TRY(collect_rows(key_st, kKeyWeightRow.reader()));
  w.keys = std::move(keys);
  return w;
}

// The position in the result is the artist's rank: index 0 is first place. Artists without a
// counted listen under the filter are absent.
Result<std::vector<ArtistPlays>> list_artists_by_plays(Database& db, const TrackFilter* filter) {
  auto st = TRY(stats::prepare(db.writer, "SELECT " + kArtistPlaysRow.select_list() + kCountedJoin, stats::filter_for(filter),
                               "GROUP BY t.artist ORDER BY plays DESC"));
  return collect_rows(st, kArtistPlaysRow.reader());
}

// Returns none only when no track carries this artist name; an artist who was never played still
// gets a profile with zero plays. Listen totals, best month, cover and favourite album are
// optional, so their failures are passed over, while a failure in the track count, earliest
// addition or rankings is returned.
Result<std::optional<ArtistLivingStats>> get_artist_living_stats(Database& db, std::string_view artist,
                                                                 const TrackFilter* filter) {
  const TrackFilterSql f = stats::filter_for(filter);
  ArtistLivingStats s;
  s.artist = std::string(artist);

  // 1. The artist's tracks.
  auto tracks = TRY(db.writer.query_int64("SELECT COUNT(*) FROM tracks WHERE artist = ?1", artist));
  if (tracks == 0) return std::optional<ArtistLivingStats>{};
  // The count is capped before the cast so that it cannot wrap to a negative number.
  s.track_count = static_cast<std::int32_t>(std::min<std::int64_t>(tracks, INT32_MAX));

  // 2. Listen totals; a failure leaves them empty.
  ListenTotals totals;
  {
    auto st = stats::prepare(db.writer, "SELECT " + kListenTotalsRow.select_list() + kArtistCounted, f, "", artist_param(artist));
    auto read = first_row(std::move(st), kListenTotalsRow);
    // The first test is for an error, the second for a row.
    if (read && *read) totals = std::move(**read);
  }
  s.total_plays = totals.plays;
  s.total_hours = totals.secs / 3600.0;
  s.last_listen_at = totals.last;

  // 3. The earliest addition.
  auto earliest = TRY(db.writer.query_text("SELECT MIN(created_at) FROM tracks WHERE artist = ?1", artist));
  // The first counted listen wins; the date the earliest track was added serves only when there is
  // none.
  s.discovered_at = totals.first ? *totals.first : earliest;

  // 4. Best month; a failure or no month leaves it empty.
  {
    auto best = first_row(stats::prepare(db.writer, "SELECT " + kBestMonthRow.select_list() + kArtistCounted, f,
                                         "GROUP BY strftime('%Y-%m', ls.started_at) ORDER BY plays DESC LIMIT 1",
                                         artist_param(artist)),
                          kBestMonthRow);
    if (best && *best) {
      s.best_era_month = std::move((*best)->name);
      s.best_era_plays = static_cast<std::int32_t>(std::min<std::int64_t>((*best)->plays, INT32_MAX));
    }
  }

  // 5. A cover of one of the artist's tracks.
  {
    auto cover = db.writer.query_text(
        "SELECT cover_path FROM tracks WHERE artist = ?1 AND cover_path IS NOT NULL AND cover_path != '' LIMIT 1", artist);
    if (cover) s.cover_path = std::move(*cover);
  }

  // 6. Favourite album.
  {
    auto fav = first_row(stats::prepare(db.writer, "SELECT " + kFavouriteAlbumRow.select_list() + kArtistCounted, f,
                                        "GROUP BY t.album ORDER BY plays DESC LIMIT 1", artist_param(artist)),
                         kFavouriteAlbumRow);
    if (fav && *fav) {
      s.favorite_album = std::move((*fav)->name);
      s.favorite_album_plays = static_cast<std::int32_t>(std::min<std::int64_t>((*fav)->plays, INT32_MAX));
    }
  }

  // 7. Current place in the all-time ranking.
  auto ranking = TRY(list_artists_by_plays(db, filter));
  // Uses the same filter as the totals. Without a match current_rank is left untouched, and the
  // peak search below takes 0 to mean no rank yet.
  for (std::size_t i = 0; i < ranking.size(); ++i) {
    if (ranking[i].artist == artist) {
      s.current_rank = static_cast<std::int32_t>(i + 1);
      break;
    }
  }

  // 8. Best monthly place, over every listen (no filter).
  s.peak_rank = s.current_rank;
  // Starting from the current rank means the peak can never be worse than it, even if no single
  // month was as good.
  if (s.total_plays >= 1) {
    auto st = TRY(db.writer.prepare("SELECT " + kMonthPlaysRow.select_list() + kCountedJoin + " GROUP BY mk, t.artist"));
    auto month_plays = TRY(collect_rows(st, kMonthPlaysRow.reader()));
    struct MonthRow {
      std::string artist;
      std::int64_t plays;
    };
    std::map<std::string, std::vector<MonthRow>> months;
    // Only the artist is moved out of the row; the month is still needed as the map key.
    for (auto& m : month_plays) months[m.month].push_back({std::move(m.artist), m.plays});
    std::int32_t peak = s.current_rank;
    for (auto& [month, entries] : months) {
      // The places within a month come from this order. Equal plays still get separate places: 9,
      // 5 and 5 plays are places 1, 2 and 3.
      std::stable_sort(entries.begin(), entries.end(), [](const MonthRow& a, const MonthRow& b) { return a.plays > b.plays; });
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].artist == artist) {
          const auto place = static_cast<std::int32_t>(i + 1);
          // With a current rank of 4 and monthly places 6 and 2, the peak stays 4 and then becomes
          // 2. The zero test lets the first place found replace a missing rank.
          if (peak == 0 || place < peak) peak = place;
          // Leaves this month only, as the grouping gives an artist one row per month.
          break;
        }
      }
    }
    s.peak_rank = peak;
  }
  return std::optional<ArtistLivingStats>(std::move(s));
}

// Each profile runs the ranking query and the monthly read again, so ten profiles read the ranking
// eleven times. Keep count small.
Result<std::vector<ArtistLivingStats>> top_artist_profiles(Database& db, std::size_t count, const TrackFilter* filter) {
  auto ranking = TRY(list_artists_by_plays(db, filter));
  std::vector<ArtistLivingStats> out;
  for (std::size_t i = 0; i < ranking.size() && i < count; ++i) {
    auto stats_of = TRY(get_artist_living_stats(db, ranking[i].artist, filter));
    // A name that no longer finds a track is skipped, so the result may be shorter than count.
    if (stats_of) out.push_back(std::move(*stats_of));
  }
  return out;
}

} // namespace vornix
