/*
 * Turns artist credits and titles into plain keys of lower-case ASCII letters, digits and single
 * blanks, so that spellings differing in case, accents or punctuation compare equal. Text is
 * decoded one character at a time, folded, and gathered into a key; artist credits are also cut at
 * guest markers and brackets and lose channel-like endings. The artist comparison works on
 * finished keys, so a caller with many names can make each key once. Text with no Latin letter or
 * digit gives an empty key, which callers must handle.
 */
#include "vornix/db/albums_artist_keys.hpp"

#include <array>
#include <cstdint>

#include "vornix/base/text.hpp"

namespace vornix {
namespace {

// Decodes one UTF-8 character at `i` and moves past it; a malformed byte reads as U+FFFD.
char32_t next_char(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) -> int {
    // A sequence cut off by the end of the text counts as malformed, so nothing is read past it.
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    i += 1;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F;
  else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F;
  else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07;
  else {
    i += 1;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const int c = cont(k);
    if (c < 0) {
      // Only the lead byte is skipped, so the byte that broke the sequence is read afresh: C3 41
      // gives U+FFFD, then "A".
      i += 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | static_cast<char32_t>(c);
  }
  i += len;
  return cp;
}

// The ASCII letter an accented Latin-1 letter folds to, or 0.
char fold_latin1(char32_t c) {
  if (c < 0xC0 || c > 0xFF) return 0;
  // For example é (E9) becomes C9 and folds to "e"; ÷ (F7) becomes D7, which no range below takes.
  const char32_t l = c >= 0xE0 ? c - 0x20 : c; // the capital of the same letter
  if (l >= 0xC0 && l <= 0xC4) return 'a';
  if (l == 0xC7) return 'c';
  if (l >= 0xC8 && l <= 0xCB) return 'e';
  if (l >= 0xCC && l <= 0xCF) return 'i';
  if (l == 0xD1) return 'n';
  if (l >= 0xD2 && l <= 0xD6) return 'o';
  if (l >= 0xD9 && l <= 0xDC) return 'u';
  return 0;
}

// Builds a key; with `stop_at_bracket` an opening "(" or "[" ends the scan.
std::string build_key(std::string_view text, bool stop_at_bracket) {
  std::string key;
  bool pending_blank = false;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_char(text, i);
    if (stop_at_bracket && (c == U'(' || c == U'[')) break;
    char k = fold_latin1(c);
    if (k == 0 && c < 0x80) {
      const char a = static_cast<char>(c);
      if (a >= 'A' && a <= 'Z') k = static_cast<char>(a - 'A' + 'a');
      else if ((a >= 'a' && a <= 'z') || (a >= '0' && a <= '9')) k = a;
    }
    if (k == 0) {
      // A run of dropped characters leaves one blank, and none at the start: "AC/DC" gives "ac
      // dc".
      pending_blank = !key.empty();
      continue;
    }
    if (pending_blank) key.push_back(' ');
    pending_blank = false;
    key.push_back(k);
  }
  return key; // never ends with a blank: a blank is only written before a kept character
}

} // namespace

std::string normalize_artist_name(std::string_view credit) {
  static constexpr std::array<std::string_view, 5> kSeparators{" feat.", " ft.", " featuring ", " feat ", " ft "};
  static constexpr std::array<std::string_view, 4> kSuffixes{"topic", "vevo", "official", "official artist"};

  // Positions found here cut the original credit, so lower-casing must keep every byte in its
  // place.
  const std::string lower = ascii_lower(credit);
  std::string_view kept = credit;
  for (const auto sep : kSeparators) {
    const auto at = lower.find(sep);
    if (at != std::string::npos && at > 0) {
      kept = credit.substr(0, at);
      break;
    }
  }
  std::string key = build_key(kept, /*stop_at_bracket=*/true);
  // Endings go after folding, so "Adele - Topic" passes through "adele topic" to "adele".
  for (const auto suffix : kSuffixes) {
    if (key.ends_with(suffix)) {
      key.resize(key.size() - suffix.size());
      key = std::string(trim_chars(key, " "));
    }
  }
  return key;
}

bool same_artist(std::string_view a, std::string_view b) {
  return same_artist_keys(normalize_artist_name(a), normalize_artist_name(b));
}

bool same_artist_keys(std::string_view ka, std::string_view kb) {
  // Two names without a key are not taken for the same artist.
  if (ka.empty() || kb.empty()) return false;
  if (ka == kb) return true;
  const bool a_shorter = ka.size() <= kb.size();
  const std::string_view shorter = a_shorter ? ka : kb;
  const std::string_view longer = a_shorter ? kb : ka;
  // Short keys must match whole; from five characters, "queen" also matches "queen adam lambert".
  // This is not transitive: "queen band" and "queen live" both match "queen" but not each other.
  if (shorter.size() < 5) return false;
  if (longer.starts_with(std::string(shorter) + ' ')) return true;
  return longer.find(' ' + std::string(shorter) + ' ') != std::string::npos;
}

std::string normalize_match_key(std::string_view text) { return build_key(text, /*stop_at_bracket=*/false); }

} // namespace vornix
