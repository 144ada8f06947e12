#pragma once

#include <string_view>

namespace vornix::commands_detail {

// Removes Unicode white space (the White_Space property) from both ends of UTF-8 text.
[[nodiscard]] std::string_view trim_unicode(std::string_view s);

}  // namespace vornix::commands_detail
