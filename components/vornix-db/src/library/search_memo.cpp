#include "search_memo.hpp"

#include "search_rows.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <span>
#include <utility>

#include "vornix/db/database.hpp"
#include "vornix/db/library_writes.hpp"
#include "vornix/db/sql.hpp"

namespace vornix {

// FTS5's own tokenizer as the full-text table uses it ('unicode61' with its default options), so that the
// memo's tokens and the table's are the same bytes. Made from the connection's FTS5 module; it lives for one
// search at most and never outlives the connection.
class SearchTokenizer {
public:
  static std::optional<SearchTokenizer> open(sqlite3* db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* st = nullptr;
    if (db == nullptr || sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return std::nullopt;
    sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    (void)sqlite3_step(st);
    sqlite3_finalize(st);
    if (api == nullptr || api->iVersion < 2) return std::nullopt;
    SearchTokenizer t;
    void* context = nullptr;
    if (api->xFindTokenizer(api, "unicode61", &context, &t.module_) != SQLITE_OK) return std::nullopt;
    if (t.module_.xCreate(context, nullptr, 0, &t.tokenizer_) != SQLITE_OK) return std::nullopt;
    return t;
  }
  SearchTokenizer(SearchTokenizer&& other) noexcept
      : module_(other.module_), tokenizer_(std::exchange(other.tokenizer_, nullptr)) {}
  SearchTokenizer& operator=(SearchTokenizer&&) = delete;
  ~SearchTokenizer() {
    if (tokenizer_ != nullptr) module_.xDelete(tokenizer_);
  }

  // Calls on_token with each token of the text; false when the tokenizer failed.
  template <class F>
  bool tokenize(std::string_view text, int flags, F& on_token) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
    auto each = [](void* context, int token_flags, const char* token, int bytes, int, int) -> int {
      // Synonyms at the same place (never made by unicode61) are not tokens of their own.
      if ((token_flags & FTS5_TOKEN_COLOCATED) == 0)
        (*static_cast<F*>(context))(std::string_view(token, static_cast<std::size_t>(bytes)));
      return SQLITE_OK;
    };
    return module_.xTokenize(tokenizer_, &on_token, flags, text.data(), static_cast<int>(text.size()), each) == SQLITE_OK;
  }

private:
  SearchTokenizer() = default;
  fts5_tokenizer module_{};
  Fts5Tokenizer* tokenizer_ = nullptr;
};

std::shared_ptr<SearchMemo> make_search_memo() { return std::make_shared<SearchMemo>(); }

namespace {

constexpr std::size_t kMaxWords = 64;
// Rows written since the last search that are read again one by one; past this many, reading the whole table
// costs about the same.
constexpr std::size_t kMaxWrittenRows = 4096;
// Bytes left behind that never make the memo read the table again, however small the library.
constexpr std::size_t kLeftBehindFloor = std::size_t{1} << 20;
// Terms met after the last whole read are looked up one by one; past this many the table is read again.
constexpr std::size_t kMaxLateTerms = 4096;

// The statement of the rows as the memo reads them.
constexpr std::string_view kRowsSql = "SELECT rowid, id, title, artist, album, COALESCE(genre, '') FROM tracks";

std::string_view column_text(sqlite3_stmt* st, int i) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(st, i))};
}

// The id, title, artist, album and genre of a row read with kRowsSql.
std::array<std::string_view, 5> fields_of(sqlite3_stmt* st) {
  return {column_text(st, 1), column_text(st, 2), column_text(st, 3), column_text(st, 4), column_text(st, 5)};
}

// A text as LOWER() and LIKE see it: ASCII letters lowered, the rest kept, cut at a NUL.
void append_like_text(std::string& out, std::string_view text) {
  text = text.substr(0, text.find('\0'));
  for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
}

// Room for an eighth more than the whole read holds, for the rows written afterwards: once the memo leaves
// more than that behind (or 1 MiB in a small library) it reads the table again (read_written_rows).
template <class V>
void keep_room(V& v) {
  V kept;
  kept.reserve(v.size() + v.size() / 8);
  kept.assign(v.begin(), v.end());
  v.swap(kept);
}

