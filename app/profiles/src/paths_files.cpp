#include "paths_files.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "vornix/base/time.hpp"
#include "vornix/fs_util/fs_util.hpp"

namespace vornix {

namespace fs = std::filesystem;

Result<std::string> read_profile_text(const fs::path& path) {
  auto bytes = TRY(real_file_ops().read_file(path));
  std::string text(bytes.begin(), bytes.end());
  if (!is_valid_utf8(text)) return fail(Error("stream did not contain valid UTF-8", std::make_error_code(std::errc::illegal_byte_sequence)));
  return text;
}

Status write_profile_file_atomic(const fs::path& target, std::string_view text) {
  return write_json_atomic(target, text);
}

bool path_exists_nofollow(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// Removes White_Space code points at both ends (UTF-8 in, UTF-8 out).
std::string trim_unicode(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  int32_t begin = 0;
  int32_t end = u.length();
  while (begin < end) {
    const UChar32 c = u.char32At(begin);
    if (!u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    begin += U16_LENGTH(c);
  }
  while (end > begin) {
    const int32_t prev = u.moveIndex32(end, -1);
    if (!u_hasBinaryProperty(u.char32At(prev), UCHAR_WHITE_SPACE)) break;
    end = prev;
  }
  std::string out;
  u.tempSubStringBetween(begin, end).toUTF8String(out);
  return out;
}

bool is_unicode_blank(std::string_view text) { return trim_unicode(text).empty(); }

} // namespace vornix
