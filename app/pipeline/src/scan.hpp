#pragma once

// Small helpers shared by the pipeline's readers of program output and its file steps.

#include <filesystem>
#include <string_view>
#include <system_error>

#include "vornix/base/text.hpp"

namespace vornix::pipeline_detail {

// The offset of the first character at or after `at` that is not Unicode white space.
[[nodiscard]] inline std::size_t skip_white_space(std::string_view s, std::size_t at) {
  while (at < s.size()) {
    const auto ch = utf8_decode(s.substr(at));
    if (ch.size == 0 || !is_white_space(ch.code_point)) break;
    at += ch.size;
  }
  return at;
}

[[nodiscard]] constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Deletes a file the step no longer wants; a failure leaves it for the work folder's removal.
inline void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

} // namespace vornix::pipeline_detail
