#include <algorithm>
#include <map>

#include "stats_filter.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/stats_store.hpp"
#include "vornix/db/track.hpp"

namespace vornix {
namespace {

using stats::kSessionJoin;

const std::string kCountedJoin = std::string(kSessionJoin) + " WHERE ls.duration_secs >= 30";
const std::string kArtistCounted = std::string(kSessionJoin) + " WHERE t.artist = ?1 AND ls.duration_secs >= 30";

std::vector<sql::Value> artist_param(std::string_view artist) { return {sql::Value(std::string(artist))}; }

// The first row of an optional single-row statement, read by `read`; none when there is no row.
template <class F>
auto first_row(Result<sql::Statement> prepared, F&& read)
    -> Result<std::optional<typename std::invoke_result_t<F&, sql::Statement&>::value_type>> {
  using T = typename std::invoke_result_t<F&, sql::Statement&>::value_type;
  auto st = TRY(std::move(prepared));
  auto row = TRY(st.step());
  if (!row) return std::optional<T>{};
  auto v = TRY(read(st));
  return std::optional<T>(std::move(v));
}

} // namespace

Result<std::vector<TrackDecayStat>> list_decay_stats(Database& db) {
  auto st = TRY(
      db.writer.prepare("SELECT ph.track_id, COUNT(*) AS plays, "
                        "COALESCE((SELECT SUM(ls.duration_secs) FROM listen_sessions ls WHERE ls.track_id = ph.track_id "
                        "AND ls.duration_secs >= 30), 0) AS total_secs, "
                        "COALESCE(julianday('now') - julianday(MAX(ph.played_at)), 365.0) AS days_since "
                        "FROM play_history ph GROUP BY ph.track_id ORDER BY plays DESC LIMIT 500"));
  auto decay = TRY_CTX("decay stats", collect_decay_rows(st));
  std::vector<TrackDecayStat> out;
  out.reserve(decay.size());
  for (auto& d : decay)
    out.push_back({.track_id = std::move(d.track_id), .plays = d.plays, .total_secs = d.total_secs,
                   .days_since = d.days_since_last});
  return out;
}

Result<std::vector<Track>> list_recently_played_tracks(Database& db, std::int64_t limit) {
  auto st = TRY(db.writer.prepare(
      "SELECT " + std::string(TRACK_COLUMNS_QUALIFIED) +
      " FROM tracks t INNER JOIN ( SELECT track_id, MAX(played_at) as last_played FROM play_history "
      "GROUP BY track_id ORDER BY last_played DESC LIMIT ?1 ) h ON t.id = h.track_id ORDER BY h.last_played DESC"));
  TRY(st.bind_all(limit));
  auto tracks = TRY_CTX("leer escuchados recientemente", collect_track_rows(st, db.interner));
  return tracks;
}

Result<std::vector<SessionPatternRow>> list_sessions_for_patterns(Database& db) {
  auto st = TRY(db.writer.prepare("SELECT ls.started_at, t.artist, t.genre" + kCountedJoin + " ORDER BY ls.started_at ASC"));
  auto triples = TRY(collect_rows_two_texts_and_optional_text(st));
  std::vector<SessionPatternRow> out;
  out.reserve(triples.size());
  for (auto& t : triples)
    out.push_back({.started_at = std::move(t.first), .artist = std::move(t.second), .genre = std::move(t.third)});
  return out;
}

Result<ListenWeights> list_listen_weights(Database& db, const TrackFilter* filter) {
  const TrackFilterSql f = stats::filter_for(filter);
  ListenWeights w;

  auto genre_st = TRY(stats::prepare(db.writer,
                                     "SELECT COALESCE(NULLIF(TRIM(t.genre), ''), 'unknown') AS g, COUNT(*) AS plays, "
                                     "COALESCE(SUM(ls.duration_secs), 0)" +
                                         kCountedJoin,
                                     f, "GROUP BY g ORDER BY plays DESC LIMIT 32"));
  auto genres = TRY(collect_genre_stat_rows(genre_st));
  for (auto& g : genres) w.genres.push_back({.genre = std::move(g.genre), .play_count = g.plays, .total_secs = g.seconds});

  auto tempo_st = TRY(stats::prepare(db.writer,
                                     "SELECT CASE WHEN t.bpm IS NULL THEN 'unknown' WHEN t.bpm < 95 THEN 'slow' "
                                     "WHEN t.bpm < 125 THEN 'mid' ELSE 'fast' END AS bucket, COUNT(*)" +
                                         kCountedJoin,
                                     f, "GROUP BY bucket"));
  auto tempos = TRY(collect_text_count_rows(tempo_st));
  for (auto& [bucket, n] : tempos) w.tempos.push_back({.bucket = std::move(bucket), .play_count = n});

  auto key_st = TRY(
      stats::prepare(db.writer,
                     "SELECT COALESCE(NULLIF(TRIM(t.musical_key), ''), 'unknown') AS k, COUNT(*) AS plays" + kCountedJoin, f,
                     "GROUP BY k ORDER BY plays DESC LIMIT 24"));
  auto keys = TRY(collect_text_count_rows(key_st));
  for (auto& [key, n] : keys) w.keys.push_back({.key = std::move(key), .play_count = n});
  return w;
}

Result<std::vector<ArtistPlays>> list_artists_by_plays(Database& db, const TrackFilter* filter) {
  auto st = TRY(stats::prepare(db.writer, "SELECT t.artist, COUNT(*) AS plays" + kCountedJoin, stats::filter_for(filter),
                               "GROUP BY t.artist ORDER BY plays DESC"));
  auto counts = TRY(collect_text_count_rows(st));
  std::vector<ArtistPlays> out;
  out.reserve(counts.size());
  for (auto& [artist, n] : counts) out.push_back({.artist = std::move(artist), .plays = n});
  return out;
}

Result<std::optional<ArtistLivingStats>> get_artist_living_stats(Database& db, std::string_view artist,
                                                                 const TrackFilter* filter) {
  const TrackFilterSql f = stats::filter_for(filter);
  ArtistLivingStats s;
  s.artist = std::string(artist);

  // 1. The artist's tracks.
  auto tracks = TRY(db.writer.query_int64("SELECT COUNT(*) FROM tracks WHERE artist = ?1", artist));
  if (tracks == 0) return std::optional<ArtistLivingStats>{};
  s.track_count = static_cast<std::int32_t>(std::min<std::int64_t>(tracks, INT32_MAX));

  // 2. Listen totals; a failure leaves them empty.
  struct Totals {
    std::int64_t plays = 0;
    double secs = 0;
    std::optional<std::string> first;
    std::optional<std::string> last;
  };
  Totals totals;
  {
    auto st = stats::prepare(db.writer,
                             "SELECT COUNT(*), COALESCE(SUM(ls.duration_secs), 0), MIN(ls.started_at), MAX(ls.started_at)" +
                                 kArtistCounted,
                             f, "", artist_param(artist));
    auto read = first_row(std::move(st), [](sql::Statement& r) -> Result<Totals> {
      auto plays = TRY(r.int64(0));
      auto secs = TRY(r.real(1));
      auto first = TRY(r.opt_text(2));
      auto last = TRY(r.opt_text(3));
      return Totals{plays, secs, std::move(first), std::move(last)};
    });
    if (read && *read) totals = std::move(**read);
  }
  s.total_plays = totals.plays;
  s.total_hours = totals.secs / 3600.0;
  s.last_listen_at = totals.last;

  // 3. The earliest addition.
  auto earliest = TRY(db.writer.query_text("SELECT MIN(created_at) FROM tracks WHERE artist = ?1", artist));
  s.discovered_at = totals.first ? *totals.first : earliest;

  using Ranked = std::pair<std::string, std::int64_t>;
  auto read_ranked = [](sql::Statement& r) -> Result<Ranked> {
    auto name = TRY(r.text(0));
    auto n = TRY(r.int64(1));
    return Ranked{std::move(name), n};
  };

  // 4. Best month; a failure or no month leaves it empty.
  {
    auto best = first_row(stats::prepare(db.writer, "SELECT strftime('%Y-%m', ls.started_at) AS month, COUNT(*) AS plays" +
                                                        kArtistCounted,
                                         f, "GROUP BY strftime('%Y-%m', ls.started_at) ORDER BY plays DESC LIMIT 1",
                                         artist_param(artist)),
                          read_ranked);
    if (best && *best) {
      s.best_era_month = std::move((*best)->first);
      s.best_era_plays = static_cast<std::int32_t>(std::min<std::int64_t>((*best)->second, INT32_MAX));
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
    auto fav = first_row(stats::prepare(db.writer, "SELECT t.album, COUNT(*) AS plays" + kArtistCounted, f,
                                        "GROUP BY t.album ORDER BY plays DESC LIMIT 1", artist_param(artist)),
                         read_ranked);
    if (fav && *fav) {
      s.favorite_album = std::move((*fav)->first);
      s.favorite_album_plays = static_cast<std::int32_t>(std::min<std::int64_t>((*fav)->second, INT32_MAX));
    }
  }

  // 7. Current place in the all-time ranking.
  auto ranking = TRY(list_artists_by_plays(db, filter));
  for (std::size_t i = 0; i < ranking.size(); ++i) {
    if (ranking[i].artist == artist) {
      s.current_rank = static_cast<std::int32_t>(i + 1);
      break;
    }
  }

  // 8. Best monthly place, over every listen (no filter).
  s.peak_rank = s.current_rank;
  if (s.total_plays >= 1) {
    auto st = TRY(db.writer.prepare("SELECT strftime('%Y-%m', ls.started_at) as mk, t.artist, COUNT(*) as plays" + kCountedJoin +
                                    " GROUP BY mk, t.artist"));
    struct MonthRow {
      std::string artist;
      std::int64_t plays;
    };
    std::map<std::string, std::vector<MonthRow>> months;
    for (;;) {
      auto row = TRY(st.step());
      if (!row) break;
      auto mk = TRY(st.text(0));
      auto name = TRY(st.text(1));
      auto plays = TRY(st.int64(2));
      months[mk].push_back({std::move(name), plays});
    }
    std::int32_t peak = s.current_rank;
    for (auto& [month, entries] : months) {
      std::stable_sort(entries.begin(), entries.end(), [](const MonthRow& a, const MonthRow& b) { return a.plays > b.plays; });
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].artist == artist) {
          const auto place = static_cast<std::int32_t>(i + 1);
          if (peak == 0 || place < peak) peak = place;
          break;
        }
      }
    }
    s.peak_rank = peak;
  }
  return std::optional<ArtistLivingStats>(std::move(s));
}

Result<std::vector<ArtistLivingStats>> top_artist_profiles(Database& db, std::size_t count, const TrackFilter* filter) {
  auto ranking = TRY(list_artists_by_plays(db, filter));
  std::vector<ArtistLivingStats> out;
  for (std::size_t i = 0; i < ranking.size() && i < count; ++i) {
    auto stats_of = TRY(get_artist_living_stats(db, ranking[i].artist, filter));
    if (stats_of) out.push_back(std::move(*stats_of));
  }
  return out;
}

} // namespace vornix
