#pragma once

// Row collection: step every row, read it with typed column reads, and return the whole
// list or the first failure (never part of a list). Callers add their own context phrase.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/text.hpp" // trim_white_space, unicode_lower, split_search_terms

#include "vornix/db/sql.hpp"
#include "vornix/db/track.hpp"

namespace vornix {

// read_row(const sql::Statement&) -> Result<T>, called once per row.
template <class F>
auto collect_rows(sql::Statement& st, F&& read_row)
    -> Result<std::vector<typename std::invoke_result_t<F&, const sql::Statement&>::value_type>> {
  using T = typename std::invoke_result_t<F&, const sql::Statement&>::value_type;
  std::vector<T> out;
  while (true) {
    auto row = TRY(st.step());
    if (!row) return out;
    auto rec = TRY(read_row(static_cast<const sql::Statement&>(st)));
    out.push_back(std::move(rec));
  }
}

// Flag read: a 32-bit integer, true when not 0.
[[nodiscard]] Result<bool> read_flag(const sql::Statement& st, int i);

// Strict read of one column by its C++ type (text, int64, double, or an optional of these; bool
// as a flag).
template <class T>
Result<T> read_column(const sql::Statement& st, int i) {
  if constexpr (std::is_same_v<T, bool>) return read_flag(st, i);
  else if constexpr (std::is_same_v<T, std::string>) return st.text(i);
  else if constexpr (std::is_same_v<T, std::int64_t>) return st.int64(i);
  else if constexpr (std::is_same_v<T, double>) return st.real(i);
  else if constexpr (std::is_same_v<T, std::optional<std::string>>) return st.opt_text(i);
  else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) return st.opt_int64(i);
  else if constexpr (std::is_same_v<T, std::optional<double>>) return st.opt_real(i);
  else if constexpr (std::is_same_v<T, std::int32_t>) return st.int32(i);
  else if constexpr (std::is_same_v<T, std::optional<std::int32_t>>) return st.opt_int32(i);
  else static_assert(sizeof(T) == 0, "no strict reader for this column type");
}

namespace sql {

// Column readers for `col` when a column is not read strictly by its member's type.
// Lenient: a damaged value reads as none/0 instead of failing the row.
inline constexpr struct Lenient {
  template <class M>
  M operator()(const Statement& st, int i, std::type_identity<M>) const {
    if constexpr (std::is_same_v<M, std::optional<std::string>>) return st.lenient_text(i);
    else if constexpr (std::is_same_v<M, std::optional<double>>) return st.lenient_real(i);
    else if constexpr (std::is_same_v<M, std::optional<std::int32_t>>) return st.lenient_int32(i);
    else if constexpr (std::is_same_v<M, std::optional<bool>>) return st.lenient_flag(i);
    else static_assert(sizeof(M) == 0, "no lenient reader for this column type");
  }
} lenient;
// Display text: made valid UTF-8 for showing.
inline constexpr struct DisplayText {
  template <class M>
  Result<M> operator()(const Statement& st, int i, std::type_identity<M>) const {
    if constexpr (std::is_same_v<M, std::string>) return st.display_text(i);
    else return st.opt_display_text(i);
  }
} display_text;
// Exact text: bytes kept as stored (keys and paths).
inline constexpr struct ExactText {
  template <class M>
  Result<M> operator()(const Statement& st, int i, std::type_identity<M>) const {
    if constexpr (std::is_same_v<M, std::string>) return st.exact_text(i);
    else return st.opt_exact_text(i);
  }
} exact_text;

// One column of a row: its SELECT expression and how it lands in the record.
template <class T>
struct Column {
  std::string_view expr;
  std::function<Status(const Statement&, int, T&)> read;
  // Set for a text shared between rows: how the row reads it when given an interner.
  std::function<Status(const Statement&, int, T&, TrackTextInterner&)> read_interned = {};
};

// A column read strictly by the member's type.
template <class T, class M>
Column<T> col(std::string_view expr, M T::*member) {
  return {expr, [member](const Statement& st, int i, T& out) -> Status {
            out.*member = TRY(read_column<M>(st, i));
            return {};
          }};
}

// A lenient or converted column: `read(st, i[, std::type_identity<M>])` gives the member's value,
// as a Result or as a plain value when it cannot fail.
template <class T, class M, class F>
Column<T> col(std::string_view expr, M T::*member, F read) {
  return {expr, [member, read](const Statement& st, int i, T& out) -> Status {
            auto v = [&] {
              if constexpr (std::is_invocable_v<const F&, const Statement&, int, std::type_identity<M>>)
                return read(st, i, std::type_identity<M>{});
              else return read(st, i);
            }();
            if constexpr (requires { v.error(); }) out.*member = TRY(std::move(v));
            else out.*member = std::move(v);
            return {};
          }};
}

// Interned: a text many rows share (an artist, an album), read as display text; a row read with an
// interner holds one instance per text, a row read without one its own copy.
inline constexpr struct Interned {
} interned;

template <class T, class M>
requires std::is_same_v<M, SharedText> || std::is_same_v<M, std::optional<SharedText>> Column<T> col(std::string_view expr,
                                                                                                     M T::*member, Interned) {
  return {expr,
          [member](const Statement& st, int i, T& out) -> Status {
            if constexpr (std::is_same_v<M, SharedText>) {
              out.*member = SharedText(TRY(st.display_text(i)));
            } else {
              auto text = TRY(st.opt_display_text(i));
              if (text) out.*member = SharedText(std::move(*text));
            }
            return {};
          },
          [member](const Statement& st, int i, T& out, TrackTextInterner& interner) -> Status {
            if constexpr (std::is_same_v<M, SharedText>) {
              out.*member = interner.intern(TRY(st.display_text(i)));
            } else {
              auto text = TRY(st.opt_display_text(i));
              if (text) out.*member = interner.intern(*text);
            }
            return {};
          }};
}

// A row declared once, column name beside member: the SELECT list and the reader both come from it,
// so the two cannot disagree on the order.
template <class T>
class Row {
public:
  Row(std::initializer_list<Column<T>> columns) : columns_(columns) {}

