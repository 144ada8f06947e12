#include "vornix/db/search.hpp"

#include "search_rows.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "track_queries.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/rows.hpp"

namespace vornix {

namespace {

// The prefix page in full-text rank order: ?1 the expression, ?2 the limit, ?3 the offset.
const std::string& ranked_page_sql() {
  static const std::string sql =
      fmt::format("SELECT {} FROM tracks_fts fts JOIN tracks t ON t.id = fts.track_id WHERE tracks_fts MATCH ?1 "
                  "ORDER BY rank LIMIT ?2 OFFSET ?3",
                  track_select_list("t."));
  return sql;
}

// A full-text match as the bounded ranking reads it, in the index's order and without its rank: the rank's
// weights need every match of each word counted first.
struct SearchCandidate {
  std::int64_t rowid = 0;
  std::optional<std::string> track_id, title, artist, album, genre;
};

const sql::Row<SearchCandidate> kCandidateRow{
    sql::col("rowid", &SearchCandidate::rowid),
    sql::col("track_id", &SearchCandidate::track_id, sql::lenient),
    sql::col("title", &SearchCandidate::title, sql::lenient),
    sql::col("artist", &SearchCandidate::artist, sql::lenient),
    sql::col("album", &SearchCandidate::album, sql::lenient),
    sql::col("genre", &SearchCandidate::genre, sql::lenient),
};

std::string candidates_sql() {
  return fmt::format("SELECT {} FROM tracks_fts WHERE tracks_fts MATCH ?1 LIMIT ?2", kCandidateRow.select_list());
}

std::string candidate_track_sql() { return fmt::format("SELECT {} FROM tracks WHERE id = ?1", track_select_list()); }

struct RankedCandidate {
  std::int64_t score = 0;
  std::size_t length = 0;
  std::int64_t rowid = 0;
  std::string track_id;
};

// Whether one of the text's tokens begins with the word (both as the full-text words are made).
bool has_token_prefix(const std::optional<std::string>& text, std::string_view word) {
  if (!text) return false;
  const auto tokens = split_search_terms(unicode_lower(*text));
  return std::ranges::any_of(tokens, [&](const std::string& token) { return token.starts_with(word); });
}

RankedCandidate rank_candidate(SearchCandidate c, const std::vector<std::string>& words) {
  RankedCandidate r{.score = 0,
                    .length = c.title.value_or("").size() + c.artist.value_or("").size() + c.album.value_or("").size(),
                    .rowid = c.rowid,
                    .track_id = c.track_id.value_or("")};
  for (const auto& word : words) {
    if (has_token_prefix(c.title, word)) r.score += 12;
    if (has_token_prefix(c.artist, word)) r.score += 8;
    if (has_token_prefix(c.album, word)) r.score += 4;
    if (has_token_prefix(c.genre, word)) r.score += 2;
  }
  return r;
}

} // namespace

std::string fts_match_expression(std::string_view query, bool prefix) {
  std::string expr;
  for (const auto& word : split_search_terms(unicode_lower(query))) {
    if (!expr.empty()) expr += ' ';
    expr += '"';
    expr += word;
    expr += '"';
    if (prefix) expr += '*';
  }
  return expr;
}

Result<std::vector<Track>> search_tracks_fts(Database& db, std::string_view query) {
  std::string expr = fts_match_expression(query, false);
  if (expr.empty()) return std::vector<Track>{};
  return query_tracks(db.writer, db.interner,
                      fmt::format("SELECT {} FROM tracks_fts fts JOIN tracks t ON t.id = fts.track_id WHERE tracks_fts MATCH ?1 "
                                  "ORDER BY rank LIMIT 250",
                                  track_select_list("t.")),
                      "búsqueda FTS", expr);
}

Result<TracksPage> search_tracks_fts_page(Database& db, std::string_view query, std::uint64_t offset, std::uint64_t limit) {
  std::string expr = fts_match_expression(query, true);
  if (expr.empty()) return get_library_page(db, offset, limit);
  TracksPage page;
  page.limit = clamp_page_limit(limit);
  auto total = db.reader.query_int64(
      "SELECT COUNT(*) FROM tracks_fts fts JOIN tracks t ON t.id = fts.track_id WHERE tracks_fts MATCH ?1", expr);
  page.total = total ? static_cast<std::uint64_t>(std::max<std::int64_t>(*total, 0)) : 0;
  page.offset = std::min(offset, page.total);
  auto rows = TRY(query_tracks(db.reader, db.interner, ranked_page_sql(), "", expr, static_cast<std::int64_t>(page.limit),
                               static_cast<std::int64_t>(page.offset)));
  page.tracks = std::move(rows);
  return page;
}

Result<std::vector<Track>> search_track_list(Database& db, std::string_view query) {
  std::string_view trimmed = trim_white_space(query);
  if (trimmed.empty()) return list_library_tracks(db);
  if (auto fts = search_tracks_fts(db, trimmed); fts && !fts->empty()) return fts;
  auto words = split_search_terms(unicode_lower(trimmed));
  if (words.empty()) return std::vector<Track>{};
  std::string where;
  std::string score;
  std::vector<sql::Value> params;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::size_t n = i + 1;
    if (i > 0) {
      where += " AND ";
      score += " + ";
    }
    where += fmt::format(
        "(LOWER(title) LIKE ?{0} OR LOWER(artist) LIKE ?{0} OR LOWER(album) LIKE ?{0} OR LOWER(COALESCE(genre, '')) LIKE ?{0})",
        n);
    score += fmt::format(
        "CASE WHEN LOWER(title) LIKE ?{0} THEN 12 ELSE 0 END + CASE WHEN LOWER(artist) LIKE ?{0} THEN 8 ELSE 0 END + "
        "CASE WHEN LOWER(album) LIKE ?{0} THEN 4 ELSE 0 END + CASE WHEN LOWER(COALESCE(genre, '')) LIKE ?{0} THEN 2 ELSE 0 END",
        n);
    params.emplace_back("%" + words[i] + "%");
  }
  auto st = TRY(db.reader.prepare(
      fmt::format("SELECT {} FROM tracks WHERE {} ORDER BY ({}) DESC, artist COLLATE NOCASE, album COLLATE NOCASE, "
                  "title COLLATE NOCASE LIMIT 250",
                  track_select_list(), where, score)));
  TRY(st.bind_values(params));
  auto rows = TRY_CTX("buscar pistas", collect_rows(st, track_row().reader(db.interner)));
  return rows;
}

