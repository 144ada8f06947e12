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
  // Listings ask this for every row: ASCII paths are compared as they are folded, without copies; the
  // first non-ASCII byte before the key's end hands over to the full mapping.
  std::size_t i = 0;
  for (; i < folder_key.size() && i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c >= 0x80) return vault_path_key(path).starts_with(folder_key);
    const char folded = c == '\\' ? '/' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    if (folded != folder_key[i]) return false;
  }
  return i == folder_key.size();
}

} // namespace vornix
