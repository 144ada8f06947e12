/*
 * Runs the library's integrity check on its writer connection, passing errors through.
 */
#include "vornix/sentinel/integrity.hpp"

#include "vornix/db/database.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {

Result<bool> check_database_integrity(Database& db) { return integrity_check_db(db.writer); }

} // namespace vornix
