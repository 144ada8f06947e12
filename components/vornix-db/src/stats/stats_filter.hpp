#pragma once

// Statements whose text ends in the caller's track filter: their own values bind first
// (?1..), the filter's anonymous placeholders follow in order.

#include <string>
#include <string_view>
#include <vector>

#include "history_rows.hpp"
#include "vornix/db/sql.hpp"
#include "vornix/db/stats_store.hpp"

namespace vornix::stats {

inline TrackFilterSql filter_for(const TrackFilter* filter) {
  if (filter == nullptr) return {};
  return filter->sql_for("t");
}

// The filter of a grouped summary whose two correlated subqueries (alias t2) pick a cover: a filtered
// track neither counts nor lends its cover. `bound` holds no condition, only the values in placeholder
// order (both subqueries, then the outer query), for prepare().
struct SummaryFilter {
  std::string inner;
  std::string outer;
  TrackFilterSql bound;
};
inline SummaryFilter summary_filter(const TrackFilter* filter) {
  if (filter == nullptr) return {};
  TrackFilterSql inner = filter->sql_for("t2");
  TrackFilterSql outer = filter->sql_for("t");
  SummaryFilter out{.inner = std::move(inner.condition), .outer = std::move(outer.condition), .bound = {}};
  for (const auto* values : {&inner.values, &inner.values, &outer.values})
    out.bound.values.insert(out.bound.values.end(), values->begin(), values->end());
  return out;
}

// The filter's condition with its anonymous placeholders numbered from `first`. An anonymous "?" takes the number
// after the largest one met before it in the text, so a filter before the statement's own "?1" would share that
// number with it: numbered, the filter's values follow the own ones wherever the condition stands.
inline std::string numbered_condition(std::string_view condition, std::size_t first) {
  std::string out;
  out.reserve(condition.size() + 8);
  bool quoted = false;
  for (std::size_t i = 0; i < condition.size(); ++i) {
    const char c = condition[i];
    if (c == '\'') quoted = !quoted;
    out.push_back(c);
    const bool numbered = i + 1 < condition.size() && condition[i + 1] >= '0' && condition[i + 1] <= '9';
    if (c == '?' && !quoted && !numbered) out.append(std::to_string(first++));
  }
  return out;
}

// Prepares head + filter condition + tail and binds own values then the filter's.
inline Result<sql::Statement> prepare(sql::Connection& conn, std::string_view head, const TrackFilterSql& f,
                                      std::string_view tail, std::vector<sql::Value> own = {}) {
  std::string text;
  text.reserve(head.size() + f.condition.size() + tail.size() + 1);
  text.append(head).append(own.empty() ? f.condition : numbered_condition(f.condition, own.size() + 1));
  if (!tail.empty()) text.append(" ").append(tail);
  auto st = TRY(conn.prepare(text));
  for (const auto& v : f.values) own.emplace_back(v);
  TRY(st.bind_values(own));
  return st;
}

// The first column of the single row as an integer or a real.
inline Result<std::int64_t> single_int(sql::Statement& st) {
  auto row = TRY(st.step());
  if (!row) return std::unexpected(sql::make_error(0, "Query returned no rows"));
  return st.int64(0);
}
inline Result<double> single_real(sql::Statement& st) {
  auto row = TRY(st.step());
  if (!row) return std::unexpected(sql::make_error(0, "Query returned no rows"));
  return st.real(0);
}

inline constexpr std::string_view kSessionJoin =
    " FROM listen_sessions ls INNER JOIN tracks t ON t.id = ls.track_id";

} // namespace vornix::stats