// Whether a doc already holds these texts (a write of other columns of its row). A text holding a NUL, which
// LIKE's copy cuts, is never taken as the same.
bool same_texts(std::string_view held_id, const std::array<std::string_view, 4>& held, const std::array<std::string_view, 5>& f) {
  if (held_id != f[0]) return false;
  for (std::size_t i = 0; i < held.size(); ++i) {
    const std::string_view text = f[i + 1];
    if (text.size() != held[i].size() || text.find('\0') != std::string_view::npos) return false;
    for (std::size_t k = 0; k < text.size(); ++k) {
      const char c = text[k];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != held[i][k]) return false;
    }
  }
  return true;
}

template <class T, class Less>
MemoPage page_of(std::span<T> matches, std::uint64_t offset, std::uint64_t limit, Less less,
                 const std::function<std::string(const T&)>& id_of) {
  MemoPage page;
  page.total = matches.size();
  page.offset = std::min<std::uint64_t>(offset, page.total);
  const auto first = matches.begin() + static_cast<std::ptrdiff_t>(page.offset);
  const auto last = matches.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(page.total, page.offset + limit));
  if (first != matches.begin() && first != matches.end()) std::nth_element(matches.begin(), first, matches.end(), less);
  std::partial_sort(first, last, matches.end(), less);
  page.ids.reserve(static_cast<std::size_t>(last - first));
  for (auto it = first; it != last; ++it) page.ids.push_back(id_of(*it));
  return page;
}

} // namespace

void SearchMemo::note_track_row(std::int64_t rowid) {
  if (!built_ || stale_) return;
  if (written_.size() >= kMaxWrittenRows) {
    stale_ = true;
    written_ = {};
    return;
  }
  written_.push_back(rowid);
}

void SearchMemo::forget() {
  const auto reads = whole_reads_;
  const auto reread = rows_reread_;
  *this = SearchMemo{};
  whole_reads_ = reads;
  rows_reread_ = reread;
}

SearchMemoFacts SearchMemo::facts() const {
  std::uint64_t bytes = docs_.capacity() * sizeof(Doc) + tokens_.capacity() * sizeof(std::uint32_t) + texts_.capacity() +
                        (blocks_.capacity() + block_docs_.capacity() + sorted_terms_.capacity()) * sizeof(std::uint32_t) +
                        written_.capacity() * sizeof(std::int64_t) + field_ends_.capacity() * sizeof(field_ends_[0]) +
                        (first_bits_.capacity() + last_bits_.capacity()) * sizeof(std::uint64_t);
  for (const auto& t : terms_) bytes += sizeof(std::string) + (t.capacity() > 15 ? t.capacity() + 1 : 0);
  return {.tracks = live_docs_, .terms = terms_.size(), .bytes = bytes, .whole_reads = whole_reads_, .rows_reread = rows_reread_};
}

std::string_view SearchMemo::field(const Doc& doc, std::size_t i) const {
  std::size_t at = doc.text_at;
  for (std::size_t j = 0; j < i; ++j) at += doc.len[j] + 1;
  return {texts_.data() + at, doc.len[i]};
}

std::uint32_t SearchMemo::term_of(std::string_view token) {
  const auto it = std::lower_bound(sorted_terms_.begin(), sorted_terms_.end(), token,
                                   [&](std::uint32_t id, std::string_view t) { return terms_[id] < t; });
  if (it != sorted_terms_.end() && terms_[*it] == token) return *it;
  for (std::size_t id = sorted_terms_.size(); id < terms_.size(); ++id)
    if (terms_[id] == token) return static_cast<std::uint32_t>(id);
  terms_.emplace_back(token);
  if (terms_.size() - sorted_terms_.size() > kMaxLateTerms) stale_ = true;
  return static_cast<std::uint32_t>(terms_.size() - 1);
}

std::optional<std::uint32_t> SearchMemo::find_term(std::string_view token) const {
  const auto it = std::lower_bound(sorted_terms_.begin(), sorted_terms_.end(), token,
                                   [&](std::uint32_t id, std::string_view t) { return terms_[id] < t; });
  if (it != sorted_terms_.end() && terms_[*it] == token) return *it;
  for (std::size_t id = sorted_terms_.size(); id < terms_.size(); ++id)
    if (terms_[id] == token) return static_cast<std::uint32_t>(id);
  return std::nullopt;
}

