/*
 * Maps the spellings of a musical key to the 24 Camelot codes and lists the spellings that fit a
 * filter. A key text is first normalized, then looked up in entry_for_key as a code or an alias;
 * the resulting table index yields the code, the aliases and, by arithmetic on the index, the
 * harmonic neighbours. The lists handed out are sorted and freed of repeats at the end, and a text
 * that matches no entry stands for itself.
 */
#include "vornix/db/crates_keys.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "vornix/base/text.hpp"
#include "vornix/db/crates_filter.hpp"

namespace vornix {
namespace {

using namespace std::string_view_literals;

// In these lists the last spelling is the code itself, so an expanded key also finds tracks tagged
// with the code. Look-up compares whole spellings: one that is not listed belongs to no entry.
constexpr std::array k1A{"Abm"sv, "G#m"sv, "Ab min"sv, "G# min"sv, "1A"sv};
constexpr std::array k1B{"B"sv, "B maj"sv, "B major"sv, "1B"sv};
constexpr std::array k2A{"Ebm"sv, "D#m"sv, "Eb min"sv, "2A"sv};
constexpr std::array k2B{"Gb"sv, "F#"sv, "F# maj"sv, "Gb maj"sv, "2B"sv};
constexpr std::array k3A{"Bbm"sv, "A#m"sv, "Bb min"sv, "3A"sv};
constexpr std::array k3B{"Db"sv, "C#"sv, "Db maj"sv, "C# maj"sv, "3B"sv};
constexpr std::array k4A{"Fm"sv, "F min"sv, "4A"sv};
constexpr std::array k4B{"Ab"sv, "G#"sv, "Ab maj"sv, "4B"sv};
constexpr std::array k5A{"Cm"sv, "C min"sv, "5A"sv};
constexpr std::array k5B{"Eb"sv, "D#"sv, "Eb maj"sv, "5B"sv};
constexpr std::array k6A{"Gm"sv, "G min"sv, "6A"sv};
constexpr std::array k6B{"Bb"sv, "A#"sv, "Bb maj"sv, "6B"sv};
constexpr std::array k7A{"Dm"sv, "D min"sv, "7A"sv};
constexpr std::array k7B{"F"sv, "F maj"sv, "F major"sv, "7B"sv};
constexpr std::array k8A{"Am"sv, "A min"sv, "A minor"sv, "8A"sv};
constexpr std::array k8B{"C"sv, "C maj"sv, "C major"sv, "8B"sv};
constexpr std::array k9A{"Em"sv, "E min"sv, "9A"sv};
constexpr std::array k9B{"G"sv, "G maj"sv, "G major"sv, "9B"sv};
constexpr std::array k10A{"Bm"sv, "B min"sv, "10A"sv};
constexpr std::array k10B{"D"sv, "D maj"sv, "D major"sv, "10B"sv};
constexpr std::array k11A{"F#m"sv, "Gbm"sv, "F# min"sv, "11A"sv};
constexpr std::array k11B{"A"sv, "A maj"sv, "A major"sv, "11B"sv};
constexpr std::array k12A{"C#m"sv, "Dbm"sv, "C# min"sv, "12A"sv};
constexpr std::array k12B{"E"sv, "E maj"sv, "E major"sv, "12B"sv};

// The order 1A, 1B, 2A, 2B up to 12B is a rule: entry_index computes positions from it and
// neighbours_unsorted computes back. 8A is (8 - 1) * 2 = 14 and 8B is 15; from 14 come the number
// 14 / 2 + 1 = 8 and, being even, the letter A.
constexpr std::array<CamelotEntry, 24> kTable{{
    {"1A", k1A},   {"1B", k1B},   {"2A", k2A},   {"2B", k2B},   {"3A", k3A},   {"3B", k3B},
    {"4A", k4A},   {"4B", k4B},   {"5A", k5A},   {"5B", k5B},   {"6A", k6A},   {"6B", k6B},
    {"7A", k7A},   {"7B", k7B},   {"8A", k8A},   {"8B", k8B},   {"9A", k9A},   {"9B", k9B},
    {"10A", k10A}, {"10B", k10B}, {"11A", k11A}, {"11B", k11B}, {"12A", k12A}, {"12B", k12B},
}};

// The table index of code n (1..12) with letter A or B.
constexpr std::size_t entry_index(unsigned n, char letter) { return (n - 1) * 2 + (letter == 'B' ? 1 : 0); }

// ICU puts U+FFFD in place of malformed UTF-8, so such text does not come back from from_icu byte
// for byte.
icu::UnicodeString to_icu(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string from_icu(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string upper(std::string_view text) {
  auto u = to_icu(text);
  // The root locale keeps the result the same on all machines; under Turkish rules "i" would
  // become a dotted capital.
  u.toUpper(icu::Locale::getRoot());
  return from_icu(u);
}

// Counts the bytes that do not have the form 10xxxxxx, which in valid UTF-8 is the number of code
// points: a two-byte letter counts as one.
std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// The number part of a Camelot code: unsigned 32-bit decimal, one leading "+" allowed.
std::optional<std::uint32_t> parse_code_number(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Overflow and leftover characters both refuse the text: "8x" stops before its end. A second "+"
  // or a minus is refused by from_chars, while "08" reads as 8.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// Tries the text as a code first, then as an alias. "8a" becomes "8A", number 8, index 14. "Bb"
// becomes "BB", whose "B" is no number, so it goes on to the aliases and finds 6B.
std::optional<std::size_t> entry_for_key(std::string_view key) {
  const std::string normal = normalize_key_text(key);
  const std::string up = upper(normal);
  // The length test comes first because back() needs a non-empty string. It also leaves a lone "A"
  // or "B" to the aliases, where they are the major keys 11B and 1B.
  if (count_chars(up) > 1 && (up.back() == 'A' || up.back() == 'B')) {
    // A number outside 1 to 12 must not reach entry_index; "13A" falls through to the aliases and
    // matches none.
    if (auto n = parse_code_number(std::string_view(up).substr(0, up.size() - 1)); n && *n >= 1 && *n <= 12)
      return entry_index(*n, up.back());
  }
  const std::string low = unicode_lower(normal);
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    for (auto alias : kTable[i].aliases)
      if (ascii_iequal(alias, low)) return i; // aliases are ASCII: this is their lower-case form
  }
  return std::nullopt;
}

void append_aliases(std::vector<std::string>& out, std::size_t entry) {
  for (auto alias : kTable[entry].aliases) out.emplace_back(alias);
}

// Stable sort by the lower-case form (byte order), then drop ASCII-case repeats of the last kept text.
void sort_and_dedupe(std::vector<std::string>& list) {
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(list.size());
  // std::move is a mere cast here: the text is moved inside emplace_back, after unicode_lower has
  // read it.
  for (auto& text : list) keyed.emplace_back(unicode_lower(text), std::move(text));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  list.clear();
  for (auto& [key, text] : keyed) {
    // Looking at the last kept text is enough, since texts that differ just in ASCII case have the
    // same sort key and stand side by side. The stable sort makes the one added first survive.
    if (!list.empty() && ascii_iequal(list.back(), text)) continue;
    list.push_back(std::move(text));
  }
}

// Collects the entry itself, the other letter of the same number and the two numbers beside it
// with the same letter. 8A gives 8A, 8B, 7A and 9A; the circle closes at its ends, so 1A has 12A
// and 2A beside it. An unknown key gives its normalized text alone, so the list is not empty.
std::vector<std::string> neighbours_unsorted(std::string_view key) {
  auto entry = entry_for_key(key);
  if (!entry) return {normalize_key_text(key)};
  const unsigned n = static_cast<unsigned>(*entry / 2 + 1);
  const char letter = *entry % 2 == 0 ? 'A' : 'B';
  std::vector<std::string> out;
  append_aliases(out, *entry);
  append_aliases(out, entry_index(n, letter == 'A' ? 'B' : 'A'));
  append_aliases(out, entry_index(n == 1 ? 12 : n - 1, letter));
  append_aliases(out, entry_index(n == 12 ? 1 : n + 1, letter));
  return out;
}

} // namespace

std::span<const CamelotEntry> camelot_key_table() { return kTable; }

std::string normalize_key_text(std::string_view key) {
  // One pass: sharp/flat signs become their ASCII letters, white space runs become one blank and
  // are dropped at both ends.
  std::string out;
  out.reserve(key.size());
  bool pending_blank = false;
  const auto* s = reinterpret_cast<const std::uint8_t*>(key.data());
  const auto n = static_cast<std::int32_t>(key.size());
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // A malformed sequence gives a negative c, which is not tested as white space and is copied
    // below as it stands.
    if (c >= 0 && is_white_space(static_cast<char32_t>(c))) {
      // A blank is merely noted here and written before the next character. At the start out is
      // empty and nothing is noted; at the end no character follows, so the blank is dropped.
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    if (c == 0x266F) out.push_back('#');
    else if (c == 0x266D) out.push_back('b');
    else out.append(key.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

std::optional<std::string> camelot_code_for_key(std::string_view key) {
  auto entry = entry_for_key(key);
  if (!entry) return std::nullopt;
  return std::string(kTable[*entry].code);
}

// The code must match exactly: "8a" gives an empty list, though camelot_code_for_key accepts it.
std::vector<std::string> camelot_aliases(std::string_view code) {
  for (const auto& e : kTable)
    if (e.code == code) return {e.aliases.begin(), e.aliases.end()};
  return {};
}

std::vector<std::string> harmonic_neighbors(std::string_view key) {
  auto out = neighbours_unsorted(key);
  sort_and_dedupe(out);
  return out;
}

// A non-empty key list gives a non-empty result, as an unknown key still adds its own text.
// Without harmonic matching "am" gives "8A", "A min", "A minor" and "am".
std::vector<std::string> expand_filter_keys(const SmartCrateFilter& filter) {
  std::vector<std::string> out;
  for (const auto& key : filter.keys) {
    if (filter.harmonic_match) {
      auto more = harmonic_neighbors(key);
      out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
      continue;
    }
    // The filter's own spelling goes in before the aliases, so it is the one kept when an alias
    // differs just in case.
    out.push_back(normalize_key_text(key));
    if (auto entry = entry_for_key(key)) append_aliases(out, *entry);
  }
  // Needed in the harmonic case too, although its lists come sorted: the neighbours of 8A and 9A
  // overlap.
  sort_and_dedupe(out);
  return out;
}

std::vector<std::string> get_harmonic_neighbors_cmd(std::string_view key) { return harmonic_neighbors(key); }

} // namespace vornix
