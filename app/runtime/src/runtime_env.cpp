/*
 * Names the current run and tells from the update state file whether an update is under way.
 */
#include "vornix/runtime/runtime_env.hpp"

#include "state_file.hpp"
#include "vornix/base/ids.hpp"

namespace vornix {

std::string_view this_run_id() {
  // Made on the first call and never changed, so the returned view stays valid while the program
  // runs.
  static const std::string id = uuid_v4();
  return id;
}

bool update_pending_in_state_file(const std::filesystem::path &data_dir) {
  const auto path = data_dir / "vornix-update-state.json";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  auto text = state_file::read_once(path, {});
  if (!text) return false;
  auto value = json::parse(*text);
  if (!value) {
    auto cut = cut_json_after_last_brace(*text);
    if (!cut) return false;
    value = json::parse(*cut);
    if (!value) return false;
  }
  if (!value->is_object()) return false;
  for (std::string_view key : {"pending_version", "pending_installer_path", "changelog_pending_version"}) {
    const json::Value *v = value->find(key);
    // Only a string counts as set; a null or a number moves on to the next key.
    if (v != nullptr && v->is_string()) return true;
  }
  return false;
}

} // namespace vornix
