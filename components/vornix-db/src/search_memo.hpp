#pragma once

// The library's search texts kept in memory beside the handle, so that a search of any breadth ranks every
// match without walking the full-text table row by row. For each track it holds the tokens the full-text
// table's tokenizer makes of its title, artist, album and genre (for the prefix search and its relevance) and
// those four texts with ASCII letters lowered (for the substring search and its order).
//
// It reads the tracks table on first use and then follows the handle's own writes row by row: the writer's
// update hook names every row of tracks written, and the next search reads those rows again. A commit by
// another connection (the writer's data_version moves), a change of the schema (VACUUM renumbers the rows) or
// more rows written than reading them one by one is worth make it read the whole table again. It is used and
// written under the handle's lock, as the handle itself is.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/db/search.hpp"

namespace vornix {

struct Database;
class SearchTokenizer;

// One page of matches: the tracks' ids, best first, the number of all matches and the offset used.
struct MemoPage {
  std::vector<std::string> ids;
  std::uint64_t total = 0;
  std::uint64_t offset = 0;
};

// Ids of tracks that are no match whatever they hold (what the locked vault hides); they are left out before a page
// is cut and are not counted.
using HiddenIds = std::unordered_set<std::string_view>;

class SearchMemo {
public:
  // From the writer's update hook: a row of tracks was inserted, changed or deleted.
  void note_track_row(std::int64_t rowid);

  // The tracks matching every word (its pieces: letters and digits, lower-cased) as the full-text expression of
  // fts_match_expression(…, true) matches it: one piece as the prefix of a token, several as a phrase of them in one
  // column or their joined form as a prefix. Ranked as the full-text table ranks them: the tracks holding the
  // words joined as one whole phrase first, then bm25 over every column and phrase, equal ranks newest row first.
  // None when it cannot answer here: the writer is inside a transaction, the tokenizer splits a piece, the query
  // has more than 64 words or phrases, or the library could not be read. The caller then asks the full-text table.
  [[nodiscard]] std::optional<MemoPage> prefix_page(Database& db, const std::vector<std::vector<std::string>>& words,
                                                    std::uint64_t offset, std::uint64_t limit, const HiddenIds* hidden = nullptr);
  // The tracks with every word inside their title, artist, album or genre, ASCII letters compared without
  // case (as LOWER and LIKE compare them), scored 12, 8, 4 and 2 per word found in each, then ordered by
  // artist, album and title without ASCII case, newest row first. None as for prefix_page.
  [[nodiscard]] std::optional<MemoPage> substring_page(Database& db, const std::vector<std::string>& words, std::uint64_t offset,
                                                       std::uint64_t limit, const HiddenIds* hidden = nullptr);

  // Reads the library into the memo of `library`'s handle without holding its lock for the read (search.hpp's
  // warm_search_memo).
  [[nodiscard]] static Status warm_beside(Guarded<Database>& library, const SearchMemoWarmSeams& seams);

  // Drops what it holds; the next search reads the table again.
  void forget();

  [[nodiscard]] SearchMemoFacts facts() const;

private:
  // One track: its tokens in tokens_ (title, artist, album, genre, then the joined words of search_rows.hpp, each
  // column ending where field_ends_ says, the last at token_count), and its id, title, artist, album and genre in texts_, each
  // ended by NUL (the texts lowered in ASCII and cut at a NUL of their own, as LIKE reads them).
  struct Doc {
    std::int64_t rowid = 0;
    std::uint32_t tokens_at = 0;
    std::uint32_t token_count = 0;
    std::uint32_t text_at = 0;
    std::array<std::uint32_t, 5> len{};
    bool alive = false;
  };
  using Fields = std::array<std::string_view, 5>;
  using TermOf = std::function<std::uint32_t(std::string_view)>;

  [[nodiscard]] bool ready(Database& db, SearchTokenizer& tokenizer);
  [[nodiscard]] Status read_all(Database& db, SearchTokenizer& tokenizer);
  // false: the rows cannot be followed one by one and the whole table is read instead.
  [[nodiscard]] Result<bool> read_written_rows(Database& db, SearchTokenizer& tokenizer);
  [[nodiscard]] Status write_doc(std::size_t index, const Fields& fields, SearchTokenizer& tokenizer, const TermOf& term_of);
  void drop_doc(Doc& doc);
  [[nodiscard]] std::uint32_t term_of(std::string_view token);
  [[nodiscard]] std::optional<std::uint32_t> find_term(std::string_view token) const;
  [[nodiscard]] std::string_view field(const Doc& doc, std::size_t i) const;
  [[nodiscard]] std::vector<std::uint32_t> terms_with_prefix(std::string_view prefix) const;

  bool built_ = false;
  bool stale_ = false; // too many rows written since the last search
  std::int64_t data_version_ = 0;
  std::int64_t schema_version_ = 0;
  std::vector<std::int64_t> written_;

  std::vector<Doc> docs_; // by rowid, ascending
  // Where each doc's title, artist, album and genre tokens end, beside docs_: only phrases read them.
  std::vector<std::array<std::uint32_t, 4>> field_ends_;
  std::vector<std::uint32_t> tokens_;
  std::string texts_;
  // Where each text block was written (ascending) and for which doc; a doc written again leaves its old block behind.
  std::vector<std::uint32_t> blocks_;
  std::vector<std::uint32_t> block_docs_;
  std::deque<std::string> terms_;
  std::vector<std::uint32_t> sorted_terms_; // the terms known at the last whole read, in byte order
  std::size_t live_docs_ = 0;
  std::uint64_t live_tokens_ = 0;
  std::size_t left_behind_ = 0; // bytes of tokens and texts no doc uses any more

  // A search's phrase bits by term (prefix_page), all zero between searches, and the terms it set.
  std::vector<std::uint64_t> first_bits_;
  std::vector<std::uint64_t> last_bits_;
  std::vector<std::uint32_t> bits_set_;

  std::uint64_t whole_reads_ = 0;
  std::uint64_t rows_reread_ = 0;
};

} // namespace vornix
