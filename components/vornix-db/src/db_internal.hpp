#pragma once

// Helpers shared by the sources of the database component; not part of its interface.

#include <string>
#include <string_view>

#include "vornix/db/health.hpp"

namespace vornix {

// The standard-error line written after an auto-heal move.
[[nodiscard]] std::string auto_heal_log_line(const AutoHealOutcome& outcome);

// "vornix-db [tag]: message" on standard error.
void db_log(std::string_view tag, std::string_view message);

} // namespace vornix
