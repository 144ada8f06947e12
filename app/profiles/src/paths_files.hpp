#pragma once

// File steps shared by the profile files (profiles.json, profile.json, manifest.vornix): one attempt
// each, no retries, the first failure is the result.

#include <filesystem>
#include <string>
#include <string_view>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp" // trim_white_space, unicode_lower

namespace vornix {

// The whole file as UTF-8 text (not UTF-8: an EILSEQ error).
[[nodiscard]] Result<std::string> read_profile_text(const std::filesystem::path& path);

// Replaces the target atomically (a unique temporary beside it, then a rename); creates the parent folder.
[[nodiscard]] Status write_profile_file_atomic(const std::filesystem::path& target, std::string_view text);

// One JSON value read strictly as T; a leading byte-order mark is refused.
template <class T>
[[nodiscard]] Result<T> parse_strict_json(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
  return json::from_text<T>(text);
}

// True when the path's own attributes can be read (links not followed).
[[nodiscard]] bool path_exists_nofollow(const std::filesystem::path& path);

} // namespace vornix
