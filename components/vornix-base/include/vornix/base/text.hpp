#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vornix {

// Without any of `chars` at both ends.
[[nodiscard]] constexpr std::string_view trim_chars(std::string_view s, std::string_view chars) {
  const auto b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

// Without the ASCII white space (space, tab, CR, LF, FF, VT) at both ends.
[[nodiscard]] constexpr std::string_view trim_ascii_space(std::string_view s) { return trim_chars(s, " \t\r\n\f\v"); }

// Length (1–4) of the well-formed UTF-8 sequence that begins `s`, or 0 when it begins with none:
// a stray continuation byte, an overlong form, a surrogate, a value above U+10FFFF, or a cut sequence.
// `good` (when given) receives how many bytes form the longest start of a sequence (at least 1).
[[nodiscard]] constexpr std::size_t utf8_sequence_length(std::string_view s, std::size_t* good = nullptr) {
  if (s.empty()) return 0;
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = at(0);
  if (good != nullptr) *good = 1;
  if (c < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) len = 3, lo = 0xA0;
  else if (c == 0xED) len = 3, hi = 0x9F;
  else if (c >= 0xE1 && c <= 0xEF) len = 3;
  else if (c == 0xF0) len = 4, lo = 0x90;
  else if (c == 0xF4) len = 4, hi = 0x8F;
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else return 0;
  std::size_t n = 1;
  while (n < len && n < s.size()) {
    const unsigned char b = at(n);
    if (n == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
    ++n;
  }
  if (good != nullptr) *good = n;
  return n == len ? len : 0;
}

// With A–Z made a–z; every other byte kept (the same in every locale).
[[nodiscard]] inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Whether the two are the same with A–Z taken as a–z; every other byte must match exactly.
[[nodiscard]] constexpr bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// One code point read from the front of UTF-8 text; `size` is 0 when the text is empty or begins with
// an ill-formed sequence.
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t size = 0;
};

[[nodiscard]] constexpr Utf8Char utf8_decode(std::string_view s) {
  const std::size_t n = utf8_sequence_length(s);
  if (n == 0) return {};
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  char32_t c = n == 1 ? at(0) : at(0) & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (at(i) & 0x3F);
  return {c, n};
}

// The first `n` code points of the text (an ill-formed byte counts as one); all of it when it has no more.
[[nodiscard]] constexpr std::string_view first_code_points(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t count = 0; count < n && at < text.size(); ++count) {
    const std::size_t len = utf8_sequence_length(text.substr(at));
    at += len == 0 ? 1 : len;
  }
  return text.substr(0, at);
}

// The longest prefix of at most `max` bytes that splits no character: a well-formed sequence, or a maximal
// ill-formed part as utf8_lossy counts it, that runs past the cap is left out whole; a stray byte is one.
[[nodiscard]] constexpr std::string_view cut_at_character(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  const auto continues = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  if (!continues(max)) return text.substr(0, max);
  // Only a sequence that starts at most three bytes back can reach past the cap.
  for (std::size_t back = 1; back <= 3 && back <= max; ++back) {
    const std::size_t start = max - back;
    if (continues(start)) continue;
    std::size_t good = 1;
    const std::size_t len = utf8_sequence_length(text.substr(start), &good);
    return (len != 0 ? len : good) > back ? text.substr(0, start) : text.substr(0, max);
  }
  return text.substr(0, max);
}

// The Unicode White_Space property (25 code points).
[[nodiscard]] constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Without Unicode white space at both ends; an ill-formed sequence counts as text, never as a space.
[[nodiscard]] constexpr std::string_view trim_white_space(std::string_view s) {
  for (Utf8Char c = utf8_decode(s); c.size != 0 && is_white_space(c.code_point); c = utf8_decode(s)) s.remove_prefix(c.size);
  while (!s.empty()) {
    // The last sequence starts at most three continuation bytes back.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const Utf8Char c = utf8_decode(s.substr(start));
    if (c.size != s.size() - start || !is_white_space(c.code_point)) break;
    s.remove_suffix(c.size);
  }
  return s;
}

// A count with its noun in agreement: count_words(1, "pista", "pistas") is "1 pista", 0 or 2 take the plural.
[[nodiscard]] inline std::string count_words(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n).append(" ").append(n == 1 ? one : many);
}
// Full Unicode lower-case mapping, the same in every locale; ill-formed bytes become U+FFFD.
[[nodiscard]] std::string unicode_lower(std::string_view text);
// Full Unicode upper-case mapping (ß → SS), the same in every locale; ill-formed bytes become U+FFFD.
[[nodiscard]] std::string unicode_upper(std::string_view text);

// Search terms, split where the full-text index ('unicode61') splits: a word is a run of letters, digits and
// private-use characters; white space, punctuation and symbols end it ("AC/DC" → "AC", "DC"; "Don't" → "Don", "t");
// combining marks are dropped within their word; empty pieces are dropped. Case is kept.
[[nodiscard]] std::vector<std::string> split_search_terms(std::string_view text);
// The typed words of a search text, split at white space only, each as the pieces split_search_terms makes of it
// ("Don't stop" → {"Don", "t"}, {"stop"}); a word with no letter or digit is dropped.
[[nodiscard]] std::vector<std::vector<std::string>> split_search_words(std::string_view text);
// What the search index holds beside a text so that a name is found as people type it without its punctuation:
// the text with the pieces of each word joined ("AC/DC" → "ACDC", "Don't Stop Me" → "Dont Stop Me"), or empty when
// no word has punctuation inside.
[[nodiscard]] std::string joined_search_text(std::string_view text);

// How many bytes at the front are ASCII; eight at a time, as long texts (fingerprints, paths) are mostly that.
[[nodiscard]] inline std::size_t ascii_prefix_length(std::string_view s) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, s.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
[[nodiscard]] constexpr bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    if
      !consteval {
        bytes.remove_prefix(ascii_prefix_length(bytes));
        if (bytes.empty()) return true;
      }
    const std::size_t n = utf8_sequence_length(bytes);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

// How `utf8_lossy` replaces ill-formed bytes: one U+FFFD for each maximal ill-formed part (as a
// conforming decoder does), or one for each byte.
enum class Utf8Replace { MaximalPart, EachByte };

// The bytes as UTF-8 text, ill-formed bytes replaced by U+FFFD.
[[nodiscard]] inline std::string utf8_lossy(std::string_view bytes, Utf8Replace replace = Utf8Replace::MaximalPart) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t good = 1;
    const std::size_t n = utf8_sequence_length(bytes, &good);
    if (n != 0) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } else {
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(replace == Utf8Replace::EachByte ? 1 : good);
    }
  }
  return out;
}

} // namespace vornix