std::vector<std::uint32_t> SearchMemo::terms_with_prefix(std::string_view prefix) const {
  std::vector<std::uint32_t> out;
  auto it = std::lower_bound(sorted_terms_.begin(), sorted_terms_.end(), prefix,
                             [&](std::uint32_t id, std::string_view p) { return terms_[id] < p; });
  for (; it != sorted_terms_.end() && terms_[*it].starts_with(prefix); ++it) out.push_back(*it);
  for (std::size_t id = sorted_terms_.size(); id < terms_.size(); ++id)
    if (terms_[id].starts_with(prefix)) out.push_back(static_cast<std::uint32_t>(id));
  return out;
}

Status SearchMemo::write_doc(std::size_t index, const Fields& fields, SearchTokenizer& tokenizer, const TermOf& term_of) {
  std::size_t bytes = fields.size();
  for (auto f : fields) bytes += f.size();
  if (texts_.size() + bytes > std::numeric_limits<std::uint32_t>::max() ||
      tokens_.size() + bytes > std::numeric_limits<std::uint32_t>::max())
    return fail("la búsqueda en memoria no admite una biblioteca tan grande");
  Doc& doc = docs_[index];
  doc.tokens_at = static_cast<std::uint32_t>(tokens_.size());
  auto add = [&](std::string_view token) { tokens_.push_back(term_of(token)); };
  if (field_ends_.size() < docs_.size()) field_ends_.resize(docs_.size());
  for (std::size_t i = 1; i < fields.size(); ++i) {
    if (!tokenizer.tokenize(fields[i], FTS5_TOKENIZE_DOCUMENT, add)) return fail("el tokenizador de la búsqueda falló");
    field_ends_[index][i - 1] = static_cast<std::uint32_t>(tokens_.size() - doc.tokens_at);
  }
  // The joined words as the full-text row holds them, made from the same texts.
  if (!tokenizer.tokenize(joined_search_words({fields[1], fields[2], fields[3], fields[4]}), FTS5_TOKENIZE_DOCUMENT, add))
    return fail("el tokenizador de la búsqueda falló");
  doc.token_count = static_cast<std::uint32_t>(tokens_.size() - doc.tokens_at);
  doc.text_at = static_cast<std::uint32_t>(texts_.size());
  texts_.append(fields[0]);
  texts_.push_back('\0');
  doc.len[0] = static_cast<std::uint32_t>(fields[0].size());
  for (std::size_t i = 1; i < fields.size(); ++i) {
    const std::size_t at = texts_.size();
    append_like_text(texts_, fields[i]);
    doc.len[i] = static_cast<std::uint32_t>(texts_.size() - at);
    texts_.push_back('\0');
  }
  blocks_.push_back(doc.text_at);
  block_docs_.push_back(static_cast<std::uint32_t>(index));
  doc.alive = true;
  ++live_docs_;
  live_tokens_ += doc.token_count;
  return {};
}

void SearchMemo::drop_doc(Doc& doc) {
  if (!doc.alive) return;
  doc.alive = false;
  --live_docs_;
  live_tokens_ -= doc.token_count;
  left_behind_ += doc.token_count * sizeof(std::uint32_t) + doc.len[0] + doc.len[1] + doc.len[2] + doc.len[3] + doc.len[4] + 5;
}

Status SearchMemo::read_all(Database& db, SearchTokenizer& tokenizer) {
  ++whole_reads_;
  auto st = TRY(db.reader.prepare(std::string(kRowsSql) + " ORDER BY rowid"));
  // While the table is read terms are found in an open-addressing table of their ids (hash beside each term),
  // afterwards by binary search.
  std::vector<std::uint32_t> slots(std::size_t{1} << 16); // term id + 1; 0 is free
  std::vector<std::uint64_t> hashes;
  const TermOf intern = [&](std::string_view token) {
    const std::uint64_t hash = std::hash<std::string_view>{}(token);
    std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::uint32_t slot = slots[i];
      if (slot == 0) break;
      if (hashes[slot - 1] == hash && terms_[slot - 1] == token) return slot - 1;
    }
    terms_.emplace_back(token);
    hashes.push_back(hash);
    const auto id = static_cast<std::uint32_t>(terms_.size() - 1);
    if (terms_.size() * 2 > slots.size()) {
      slots.assign(slots.size() * 2, 0);
      mask = slots.size() - 1;
      for (std::uint32_t t = 0; t < id; ++t) {
        std::size_t i = hashes[t] & mask;
        while (slots[i] != 0) i = (i + 1) & mask;
        slots[i] = t + 1;
      }
    }
    std::size_t i = hash & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = id + 1;
    return id;
  };
  sqlite3_stmt* raw = st.raw();
  while (TRY(st.step())) {
    docs_.push_back({.rowid = sqlite3_column_int64(raw, 0)});
    TRY(write_doc(docs_.size() - 1, fields_of(raw), tokenizer, intern));
  }
  std::vector<std::pair<std::string_view, std::uint32_t>> order;
  order.reserve(terms_.size());
  for (std::uint32_t t = 0; t < terms_.size(); ++t) order.emplace_back(terms_[t], t);
  std::sort(order.begin(), order.end());
  sorted_terms_.reserve(order.size());
  for (const auto& [text, id] : order) sorted_terms_.push_back(id);
  keep_room(docs_);
  keep_room(field_ends_);
  keep_room(tokens_);
  keep_room(texts_);
  keep_room(blocks_);
  keep_room(block_docs_);
  built_ = true;
  return {};
}

