#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix {
namespace sql {
class Connection;
}

// Deletes the section's rows and writes `ids` at 1000, 2000, ... inside the caller's
// transaction; every id at most once.
[[nodiscard]] Status write_section_rows(sql::Connection& writer, std::string_view section,
                                        const std::vector<std::string>& ids);

} // namespace vornix
