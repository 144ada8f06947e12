#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "vornix/base/text.hpp"

namespace vornix::config_detail {

// Empty or only Unicode white space.
[[nodiscard]] inline bool is_blank(std::string_view s) { return trim_white_space(s).empty(); }

// The path as UTF-8 text, each byte that is not part of valid UTF-8 replaced by U+FFFD.
[[nodiscard]] inline std::string path_text(const std::filesystem::path& p) {
  return utf8_lossy(p.native(), Utf8Replace::EachByte);
}

} // namespace vornix::config_detail