Result<bool> SearchMemo::read_written_rows(Database& db, SearchTokenizer& tokenizer) {
  std::sort(written_.begin(), written_.end());
  written_.erase(std::unique(written_.begin(), written_.end()), written_.end());
  auto st = TRY(db.reader.prepare_cached(std::string(kRowsSql) + " WHERE rowid = ?1"));
  sqlite3_stmt* raw = st.raw();
  for (const std::int64_t rowid : written_) {
    ++rows_reread_;
    st.reset();
    TRY(st.bind(1, rowid));
    const bool present = TRY(st.step());
    auto at = std::lower_bound(docs_.begin(), docs_.end(), rowid, [](const Doc& d, std::int64_t r) { return d.rowid < r; });
    const bool known = at != docs_.end() && at->rowid == rowid;
    if (!present) {
      if (known) drop_doc(*at);
      continue;
    }
    // Rows are only ever added after the last one; one between others means the numbering changed.
    if (!known && at != docs_.end()) return false;
    const Fields fields = fields_of(raw);
    const std::size_t index = static_cast<std::size_t>(at - docs_.begin());
    if (known) {
      // Texts that differ only in ASCII case make the same tokens too.
      if (at->alive && same_texts(field(*at, 0), {field(*at, 1), field(*at, 2), field(*at, 3), field(*at, 4)}, fields)) continue;
      drop_doc(*at);
    } else {
      docs_.push_back({.rowid = rowid});
    }
    TRY(write_doc(index, fields, tokenizer, [this](std::string_view token) { return term_of(token); }));
  }
  written_.clear();
  const std::size_t held = texts_.size() + tokens_.size() * sizeof(std::uint32_t);
  return !stale_ && left_behind_ <= std::max<std::size_t>(held / 8, kLeftBehindFloor);
}

bool SearchMemo::ready(Database& db, SearchTokenizer& tokenizer) {
  if (!db.writer.is_open() || !db.reader.is_open() || !db.writer.autocommit()) return false;
  auto data_version = db.writer.query_int64("PRAGMA data_version");
  auto schema_version = db.writer.query_int64("PRAGMA schema_version");
  if (!data_version || !schema_version) {
    forget();
    return false;
  }
  if (built_ && !stale_ && *data_version == data_version_ && *schema_version == schema_version_) {
    if (written_.empty()) return true;
    if (auto followed = read_written_rows(db, tokenizer); followed && *followed) return true;
  }
  forget();
  data_version_ = *data_version;
  schema_version_ = *schema_version;
  if (!read_all(db, tokenizer)) {
    forget();
    return false;
  }
  return true;
}

