#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vornix {

// Without the ASCII white space (space, tab, CR, LF, FF, VT) at both ends.
[[nodiscard]] constexpr std::string_view trim_ascii_space(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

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

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
[[nodiscard]] constexpr bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t n = utf8_sequence_length(bytes);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

// The bytes as UTF-8 text, each maximal ill-formed part replaced by U+FFFD.
[[nodiscard]] inline std::string utf8_lossy(std::string_view bytes) {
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
      bytes.remove_prefix(good);
    }
  }
  return out;
}

} // namespace vornix
