#include "vornix/profiles/records.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "paths_files.hpp"
#include "vornix/config/config.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/profile_store.hpp"
#include "vornix/fs_util/fs_util.hpp"
#include "vornix/profiles/manager.hpp"
#include "vornix/profiles/paths.hpp"
#include "vornix/profiles/workspace.hpp"

namespace vornix {

namespace fs = std::filesystem;

namespace {

// A path whose own attributes read as a plain file (not a folder, not a link).
bool is_existing_file(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  return !ec && st.type() == fs::file_type::regular;
}

// The first existing file for a candidate: itself when absolute, then under root, then as given.
std::optional<fs::path> find_candidate(const fs::path& root, const std::string& candidate) {
  const fs::path c(candidate);
  if (c.is_absolute() && is_existing_file(c)) return c;
  if (is_existing_file(root / c)) return root / c;
  if (is_existing_file(c)) return c;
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
  const ProfilePaths paths = profile_paths(data_dir, entry.id);
  const fs::path& root = paths.root;

  std::optional<std::string> name;
  std::optional<std::string> colour;
  std::optional<std::string> avatar;

  const VornixConfig config = load_config(root);
  if (config.profile.name && !is_unicode_blank(*config.profile.name)) name = *config.profile.name;

  std::vector<std::string> candidates;
  if (config.profile.avatar_path) candidates.push_back(*config.profile.avatar_path);
  candidates.push_back((fs::path("profile") / "avatar.png").string());
  candidates.push_back((fs::path("profile") / "avatar.webp").string());
  candidates.push_back("avatar.webp");
  for (const auto& c : candidates) {
    if (auto found = find_candidate(root, c)) {
      avatar = path_to_text(*found);
      break;
    }
  }

  if (is_existing_file(paths.database)) {
    if (auto db = open_database(paths.database)) {
      apply_mmap_pragma(*db);
      if (auto row = get_local_profile(*db); row && *row) {
        const LocalProfile& p = **row;
        if (!is_unicode_blank(p.display_name)) name = p.display_name;
        if (p.avatar_path) {
          if (is_existing_file(fs::path(*p.avatar_path))) avatar = *p.avatar_path;
          else if (is_existing_file(root / *p.avatar_path)) avatar = path_to_text(root / *p.avatar_path);
        }
        if (!is_unicode_blank(p.accent_color)) colour = p.accent_color;
      }
    }
  }

  std::optional<std::string> updated_at;
  if (auto ws = load_workspace_config(paths.profile_json)) updated_at = ws->updated_at;

  return ProfileCard{
      .id = entry.id,
      .slug = entry.slug,
      .display_name = name.value_or(entry.display_name),
      .accent_color = colour.value_or(entry.accent_color),
      .avatar_rel = entry.avatar_rel,
      .avatar_path = avatar ? resolve_stored_path(data_dir, *avatar) : std::nullopt,
      .is_primary = entry.is_primary,
      .pin_required = entry.pin_required,
      .kind = std::string(profile_kind_text(entry.kind)),
      .is_last_active = last_active_profile_id.has_value() && *last_active_profile_id == entry.id,
      .updated_at = std::move(updated_at),
  };
}

} // namespace vornix
