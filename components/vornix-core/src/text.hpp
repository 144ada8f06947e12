#pragma once

#include <string>
#include <string_view>

namespace vornix::core_detail {

// Drops Unicode White_Space from both ends of UTF-8 text.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

} // namespace vornix::core_detail
