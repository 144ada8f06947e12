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

// The validation after an update; the error text when it failed. Empty: the updater's own check.
using PostUpdateValidation = std::function<std::optional<std::string>(AppState& state)>;

// Runs the validation once and records a failure as the "post_update_validation" breadcrumb (through
// `breadcrumb`, record_breadcrumb when empty). Any thread; blocks while the validation runs.
void post_update_validation_hook(AppState& state, const PostUpdateValidation& validate = {},
                                 const std::function<void(std::string_view, std::string_view)>& breadcrumb = {});

} // namespace vornix
