/*
 * Small helpers for building queries and reading their rows: checked column reads, an id condition
 * with its parameters, and text prepared for LIKE.
 */
#include "vornix/db/rows.hpp"

#include "vornix/base/json.hpp"

namespace vornix {

Result<std::uint64_t> read_count(const sql::Statement& st, int i) {
  auto v = TRY(st.int64(i));
  // Without this check the cast would turn -1 into 18446744073709551615.
  if (v < 0)
    return fail(
        sql::make_error(25 /* SQLITE_RANGE */, "Integer " + std::to_string(v) + " out of range at index " + std::to_string(i)));
  return static_cast<std::uint64_t>(v);
}

Result<bool> read_flag(const sql::Statement& st, int i) {
  auto v = TRY(st.int32(i));
  return v != 0;
}

Result<std::vector<std::string>> collect_text_rows(sql::Statement& st) {
  return collect_rows(st, [](const sql::Statement& r) { return r.text(0); });
}

// Two text columns, in the order the caller's query lists them.
SqlCondition append_track_id_filters(SqlCondition query, bool include, bool exclude, const std::optional<std::vector<std::string>>& ids) {
  auto placeholders = [&] {
    std::string p;
    for (std::size_t i = 0; i < ids->size(); ++i) p += i == 0 ? "?" : ", ?";
    return p;
  };
  bool have = ids && !ids->empty();
  // `include` wins when both flags are set. Including with no ids must match nothing, hence `AND
  // 0`; excluding with no ids leaves the query as it was.
  if (include) {
    if (!have) {
      query.sql += " AND 0";
      return query;
    }
    query.sql += " AND t.id IN (" + placeholders() + ")";
  } else if (exclude && have) {
    query.sql += " AND t.id NOT IN (" + placeholders() + ")";
  } else {
    return query;
  }
  // The ids go after the parameters already present, in the order of their placeholders.
  for (const auto& id : *ids) query.params.emplace_back(id);
  return query;
}

// Turns `50%_a` into `50\%\_a`. SQLite has no default escape character, so the LIKE must say
// ESCAPE '\'.
std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The JSON quotes are part of the pattern, so `rock` does not match inside "hard rock".
std::string tag_like_pattern(std::string_view tag) { return "%" + escape_like(json::quote(trim_white_space(tag))) + "%"; }

} // namespace vornix
