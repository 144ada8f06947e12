#pragma once

#include <filesystem>
#include <system_error>

namespace vornix {

// The type of the path's own entry: a link (even to the wanted type) or an entry that cannot be read does not count.
[[nodiscard]] inline bool is_file_type_no_follow(const std::filesystem::path& p, std::filesystem::file_type type) noexcept {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(p, ec);
  return !ec && st.type() == type;
}
[[nodiscard]] inline bool is_regular_file_no_follow(const std::filesystem::path& p) noexcept {
  return is_file_type_no_follow(p, std::filesystem::file_type::regular);
}
[[nodiscard]] inline bool is_directory_no_follow(const std::filesystem::path& p) noexcept {
  return is_file_type_no_follow(p, std::filesystem::file_type::directory);
}

} // namespace vornix