Result<TracksPage> search_library_tracks(Database& db, std::string_view query, std::uint64_t offset, std::uint64_t limit) {
  std::string_view trimmed = trim_white_space(query);
  const std::uint64_t lim = clamp_page_limit(limit);
  if (trimmed.empty()) return get_library_page(db, offset, lim);
  if (auto page = search_tracks_fts_page(db, trimmed, offset, lim); page && page->total > 0) return page;
  auto list = TRY(search_track_list(db, trimmed));
  const std::uint64_t n = list.size();
  const std::uint64_t start = std::min(offset, n);
  const std::uint64_t end = std::min(n, start + lim);
  TracksPage page{.tracks = {}, .total = n, .offset = start, .limit = lim};
  page.tracks.assign(std::make_move_iterator(list.begin() + static_cast<std::ptrdiff_t>(start)),
                     std::make_move_iterator(list.begin() + static_cast<std::ptrdiff_t>(end)));
  return page;
}

Result<std::vector<Track>> search_library_first_tracks(Database& db, std::string_view query, std::uint64_t limit,
                                                       std::uint64_t bound) {
  std::string_view trimmed = trim_white_space(query);
  const std::uint64_t lim = clamp_page_limit(limit);
  const std::string expr = fts_match_expression(trimmed, true);
  auto whole_search = [&]() -> Result<std::vector<Track>> {
    auto page = TRY(search_library_tracks(db, trimmed, 0, lim));
    return std::move(page.tracks);
  };
  if (trimmed.empty() || expr.empty()) return whole_search();
  // One bounded pass over the matches, one more than the bound, tells a broad search from a narrow one.
  auto st = db.reader.prepare(candidates_sql());
  if (!st || !st->bind_all(expr, static_cast<std::int64_t>(bound + 1))) return whole_search();
  auto candidates = collect_rows(*st, kCandidateRow.reader());
  if (!candidates || candidates->empty()) return whole_search();
  if (candidates->size() <= bound) {
    auto page = query_tracks(db.reader, db.interner, ranked_page_sql(), "", expr, static_cast<std::int64_t>(lim),
                             std::int64_t{0});
    // Matches whose tracks are all gone count as none, as the paged search's total does.
    if (!page || page->empty()) return whole_search();
    return page;
  }
  candidates->pop_back();
  const auto words = split_search_terms(unicode_lower(trimmed));
  std::vector<RankedCandidate> ranked;
  ranked.reserve(candidates->size());
  for (auto& c : *candidates) ranked.push_back(rank_candidate(std::move(c), words));
  std::ranges::sort(ranked, [](const RankedCandidate& a, const RankedCandidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.length != b.length) return a.length < b.length;
    return a.rowid < b.rowid;
  });
  std::vector<Track> tracks;
  const std::string by_id = candidate_track_sql();
  for (const auto& c : ranked) {
    if (tracks.size() >= lim) break;
    // A row whose track is gone is skipped, as the page's join skips it.
    auto track = TRY(query_one_track(db.reader, db.interner, by_id, c.track_id));
    if (track) tracks.push_back(std::move(*track));
  }
  if (tracks.empty()) return whole_search();
  return tracks;
}

std::vector<std::string> search_first_tracks_statements() { return {candidates_sql(), ranked_page_sql(), candidate_track_sql()}; }

Result<std::int64_t> count_tracks_missing_from_fts(Database& db) {
  auto ids = TRY(db.writer.prepare("SELECT id FROM tracks"));
  std::int64_t missing = 0;
  for (;;) {
    auto more = TRY(ids.step());
    if (!more) return missing;
    auto has = TRY(has_search_row(db.writer, ids.lenient_text(0).value_or(std::string())));
    if (!has) ++missing;
  }
}

Result<std::uint64_t> repair_missing_fts_entries(Database& db) {
  auto tracks = TRY(list_library_tracks(db));
  std::uint64_t added = 0;
  for (const auto& t : tracks) {
    auto has = TRY(has_search_row(db.writer, t.id));
    if (has) continue;
    TRY(refresh_track_search_row(db, t.id));
    ++added;
  }
  return added;
}

Result<std::int64_t> rebuild_fts_index(Database& db) {
  auto n = TRY(db.writer.query_int64("SELECT COUNT(*) FROM tracks"));
  TRY(db.writer.execute_batch("DELETE FROM tracks_fts"));
  TRY(fill_search_rows(db.writer));
  TRY(db.writer.execute_batch("INSERT INTO tracks_fts(tracks_fts) VALUES('optimize');"));
  return n;
}

} // namespace vornix
