#pragma once

// The QA programs' working folders. They live in the system's temporary folder ($TMPDIR, else /tmp)
// and never in the user's data. Random names are created exclusively; the fixed-name loop folders
// live in a private folder of ours ($TMPDIR/vornix-<uid>, mode 0700), so another user can neither
// plant them nor redirect what is emptied and written there.

#include <filesystem>
#include <string_view>

#include "vornix/base/error.hpp"

namespace vornix::qa {

// $TMPDIR when set and not empty, else /tmp.
[[nodiscard]] std::filesystem::path temp_root();
// temp_root()/{prefix}{uuid v4}; nothing is created.
[[nodiscard]] std::filesystem::path random_folder_path(std::string_view prefix);
// Creates the missing parents, then the folder itself, which must not exist yet.
[[nodiscard]] Status create_folder_exclusively(const std::filesystem::path& path);
// temp_root()/vornix-<uid>: created 0700 when missing; refused when it is a link, not a folder, not
// ours, or open to others.
[[nodiscard]] Result<std::filesystem::path> private_folder();
// Removes the path with everything below it; links are removed, never followed. Failures ignored.
void remove_tree(const std::filesystem::path& path) noexcept;

} // namespace vornix::qa
