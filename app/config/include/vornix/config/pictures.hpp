#pragma once

// The profile pictures (profile/avatar.png, profile/banner.png in the data directory) and the
// wallpaper references the front-end sends: "vornix://data/<relative>" (or with a backslash as the
// last character of the prefix), a file path, or a file name in the data directory's "wallpaper"
// folder. A reference counts only when it names an existing file (never a folder) inside the
// authorised folders: the data directory, its configured music folder and its "themes" folder.
//
// Every operation blocks its thread and takes no lock; configuration changes follow load_config /
// save_config (the later save wins).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"

namespace vornix {

inline constexpr std::string_view kWallpaperNotFound = "imagen no encontrada";
inline constexpr std::string_view kDataUriPrefix = "vornix://data/";

// Writes the bytes unchanged to profile/avatar.png (replacing it), records the file's path in the
// profile section of the configuration and returns it. The file stays written when only the
// configuration save fails.
[[nodiscard]] Result<std::string> save_profile_avatar_file(const std::filesystem::path &data_dir,
                                                           std::span<const std::uint8_t> bytes);
// Writes the bytes unchanged to profile/banner.png and returns its path; the configuration is not touched.
[[nodiscard]] Result<std::string> save_profile_banner_file(const std::filesystem::path &data_dir,
                                                           std::span<const std::uint8_t> bytes);

// The existing file a wallpaper reference names, or nothing.
[[nodiscard]] std::optional<std::filesystem::path> resolve_wallpaper_reference(const std::filesystem::path &data_dir,
                                                                               std::string_view reference);

// Resolves the reference and stores the file's path as the theme's wallpaper_path.
// Fails with "imagen no encontrada" when it does not resolve.
[[nodiscard]] Status set_wallpaper_reference(const std::filesystem::path &data_dir, std::string_view reference);

// True when the texts are equal, or both resolve to the same path (component by component).
[[nodiscard]] bool same_wallpaper_reference(const std::filesystem::path &data_dir, std::string_view a, std::string_view b);

// A theme change: each member holding a value replaces the stored one (an empty text included);
// an absent member keeps it.
struct SaveThemeConfigInput {
  std::optional<std::string> accent_color;
  std::optional<std::string> mode;
  std::optional<std::uint8_t> glass_intensity;
  std::optional<std::string> font_family;
  std::optional<std::string> grid_density;
  // "" clears the wallpaper; a text that resolves stores the file's path; one that does not is
  // stored as given unless it begins with "vornix://", which leaves the stored wallpaper alone.
  std::optional<std::string> wallpaper_path;
};

// Load, apply the theme change, save (also when the input holds nothing).
[[nodiscard]] Status apply_theme_config(const std::filesystem::path &data_dir, const SaveThemeConfigInput &input);

} // namespace vornix
