#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vornix::config_detail {

// Trims Unicode white space from both ends.
[[nodiscard]] std::string_view trim(std::string_view s);
[[nodiscard]] inline bool is_blank(std::string_view s) { return trim(s).empty(); }

// The path as UTF-8 text, each byte sequence that is not valid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path &p);

} // namespace vornix::config_detail
