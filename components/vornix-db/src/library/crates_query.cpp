/*
 * Turns a crate filter into an SQL condition over tracks t and runs it as a count, a page or a
 * candidate list. SqlCondition holds the text and its values side by side: a clause with a "?"
 * must add its value at the same moment, since binding goes by position. The filter's clauses come
 * first, then the skip ids, then the hidden-track filter, and last the LIMIT and OFFSET values
 * that crate_query_texts leaves open.
 */
#include "vornix/db/crates_query.hpp"

#include <algorithm>
#include <limits>

#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"
#include "vornix/db/crates_keys.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/sql.hpp"
#include "vornix/db/stats_store.hpp"

#include "track_queries.hpp"

namespace vornix {
namespace {

// Three gives "?, ?, ?" and zero gives an empty text; the callers below pass sizes of non-empty
// lists.
std::string placeholders(std::size_t n) {
  std::string p;
  for (std::size_t i = 0; i < n; ++i) p += i == 0 ? "?" : ", ?";
  return p;
}

const sql::Row<CrateCandidate> kCandidateRow{
    sql::col("id", &CrateCandidate::id),
    sql::col("artist", &CrateCandidate::artist),
    sql::col("genre", &CrateCandidate::genre),
};

// A track's tags hold every pattern of the list (a NULL list holds none), or any of them.
constexpr std::string_view kEveryTagTerm =
    "NOT EXISTS (SELECT 1 FROM json_each(?) p WHERE COALESCE(t.semantic_tags LIKE p.value ESCAPE '\\', 0) = 0)";
constexpr std::string_view kAnyTagTerm = "EXISTS (SELECT 1 FROM json_each(?) p WHERE t.semantic_tags LIKE p.value ESCAPE '\\')";

Result<std::int64_t> run_count(sql::Connection& conn, const SqlCondition& c) {
  auto st = TRY(conn.prepare(crate_query_texts(c).count));
  TRY(st.bind_values(c.params));
  auto row = TRY(st.step());
  if (!row) return std::unexpected(sql::make_error(0, "Query returned no rows"));
  return st.int64(0);
}

// A value above the signed maximum would turn negative in the cast, and SQLite takes a negative
// LIMIT as no limit at all.
std::int64_t as_sql_int(std::uint64_t v) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(v, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

} // namespace

// The condition is pasted into all three texts, so user values belong in params and not in c.sql.
// The page text expects two values after the condition, limit then offset; the candidates text
// expects one.
CrateQueryTexts crate_query_texts(const SqlCondition& c) {
  CrateQueryTexts q;
  q.count = "SELECT COUNT(*) FROM tracks t WHERE " + c.sql;
  q.page = "SELECT ";
  q.page += track_select_list("t.");
  q.page += " FROM tracks t WHERE " + c.sql +
            " ORDER BY t.bpm ASC, t.artist COLLATE NOCASE, t.title COLLATE NOCASE LIMIT ? OFFSET ?";
  q.candidates = "SELECT " + kCandidateRow.select_list("t.") + " FROM tracks t WHERE " + c.sql + " LIMIT ?";
  return q;
}

Result<std::vector<std::string>> explain_query_plan(sql::Connection& conn, std::string_view sql,
                                                    std::span<const sql::Value> values) {
  auto st = TRY(conn.prepare("EXPLAIN QUERY PLAN " + std::string(sql)));
  TRY(st.bind_values(values));
  // SQLite returns id, parent, an unused column and the detail text; column 3 is the detail.
  return collect_rows(st, [](const sql::Statement& r) { return r.text(3); });
}

// Builds the clauses that depend on the tracks row alone. high_skip and exclude_high_skip are not
// read here: build_smart_crate_condition adds them.
SqlCondition build_smart_crate_where(const SmartCrateFilter& f) {
  SqlCondition c;
  // Standing first and present in any case, this lets the later clauses begin with AND. The same
  // expression is in the WHERE of the partial indexes on bpm, musical_key and replaygain_lufs, and
  // SQLite uses such an index just when the query implies its condition, so both wordings must
  // stay alike.
  c.sql = "COALESCE(t.file_missing, 0) = 0";
  auto add = [&](std::string_view clause) {
    c.sql += " AND ";
    c.sql += clause;
  };
  // The bounds are inclusive and independent: with one of them set the range is open at the other
  // end, and a minimum above the maximum selects nothing.
  if (f.bpm_min) {
    add("t.bpm IS NOT NULL AND t.bpm >= ?");
    c.params.emplace_back(*f.bpm_min);
  }
  if (f.bpm_max) {
    add("t.bpm IS NOT NULL AND t.bpm <= ?");
    c.params.emplace_back(*f.bpm_max);
  }
  if (auto keys = expand_filter_keys(f); !keys.empty()) {
    add("t.musical_key IS NOT NULL AND TRIM(t.musical_key) != '' AND UPPER(TRIM(t.musical_key)) IN (" +
        placeholders(keys.size()) + ")");
    // Compared in upper case on both sides: a stored " am " is trimmed and raised to "AM", which
    // equals the raised "Am".
    for (const auto& k : keys) c.params.emplace_back(unicode_upper(k));
  }
  // An empty list must add no clause: EXISTS over no patterns is false and would drop all tracks.
  if (!f.semantic_tags.empty()) {
    // The tags' patterns as one JSON array: a term per tag would nest as deep as the list is long, and a filter
    // read from a shared crate file may hold thousands.
    json::Value patterns = json::Value::array();
    for (const auto& tag : f.semantic_tags) patterns.items.emplace_back(tag_like_pattern(tag));
    // Either term has a single "?", which takes the whole JSON array, so the number of parameters
    // does not grow with the tags.
    add(f.match_all_tags ? kEveryTagTerm : kAnyTagTerm);
    c.params.emplace_back(json::to_text(patterns));
  }
  if (f.lufs_min) {
    add("t.replaygain_lufs IS NOT NULL AND t.replaygain_lufs >= ?");
    c.params.emplace_back(*f.lufs_min);
  }
  if (f.lufs_max) {
    add("t.replaygain_lufs IS NOT NULL AND t.replaygain_lufs <= ?");
    c.params.emplace_back(*f.lufs_max);
  }
  // A track measured without a loudness (silence, under 0.4 s) is not waiting for one.
  if (f.missing_replaygain) add("t.replaygain_lufs IS NULL AND COALESCE(t.loudness_absent, 0) = 0");
  if (f.incomplete_metadata) {
    // The outer parentheses hold the OR chain together; without them AND would bind tighter and
    // the earlier conditions would cover just the first alternative.
    add("(TRIM(COALESCE(t.title, '')) = '' OR TRIM(COALESCE(t.artist, '')) = '' OR "
        "LOWER(TRIM(COALESCE(t.artist, ''))) IN ('unknown', 'desconocido', 'unknown artist') OR "
        "TRIM(COALESCE(t.album, '')) = '' OR t.genre IS NULL OR TRIM(t.genre) = '')");
  }
  if (!f.format_tags.empty()) {
    add("LOWER(TRIM(COALESCE(t.format, ''))) IN (" + placeholders(f.format_tags.size()) + ")");
    // One value per list entry, repeats included, to match the placeholder count. SQLite's own
    // LOWER folds ASCII letters, as ascii_lower does.
    for (const auto& fmt : f.format_tags) c.params.emplace_back(ascii_lower(trim_white_space(fmt)));
  }
  return c;
}

SqlCondition build_smart_crate_condition(const SmartCrateFilter& filter, const SkipIds& skip_ids) {
  return append_track_id_filters(build_smart_crate_where(filter), filter.high_skip, filter.exclude_high_skip, skip_ids);
}

Result<std::uint64_t> count_smart_crate_tracks(Database& db, const SmartCrateFilter& filter, const SkipIds& skip_ids,
                                               const TrackFilter* hidden) {
  auto cond = build_smart_crate_condition(filter, skip_ids);
  if (hidden != nullptr) {
    auto extra = hidden->sql_for("t");
    // Appended with no AND between, so the text from sql_for has to bring its own. Its values go
    // after the filter's because its placeholders do.
    cond.sql += extra.condition;
    for (auto& v : extra.values) cond.params.emplace_back(std::move(v));
  }
  auto n = TRY(run_count(db.reader, cond));
  if (n < 0)
    return std::unexpected(sql::make_error(25 /* SQLITE_RANGE */, "Integer " + std::to_string(n) + " out of range at index 0"));
  return static_cast<std::uint64_t>(n);
}

// Reads one page and the total of all matches. A limit of 0 becomes 1 and a large one is cut to
// kCratePageMaxLimit; the page reports the limit and offset actually used, not those asked for.
Result<SmartCrateTracksPage> query_smart_crate_tracks(Database& db, const SmartCrateFilter& filter, std::uint64_t offset,
                                                      std::uint64_t limit, const SkipIds& skip_ids, const TrackFilter* hidden) {
  SmartCrateTracksPage page;
  page.limit = std::clamp<std::uint64_t>(limit, 1, kCratePageMaxLimit);
  auto cond = build_smart_crate_condition(filter, skip_ids);
  if (hidden != nullptr) {
    auto extra = hidden->sql_for("t");
    cond.sql += extra.condition;
    for (auto& v : extra.values) cond.params.emplace_back(std::move(v));
  }
  page.expanded_keys = expand_filter_keys(filter);
  auto total = TRY(run_count(db.writer, cond));
  page.total = static_cast<std::uint64_t>(std::max<std::int64_t>(total, 0));
  // An offset past the end is pulled back to the total: with 40 matches, 100 becomes 40 and the
  // page is empty.
  page.offset = std::min(offset, page.total);

  auto st = TRY(db.reader.prepare(crate_query_texts(cond).page));
  std::vector<sql::Value> values = cond.params;
  // Limit before offset, the order of the two last placeholders in the page text.
  values.emplace_back(as_sql_int(page.limit));
  values.emplace_back(as_sql_int(page.offset));
  TRY(st.bind_values(values));
  auto tracks = TRY(collect_rows(st, track_row().reader(db.interner)));
  page.tracks = std::move(tracks);
  return page;
}

// The total counts all matches while rows stops at the capped limit, so total may be larger than
// the number of rows. No order is set, so which rows fall within the limit is up to SQLite.
Result<CrateCandidates> query_tracks_by_crate_filter(Database& db, const SmartCrateFilter& filter, const SkipIds& skip_ids,
                                                     std::uint64_t limit) {
  CrateCandidates out;
  const auto capped = std::clamp<std::uint64_t>(limit, 1, kCrateCandidateMaxLimit);
  const auto cond = build_smart_crate_condition(filter, skip_ids);
  out.expanded_keys = expand_filter_keys(filter);
  auto total = TRY(run_count(db.writer, cond));
  out.total = static_cast<std::uint64_t>(std::max<std::int64_t>(total, 0));

  auto st = TRY(db.reader.prepare(crate_query_texts(cond).candidates));
  std::vector<sql::Value> values = cond.params;
  values.emplace_back(as_sql_int(capped));
  TRY(st.bind_values(values));
  out.rows = TRY(collect_rows(st, kCandidateRow.reader()));
  return out;
}

// Has no LIMIT: all matches are held in memory, which is why the number of rows can serve as the
// total without a count query.
Result<CrateCandidates> list_crate_candidates(Database& db, const SmartCrateFilter& filter, const SkipIds& skip_ids,
                                              const TrackFilter* hidden) {
  CrateCandidates out;
  auto cond = build_smart_crate_condition(filter, skip_ids);
  if (hidden != nullptr) {
    auto extra = hidden->sql_for("t");
    cond.sql += extra.condition;
    for (auto& v : extra.values) cond.params.emplace_back(std::move(v));
  }
  out.expanded_keys = expand_filter_keys(filter);
  auto st = TRY(db.reader.prepare("SELECT " + kCandidateRow.select_list("t.") + " FROM tracks t WHERE " + cond.sql));
  TRY(st.bind_values(cond.params));
  out.rows = TRY(collect_rows(st, kCandidateRow.reader()));
  out.total = out.rows.size();
  return out;
}

void write_smart_crate_tracks_page(json::Writer& w, const SmartCrateTracksPage& page) {
  w.begin_object();
  w.key("tracks");
  w.begin_array();
  for (const auto& t : page.tracks) write_track(w, t);
  w.end_array();
  w.key("total");
  w.uinteger(page.total);
  w.key("offset");
  w.uinteger(page.offset);
  w.key("limit");
  w.uinteger(page.limit);
  w.key("expandedKeys");
  w.begin_array();
  for (const auto& k : page.expanded_keys) w.string(k);
  w.end_array();
  w.end_object();
}

} // namespace vornix
