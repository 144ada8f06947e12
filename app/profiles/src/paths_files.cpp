#include "paths_files.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/time.hpp"

namespace vornix {

namespace fs = std::filesystem;

Result<std::string> read_profile_text(const fs::path& path) {
  (void)make_file_private(path);
  auto bytes = TRY(real_file_ops().read_file(path));
  std::string text(bytes.begin(), bytes.end());
  if (!is_valid_utf8(text)) return fail(Error("stream did not contain valid UTF-8", std::make_error_code(std::errc::illegal_byte_sequence)));
  return text;
}

Status write_profile_file_atomic(const fs::path& target, std::string_view text) { return write_json_atomic(target, text); }

bool path_exists_nofollow(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

} // namespace vornix
