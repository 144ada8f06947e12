#include "vornix/db/vault_paths.hpp"

#include <algorithm>

#include "vornix/base/text.hpp"

namespace vornix {

std::string vault_path_key(std::string_view path) {
  std::string slashed(path);
  std::ranges::replace(slashed, '\\', '/');
  return unicode_lower(slashed);
}

bool vault_path_under(std::string_view path, std::string_view folder_key) {
  if (folder_key.empty()) return false;
  return vault_path_key(path).starts_with(folder_key);
}

} // namespace vornix
