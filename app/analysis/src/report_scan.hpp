#pragma once

// Small scanners over ffmpeg's report text: the few patterns the analysis reads, matched by hand so
// that a report of many megabytes costs one pass and no backtracking.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vornix::report {

[[nodiscard]] constexpr bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
[[nodiscard]] constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

[[nodiscard]] constexpr std::size_t skip_spaces(std::string_view s, std::size_t at) {
  while (at < s.size() && is_space(s[at])) ++at;
  return at;
}
[[nodiscard]] constexpr std::size_t skip_digits(std::string_view s, std::size_t at) {
  while (at < s.size() && is_digit(s[at])) ++at;
  return at;
}

// The whole text as a decimal number ("12." reads as 12), else nothing.
[[nodiscard]] inline std::optional<double> parse_decimal(std::string_view text) {
  if (text.ends_with('.')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Digits as an unsigned 32-bit number; nothing when they do not fit.
[[nodiscard]] inline std::optional<std::uint32_t> parse_u32(std::string_view digits) {
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// `-?\d+(\.\d+)?` at `at`: its length, or 0.
[[nodiscard]] constexpr std::size_t signed_decimal_length(std::string_view s, std::size_t at) {
  std::size_t i = at;
  if (i < s.size() && s[i] == '-') ++i;
  const std::size_t digits = skip_digits(s, i);
  if (digits == i) return 0;
  i = digits;
  if (i + 1 < s.size() && s[i] == '.' && is_digit(s[i + 1])) i = skip_digits(s, i + 1);
  return i - at;
}

// The value after the last `label` followed by optional white space and `-?\d+(\.\d+)?`.
[[nodiscard]] inline std::optional<double> last_decimal_after(std::string_view text, std::string_view label) {
  for (std::size_t at = text.rfind(label); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : text.rfind(label, at - 1)) {
    const std::size_t start = skip_spaces(text, at + label.size());
    const std::size_t n = signed_decimal_length(text, start);
    if (n == 0) continue;
    return parse_decimal(text.substr(start, n));
  }
  return std::nullopt;
}

} // namespace vornix::report
