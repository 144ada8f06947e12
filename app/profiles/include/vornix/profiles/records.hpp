#pragma once

#include "vornix/core/app_link.hpp"

// The profile records the front-end receives: the active profile's summary and one card per profile.
// Built fresh for every request; building never fails.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "vornix/base/json.hpp"
#include "vornix/profiles/registry.hpp"

namespace vornix {

struct ProfileSummary {
  std::string profile_id;
  std::string slug;
  std::string display_name;
  std::string accent_color;
  bool is_guest = false;

  friend bool operator==(const ProfileSummary&, const ProfileSummary&) = default;
};

struct ProfileCard {
  std::string id;
  std::string slug;
  std::string display_name;
  std::string accent_color;
  std::optional<std::string> avatar_rel;
  std::optional<std::string> avatar_path;
  bool is_primary = false;
  bool pin_required = false;
  std::string kind;
  bool is_last_active = false;
  std::optional<std::string> updated_at;
  bool broken = false; // the registry entry names no usable folder; nothing of it was read

  friend bool operator==(const ProfileCard&, const ProfileCard&) = default;
};

// Only the entry: the registry's name and colour.
[[nodiscard]] ProfileSummary profile_summary(const ProfileEntry& entry);

// Name: the profile database's local profile, else its configuration's profile name, else the entry.
// Colour: the database's, else the entry's. Avatar: the database's avatar file when it exists, else
// the first existing of config avatar_path, profile/avatar.png, profile/avatar.webp, avatar.webp; sent
// as a vornix://data/ reference. updatedAt from profile.json, null when it does not load.
// Only reads: the configuration file as it is (no defaults made, no folder created), the database
// read-only and only its local profile row. An id that is not a plain folder name gives the entry's
// own data with `broken` set; nothing is read or opened for it.
[[nodiscard]] ProfileCard build_profile_card(const std::filesystem::path& data_dir, const ProfileEntry& entry,
                                             const std::optional<std::string>& last_active_profile_id);


} // namespace vornix

namespace vornix::json {

template <>
struct Record<ProfileSummary> {
  static constexpr std::string_view name = "ProfileSummary";
  static constexpr auto fields = std::tuple{
      required("profileId", &ProfileSummary::profile_id), required("slug", &ProfileSummary::slug),
      required("displayName", &ProfileSummary::display_name), required("accentColor", &ProfileSummary::accent_color),
      required("isGuest", &ProfileSummary::is_guest)};
};

template <>
struct Record<ProfileCard> {
  static constexpr std::string_view name = "ProfileCard";
  static constexpr auto fields = std::tuple{required("id", &ProfileCard::id),
                                            required("slug", &ProfileCard::slug),
                                            required("displayName", &ProfileCard::display_name),
                                            required("accentColor", &ProfileCard::accent_color),
                                            member("avatarRel", &ProfileCard::avatar_rel),
                                            member("avatarPath", &ProfileCard::avatar_path),
                                            required("isPrimary", &ProfileCard::is_primary),
                                            required("pinRequired", &ProfileCard::pin_required),
                                            required("kind", &ProfileCard::kind),
                                            required("isLastActive", &ProfileCard::is_last_active),
                                            member("updatedAt", &ProfileCard::updated_at),
                                            member("broken", &ProfileCard::broken)};
};

} // namespace vornix::json
