#include "vornix/sentinel/integrity.hpp"

#include "vornix/db/database.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/updates/boot_guard.hpp"

namespace vornix {

Result<bool> check_database_integrity(Database& db) { return integrity_check_db(db.writer); }

void post_update_validation_hook(AppState& state, const PostUpdateValidation& validate,
                                 const std::function<void(std::string_view, std::string_view)>& breadcrumb) {
  std::optional<std::string> failed;
  if (validate) {
    failed = validate(state);
  } else if (auto exe = updates::current_executable(); !exe) {
    failed = exe.error().to_string();
  } else {
    failed = updates::run_post_update_validation(state, *exe);
  }
  if (!failed) return;
  if (breadcrumb) breadcrumb("post_update_validation", *failed);
  else record_breadcrumb("post_update_validation", *failed);
}

} // namespace vornix