Status SearchMemo::warm_beside(Guarded<Database>& library, const SearchMemoWarmSeams& seams) {
  std::filesystem::path path;
  {
    auto db = TRY(lock_db(library));
    if (!db->search_memo || db->search_memo->built_) return {};
    path = db->path;
  }
  auto reader = TRY(open_database_for_reading(path));
  // The read begins under the lock, where no commit of this process is between landing and publishing its rows: the
  // snapshot is exactly the library's rows at `version`, and the writer's data_version then tells whether another
  // process committed before the memo is taken.
  std::int64_t data_version = 0;
  std::int64_t schema_version = 0;
  std::uint64_t version = 0;
  std::optional<sql::Transaction> snapshot;
  {
    auto db = TRY(lock_db(library));
    if (db->path != path || db->search_memo->built_ || !db->writer.autocommit()) return {};
    data_version = TRY(db->writer.query_int64("PRAGMA data_version"));
    schema_version = TRY(db->writer.query_int64("PRAGMA schema_version"));
    version = library_rows_version();
    snapshot.emplace(TRY(sql::Transaction::begin(reader.reader)));
    // A deferred transaction takes its snapshot at its first read: this one.
    TRY(reader.reader.query_int64("SELECT COUNT(*) FROM (SELECT 1 FROM tracks LIMIT 1)"));
    if (TRY(reader.reader.query_int64("PRAGMA schema_version")) != schema_version) return {};
  }
  if (seams.while_reading) seams.while_reading();
  SearchMemo built;
  auto tokenizer = SearchTokenizer::open(reader.reader.raw());
  if (!tokenizer) return fail("el tokenizador de la búsqueda no está disponible");
  TRY(built.read_all(reader, *tokenizer));
  snapshot->rollback();

  auto db = TRY(lock_db(library));
  SearchMemo& memo = *db->search_memo;
  // A search that read the table meanwhile, a profile's other library, a commit of another process or a log that no
  // longer reaches back: the memo is left to the next search, as without the warm-up.
  if (db->path != path || memo.built_ || !db->writer.autocommit()) return {};
  if (TRY(db->writer.query_int64("PRAGMA data_version")) != data_version ||
      TRY(db->writer.query_int64("PRAGMA schema_version")) != schema_version)
    return {};
  LibraryRowChanges changes = library_rows_changed_since(version);
  if (!changes.complete) return {};
  built.whole_reads_ += memo.whole_reads_;
  built.rows_reread_ += memo.rows_reread_;
  built.data_version_ = data_version;
  built.schema_version_ = schema_version;
  // The rows this process wrote since the read began are read again at the first search, as any written row.
  if (changes.track_rowids.size() > kMaxWrittenRows) built.stale_ = true;
  else built.written_ = std::move(changes.track_rowids);
  memo = std::move(built);
  return {};
}

