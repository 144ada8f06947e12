#pragma once

// Row collection: step every row, read it with typed column reads, and return the whole
// list or the first failure (never part of a list). Callers add their own context phrase.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vornix/base/error.hpp"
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
    auto row = st.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    auto rec = read_row(static_cast<const sql::Statement&>(st));
    if (!rec) return std::unexpected(std::move(rec.error()));
    out.push_back(std::move(*rec));
  }
}

// Count read: an INTEGER of 0 or more.
[[nodiscard]] Result<std::uint64_t> read_count(const sql::Statement& st, int i);
// Flag read: a 32-bit integer, true when not 0.
[[nodiscard]] Result<bool> read_flag(const sql::Statement& st, int i);

[[nodiscard]] Result<std::vector<std::string>> collect_text_rows(sql::Statement& st);
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> read_text_pair_rows(sql::Statement& st);
[[nodiscard]] Result<std::vector<std::pair<std::string, std::int64_t>>> collect_text_count_rows(sql::Statement& st);

struct GenreStatRow {
  std::string genre;
  std::int64_t plays = 0;
  double seconds = 0;
};
[[nodiscard]] Result<std::vector<GenreStatRow>> collect_genre_stat_rows(sql::Statement& st);

struct TextTriple {
  std::string first;
  std::string second;
  std::optional<std::string> third;
};
[[nodiscard]] Result<std::vector<TextTriple>> collect_rows_two_texts_and_optional_text(sql::Statement& st);

struct SeekIndexCandidate {
  std::string track_id;
  std::string file_path;
  std::int64_t file_size = 0;
  std::int64_t file_mtime = 0;
};
[[nodiscard]] Result<std::vector<SeekIndexCandidate>> collect_seek_candidate_rows(sql::Statement& st);

struct AlbumLoudnessRow {
  std::string id;
  double lufs = 0;
  double peak = 1.0; // a NULL peak reads as 1.0
};
[[nodiscard]] Result<std::vector<AlbumLoudnessRow>> collect_album_loudness_rows(sql::Statement& st);

struct DecayRow {
  std::string track_id;
  std::int64_t plays = 0;
  double total_secs = 0;
  double days_since_last = 0;
};
[[nodiscard]] Result<std::vector<DecayRow>> collect_decay_rows(sql::Statement& st);

[[nodiscard]] Result<std::vector<Track>> collect_track_rows(sql::Statement& st, TrackTextInterner& interner);

// Search terms: split at Unicode white space; keep only letters and digits of each piece;
// drop empty pieces. Case is kept.
[[nodiscard]] std::vector<std::string> split_search_terms(std::string_view text);
// Unicode full lower-case mapping.
[[nodiscard]] std::string unicode_lower(std::string_view text);
// Trims Unicode white space at both ends.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);

// A condition under construction: SQL text with anonymous "?" placeholders and their values.
struct SqlCondition {
  std::string sql;
  std::vector<sql::Value> params;
};
[[nodiscard]] SqlCondition append_track_id_filters(SqlCondition query, bool include, bool exclude,
                                                   const std::optional<std::vector<std::string>>& ids);

// "%"/"_"/"\" escaped for LIKE ... ESCAPE '\'.
[[nodiscard]] std::string escape_like(std::string_view text);

} // namespace vornix
