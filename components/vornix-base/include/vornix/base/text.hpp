#pragma once

#include <string_view>

namespace vornix {

// Without the ASCII white space (space, tab, CR, LF, FF, VT) at both ends.
[[nodiscard]] constexpr std::string_view trim_ascii_space(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

} // namespace vornix
