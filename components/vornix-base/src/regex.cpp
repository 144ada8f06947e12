/*
 * Wraps a compiled PCRE2 pattern for searching and replacing in UTF-8 text. The constructor
 * compiles once; every search then goes through find(), which reads its result out of the thread's
 * shared match block before another search overwrites it. find_all() and replace() walk the text
 * by calling find() repeatedly. A pattern that fails to compile leaves the object empty: searches
 * find nothing and replacements return the text unchanged.
 */
#include "vornix/base/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace vornix {

struct Regex::Code {
  pcre2_code* code = nullptr;
  std::size_t groups = 0;
  ~Code() { pcre2_code_free(code); }
};

namespace {

struct MatchDataFree {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;

// find() refuses patterns with more groups than this, since the match block has room for 63 groups
// plus the whole match.
constexpr std::size_t kMaxGroups = 63;

PCRE2_SPTR bytes(std::string_view text) { return reinterpret_cast<PCRE2_SPTR>(text.data()); }

} // namespace

Regex::Regex(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // PCRE2_DOLLAR_ENDONLY keeps "a$" from matching "a\n", and PCRE2_MATCH_INVALID_UTF lets a text
  // with broken UTF-8 be searched instead of failing.
  pcre2_code* code = pcre2_compile(bytes(pattern), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY, &error, &offset,
                                   nullptr);
  if (!code) return;
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  std::uint32_t count = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &count);
  code_ = std::make_unique<Code>();
  code_->code = code;
  code_->groups = count;
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::matches(std::string_view text) const { return find(text).has_value(); }

std::optional<Regex::Match> Regex::find(std::string_view text, std::size_t from) const {
  if (!code_ || from > text.size()) return std::nullopt;
  // One match block per thread, large enough for every pattern of the program (no allocation per match).
  thread_local MatchData data(pcre2_match_data_create(kMaxGroups + 1, nullptr));
  if (code_->groups > kMaxGroups) return std::nullopt;
  // The whole text goes in with a start offset, rather than its tail, so lookbehind and ^ still
  // see what comes before.
  const int rc = pcre2_match(code_->code, bytes(text), text.size(), from, 0, data.get(), nullptr);
  if (rc < 0) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
  Match m{.begin = ov[0], .end = ov[1], .groups = {}};
  m.groups.reserve(code_->groups + 1);
  for (std::size_t g = 0; g <= code_->groups; ++g) {
    // rc is one past the highest group that matched: "(a)|(b)" on "a" gives 2, so group 2 is
    // beyond it, while on "b" group 1 is marked unset.
    if (static_cast<int>(g) >= rc || ov[2 * g] == PCRE2_UNSET) {
      m.groups.emplace_back(std::nullopt);
    } else {
      m.groups.emplace_back(text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
    }
  }
  return m;
}

std::vector<Regex::Match> Regex::find_all(std::string_view text) const {
  std::vector<Match> all;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto m = find(text, at);
    if (!m) break;
    // An empty match moves on by one byte so that the walk always ends.
    at = m->end > m->begin ? m->end : m->end + 1;
    all.push_back(std::move(*m));
  }
  return all;
}

std::string Regex::replace(std::string_view text, std::string_view replacement, bool all) const {
  if (!code_) return std::string(text);
  std::string out;
  // An empty match moves at but not copied, so the byte stepped over still reaches the output:
  // "x*" replaced by "-" in "ab" gives "-a-b-".
  std::size_t copied = 0, at = 0;
  while (at <= text.size()) {
    auto m = find(text, at);
    if (!m) break;
    out.append(text.substr(copied, m->begin - copied));
    for (std::size_t i = 0; i < replacement.size(); ++i) {
      const char c = replacement[i];
      // Digits are read greedily: "$12" is group 12, and a "$" without a digit stays literal.
      if (c == '$' && i + 1 < replacement.size() && replacement[i + 1] >= '0' && replacement[i + 1] <= '9') {
        std::size_t g = 0, j = i + 1;
        while (j < replacement.size() && replacement[j] >= '0' && replacement[j] <= '9') g = g * 10 + (replacement[j++] - '0');
        if (auto v = m->group(g)) out.append(*v);
        i = j - 1;
      } else {
        out.push_back(c);
      }
    }
    copied = m->end;
    at = m->end > m->begin ? m->end : m->end + 1;
    if (!all) break;
  }
  if (copied < text.size()) out.append(text.substr(copied));
  return out;
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
  return replace(text, replacement, true);
}
std::string Regex::replace_first(std::string_view text, std::string_view replacement) const {
  return replace(text, replacement, false);
}

} // namespace vornix
