#pragma once

// How the vault compares paths, in memory and in SQL alike: backslashes become slashes, then the
// full Unicode lower case; a path lies under a folder when its key begins with the folder's key, as a
// literal prefix (no separator boundary, no wildcards).

#include <string>
#include <string_view>

namespace vornix {

[[nodiscard]] std::string vault_path_key(std::string_view path);

// Whether `path` lies under the folder whose key is `folder_key`. An empty key covers nothing.
[[nodiscard]] bool vault_path_under(std::string_view path, std::string_view folder_key);

// The SQL function every library connection has: vornix_vault_path_under(path, folder_key) is 1 or 0
// as vault_path_under answers, NULL for a NULL path.
inline constexpr std::string_view kVaultPathUnderSql = "vornix_vault_path_under";

} // namespace vornix
