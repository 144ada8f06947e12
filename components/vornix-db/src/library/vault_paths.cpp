#include "vornix/db/vault_paths.hpp"

#include <algorithm>

#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"

namespace vornix {

std::string vault_path_key(std::string_view path) {
  std::string slashed(path);
  std::ranges::replace(slashed, '\\', '/');
  return unicode_lower(slashed);
}

namespace {

char fold_ascii(unsigned char c) {
  return c == '\\' ? '/' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
}

} // namespace

bool vault_path_under(std::string_view path, std::string_view folder_key) {
  if (folder_key.empty()) return false;
  // Listings ask this for every row: ASCII paths are compared as they are folded, without copies; the
  // first non-ASCII byte before the key's end hands over to the full mapping.
  std::size_t i = 0;
  for (; i < folder_key.size() && i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c >= 0x80) return vault_path_key(path).starts_with(folder_key);
    if (fold_ascii(c) != folder_key[i]) return false;
  }
  return i == folder_key.size();
}

VaultFolderSet VaultFolderSet::from_paths(std::span<const std::string> folders) {
  std::vector<std::string> keys;
  keys.reserve(folders.size());
  for (const auto& f : folders) keys.push_back(vault_path_key(f));
  return from_keys(std::move(keys));
}

VaultFolderSet VaultFolderSet::from_keys(std::vector<std::string> keys) {
  std::erase_if(keys, [](const std::string& k) { return k.empty(); });
  std::ranges::sort(keys);
  VaultFolderSet out;
  for (auto& key : keys) {
    // Sorted, a key that begins with an earlier kept key sits right after it (or after its equals).
    if (!out.keys_.empty() && key.starts_with(out.keys_.back())) continue;
    out.keys_.push_back(std::move(key));
  }
  return out;
}

bool VaultFolderSet::covers(std::string_view path) const {
  if (keys_.empty()) return false;
  // Every row of a listing asks: an ASCII path is folded into a buffer kept by the thread.
  thread_local std::string key;
  key.clear();
  bool ascii = true;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      ascii = false;
      break;
    }
    key.push_back(fold_ascii(c));
  }
  if (!ascii) key = vault_path_key(path);
  const auto after = std::ranges::upper_bound(keys_, key);
  return after != keys_.begin() && std::string_view(key).starts_with(*std::prev(after));
}

std::string VaultFolderSet::keys_json() const {
  json::Value array = json::Value::array();
  for (const auto& k : keys_) array.items.emplace_back(k);
  return json::to_text(array);
}

} // namespace vornix
