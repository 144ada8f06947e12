#include "vornix/profiles/records.hpp"
#include "vornix/base/file_kind.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "paths_files.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/config/config.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/profile_store.hpp"
#include "vornix/profiles/manager.hpp"
#include "vornix/profiles/paths.hpp"
#include "vornix/profiles/private_names.hpp"
#include "vornix/profiles/workspace.hpp"

namespace vornix {

namespace fs = std::filesystem;

namespace {

// The first existing file for a candidate: itself when absolute, then under root, then as given.
std::optional<fs::path> find_candidate(const fs::path& root, const std::string& candidate) {
  const fs::path c(candidate);
  if (c.is_absolute() && is_regular_file_no_follow(c)) return c;
  if (is_regular_file_no_follow(root / c)) return root / c;
  if (is_regular_file_no_follow(c)) return c;
  return std::nullopt;
}

} // namespace

ProfileSummary profile_summary(const ProfileEntry& entry) {
  return ProfileSummary{.profile_id = entry.id,
                        .slug = entry.slug,
                        .display_name = entry.display_name,
                        .accent_color = entry.accent_color,
                        .is_guest = entry.kind == ProfileKind::Guest};
}

ProfileCard build_profile_card(const fs::path& data_dir, const ProfileEntry& entry,
                               const std::optional<std::string>& last_active_profile_id) {
  ProfileCard card{
      .id = entry.id,
      .slug = entry.slug,
      .display_name = entry.display_name,
      .accent_color = entry.accent_color,
      .avatar_rel = entry.avatar_rel,
      .avatar_path = std::nullopt,
      .is_primary = entry.is_primary,
      .pin_required = entry.pin_required,
      .kind = std::string(profile_kind_text(entry.kind)),
      .is_last_active = last_active_profile_id.has_value() && *last_active_profile_id == entry.id,
      .updated_at = std::nullopt,
      .broken = false,
  };
  // An id that is no folder name leads nowhere of ours: the registry's own data, marked broken.
  if (!is_plain_profile_id(entry.id)) {
    card.broken = true;
    return card;
  }
  const ProfilePaths paths = profile_paths(data_dir, entry.id);
  const fs::path& root = paths.root;
  std::optional<std::string> name;
  std::optional<std::string> colour;
  std::optional<std::string> avatar;

  // Only read: a missing or damaged file gives no name and no picture; nothing is made or copied.
  const VornixProfileConfig profile = read_config_file(root / kConfigFileName).value_or(VornixConfig{}).profile;
  if (profile.name && !trim_white_space(*profile.name).empty()) name = *profile.name;

  std::vector<std::string> candidates;
  if (profile.avatar_path) candidates.push_back(*profile.avatar_path);
  candidates.push_back((fs::path("profile") / "avatar.png").string());
  candidates.push_back((fs::path("profile") / "avatar.webp").string());
  candidates.push_back("avatar.webp");
  for (const auto& c : candidates) {
    if (auto found = find_candidate(root, c)) {
      avatar = path_to_text(*found);
      break;
    }
  }

  if (is_regular_file_no_follow(paths.database)) {
    // Another user's library: read-only, leaving nothing beside it (the last active one may be open
    // and written here, so it is read through SQLite's locks), and only its profile row (an older file
    // without the table has none).
    auto db = card.is_last_active ? open_database_for_reading(paths.database) : open_database_at_rest(paths.database);
    if (db) {
      if (auto row = get_local_profile(*db); row && *row) {
        const LocalProfile& p = **row;
        if (!trim_white_space(p.display_name).empty()) name = p.display_name;
        if (p.avatar_path) {
          if (is_regular_file_no_follow(fs::path(*p.avatar_path))) avatar = *p.avatar_path;
          else if (is_regular_file_no_follow(root / *p.avatar_path)) avatar = path_to_text(root / *p.avatar_path);
        }
        if (!trim_white_space(p.accent_color).empty()) colour = p.accent_color;
      }
    }
  }

  if (name) card.display_name = std::move(*name);
  note_profile_name(card.display_name);
  if (colour) card.accent_color = std::move(*colour);
  if (avatar) card.avatar_path = resolve_stored_path(data_dir, *avatar);
  if (auto ws = load_workspace_config(paths.profile_json)) card.updated_at = ws->updated_at;
  return card;
}

} // namespace vornix
