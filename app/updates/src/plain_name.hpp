#pragma once

#include <string_view>

namespace vornix::updates {

// A single file name that stays in its folder: not empty, not "." or "..", no slash, backslash or NUL.
[[nodiscard]] inline bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

} // namespace vornix::updates
