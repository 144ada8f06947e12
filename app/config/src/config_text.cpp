#include "config_text.hpp"

#include <cstdint>

namespace vornix::config_detail {
namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is malformed.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t &cp) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  std::size_t len = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

} // namespace

std::string_view trim(std::string_view s) {
  // Forward pass: skip leading spaces.
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp = 0;
    auto len = utf8_sequence(s, begin, cp);
    if (len == 0 || !is_unicode_space(cp)) break;
    begin += len;
  }
  // Backward pass: find the end of the last non-space character.
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < s.size()) {
    char32_t cp = 0;
    auto len = utf8_sequence(s, i, cp);
    const bool space = len != 0 && is_unicode_space(cp);
    i += len == 0 ? 1 : len;
    if (!space) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string path_text(const std::filesystem::path &p) {
  const std::string &raw = p.native();
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    char32_t cp = 0;
    auto len = utf8_sequence(raw, i, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(raw, i, len);
      i += len;
    }
  }
  return out;
}

} // namespace vornix::config_detail
