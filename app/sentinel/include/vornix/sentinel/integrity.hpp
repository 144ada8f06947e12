#pragma once

// The library's integrity as a yes/no answer, and the post-update validation run once after start-up.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vornix/base/error.hpp"

namespace vornix {

struct Database;
struct AppState;

// "PRAGMA integrity_check" (ok in any case) and an empty "PRAGMA foreign_key_check" on the locked
// handle's writer; a check that cannot run is the error.
[[nodiscard]] Result<bool> check_database_integrity(Database& db);

} // namespace vornix