  // "a, b, c": the columns' expressions in order, each with `prefix` in front ("t." for a join).
  [[nodiscard]] std::string select_list(std::string_view prefix = {}) const {
    std::string out;
    for (const auto& c : columns_) {
      if (!out.empty()) out += ", ";
      out += prefix;
      out += c.expr;
    }
    return out;
  }

  // Reads the columns starting at `first`; the first failing column's error is returned.
  [[nodiscard]] Result<T> read(const Statement& st, int first = 0) const {
    T out{};
    int at = first;
    for (const auto& c : columns_) TRY(c.read(st, at++, out));
    return out;
  }

  // The same, the interned columns through `interner`.
  [[nodiscard]] Result<T> read(const Statement& st, TrackTextInterner& interner, int first = 0) const {
    T out{};
    int at = first;
    for (const auto& c : columns_) {
      TRY(c.read_interned ? c.read_interned(st, at, out, interner) : c.read(st, at, out));
      ++at;
    }
    return out;
  }

  // A row reader for collect_rows; the Row must outlive it.
  [[nodiscard]] auto reader() const {
    return [this](const Statement& st) { return read(st); };
  }
  // The same, interning through `interner`, which must outlive it too.
  [[nodiscard]] auto reader(TrackTextInterner& interner) const {
    return [this, &interner](const Statement& st) { return read(st, interner); };
  }

  [[nodiscard]] std::size_t size() const { return columns_.size(); }

private:
  std::vector<Column<T>> columns_;
};

} // namespace sql

// Count read: an INTEGER of 0 or more.
[[nodiscard]] Result<std::uint64_t> read_count(const sql::Statement& st, int i);

[[nodiscard]] Result<std::vector<std::string>> collect_text_rows(sql::Statement& st);

// A condition under construction: SQL text with anonymous "?" placeholders and their values.
struct SqlCondition {
  std::string sql;
  std::vector<sql::Value> params;
};
[[nodiscard]] SqlCondition append_track_id_filters(SqlCondition query, bool include, bool exclude,
                                                   const std::optional<std::vector<std::string>>& ids);

// "%"/"_"/"\" escaped for LIKE ... ESCAPE '\'.
[[nodiscard]] std::string escape_like(std::string_view text);
// A LIKE ... ESCAPE '\' pattern that finds one whole tag (trimmed) inside a stored JSON array of
// tags: the tag is written as the array writes it (quoted, `"` and `\` escaped), then escaped for LIKE.
[[nodiscard]] std::string tag_like_pattern(std::string_view tag);

} // namespace vornix
