#pragma once

// How the vault compares paths, in memory and in SQL alike: backslashes become slashes, then the
// full Unicode lower case; a path lies under a folder when its key begins with the folder's key, as a
// literal prefix (no separator boundary, no wildcards).

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornix {

// What every door answers for a private track while the vault is locked.
inline constexpr std::string_view kVaultLockedText = "VAULT_LOCKED: Vornix Vault bloqueado — introduce tu PIN";

[[nodiscard]] std::string vault_path_key(std::string_view path);

// Whether `path` lies under the folder whose key is `folder_key`. An empty key covers nothing.
[[nodiscard]] bool vault_path_under(std::string_view path, std::string_view folder_key);

// The SQL function every library connection has: vornix_vault_path_under(path, folder_key) is 1 or 0
// as vault_path_under answers, NULL for a NULL path.
inline constexpr std::string_view kVaultPathUnderSql = "vornix_vault_path_under";

// Private folders as one set: whether a path lies under any of them is one ordered look-up, however many
// there are. Keys that lie under another key cover nothing more and are dropped; what is left is sorted and
// prefix-free, so the only candidate for a path is the greatest key not above the path's key.
class VaultFolderSet {
public:
  VaultFolderSet() = default;
  // From folder paths as stored (keyed here; those that key to nothing are left out).
  [[nodiscard]] static VaultFolderSet from_paths(std::span<const std::string> folders);
  // From keys already made by vault_path_key.
  [[nodiscard]] static VaultFolderSet from_keys(std::vector<std::string> keys);

  [[nodiscard]] bool empty() const { return keys_.empty(); }
  [[nodiscard]] bool covers(std::string_view path) const;
  [[nodiscard]] const std::vector<std::string>& keys() const { return keys_; }
  // The keys as one JSON array of texts: the parameter of kVaultPathUnderAnySql.
  [[nodiscard]] std::string keys_json() const;

private:
  std::vector<std::string> keys_;
};

// The SQL function every library connection has: vornix_vault_path_under_any(path, keys_json) is 1 when
// the path lies under any key of the JSON array (VaultFolderSet::covers), else 0; NULL for a NULL path.
// The array is read once per statement when it is a bound parameter.
inline constexpr std::string_view kVaultPathUnderAnySql = "vornix_vault_path_under_any";

} // namespace vornix
