#pragma once

// Making a profile: its entry (fresh id, unique slug), its workspace folder and its place in the
// registry; and keeping an entry's pin_required in step with the profile's vault.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/profiles/paths.hpp"
#include "vornix/profiles/registry.hpp"
#include "vornix/profiles/manager.hpp"

namespace vornix {

struct CreatedProfile {
  ProfileEntry entry;
  ProfilePaths paths;
};

// Trim, lower-case (full Unicode), keep ASCII letters and digits, space/-/_ → "-", drop the rest,
// trim hyphens, first 32 characters; "perfil" when nothing is left.
[[nodiscard]] std::string slugify_profile_name(std::string_view display_name);
// New id (UUID v4), slug of the name, trimmed name, accent or "#7c3aed", now, standard, order 0.
[[nodiscard]] ProfileEntry new_profile_entry(std::string_view display_name, std::optional<std::string_view> accent_color,
                                             bool is_primary);
// The slug made unique among `taken` (ASCII case ignored): B, B-2 … B-99, else B-<8 hex of a UUID>.
[[nodiscard]] std::string unique_profile_slug(std::string_view base, const std::vector<std::string>& taken);

// Loads the registry (no lock), builds the entry (primary when the registry is empty, sort_order = the
// number of entries), creates its workspace and saves the registry with it (save_root_manifest; a
// failure's text is the SpotError's). Any thread.
[[nodiscard]] Result<CreatedProfile> create_profile_entry(const std::filesystem::path& data_dir,
                                                          std::string_view display_name,
                                                          std::optional<std::string_view> accent_color);
// Invalidates the registry cache, creates the entry, reloads the cache (a reload failure is ignored).
[[nodiscard]] ProfileResult<CreatedProfile> create_dual_profile(ProfileManager& pm, std::string_view display_name,
                                                                std::optional<std::string_view> accent_color);

// Sets the entry's pin_required to whether the profile's vault.json holds a PIN, holding spot_lock
// for writing across load, change and save. Writes nothing when the id is not registered (or is not
// a plain folder name) or the flag already matches.
[[nodiscard]] ProfileResult<void> sync_pin_required(ProfileManager& pm, std::string_view profile_id);

} // namespace vornix
