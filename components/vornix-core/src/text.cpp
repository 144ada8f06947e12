/*
 * Trims Unicode white space and repairs invalid UTF-8, both on top of one strict decoder. The
 * decoder reports either a valid sequence or how many bytes to replace, so the callers step
 * through the text without splitting a character.
 */
#include "text.hpp"

#include <cstdint>

namespace vornix::core_detail {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the valid UTF-8 sequence at `i`, 0 when it is not valid; `bad` gets the length of the
// maximal invalid prefix to replace.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t &out, std::size_t &bad) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  bad = 1;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len = 0;
  // These bounds apply to the second byte only. The narrowed ones refuse overlong forms (E0, F0),
  // surrogates (ED) and values above U+10FFFF (F4).
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF)
    len = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Keeps the payload bits of the lead byte: for C2 A0 the mask is 0x1F, leaving 2, and the loop
  // gives 2 * 64 + 0x20 = 0xA0.
  char32_t c = b0 & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    c = (c << 6) | (b & 0x3F);
    // For E2 82 41 this reaches 2 before 41 fails, so one replacement covers E2 82 and 41 is read
    // afresh.
    bad = k + 1;
  }
  out = c;
  return len;
}

} // namespace

std::string_view trim_white_space(std::string_view text) {
  // Leading: decode forwards.
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t c = 0;
    std::size_t bad = 0;
    std::size_t n = decode_at(text, start, c, bad);
    // Invalid bytes are not white space: trimming stops there and keeps them.
    if (n == 0 || !is_white_space(c)) break;
    start += n;
  }
  // Trailing: step back to the start of each sequence.
  std::size_t end = text.size();
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<std::uint8_t>(text[begin]) & 0xC0) == 0x80 && end - begin < 4)
      --begin;
    char32_t c = 0;
    std::size_t bad = 0;
    std::size_t n = decode_at(text, begin, c, bad);
    // The sequence must end exactly at `end`; otherwise stray continuation bytes follow it, and
    // they are kept.
    if (n == 0 || begin + n != end || !is_white_space(c)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t c = 0;
    std::size_t bad = 0;
    std::size_t n = decode_at(bytes, i, c, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

} // namespace vornix::core_detail
