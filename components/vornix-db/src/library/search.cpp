#include "vornix/db/search.hpp"

#include "search_memo.hpp"
#include "search_rows.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "stats/stats_filter.hpp"
#include "track_queries.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/rows.hpp"
#include "vornix/db/track_visibility.hpp"

namespace vornix {

namespace {

// The prefix page in full-text rank order, equal ranks newest row first: ?1 the expression, then the hidden filter's
// values, then the limit and the offset.
// The rows holding the query's words as one whole phrase come first; ?{n} the phrase.
std::string exact_first(std::size_t n) {
  return fmt::format("CASE WHEN fts.rowid IN (SELECT rowid FROM tracks_fts WHERE tracks_fts MATCH ?{}) THEN 0 ELSE 1 END", n);
}

// The prefix page in full-text rank order, the exact phrase first and equal ranks newest row first: ?1 the
// expression, then the hidden filter's values, then the limit, the offset and the exact phrase.
std::string ranked_page_sql(const TrackFilterSql& f) {
  const std::size_t lim_at = 2 + f.values.size();
  return fmt::format("SELECT {} FROM tracks_fts fts JOIN tracks t ON t.id = fts.track_id WHERE tracks_fts MATCH ?1{} "
                     "ORDER BY {}, rank, t.rowid DESC LIMIT ?{} OFFSET ?{}",
                     track_select_list("t."), f.condition, exact_first(lim_at + 2), lim_at, lim_at + 1);
}

// A piece of one letter ("t" of "don't") is whole: as a prefix it would take every word that begins with it.
bool piece_is_prefix(std::string_view piece) {
  std::size_t letters = 0;
  for (const char c : piece) letters += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return letters > 1;
}

void append_phrase(std::string& expr, std::string_view text, bool prefix) {
  expr += '"';
  expr += text;
  expr += '"';
  if (prefix) expr += '*';
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// The query's words as typed (lower-cased), each as its pieces.
std::vector<std::vector<std::string>> query_pieces(std::string_view query) { return split_search_words(unicode_lower(query)); }

// The query's words, each joined, as one whole phrase ("dont stop me now"); empty without words.
std::string exact_phrase(std::string_view query) {
  std::string text;
  for (const auto& pieces : query_pieces(query)) {
    if (!text.empty()) text += ' ';
    text += joined(pieces);
  }
  if (text.empty()) return text;
  std::string expr;
  append_phrase(expr, text, false);
  return expr;
}

// What the memo leaves out for `hidden`: the ids it hides now, read once for the search (they are the memo's to
// look up while it ranks). Empty without a filter.
struct MemoHidden {
  std::unordered_set<std::string> ids;
  HiddenIds views;
  [[nodiscard]] const HiddenIds* get(bool any) const { return any ? &views : nullptr; }
};
Result<MemoHidden> memo_hidden(Database& db, const TrackFilter* hidden) {
  MemoHidden out;
  if (hidden == nullptr) return out;
  out.ids = TRY(list_hidden_track_ids(db, *hidden));
  out.views.reserve(out.ids.size());
  for (const auto& id : out.ids) out.views.insert(id);
  return out;
}

std::vector<std::string> query_words(std::string_view query) { return split_search_terms(unicode_lower(query)); }

TracksPage empty_page(std::uint64_t limit) { return {.tracks = {}, .total = 0, .offset = 0, .limit = clamp_page_limit(limit)}; }

// The memo's page as tracks, or none when a track it names is gone (a write it did not see): it is then
// dropped and the database answers.
Result<std::optional<TracksPage>> memo_tracks(Database& db, const std::optional<MemoPage>& memo, std::uint64_t limit) {
  if (!memo) return std::optional<TracksPage>{};
  auto tracks = TRY(get_tracks_by_id_list(db, memo->ids));
  if (tracks.size() != memo->ids.size()) {
    db.search_memo->forget();
    return std::optional<TracksPage>{};
  }
  return std::optional<TracksPage>(
      TracksPage{.tracks = std::move(tracks), .total = memo->total, .offset = memo->offset, .limit = clamp_page_limit(limit)});
}

// The LIKE search's condition (every word in one of the four columns) and score, with the words bound to ?1..?n.
struct LikeSearch {
  std::string where;
  std::string order;
  std::vector<sql::Value> params;
};

LikeSearch like_search(const std::vector<std::string>& words) {
  LikeSearch s;
  std::string score;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::size_t n = i + 1;
    if (i > 0) {
      s.where += " AND ";
      score += " + ";
    }
    s.where += fmt::format(
        "(LOWER(title) LIKE ?{0} OR LOWER(artist) LIKE ?{0} OR LOWER(album) LIKE ?{0} OR LOWER(COALESCE(genre, '')) LIKE ?{0})",
        n);
    score += fmt::format(
        "CASE WHEN LOWER(title) LIKE ?{0} THEN 12 ELSE 0 END + CASE WHEN LOWER(artist) LIKE ?{0} THEN 8 ELSE 0 END + "
        "CASE WHEN LOWER(album) LIKE ?{0} THEN 4 ELSE 0 END + CASE WHEN LOWER(COALESCE(genre, '')) LIKE ?{0} THEN 2 ELSE 0 END",
        n);
    s.params.emplace_back("%" + words[i] + "%");
  }
  s.order = fmt::format("ORDER BY ({}) DESC, artist COLLATE NOCASE, album COLLATE NOCASE, title COLLATE NOCASE, rowid DESC",
                        score);
  return s;
}

// The LIKE search as a page, its total every match that `hidden` leaves.
Result<TracksPage> search_tracks_like_page(Database& db, const std::vector<std::string>& words, std::uint64_t offset,
                                           std::uint64_t limit, const TrackFilter* hidden) {
  TracksPage page = empty_page(limit);
  if (db.search_memo) {
    const MemoHidden skip = TRY(memo_hidden(db, hidden));
    auto memo = db.search_memo->substring_page(db, words, offset, page.limit, skip.get(hidden != nullptr));
    if (auto answered = TRY(memo_tracks(db, memo, limit))) return std::move(*answered);
  }
  LikeSearch s = like_search(words);
  const TrackFilterSql f = stats::filter_for(hidden);
  for (const auto& v : f.values) s.params.emplace_back(v);
  auto count = TRY(db.reader.prepare(fmt::format("SELECT COUNT(*) FROM tracks t WHERE {}{}", s.where, f.condition)));
  TRY(count.bind_values(s.params));
  if (!TRY_CTX("buscar pistas", count.step())) return fail("buscar pistas: sin recuento");
  page.total = static_cast<std::uint64_t>(std::max<std::int64_t>(TRY(count.int64(0)), 0));
  page.offset = std::min(offset, page.total);
  const std::size_t n = s.params.size();
  auto st = TRY(db.reader.prepare(fmt::format("SELECT {} FROM tracks t WHERE {}{} {} LIMIT ?{} OFFSET ?{}", track_select_list(),
                                              s.where, f.condition, s.order, n + 1, n + 2)));
  s.params.emplace_back(static_cast<std::int64_t>(page.limit));
  s.params.emplace_back(static_cast<std::int64_t>(page.offset));
  TRY(st.bind_values(s.params));
  page.tracks = TRY_CTX("buscar pistas", collect_rows(st, track_row().reader(db.interner)));
  return page;
}

} // namespace

std::string fts_match_expression(std::string_view query, bool prefix) {
  std::string expr;
  const auto words = query_pieces(query);
  // FTS5 ANDs phrases side by side, but a group in parentheses only with the explicit operator.
  const bool grouped = std::ranges::any_of(words, [](const auto& pieces) { return pieces.size() > 1; });
  for (const auto& pieces : words) {
    if (!expr.empty()) expr += grouped ? " AND " : " ";
    if (pieces.size() == 1) {
      append_phrase(expr, pieces.front(), prefix);
      continue;
    }
    // A word of several pieces: the pieces side by side as the name was split, or the joined word.
    std::string text;
    for (const auto& p : pieces) text += (text.empty() ? "" : " ") + p;
    expr += '(';
    append_phrase(expr, text, prefix && piece_is_prefix(pieces.back()));
    expr += " OR ";
    append_phrase(expr, joined(pieces), prefix);
    expr += ')';
  }
  return expr;
}

Result<std::vector<Track>> search_tracks_fts(Database& db, std::string_view query, const TrackFilter* hidden) {
  std::string expr = fts_match_expression(query, false);
  if (expr.empty()) return std::vector<Track>{};
  auto st = TRY(stats::prepare(db.writer,
                               fmt::format("SELECT {} FROM tracks_fts fts JOIN tracks t ON t.id = fts.track_id WHERE tracks_fts "
                                           "MATCH ?1",
                                           track_select_list("t.")),
                               stats::filter_for(hidden), fmt::format("ORDER BY {}, rank LIMIT 250", exact_first(2)),
                               {sql::Value(std::move(expr)), sql::Value(exact_phrase(query))}));
  return TRY_CTX("búsqueda FTS", collect_rows(st, track_row().reader(db.interner)));
}

Result<TracksPage> search_tracks_fts_page(Database& db, std::string_view query, std::uint64_t offset, std::uint64_t limit,
                                          const TrackFilter* hidden) {
  const auto words = query_words(query);
  TracksPage page = empty_page(limit);
  if (words.empty()) return page;
  if (db.search_memo) {
    const MemoHidden skip = TRY(memo_hidden(db, hidden));
    auto memo = db.search_memo->prefix_page(db, query_pieces(query), offset, page.limit, skip.get(hidden != nullptr));
    if (auto answered = TRY(memo_tracks(db, memo, limit))) return std::move(*answered);
  }
  const std::string expr = fts_match_expression(query, true);
  const TrackFilterSql f = stats::filter_for(hidden);
  std::vector<sql::Value> values{sql::Value(expr)};
  for (const auto& v : f.values) values.emplace_back(v);
  auto count = TRY(db.reader.prepare(
      "SELECT COUNT(*) FROM tracks_fts fts JOIN tracks t ON t.id = fts.track_id WHERE tracks_fts MATCH ?1" + f.condition));
  TRY(count.bind_values(values));
  const auto total = stats::single_int(count);
  page.total = total ? static_cast<std::uint64_t>(std::max<std::int64_t>(*total, 0)) : 0;
  page.offset = std::min(offset, page.total);
  values.emplace_back(static_cast<std::int64_t>(page.limit));
  values.emplace_back(static_cast<std::int64_t>(page.offset));
  values.emplace_back(exact_phrase(query));
  auto st = TRY(db.reader.prepare(ranked_page_sql(f)));
  TRY(st.bind_values(values));
  page.tracks = TRY(collect_rows(st, track_row().reader(db.interner)));
  return page;
}

Result<std::vector<Track>> search_track_list(Database& db, std::string_view query, const TrackFilter* hidden) {
  std::string_view trimmed = trim_white_space(query);
  if (trimmed.empty()) return list_library_tracks(db);
  auto words = query_words(trimmed);
  if (words.size() > kMaxSearchWords) return fail(std::string(kTooManySearchWords));
  if (auto fts = search_tracks_fts(db, trimmed, hidden); fts && !fts->empty()) return fts;
  if (words.empty()) return std::vector<Track>{};
  LikeSearch s = like_search(words);
  auto st = TRY(stats::prepare(db.reader, fmt::format("SELECT {} FROM tracks t WHERE {}", track_select_list(), s.where),
                               stats::filter_for(hidden), s.order + " LIMIT 250", std::move(s.params)));
  auto rows = TRY_CTX("buscar pistas", collect_rows(st, track_row().reader(db.interner)));
  return rows;
}

Result<TracksPage> search_library_tracks(Database& db, std::string_view query, std::uint64_t offset, std::uint64_t limit,
                                         const TrackFilter* hidden) {
  std::string_view trimmed = trim_white_space(query);
  const std::uint64_t lim = clamp_page_limit(limit);
  if (trimmed.empty())
    return hidden != nullptr ? get_visible_library_page(db, offset, lim, *hidden) : get_library_page(db, offset, lim);
  const auto words = query_words(trimmed);
  if (words.empty()) return empty_page(lim);
  if (words.size() > kMaxSearchWords) return fail(std::string(kTooManySearchWords));
  if (auto page = search_tracks_fts_page(db, trimmed, offset, lim, hidden); page && page->total > 0) return page;
  return search_tracks_like_page(db, words, offset, lim, hidden);
}

Status warm_search_memo(Guarded<Database>& library, const SearchMemoWarmSeams& seams) {
  return SearchMemo::warm_beside(library, seams);
}

SearchMemoFacts search_memo_facts(const Database& db) { return db.search_memo ? db.search_memo->facts() : SearchMemoFacts{}; }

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
