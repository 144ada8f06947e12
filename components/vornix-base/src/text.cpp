#include "vornix/base/text.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace vornix {

std::string unicode_lower(std::string_view text) {
  // Most titles are plain ASCII, whose root-locale lower case is the ASCII one; ICU is for the rest.
  if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string unicode_upper(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::vector<std::string> split_search_terms(std::string_view text) {
  std::vector<std::string> terms;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) terms.push_back(std::move(current));
    current.clear();
  };
  std::int32_t i = 0;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) continue; // an invalid byte is neither a letter nor a separator
    const std::int8_t category = u_charType(c);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_isdigit(c) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE ||
        category == U_PRIVATE_USE_CHAR) {
      current.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_COMBINING_SPACING_MARK) {
      // A combining accent belongs to its letter; the index folds it away.
    } else {
      // White space, punctuation and symbols end a word, as the full-text index's tokenizer ends one: "AC/DC" is
      // "AC" and "DC" there, never "ACDC".
      flush();
    }
  }
  flush();
  return terms;
}

std::vector<std::vector<std::string>> split_search_words(std::string_view text) {
  std::vector<std::vector<std::string>> words;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  std::int32_t word_at = 0;
  auto flush = [&](std::int32_t end) {
    auto pieces = split_search_terms(text.substr(static_cast<std::size_t>(word_at), static_cast<std::size_t>(end - word_at)));
    if (!pieces.empty()) words.push_back(std::move(pieces));
  };
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      flush(start);
      word_at = i;
    }
  }
  flush(n);
  return words;
}

std::string joined_search_text(std::string_view text) {
  // Most names are ASCII letters, digits and blanks: nothing to join, without a look at Unicode.
  const bool plain = std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || (c >= '\t' && c <= '\r');
  });
  if (plain) return {};
  std::string out;
  bool joined = false;
  for (const auto& pieces : split_search_words(text)) {
    if (!out.empty()) out += ' ';
    for (const auto& p : pieces) out += p;
    joined = joined || pieces.size() > 1;
  }
  return joined ? out : std::string();
}

} // namespace vornix