std::optional<MemoPage> SearchMemo::prefix_page(Database& db, const std::vector<std::vector<std::string>>& words,
                                                std::uint64_t offset, std::uint64_t limit, const HiddenIds* hidden) {
  if (words.empty() || words.size() > kMaxWords) return std::nullopt;
  auto tokenizer = SearchTokenizer::open(db.reader.raw());
  if (!tokenizer || !ready(db, *tokenizer)) return std::nullopt;
  auto token_of = [&](std::string_view piece, bool prefix) -> std::optional<std::string> {
    std::vector<std::string> pieces;
    auto add = [&](std::string_view token) { pieces.emplace_back(token); };
    const int flags = FTS5_TOKENIZE_QUERY | (prefix ? FTS5_TOKENIZE_PREFIX : 0);
    if (!tokenizer->tokenize(piece, flags, add) || pieces.size() != 1) return std::nullopt;
    return std::move(pieces.front());
  };

  // The phrases of the expression in its order (bm25 sums over them): a word of one piece is one prefix; a word of
  // several is the phrase of its pieces (the last a prefix unless it is one letter) and then its joined form.
  // `first` holds, for each term, the phrases whose first token it is; `last` the phrases of several tokens whose
  // last token is a prefix of it.
  struct Phrase {
    std::vector<std::optional<std::uint32_t>> whole; // every token but a prefix last one; none: no such term
    bool prefix = false;
    std::size_t length = 0;
  };
  std::vector<Phrase> phrases;
  // The phrases' bits by term, kept between searches all zero: a search sets the few terms it names and clears them
  // again on its way out, instead of making two tables of every term each time.
  first_bits_.resize(terms_.size());
  last_bits_.resize(terms_.size());
  std::vector<std::uint64_t>& first = first_bits_;
  std::vector<std::uint64_t>& last = last_bits_;
  struct ClearOnExit {
    SearchMemo& memo;
    ~ClearOnExit() {
      for (std::uint32_t term : memo.bits_set_) memo.first_bits_[term] = memo.last_bits_[term] = 0;
      memo.bits_set_.clear();
    }
  } clear_on_exit{*this};
  std::vector<std::uint64_t> of_word(words.size());
  std::uint64_t single = 0; // phrases of one token
  auto add_phrase = [&](const std::vector<std::string>& pieces, bool prefix, std::size_t word) {
    if (phrases.size() == 64) return false;
    const std::uint64_t bit = std::uint64_t{1} << phrases.size();
    Phrase p{.whole = {}, .prefix = prefix, .length = pieces.size()};
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const bool is_prefix = prefix && i + 1 == pieces.size();
      auto token = token_of(pieces[i], is_prefix);
      if (!token) return false;
      if (is_prefix) {
        for (std::uint32_t term : terms_with_prefix(*token)) {
          (i == 0 ? first : last)[term] |= bit;
          bits_set_.push_back(term);
        }
      } else {
        const auto id = find_term(*token);
        p.whole.push_back(id);
        if (i == 0 && id) {
          first[*id] |= bit;
          bits_set_.push_back(*id);
        }
      }
    }
    if (p.length == 1) single |= bit;
    of_word[word] |= bit;
    phrases.push_back(std::move(p));
    return true;
  };
  for (std::size_t w = 0; w < words.size(); ++w) {
    const auto& pieces = words[w];
    if (pieces.empty()) return std::nullopt;
    if (pieces.size() == 1) {
      if (!add_phrase(pieces, true, w)) return std::nullopt;
      continue;
    }
    std::size_t letters = 0;
    for (const char c : pieces.back()) letters += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    std::string joined;
    for (const auto& p : pieces) joined += p;
    if (!add_phrase(pieces, letters > 1, w) || !add_phrase({joined}, true, w)) return std::nullopt;
  }
  // The exact phrase: every word joined, whole, side by side.
  std::vector<std::optional<std::uint32_t>> exact;
  for (const auto& pieces : words) {
    std::string joined;
    for (const auto& p : pieces) joined += p;
    auto token = token_of(joined, false);
    if (!token) return std::nullopt;
    exact.push_back(find_term(*token));
  }
  const bool exact_possible = std::ranges::all_of(exact, [](const auto& id) { return id.has_value(); });

  // The columns of a doc as ranges of its tokens: a phrase never reaches over the end of one.
  auto for_columns = [&](const Doc& doc, auto&& f) {
    const auto& ends = field_ends_[static_cast<std::size_t>(&doc - docs_.data())];
    std::uint32_t begin = 0;
    for (std::size_t c = 0; c <= ends.size(); ++c) {
      const std::uint32_t end = c < ends.size() ? ends[c] : doc.token_count;
      f(begin, end);
      begin = end;
    }
  };
  // How often phrase `i` of several tokens stands in the doc.
  auto phrase_count = [&](const Doc& doc, std::size_t i) {
    const Phrase& p = phrases[i];
    const std::uint64_t bit = std::uint64_t{1} << i;
    const std::uint32_t* tokens = tokens_.data() + doc.tokens_at;
    std::uint32_t n = 0;
    for_columns(doc, [&](std::uint32_t begin, std::uint32_t end) {
      for (std::uint32_t k = begin; k + p.length <= end; ++k) {
        if ((first[tokens[k]] & bit) == 0) continue;
        bool same = true;
        for (std::size_t j = 1; same && j < p.whole.size(); ++j) same = p.whole[j] && tokens[k + j] == *p.whole[j];
        if (same && p.prefix) same = (last[tokens[k + p.length - 1]] & bit) != 0;
        if (same) ++n;
      }
    });
    return n;
  };
  auto holds_exact = [&](const Doc& doc) {
    if (!exact_possible) return false;
    const std::uint32_t* tokens = tokens_.data() + doc.tokens_at;
    bool found = false;
    for_columns(doc, [&](std::uint32_t begin, std::uint32_t end) {
      for (std::uint32_t k = begin; !found && k + exact.size() <= end; ++k) {
        bool same = true;
        for (std::size_t j = 0; same && j < exact.size(); ++j) same = tokens[k + j] == *exact[j];
        found = same;
      }
    });
    return found;
  };

  // The documents matching each phrase alone (bm25's inverse document frequency), and those matching all, newest
  // first: equal ranks then arrive in their final order and the page's selection seldom moves them.
  const std::size_t n = phrases.size();
  // Words of one piece only: each its own phrase, and a match holds them all.
  const bool simple = n == words.size();
  const std::uint64_t every = n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
  std::vector<std::int64_t> hits(n);
  std::vector<std::uint32_t> matched;
  // One phrase of one token (a one-word query, the broadest): a match's frequency and whether it holds the word
  // whole are counted in the same pass over its tokens.
  // Written by place, not appended: in a function this long the appends are calls that cost more than the pass.
  const bool one_token = n == 1 && single == 1;
  const std::optional<std::uint32_t> whole_word = one_token && exact_possible ? exact.front() : std::nullopt;
  struct OneMatch {
    std::uint32_t doc;
    std::uint32_t freq;
    bool whole;
  };
  std::unique_ptr<OneMatch[]> ones;
  std::size_t one_count = 0;
  if (one_token) ones = std::make_unique_for_overwrite<OneMatch[]>(docs_.size());
  for (std::size_t d = docs_.size(); d-- > 0;) {
    const Doc& doc = docs_[d];
    if (!doc.alive) continue;
    if (one_token) {
      std::uint32_t f = 0;
      bool whole = false;
      for (std::uint32_t k = 0; k < doc.token_count; ++k) {
        const std::uint32_t token = tokens_[doc.tokens_at + k];
        f += first[token] != 0 ? 1u : 0u;
        whole = whole || (whole_word && token == *whole_word);
      }
      if (f == 0) continue;
      ++hits[0];
      if (hidden != nullptr && hidden->contains(field(doc, 0))) continue;
      ones[one_count++] = {.doc = static_cast<std::uint32_t>(d), .freq = f, .whole = whole};
      continue;
    }
    std::uint64_t seen = 0;
    for (std::uint32_t k = 0; k < doc.token_count; ++k) seen |= first[tokens_[doc.tokens_at + k]];
    if (seen == 0) continue;
    for (std::uint64_t m = seen & ~single; m != 0; m &= m - 1) {
      const auto i = static_cast<std::size_t>(std::countr_zero(m));
      if (phrase_count(doc, i) == 0) seen &= ~(std::uint64_t{1} << i);
    }
    for (std::uint64_t m = seen; m != 0; m &= m - 1) ++hits[static_cast<std::size_t>(std::countr_zero(m))];
    const bool every_word = simple ? seen == every
                                   : std::ranges::all_of(of_word, [&](std::uint64_t bits) { return (seen & bits) != 0; });
    if (every_word && (hidden == nullptr || !hidden->contains(field(doc, 0)))) matched.push_back(static_cast<std::uint32_t>(d));
  }

  // FTS5's bm25 with every column weighted 1, computed as it computes it (its frequencies are sums of 1.0).
  const double k1 = 1.2;
  const double b = 0.75;
  const auto rows = static_cast<std::int64_t>(live_docs_);
  const double avgdl = static_cast<double>(live_tokens_) / static_cast<double>(rows);
  std::vector<double> idf(n);
  for (std::size_t i = 0; i < n; ++i) {
    idf[i] = std::log((static_cast<double>(rows - hits[i]) + 0.5) / (static_cast<double>(hits[i]) + 0.5));
    if (idf[i] <= 0.0) idf[i] = 1e-6;
  }
  // Docs are in rowid order, so the newer row is the higher doc.
  struct Ranked {
    bool exact;
    double rank;
    std::uint32_t doc;
  };
  const std::size_t match_count = one_token ? one_count : matched.size();
  auto ranked = std::make_unique_for_overwrite<Ranked[]>(match_count);
  // bm25's length term by document length, each computed once as the sum below would compute it.
  std::vector<double> length_term;
  const auto length_term_of = [&](std::uint32_t tokens) {
    if (tokens >= length_term.size()) length_term.resize(tokens + 1, -1.0);
    double& t = length_term[tokens];
    if (t < 0) t = k1 * (1 - b + b * static_cast<double>(tokens) / avgdl);
    return t;
  };
  std::array<std::uint32_t, 64> freq{};
  for (std::size_t m = 0; m < match_count; ++m) {
    const std::uint32_t d = one_token ? ones[m].doc : matched[m];
    const Doc& doc = docs_[d];
    if (one_token) {
      const auto f = static_cast<double>(ones[m].freq);
      const double score = idf[0] * ((f * (k1 + 1.0)) / (f + length_term_of(doc.token_count)));
      ranked[m] = {.exact = ones[m].whole, .rank = -1.0 * score, .doc = d};
      continue;
    }
    const std::uint32_t* tokens = tokens_.data() + doc.tokens_at;
    std::fill_n(freq.begin(), n, 0u);
    if (n == 1) {
      for (std::uint32_t k = 0; k < doc.token_count; ++k) freq[0] += first[tokens[k]] != 0 ? 1u : 0u;
    } else {
      for (std::uint32_t k = 0; k < doc.token_count; ++k)
        for (std::uint64_t bits = first[tokens[k]] & single; bits != 0; bits &= bits - 1)
          ++freq[static_cast<std::size_t>(std::countr_zero(bits))];
      for (std::uint64_t bits = ~single & (n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1); bits != 0;
           bits &= bits - 1) {
        const auto i = static_cast<std::size_t>(std::countr_zero(bits));
        freq[i] = phrase_count(doc, i);
      }
    }
    const double length = length_term_of(doc.token_count);
    double score = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto f = static_cast<double>(freq[i]);
      score += idf[i] * ((f * (k1 + 1.0)) / (f + length));
    }
    ranked[m] = {.exact = holds_exact(doc), .rank = -1.0 * score, .doc = d};
  }
  return page_of<Ranked>(
      std::span<Ranked>(ranked.get(), match_count), offset, limit,
      [](const Ranked& x, const Ranked& y) {
        if (x.exact != y.exact) return x.exact;
        return x.rank != y.rank ? x.rank < y.rank : x.doc > y.doc;
      },
      [&](const Ranked& r) { return std::string(field(docs_[r.doc], 0)); });
}

