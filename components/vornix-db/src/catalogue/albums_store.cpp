#include "vornix/db/albums_store.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "history_rows.hpp"
#include "stats/stats_filter.hpp"
#include "track_queries.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"
#include "vornix/db/albums_artist_keys.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track.hpp"
#include "vornix/db/track_store.hpp"

namespace vornix {
namespace {

bool marked_name(std::string_view name) {
  const std::string l = ascii_lower(name);
  return l.find("topic") != std::string::npos || l.find("vevo") != std::string::npos ||
         l.find("official") != std::string::npos;
}

std::string key_or_lower(std::string key, std::string_view original) {
  if (!key.empty()) return key;
  return unicode_lower(original);
}

using sql::col;

// One stored (artist, album) spelling with its track count, before the spellings are merged.
struct AlbumGroup {
  std::string artist;
  std::string album;
  std::optional<std::string> album_artist;
  bool compilation = false;
  std::int64_t count = 0;
  std::string newest;
  std::optional<std::string> cover_path;
  std::optional<std::string> cover_track_id;
};

// The cover columns are templates: {same} names the group's rows, {inner} the filter inside the subquery.
// The cover look-up names its index: left to itself the planner takes idx_tracks_album_group, which matches one
// more of the group's terms but holds every row, and reads the whole group to find none has a cover.
// `count` and `newest` are the group's track count and newest time: aggregates over the rows, or the stored ones.
sql::Row<AlbumGroup> album_group_row(std::string_view count, std::string_view newest) {
  return {
      col("t.artist", &AlbumGroup::artist, sql::display_text),
      col("t.album", &AlbumGroup::album, sql::display_text),
      col("t.album_artist", &AlbumGroup::album_artist, sql::display_text),
      col("IFNULL(t.compilation, 0) != 0", &AlbumGroup::compilation),
      col(count, &AlbumGroup::count),
      col(newest, &AlbumGroup::newest, sql::display_text),
      col("(SELECT cover_path FROM tracks t2 INDEXED BY idx_tracks_group_cover WHERE {same} AND t2.cover_path IS NOT "
          "NULL{inner} LIMIT 1) AS cover_path",
          &AlbumGroup::cover_path, sql::exact_text),
      col("(SELECT id FROM tracks t2 INDEXED BY idx_tracks_group_cover WHERE {same} AND t2.cover_path IS NOT "
          "NULL{inner} LIMIT 1) AS cover_track_id",
          &AlbumGroup::cover_track_id, sql::exact_text),
  };
}

// Grouped over every row the filter leaves: the spelling of a group is that of its newest row (the bare
// columns of MAX), the first of them in the index's order.
const sql::Row<AlbumGroup> kAlbumGroupRow = album_group_row("COUNT(*) AS track_count", "MAX(t.created_at) AS newest");
// The same groups as the tracks' triggers keep them in album_groups (read as t), spelt alike.
const sql::Row<AlbumGroup> kStoredGroupRow = album_group_row("t.track_count", "t.newest");

Result<std::vector<Track>> read_tracks(Database& db, sql::Connection& conn, std::string_view sql, std::string_view context,
                                       std::span<const sql::Value> params) {
  auto st = TRY(conn.prepare(sql));
  TRY(st.bind_values(params));
  auto list = TRY_CTX(std::string(context), collect_rows(st, track_row().reader(db.interner)));
  return list;
}

} // namespace

std::string album_credit(std::string_view artist, const std::optional<std::string>& album_artist, bool compilation) {
  if (album_artist) {
    const std::string_view given = trim_white_space(*album_artist);
    if (!given.empty()) return std::string(given);
  }
  if (compilation) return std::string(kVariousArtists);
  return std::string(artist);
}

bool prefer_artist_name(std::string_view a, std::string_view b) {
  const bool ma = marked_name(a);
  const bool mb = marked_name(b);
  if (ma != mb) return !ma;
  return a.size() < b.size();
}

std::string choose_display_artist(const std::vector<std::string>& names) {
  std::vector<std::string> usable;
  for (const auto& n : names) {
    std::string t(trim_white_space(n));
    if (!t.empty()) usable.push_back(std::move(t));
  }
  if (usable.empty()) return std::string(kUnknownArtist);
  std::stable_sort(usable.begin(), usable.end(),
                   [](const std::string& a, const std::string& b) { return prefer_artist_name(a, b); });
  return usable.front();
}

// The exact artist and album of t. The case-blind equalities let the (artist, album) index find the rows;
// without them every group scans the whole table.
constexpr std::string_view kSameAlbumAsT =
    "t2.artist = t.artist COLLATE NOCASE AND t2.album = t.album COLLATE NOCASE AND t2.artist = t.artist AND "
    "t2.album = t.album AND t2.album_artist IS t.album_artist AND IFNULL(t2.compilation, 0) = IFNULL(t.compilation, 0)";

namespace {

// Every (artist, album, album artist, compilation) group in the grouping's order, ASCII case aside. Without a
// filter the groups come from the table the writes keep, a row a group; a filter's groups are counted over the
// rows it leaves.
Result<std::vector<AlbumGroup>> read_album_groups(Database& db, const TrackFilter* filter) {
  const stats::SummaryFilter f = stats::summary_filter(filter);
  if (f.outer.empty()) {
    const std::string sql = fmt::format(fmt::runtime(
                                            "SELECT " + kStoredGroupRow.select_list() +
                                            " FROM album_groups t ORDER BY t.artist COLLATE NOCASE, t.album COLLATE NOCASE, "
                                            "t.album_artist, t.compilation"),
                                        fmt::arg("same", kSameAlbumAsT), fmt::arg("inner", ""));
    auto stmt = TRY(db.writer.prepare(sql));
    return collect_rows(stmt, kStoredGroupRow.reader());
  }
  const std::string head = fmt::format(fmt::runtime("SELECT " + kAlbumGroupRow.select_list() + " FROM tracks t WHERE 1{outer}"),
                                       fmt::arg("same", kSameAlbumAsT), fmt::arg("inner", f.inner), fmt::arg("outer", f.outer));
  auto stmt = TRY(stats::prepare(db.writer, head, f.bound,
                                 "GROUP BY t.artist COLLATE NOCASE, t.album COLLATE NOCASE, t.album_artist, t.compilation"));
  // Grouped by the stored compilation value, which idx_tracks_album_group orders by (a flag would leave a sort of
  // every row behind the scan); groups of one flag come out next to each other and merge below like any two
  // spellings of one album.
  return collect_rows(stmt, kAlbumGroupRow.reader());
}

} // namespace

Result<std::vector<AlbumSummary>> list_album_summaries(Database& db, std::optional<std::size_t> limit,
                                                       const TrackFilter* filter) {
  auto groups = TRY(read_album_groups(db, filter));

  struct Entry {
    std::vector<std::string> artists;
    std::string album;
    std::int64_t count = 0;
    std::string newest;
    std::optional<std::string> cover_path;
    std::optional<std::string> cover_track_id;
  };
  std::map<std::pair<std::string, std::string>, Entry> merged; // byte order of the keys
  for (auto& g : groups) {
    std::string credit = album_credit(g.artist, g.album_artist, g.compilation);
    auto key = std::pair{key_or_lower(normalize_artist_name(credit), credit),
                         key_or_lower(normalize_match_key(g.album), g.album)};
    auto [it, added] = merged.try_emplace(std::move(key));
    Entry& e = it->second;
    if (added) {
      e.album = g.album;
      e.newest = g.newest;
    }
    e.artists.push_back(std::move(credit));
    e.count += g.count;
    if (g.newest > e.newest) e.newest = g.newest;
    if (!e.cover_path) {
      e.cover_path = std::move(g.cover_path);
      e.cover_track_id = std::move(g.cover_track_id);
    }
  }

  std::vector<std::pair<std::string, AlbumSummary>> out; // newest time beside each summary
  out.reserve(merged.size());
  for (auto& [key, e] : merged) {
    out.emplace_back(std::move(e.newest), AlbumSummary{.artist = choose_display_artist(e.artists),
                                                       .album = std::move(e.album),
                                                       .track_count = e.count,
                                                       .cover_path = std::move(e.cover_path),
                                                       .cover_track_id = std::move(e.cover_track_id)});
  }
  if (limit) {
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (out.size() > *limit) out.resize(*limit);
  }
  std::vector<AlbumSummary> result;
  result.reserve(out.size());
  for (auto& [newest, s] : out) result.push_back(std::move(s));
  return result;
}

Result<std::vector<AlbumSummary>> list_album_summaries_in_page_order(Database& db, const TrackFilter* filter) {
  auto all = TRY(list_album_summaries(db, std::nullopt, filter));
  std::vector<std::pair<std::string, AlbumSummary>> keyed;
  keyed.reserve(all.size());
  for (auto& s : all) {
    std::string key = unicode_lower(s.artist);
    keyed.emplace_back(std::move(key), std::move(s));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<AlbumSummary> ordered;
  ordered.reserve(keyed.size());
  for (auto& [key, s] : keyed) ordered.push_back(std::move(s));
  return ordered;
}

std::vector<AlbumSummary> album_summaries_page_of(std::span<const AlbumSummary> ordered, std::uint64_t offset,
                                                  std::uint64_t limit) {
  const std::uint64_t n = ordered.size();
  const std::uint64_t start = std::min(offset, n);
  const std::uint64_t end = std::min(n, start + clamp_page_limit(limit));
  return {ordered.begin() + static_cast<std::ptrdiff_t>(start), ordered.begin() + static_cast<std::ptrdiff_t>(end)};
}

Result<std::vector<AlbumSummary>> list_album_summaries_page(Database& db, std::uint64_t offset, std::uint64_t limit,
                                                            const TrackFilter* filter) {
  const auto ordered = TRY(list_album_summaries_in_page_order(db, filter));
  return album_summaries_page_of(ordered, offset, limit);
}

Result<AdjacentArtists> get_adjacent_artists(Database& db, std::string_view artist) {
  const std::string name(trim_white_space(artist));
  AdjacentArtists out;
  if (name.empty()) return out;
  auto one = [&](std::string_view sql) -> Result<std::optional<std::string>> {
    auto list = TRY(rows::query_list(db.reader, sql, "", rows::read_text0, name));
    if (list.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(list.front()));
  };
  auto next = TRY(one("SELECT artist FROM tracks WHERE TRIM(artist) != '' AND artist COLLATE NOCASE > ?1 "
                      "ORDER BY artist COLLATE NOCASE ASC LIMIT 1"));
  auto previous = TRY(one("SELECT artist FROM tracks WHERE TRIM(artist) != '' AND artist COLLATE NOCASE < ?1 "
                          "ORDER BY artist COLLATE NOCASE DESC LIMIT 1"));
  out.next = std::move(next);
  out.previous = std::move(previous);
  return out;
}

namespace {

struct StoredArtist {
  std::string form;
  std::string key; // normalize_artist_name of the form, made once
};

Result<std::vector<StoredArtist>> stored_artists(Database& db) {
  auto forms = TRY(rows::query_list(db.reader, "SELECT DISTINCT artist FROM tracks", "artistas distintos", rows::read_text0));
  std::vector<StoredArtist> out;
  out.reserve(forms.size());
  for (auto& f : forms) {
    std::string key = normalize_artist_name(f);
    out.push_back({.form = std::move(f), .key = std::move(key)});
  }
  return out;
}

std::vector<std::string> variants_among(const std::vector<StoredArtist>& stored, std::string_view artist) {
  const std::string key = normalize_artist_name(artist);
  std::vector<std::string> variants;
  for (const auto& s : stored)
    if (same_artist_keys(s.key, key)) variants.push_back(s.form);
  if (variants.empty()) variants.emplace_back(artist);
  return variants;
}

// "?1, ?2, …" for the texts, appended to `params`.
std::string text_params(const std::vector<std::string>& texts, std::vector<sql::Value>& params) {
  std::string list;
  for (const auto& t : texts) {
    if (!list.empty()) list += ", ";
    params.emplace_back(t);
    list += "?" + std::to_string(params.size());
  }
  return list;
}

// An artist's tracks as the records hold them: album by album, each in its disc and track order (none
// counts as disc 1; unnumbered tracks after the numbered ones), then by title.
constexpr std::string_view kArtistTrackOrder =
    "album COLLATE NOCASE, CASE WHEN disc_number > 0 THEN disc_number ELSE 1 END, CASE WHEN track_number > 0 THEN 0 ELSE 1 END, "
    "CASE WHEN track_number > 0 THEN track_number END, title COLLATE NOCASE";

// The case-blind IN lets the artist index find the rows; the exact one keeps the stored forms asked for.
std::string artist_in(const std::string& list) { return "artist COLLATE NOCASE IN (" + list + ") AND artist IN (" + list + ")"; }

} // namespace

Result<std::vector<std::string>> list_artist_variants(Database& db, std::string_view artist) {
  return variants_among(TRY(stored_artists(db)), artist);
}

Result<std::vector<Track>> list_tracks_by_artists(Database& db, const std::vector<std::string>& artists) {
  std::vector<sql::Value> params;
  const std::string list = text_params(artists, params);
  const std::string sql = "SELECT " + track_select_list() + " FROM tracks WHERE " + artist_in(list) + " ORDER BY " +
                          std::string(kArtistTrackOrder);
  return read_tracks(db, db.writer, sql, "pistas por artista", params);
}

Result<std::vector<std::vector<Track>>> list_artists_first_tracks(Database& db, const std::vector<std::string>& artists,
                                                                  std::size_t per_artist) {
  std::vector<std::vector<Track>> out(artists.size());
  if (artists.empty() || per_artist == 0) return out;
  const auto stored = TRY(stored_artists(db));
  // Each written form's first rows walk the artist order index and stop at the count; an artist's first
  // tracks are among its forms' first.
  static const std::string sql = "SELECT " + track_select_list() +
                                 " FROM tracks WHERE artist = ?1 COLLATE NOCASE AND artist = ?1 ORDER BY " +
                                 std::string(kArtistTrackOrder) + " LIMIT ?2";
  auto st = TRY(db.writer.prepare(sql));
  std::map<std::string, std::vector<Track>> by_form;
  for (std::size_t i = 0; i < artists.size(); ++i) {
    const auto forms = variants_among(stored, artists[i]);
    for (const auto& form : forms) {
      if (by_form.contains(form)) continue;
      st.reset();
      TRY(st.bind_all(form, static_cast<std::int64_t>(per_artist)));
      by_form.emplace(form, TRY_CTX("pistas por artista", collect_rows(st, track_row().reader(db.interner))));
    }
    auto& tracks = out[i];
    for (const auto& form : forms) tracks.insert(tracks.end(), by_form[form].begin(), by_form[form].end());
    if (forms.size() > 1) order_artist_tracks(tracks, TRY(read_track_numbers(db, tracks)));
    if (tracks.size() > per_artist) tracks.resize(per_artist);
  }
  return out;
}

Result<std::vector<Track>> get_artist_tracks(Database& db, std::string_view artist) {
  auto variants = TRY(list_artist_variants(db, artist));
  return list_tracks_by_artists(db, variants);
}

namespace {

bool same_album(std::string_view stored, std::string_view album, const std::string& key) {
  return normalize_match_key(stored) == key || ascii_iequal(stored, album);
}

std::vector<Track> of_album(std::vector<Track> tracks, std::string_view album) {
  const std::string key = normalize_match_key(album);
  std::erase_if(tracks, [&](const Track& t) { return !same_album(t.album.str(), album, key); });
  return tracks;
}

// What a row says of the album it belongs to.
struct TrackCredit {
  std::string id;
  std::string artist;
  std::string album;
  std::optional<std::string> album_artist;
  bool compilation = false;
};
const sql::Row<TrackCredit> kTrackCreditRow{
    col("id", &TrackCredit::id, sql::exact_text),
    col("artist", &TrackCredit::artist, sql::display_text),
    col("album", &TrackCredit::album, sql::display_text),
    col("album_artist", &TrackCredit::album_artist, sql::display_text),
    col("IFNULL(compilation, 0) != 0", &TrackCredit::compilation),
};

std::string credit_key(const TrackCredit& c) {
  const std::string credit = album_credit(c.artist, c.album_artist, c.compilation);
  return key_or_lower(normalize_artist_name(credit), credit);
}

// The album of this title filed under the artist, or the one the artist's own tracks of it are filed under.
Result<std::vector<Track>> album_as_filed(Database& db, const std::vector<StoredArtist>& stored, std::string_view artist,
                                          std::string_view album) {
  const auto own = of_album(TRY(list_tracks_by_artists(db, variants_among(stored, artist))), album);
  // Every stored spelling of the title the artist's tracks use, and the title asked for: the album index
  // finds the rows of any artist under them.
  std::vector<std::string> forms{std::string(album)};
  for (const auto& t : own)
    if (std::ranges::find(forms, t.album.str()) == forms.end()) forms.push_back(t.album.str());
  const std::string artist_key = key_or_lower(normalize_artist_name(artist), std::string(artist));
  // The rows that may belong: of the title's spellings, filed under one of the artist's album-artist
  // forms, or (for "Varios artistas") compilations without an album artist. Each read has its index.
  std::vector<std::string> credited;
  for (auto& form : TRY(rows::query_list(db.writer, "SELECT DISTINCT album_artist FROM tracks WHERE album_artist IS NOT NULL",
                                         "artistas de álbum", rows::read_text0))) {
    if (same_artist_keys(key_or_lower(normalize_artist_name(form), form), artist_key)) credited.push_back(std::move(form));
  }
  const std::string select = "SELECT " + kTrackCreditRow.select_list() + " FROM tracks WHERE ";
  std::vector<TrackCredit> rows_read;
  const auto read = [&](const std::string& where, const std::vector<std::string>& texts) -> Status {
    std::vector<sql::Value> params;
    const std::string list = text_params(texts, params);
    auto st = TRY(db.writer.prepare(select + fmt::format(fmt::runtime(where), fmt::arg("list", list))));
    TRY(st.bind_values(params));
    auto found = TRY_CTX("pistas del álbum", collect_rows(st, kTrackCreditRow.reader()));
    std::move(found.begin(), found.end(), std::back_inserter(rows_read));
    return {};
  };
  TRY(read("album COLLATE NOCASE IN ({list})", forms));
  if (!credited.empty()) TRY(read("album_artist IN ({list})", credited));
  if (same_artist_keys(artist_key, normalize_artist_name(kVariousArtists)))
    TRY(read("compilation = 1 AND album_artist IS NULL", {}));
  const std::string album_key = normalize_match_key(album);
  std::unordered_set<std::string> seen;
  std::erase_if(rows_read,
                [&](const TrackCredit& c) { return !same_album(c.album, album, album_key) || !seen.insert(c.id).second; });

  std::unordered_set<std::string> own_ids;
  for (const auto& t : own) own_ids.insert(t.id);
  // The artist's own album when any of its tracks of this title is filed under it; else the album its
  // first one is filed under.
  std::optional<std::string> target;
  for (const auto& c : rows_read) {
    if (!own_ids.contains(c.id)) continue;
    std::string key = credit_key(c);
    if (same_artist_keys(key, artist_key)) {
      target = artist_key;
      break;
    }
    if (!target) target = std::move(key);
  }
  if (!target) target = artist_key;
  std::vector<std::string> ids;
  for (const auto& c : rows_read)
    if (same_artist_keys(credit_key(c), *target)) ids.push_back(c.id);
  auto tracks = TRY(get_tracks_by_id_list(db, ids));
  order_album_tracks(tracks, TRY(read_track_numbers(db, tracks)));
  return tracks;
}

} // namespace

Result<std::vector<Track>> get_album_tracks(Database& db, std::string_view artist, std::string_view album) {
  return album_as_filed(db, TRY(stored_artists(db)), artist, album);
}

Result<std::vector<std::string>> list_album_title_track_ids(Database& db, std::string_view album) {
  return rows::query_list(db.writer, "SELECT id FROM tracks WHERE album = ?1 COLLATE NOCASE", "pistas del álbum",
                          rows::read_text0, album);
}

Result<std::unordered_map<std::string, TrackNumbers>> read_track_numbers(Database& db, std::span<const Track> tracks) {
  std::unordered_map<std::string, TrackNumbers> out;
  if (tracks.empty()) return out;
  json::Writer ids;
  ids.begin_array();
  for (const auto& t : tracks) ids.string(t.id);
  ids.end_array();
  // One statement for any number of ids: the list travels as one JSON parameter.
  auto st = TRY(
      db.writer.prepare_cached("SELECT id, disc_number, track_number FROM tracks WHERE id IN (SELECT value FROM json_each(?1))"));
  TRY(st.bind(1, ids.take()));
  const auto positive = [](std::optional<std::int64_t> v) -> std::optional<std::int32_t> {
    if (!v || *v < 1 || *v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(*v);
  };
  while (TRY_CTX("números de pista", st.step())) {
    // A damaged value reads as none: the order falls back to titles, nothing is refused.
    const auto disc = st.opt_int64(1);
    const auto track = st.opt_int64(2);
    out[TRY(st.text(0))] = TrackNumbers{.disc = disc ? positive(*disc) : std::nullopt,
                                        .track = track ? positive(*track) : std::nullopt};
  }
  return out;
}

namespace {

auto release_place(const Track& t, const std::unordered_map<std::string, TrackNumbers>& numbers) {
  const auto it = numbers.find(t.id);
  const TrackNumbers n = it == numbers.end() ? TrackNumbers{} : it->second;
  return std::tuple(n.disc.value_or(1), !n.track.has_value(), n.track.value_or(0), ascii_lower(t.title));
}

} // namespace

void order_album_tracks(std::vector<Track>& tracks, const std::unordered_map<std::string, TrackNumbers>& numbers) {
  std::stable_sort(tracks.begin(), tracks.end(),
                   [&](const Track& a, const Track& b) { return release_place(a, numbers) < release_place(b, numbers); });
}

void order_artist_tracks(std::vector<Track>& tracks, const std::unordered_map<std::string, TrackNumbers>& numbers) {
  std::stable_sort(tracks.begin(), tracks.end(), [&](const Track& a, const Track& b) {
    return std::pair(ascii_lower(a.album.str()), release_place(a, numbers)) <
           std::pair(ascii_lower(b.album.str()), release_place(b, numbers));
  });
}

Result<std::vector<std::vector<Track>>> list_albums_tracks(Database& db, std::span<const AlbumSummary> albums) {
  const auto stored = TRY(stored_artists(db));
  std::vector<std::vector<Track>> out;
  out.reserve(albums.size());
  for (const auto& a : albums) {
    auto tracks = album_as_filed(db, stored, a.artist, a.album);
    out.push_back(tracks ? std::move(*tracks) : std::vector<Track>{});
  }
  return out;
}

Result<std::vector<Track>> get_artist_tracks_with_appearances(Database& db, std::string_view artist) {
  auto variants = TRY(list_artist_variants(db, artist));
  auto own = TRY(list_tracks_by_artists(db, variants));
  const std::string key = normalize_artist_name(artist);
  if (key.size() < 4) return own;

  // The artist's name is matched literally: its own % and _ are not wildcards.
  const std::string pattern = "%" + escape_like(trim_white_space(artist)) + "%";
  const std::vector<sql::Value> params{sql::Value(pattern)};
  auto candidates = TRY(read_tracks(db, db.writer,
                                    "SELECT " + track_select_list() +
                                        " FROM tracks WHERE title LIKE ?1 ESCAPE '\\' OR artist LIKE ?1 ESCAPE '\\' LIMIT 120",
                                    "apariciones por artista", params));

  std::vector<Track> result = std::move(own);
  std::unordered_set<std::string> ids;
  for (const auto& t : result) ids.insert(t.id);
  for (auto& c : candidates) {
    const bool is_own = std::ranges::any_of(variants, [&](const std::string& v) { return same_artist(v, c.artist.str()); });
    if (is_own) continue;
    const std::string text = ascii_lower(c.title + " " + c.artist.str());
    const bool featured = text.find("feat") != std::string::npos || text.find(" ft.") != std::string::npos ||
                          text.find(" ft ") != std::string::npos;
    if (!featured || text.find(key) == std::string::npos) continue;
    if (ids.insert(c.id).second) result.push_back(std::move(c));
  }
  return result;
}

Result<std::vector<AlbumLoudnessRow>> list_album_loudness(Database& db, std::string_view artist, std::string_view album) {
  // The album's gain is the album's as it is filed: the same tracks its tags are written to.
  auto tracks = TRY_CTX("album loudness", get_album_tracks(db, artist, album));
  std::vector<AlbumLoudnessRow> out;
  if (tracks.empty()) return out;
  json::Writer ids;
  ids.begin_array();
  for (const auto& t : tracks) ids.string(t.id);
  ids.end_array();
  struct Stored {
    std::optional<double> lufs;
    std::vector<std::uint8_t> blocks;
  };
  std::unordered_map<std::string, Stored> stored;
  auto st = TRY(db.writer.prepare_cached(
      "SELECT track_id, lufs, blocks FROM track_loudness_blocks WHERE track_id IN (SELECT value FROM json_each(?1))"));
  TRY(st.bind(1, ids.take()));
  while (TRY_CTX("album loudness", st.step())) {
    auto id = st.exact_text(0);
    auto blocks = st.blob(2);
    if (!id || !blocks) continue; // a damaged row counts as none: the track is measured again
    stored[*id] = Stored{.lufs = st.lenient_real(1), .blocks = std::move(*blocks)};
  }
  for (const auto& t : tracks) {
    AlbumLoudnessRow row{.id = t.id,
                         .lufs = t.replaygain_lufs,
                         .peak = t.replaygain_track_peak.value_or(1.0),
                         .loudness_absent = !t.replaygain_lufs && t.loudness_absent.value_or(false)};
    // Blocks belong to the loudness they gave: once the row holds another (or none), they are another file's.
    if (auto it = stored.find(t.id);
        it != stored.end() && it->second.lufs == t.replaygain_lufs && (t.replaygain_lufs || row.loudness_absent))
      row.blocks = std::move(it->second.blocks);
    out.push_back(std::move(row));
  }
  return out;
}

} // namespace vornix
