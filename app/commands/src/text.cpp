/*
 * Trims white space from both ends of UTF-8 text by decoding one code point at a time, first
 * forward from the front, then backward from the back. A malformed sequence stops the trimming on
 * its side and stays in the result, which is a view into the caller's text.
 */
#include "text.hpp"

#include <cstdint>

namespace vornix::commands_detail {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at `i` and its length; length 0 for a malformed sequence.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {0, 0};
  // The mask keeps the payload bits of the lead byte: for 0xC2 0xA0, len is 2, the mask is 0x1F,
  // and 0x02 << 6 | 0x20 gives 0xA0.
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, len};
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [c, len] = decode_at(s, begin);
    if (len == 0 || !is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    auto [c, len] = decode_at(s, start);
    // The length check catches stray continuation bytes: with a space and then 0x80 at the end,
    // the step back lands on the space, whose length 1 does not reach end, so nothing is cut.
    if (len == 0 || start + len != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace vornix::commands_detail