std::optional<MemoPage> SearchMemo::substring_page(Database& db, const std::vector<std::string>& words, std::uint64_t offset,
                                                   std::uint64_t limit, const HiddenIds* hidden) {
  if (words.empty()) return std::nullopt;
  auto tokenizer = SearchTokenizer::open(db.reader.raw());
  if (!tokenizer || !ready(db, *tokenizer)) return std::nullopt;

  static constexpr std::array<std::uint32_t, 5> kWeights = {0, 12, 8, 4, 2};
  std::vector<std::uint32_t> score(docs_.size());
  std::vector<std::uint32_t> found(docs_.size());
  std::vector<std::uint8_t> fields(docs_.size());
  for (const auto& word : words) {
    std::fill(fields.begin(), fields.end(), std::uint8_t{0});
    std::size_t from = 0;
    while (from < texts_.size()) {
      const void* hit = ::memmem(texts_.data() + from, texts_.size() - from, word.data(), word.size());
      if (hit == nullptr) break;
      const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - texts_.data());
      from = at + 1;
      const auto block = static_cast<std::size_t>(std::upper_bound(blocks_.begin(), blocks_.end(), at) - blocks_.begin()) - 1;
      const std::uint32_t d = block_docs_[block];
      const Doc& doc = docs_[d];
      if (!doc.alive || doc.text_at != blocks_[block]) continue; // a block its doc left behind
      std::size_t start = doc.text_at;
      std::size_t f = 0;
      while (f + 1 < doc.len.size() && at >= start + doc.len[f]) start += doc.len[f++] + 1;
      if (f == 0) continue; // inside the id
      fields[d] |= static_cast<std::uint8_t>(1u << f);
      from = start + doc.len[f]; // the next field of this doc
    }
    for (std::size_t d = 0; d < docs_.size(); ++d) {
      if (fields[d] == 0) continue;
      ++found[d];
      for (std::size_t f = 1; f < kWeights.size(); ++f)
        if ((fields[d] & (1u << f)) != 0) score[d] += kWeights[f];
    }
  }
  std::vector<std::uint32_t> matched;
  for (std::size_t d = 0; d < docs_.size(); ++d)
    if (docs_[d].alive && found[d] == words.size() && (hidden == nullptr || !hidden->contains(field(docs_[d], 0))))
      matched.push_back(static_cast<std::uint32_t>(d));
  return page_of<std::uint32_t>(
      matched, offset, limit,
      [&](std::uint32_t x, std::uint32_t y) {
        if (score[x] != score[y]) return score[x] > score[y];
        for (std::size_t f : {std::size_t{2}, std::size_t{3}, std::size_t{1}}) {
          if (const int c = field(docs_[x], f).compare(field(docs_[y], f)); c != 0) return c < 0;
        }
        return docs_[x].rowid > docs_[y].rowid;
      },
      [&](std::uint32_t d) { return std::string(field(docs_[d], 0)); });
}

} // namespace vornix
