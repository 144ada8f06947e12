#pragma once

#include <filesystem>
#include <system_error>

namespace vornix {

// The path's own entry is a plain file: a link (even to one) or an entry that cannot be read does not count.
[[nodiscard]] inline bool is_regular_file_no_follow(const std::filesystem::path& p) noexcept {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(p, ec);
  return !ec && st.type() == std::filesystem::file_type::regular;
}

} // namespace vornix
