#include "vornix/db/search.hpp"

#include "search_rows.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "track_queries.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/rows.hpp"

namespace vornix {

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
  auto total = db.reader.query_int64("SELECT COUNT(*) FROM tracks_fts fts JOIN tracks t ON t.id = fts.track_id WHERE tracks_fts MATCH ?1", expr);
  page.total = total ? static_cast<std::uint64_t>(std::max<std::int64_t>(*total, 0)) : 0;
  page.offset = std::min(offset, page.total);
  auto rows = TRY(
      query_tracks(db.reader, db.interner,
                   fmt::format("SELECT {} FROM tracks_fts fts JOIN tracks t ON t.id = fts.track_id WHERE tracks_fts MATCH ?1 "
                               "ORDER BY rank LIMIT ?2 OFFSET ?3",
                               track_select_list("t.")),
                   "", expr, static_cast<std::int64_t>(page.limit), static_cast<std::int64_t>(page.offset)));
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
    where += fmt::format("(LOWER(title) LIKE ?{0} OR LOWER(artist) LIKE ?{0} OR LOWER(album) LIKE ?{0} OR LOWER(COALESCE(genre, '')) LIKE ?{0})", n);
    score += fmt::format("CASE WHEN LOWER(title) LIKE ?{0} THEN 12 ELSE 0 END + CASE WHEN LOWER(artist) LIKE ?{0} THEN 8 ELSE 0 END + "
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
    TRY(refresh_track_search_row(db, t));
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
