#pragma once

// The bodies of the preferences commands, as plain functions over the data directories: the shell
// takes the arguments, passes its directories and in-memory party password, and answers.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/config/ui_config.hpp"

namespace vornix {

// The result of get_app_preferences_cmd: 19 members, each written (null when empty).
struct AppPreferences {
  std::optional<std::string> accent_color;
  std::optional<std::string> mode;
  std::optional<std::uint8_t> glass_intensity;
  std::optional<std::string> font_family;
  std::optional<std::string> grid_density;
  std::optional<std::string> wallpaper_path;
  std::optional<std::vector<HomeLayoutItemConfig>> home_layout;
  std::optional<bool> show_stats_on_home;
  std::optional<std::string> home_page;
  std::optional<std::string> language;
  std::optional<float> volume;
  std::optional<std::string> party_password; // always empty: the load never keeps a plain password
  std::string organize_template;
  std::optional<bool> queue_action_remember;
  std::optional<std::string> queue_default_action;
  std::optional<std::uint32_t> wallpaper_width;
  std::optional<std::uint32_t> wallpaper_height;
  std::optional<std::string> wallpaper_media_type;
  std::optional<std::string> oxe_output_device_id;
};

// The argument `input` of save_app_preferences_cmd; an absent or null member changes nothing.
// The home page has about ten sections.
inline constexpr std::size_t kMaxHomeSections = 64;

struct SaveAppPreferencesInput {
  std::optional<std::string> mode;
  std::optional<float> volume;
  std::optional<std::string> language;
  std::optional<std::string> home_page;
  std::optional<std::vector<HomeLayoutItemDto>> home_layout;
  std::optional<std::string> font_family;
  std::optional<std::string> grid_density;
  std::optional<std::string> accent_color;
  std::optional<std::string> wallpaper_path;
  std::optional<std::string> party_password;
  std::optional<std::uint8_t> glass_intensity;
  std::optional<std::string> organize_template;
  std::optional<bool> show_stats_on_home;
  std::optional<std::string> queue_default_action;
  std::optional<bool> queue_action_remember;
};

// Turns a stored wallpaper path into the reference the front-end shows; nothing hides it.
using WallpaperPathResolver = std::function<std::optional<std::string>(const std::string &stored)>;

// The preferences of the active data directory. Without a resolver the stored wallpaper path is shown.
[[nodiscard]] AppPreferences get_app_preferences(const std::filesystem::path &active_dir,
                                                 const WallpaperPathResolver &resolve_wallpaper_path = {});

struct SaveAppPreferencesTargets {
  std::filesystem::path active_dir; // theme, ui and template
  std::filesystem::path base_dir;   // the party password's hash
  // Receives the new running party password (nothing clears it) before its hash is stored.
  std::function<void(const std::optional<std::string> &)> set_running_party_password;
};

// Stages in order: theme (always saves), ui members (always saves), organize template (when given),
// party password (when given). The first failing stage ends it; earlier stages stay written. The
// caller then marks the identity changed.
[[nodiscard]] Status save_app_preferences(const SaveAppPreferencesTargets &targets, const SaveAppPreferencesInput &input);

} // namespace vornix

namespace vornix::json {

template <> struct Record<AppPreferences> {
  static constexpr std::string_view name = "AppPreferences";
  static constexpr auto fields = std::tuple{member("accent_color", &AppPreferences::accent_color),
                                            member("mode", &AppPreferences::mode),
                                            member("glass_intensity", &AppPreferences::glass_intensity),
                                            member("font_family", &AppPreferences::font_family),
                                            member("grid_density", &AppPreferences::grid_density),
                                            member("wallpaper_path", &AppPreferences::wallpaper_path),
                                            member("home_layout", &AppPreferences::home_layout),
                                            member("show_stats_on_home", &AppPreferences::show_stats_on_home),
                                            member("home_page", &AppPreferences::home_page),
                                            member("language", &AppPreferences::language),
                                            member("volume", &AppPreferences::volume),
                                            member("party_password", &AppPreferences::party_password),
                                            member("organize_template", &AppPreferences::organize_template),
                                            member("queue_action_remember", &AppPreferences::queue_action_remember),
                                            member("queue_default_action", &AppPreferences::queue_default_action),
                                            member("wallpaper_width", &AppPreferences::wallpaper_width),
                                            member("wallpaper_height", &AppPreferences::wallpaper_height),
                                            member("wallpaper_media_type", &AppPreferences::wallpaper_media_type),
                                            member("oxe_output_device_id", &AppPreferences::oxe_output_device_id)};
};

template <> struct Record<SaveAppPreferencesInput> {
  static constexpr std::string_view name = "SaveAppPreferencesInput";
  static constexpr auto fields =
      std::tuple{member("mode", &SaveAppPreferencesInput::mode),
                 member("volume", &SaveAppPreferencesInput::volume),
                 member("language", &SaveAppPreferencesInput::language),
                 member("home_page", &SaveAppPreferencesInput::home_page),
                 member("home_layout", &SaveAppPreferencesInput::home_layout, at_most(kMaxHomeSections)),
                 member("font_family", &SaveAppPreferencesInput::font_family),
                 member("grid_density", &SaveAppPreferencesInput::grid_density),
                 member("accent_color", &SaveAppPreferencesInput::accent_color),
                 member("wallpaper_path", &SaveAppPreferencesInput::wallpaper_path),
                 member("party_password", &SaveAppPreferencesInput::party_password),
                 member("glass_intensity", &SaveAppPreferencesInput::glass_intensity),
                 member("organize_template", &SaveAppPreferencesInput::organize_template, text_at_most(512)),
                 member("show_stats_on_home", &SaveAppPreferencesInput::show_stats_on_home),
                 member("queue_default_action", &SaveAppPreferencesInput::queue_default_action),
                 member("queue_action_remember", &SaveAppPreferencesInput::queue_action_remember)};
};

} // namespace vornix::json
