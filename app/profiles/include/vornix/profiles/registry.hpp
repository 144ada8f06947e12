#pragma once

// The machine-wide profile registry, profiles.json at the top of the data folder. Loading and saving
// take no lock; every save in the program goes through the root-manifest lock (manifest.hpp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/json.hpp"

namespace vornix {

inline constexpr std::string_view kProfilesRegistryFileName = "profiles.json";
inline constexpr std::string_view kDefaultProfileAccentColor = "#7c3aed";

enum class ProfileKind : std::uint8_t { Standard, Guest };

[[nodiscard]] std::string_view profile_kind_text(ProfileKind kind); // "standard" / "guest"

struct ProfileEntry {
  std::string id;
  std::string slug;
  std::string display_name;
  std::string accent_color{kDefaultProfileAccentColor};
  std::optional<std::string> avatar_rel;
  std::string created_at;
  bool is_primary = false;
  bool pin_required = false;
  std::uint32_t sort_order = 0;
  ProfileKind kind = ProfileKind::Standard;

  friend bool operator==(const ProfileEntry&, const ProfileEntry&) = default;
};

struct ProfilesRegistry {
  std::uint32_t schema_version = 1;
  bool dual_enabled = false;
  std::optional<std::string> last_active_profile_id;
  std::vector<ProfileEntry> profiles;

  friend bool operator==(const ProfilesRegistry&, const ProfilesRegistry&) = default;
};

[[nodiscard]] std::filesystem::path profiles_registry_path(const std::filesystem::path& data_dir);

// No file (or unreadable attributes): the default registry, nothing written. Read failure:
// "leer <path>"; parse failure: "parsear <path>". A stored schema_version 0 reads as 1.
[[nodiscard]] Result<ProfilesRegistry> load_profiles_registry(const std::filesystem::path& data_dir);
// Creates the data folder, writes profiles.json.tmp and renames it over profiles.json; errors are the
// plain I/O errors (callers add their context). A profiles.json there that does not read is kept aside
// first (keep_damaged_file_aside); when no copy can be made nothing is written ("guardar copia de
// <path>: …"): a damaged list is never replaced without its copy. `files`: the seam of tests.
[[nodiscard]] Status save_profiles_registry(const std::filesystem::path& data_dir, const ProfilesRegistry& registry,
                                            const FileEnv& files = {});

// The registry as the file holds it: pretty, two-space indents.
[[nodiscard]] std::string profiles_registry_to_text(const ProfilesRegistry& registry);
[[nodiscard]] Result<ProfilesRegistry> parse_profiles_registry(std::string_view text);

// First entry whose id equals `id` byte for byte.
[[nodiscard]] const ProfileEntry* find_profile_entry(const ProfilesRegistry& registry, std::string_view id);
[[nodiscard]] std::optional<ProfileEntry> find_profile_entry_copy(const ProfilesRegistry& registry, std::string_view id);
// Replaces the entry with the same id in place, or appends; then a stable sort by sort_order.
void upsert_profile_entry(ProfilesRegistry& registry, ProfileEntry entry);
void set_last_active_profile_id(ProfilesRegistry& registry, std::optional<std::string> id);

} // namespace vornix

namespace vornix::json {

template <>
struct Codec<ProfileKind> {
  static std::string_view expecting() { return "variant identifier"; }
  static bool read(const Value& v, ProfileKind& out, Fail& f);
  static void write(Writer& w, ProfileKind kind) { w.string(profile_kind_text(kind)); }
};

template <>
struct Record<ProfileEntry> {
  static constexpr std::string_view name = "ProfileEntry";
  static constexpr auto fields = std::tuple{
      required("id", &ProfileEntry::id),
      required("slug", &ProfileEntry::slug),
      required("display_name", &ProfileEntry::display_name),
      member("accent_color", &ProfileEntry::accent_color),
      member("avatar_rel", &ProfileEntry::avatar_rel, kOmitEmpty),
      required("created_at", &ProfileEntry::created_at),
      member("is_primary", &ProfileEntry::is_primary),
      member("pin_required", &ProfileEntry::pin_required),
      member("sort_order", &ProfileEntry::sort_order),
      member("kind", &ProfileEntry::kind)};
};

template <>
struct Record<ProfilesRegistry> {
  static constexpr std::string_view name = "ProfilesRegistry";
  static constexpr auto fields = std::tuple{
      required("schema_version", &ProfilesRegistry::schema_version),
      member("dual_enabled", &ProfilesRegistry::dual_enabled),
      member("last_active_profile_id", &ProfilesRegistry::last_active_profile_id, kOmitEmpty),
      member("profiles", &ProfilesRegistry::profiles)};
};

} // namespace vornix::json
