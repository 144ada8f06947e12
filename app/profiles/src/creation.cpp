/*
 * Creates profiles and keeps their registry entries in step with their vault settings. A new
 * profile gets an id, a slug no other entry uses and a position at the end of the list; its folder
 * is made first and its registry entry saved after that. The manager-level functions also refresh
 * the cached registry so that later reads see the change.
 */
#include "vornix/profiles/creation.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "paths_files.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/time.hpp"
#include "vornix/profiles/creation_pin_hash.hpp"
#include "vornix/profiles/manifest.hpp"
#include "vornix/profiles/workspace.hpp"

namespace vornix {

namespace fs = std::filesystem;

namespace {

} // namespace

// Turns a name into a short ASCII slug: " Mi Perfil_2 " gives "mi-perfil-2", and "Ñandú" gives
// "and" because the bytes of ñ and ú are dropped.
std::string slugify_profile_name(std::string_view display_name) {
  const std::string lowered = unicode_lower(trim_white_space(display_name));
  std::string slug;
  for (char c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) slug.push_back(c);
    else if (c == ' ' || c == '-' || c == '_') slug.push_back('-');
    // every other byte (non-ASCII, tabs, punctuation) is dropped
  }
  slug = std::string(trim_chars(slug, "-"));
  // Only ASCII is left by now, so cutting at 32 bytes cannot split a character.
  if (slug.size() > 32) slug.resize(32);
  // A name without a usable character, such as "!!!", still needs a slug.
  return slug.empty() ? "perfil" : slug;
}

ProfileEntry new_profile_entry(std::string_view display_name, std::optional<std::string_view> accent_color,
                               bool is_primary) {
  return ProfileEntry{
      .id = uuid_v4(),
      .slug = slugify_profile_name(display_name),
      .display_name = std::string(trim_white_space(display_name)),
      .accent_color = accent_color ? std::string(*accent_color) : std::string(kDefaultProfileAccentColor),
      .avatar_rel = std::nullopt,
      .created_at = rfc3339(system_clock().now()),
      .is_primary = is_primary,
      .pin_required = false,
      .sort_order = 0,
      .kind = ProfileKind::Standard,
  };
}

// Compares without regard to ASCII case. With "Ana" and "ana-2" taken, the base "ana" becomes
// "ana-3". Once the numbers up to 99 are used up, eight characters of a fresh UUID serve as the
// suffix.
std::string unique_profile_slug(std::string_view base, const std::vector<std::string>& taken) {
  auto is_taken = [&](std::string_view s) {
    return std::any_of(taken.begin(), taken.end(), [&](const std::string& t) { return ascii_iequal(t, s); });
  };
  if (!is_taken(base)) return std::string(base);
  for (int n = 2; n <= 99; ++n) {
    std::string candidate = fmt::format("{}-{}", base, n);
    if (!is_taken(candidate)) return candidate;
  }
  return fmt::format("{}-{}", base, uuid_v4().substr(0, 8));
}

Result<CreatedProfile> create_profile_entry(const fs::path& data_dir, std::string_view display_name,
                                            std::optional<std::string_view> accent_color) {
  auto registry = TRY(load_profiles_registry(data_dir));
  const auto count = registry.profiles.size();
  std::vector<std::string> slugs;
  slugs.reserve(count);
  for (const auto& e : registry.profiles) slugs.push_back(e.slug);

  // The first profile in an empty registry becomes the primary one.
  ProfileEntry entry = new_profile_entry(display_name, accent_color, count == 0);
  entry.slug = unique_profile_slug(slugify_profile_name(display_name), slugs);
  // Places the entry after the existing ones: with three profiles registered it gets 3.
  entry.sort_order = static_cast<std::uint32_t>(count);

  // The folder comes before the registry entry, so a failure here leaves no entry that points to a
  // missing workspace.
  auto paths = TRY(create_profile_workspace(data_dir, entry));
  upsert_profile_entry(registry, entry);
  if (auto saved = save_root_manifest(data_dir, registry); !saved) return fail(saved.error().to_error());
  return CreatedProfile{.entry = std::move(entry), .paths = std::move(paths)};
}

ProfileResult<CreatedProfile> create_dual_profile(ProfileManager& pm, std::string_view display_name,
                                                  std::optional<std::string_view> accent_color) {
  invalidate_root_manifest_cache(pm);
  auto created = create_profile_entry(pm.data_dir(), display_name, accent_color);
  if (!created) return std::unexpected(ProfileError::other(std::move(created.error())));
  // A failed reload is not an error, since the profile exists; the cache was dropped above and is
  // simply not refilled.
  if (auto reloaded = load_profiles_registry(pm.data_dir())) cache_root_manifest(pm, *reloaded);
  return std::move(*created);
}

ProfileResult<void> sync_pin_required(ProfileManager& pm, std::string_view profile_id) {
  // An id that is not a plain folder name is registered nowhere; no path is built from it.
  if (!is_plain_profile_id(profile_id)) return {};
  const ProfilePaths paths = profile_paths(pm.data_dir(), profile_id);
  auto vault = load_profile_vault_config(paths.root);
  if (!vault) return std::unexpected(ProfileError::other(std::move(vault.error())));
  const bool has_pin = vault->has_pin();

  // Held from the load to the save, so another writer that takes this lock cannot have its change
  // overwritten by an older copy.
  auto guard = spot_lock().try_write();
  if (!guard) return std::unexpected(ProfileError::spot(guard.error()));
  auto registry = load_profiles_registry(pm.data_dir());
  if (!registry) return std::unexpected(ProfileError::spot(SpotError::io(std::move(registry.error()), kSpotReadContext)));
  auto it = std::find_if(registry->profiles.begin(), registry->profiles.end(),
                         [&](const ProfileEntry& e) { return e.id == profile_id; });
  // An unregistered profile or an unchanged flag ends here without a write, so callers may sync on
  // a mere query.
  if (it == registry->profiles.end() || it->pin_required == has_pin) return {};
  it->pin_required = has_pin;
  if (auto st = save_profiles_registry(pm.data_dir(), *registry); !st)
    return std::unexpected(ProfileError::other(std::move(st.error()).context(std::string(kSpotWriteContext))));
  // Only after a successful save, so the cache does not show a flag that the file lacks.
  cache_root_manifest(pm, *registry);
  return {};
}

} // namespace vornix
