#pragma once

// Reading another profile's library without owning it: both connections read-only, so nothing of
// the file is created, checked, migrated, repaired or moved aside.

#include <filesystem>

#include "vornix/base/error.hpp"
#include "vornix/db/database.hpp"

namespace vornix {

[[nodiscard]] Result<Database> open_profile_database_for_reading(const std::filesystem::path& path);

} // namespace vornix
