#pragma once

// Row collection shared by the stores of playlists, history, statistics and albums.

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"
#include "vornix/base/time.hpp"
#include "vornix/db/rows.hpp"
#include "vornix/db/sql.hpp"

namespace vornix::rows {

// Prepares `sql`, binds `args` to ?1.., and collects every row (collect_rows); step and read
// failures carry `context`, prepare and bind failures stay plain.
template <class F, class... Args>
auto query_list(sql::Connection& conn, std::string_view sql, std::string_view context, F&& read_row, const Args&... args)
    -> decltype(collect_rows(std::declval<sql::Statement&>(), read_row)) {
  auto st = TRY(conn.prepare(sql));
  TRY(st.bind_all(args...));
  auto list = collect_rows(st, read_row);
  return context.empty() ? list : with_context(std::move(list), std::string(context));
}

inline Result<std::string> read_text0(const sql::Statement& st) { return st.text(0); }

// Surrounding Unicode white space removed.
inline std::string trim_white(std::string_view s) { return std::string(trim_white_space(s)); }

// The current UTC time in the stored RFC 3339 form.
inline std::string now_text() { return rfc3339(system_clock().now()); }

} // namespace vornix::rows
