#pragma once

// The library's single local profile row: the name, colour, biography and pictures shown on the
// profile page. Operations take the handle already locked by their caller (writer connection).

#include <optional>
#include <string>
#include <tuple>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"

namespace vornix {

struct Database;

inline constexpr std::string_view kDefaultProfileAccent = "#e91429";

struct LocalProfile {
  std::string id;
  std::string display_name;
  std::string accent_color;
  std::optional<std::string> bio;
  std::optional<std::string> avatar_path;
  std::optional<std::string> banner_path;
  std::string created_at;
};

struct CreateProfileInput {
  std::string display_name;
  std::optional<std::string> accent_color;
};

struct UpdateProfileInput {
  std::optional<std::string> display_name;
  std::optional<std::string> accent_color;
  std::optional<std::string> bio;
  std::optional<std::string> avatar_path;
  std::optional<std::string> banner_path;
};

[[nodiscard]] Result<std::optional<LocalProfile>> get_local_profile(Database& db);
// Fails with "ya existe un perfil local" when a row exists.
[[nodiscard]] Result<LocalProfile> create_local_profile(Database& db, const CreateProfileInput& input);
// Given fields replace the stored ones (a blank name keeps the stored name); "perfil no encontrado"
// when there is no row.
[[nodiscard]] Result<LocalProfile> update_local_profile(Database& db, const UpdateProfileInput& input);

} // namespace vornix

template <>
struct vornix::json::Record<vornix::LocalProfile> {
  static constexpr std::string_view name = "LocalProfile";
  static constexpr auto fields = std::tuple{
      json::required("id", &LocalProfile::id),
      json::required("display_name", &LocalProfile::display_name),
      json::required("accent_color", &LocalProfile::accent_color),
      json::member("bio", &LocalProfile::bio),
      json::member("avatar_path", &LocalProfile::avatar_path),
      json::member("banner_path", &LocalProfile::banner_path),
      json::required("created_at", &LocalProfile::created_at)};
};
