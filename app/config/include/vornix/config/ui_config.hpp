#pragma once

// The "theme" and "ui" sections of vornix_config.json, and the home-layout item as the preferences
// command receives it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vornix/base/json.hpp"

namespace vornix {

// Every member is the front-end's own vocabulary; empty means "not chosen".
struct VornixThemeConfig {
  std::optional<std::string> accent_color;
  std::optional<std::string> mode;
  std::optional<std::uint8_t> glass_intensity;
  std::optional<std::string> font_family;
  std::optional<std::string> grid_density;
  // The active wallpaper's file path as stored; empty means no wallpaper.
  std::optional<std::string> wallpaper_path;

  friend bool operator==(const VornixThemeConfig&, const VornixThemeConfig&) = default;
};

// One section of the home page, as stored.
struct HomeLayoutItemConfig {
  std::string id;
  bool visible = true;

  friend bool operator==(const HomeLayoutItemConfig&, const HomeLayoutItemConfig&) = default;
};

// One section of the home page, as the preferences command receives it: unlike the stored form,
// "visible" is required.
struct HomeLayoutItemDto {
  std::string id;
  bool visible = true;

  friend bool operator==(const HomeLayoutItemDto&, const HomeLayoutItemDto&) = default;
};

[[nodiscard]] HomeLayoutItemConfig to_home_layout_item(const HomeLayoutItemDto& dto);
[[nodiscard]] std::vector<HomeLayoutItemConfig> to_home_layout(const std::vector<HomeLayoutItemDto>& dtos);

// "image": the media type of a history entry that does not say.
[[nodiscard]] std::string default_wallpaper_media_type();

// One saved wallpaper of the history, newest first in the list.
struct WallpaperHistoryEntry {
  std::string id;
  std::string path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::string> palette;
  std::string media_type = default_wallpaper_media_type();
  std::string added_at;

  friend bool operator==(const WallpaperHistoryEntry&, const WallpaperHistoryEntry&) = default;
};

struct VornixUiConfig {
  // No list and an empty list differ: the first is written null, the second [].
  std::optional<std::vector<HomeLayoutItemConfig>> home_layout;
  std::optional<bool> show_stats_on_home;
  std::optional<std::string> home_page;
  std::optional<std::string> language;
  std::optional<float> volume;
  std::optional<std::vector<WallpaperHistoryEntry>> wallpaper_history;
  // Empty means the system's default output device; a present empty text is kept as it is.
  std::optional<std::string> oxe_output_device_id;
  std::optional<bool> queue_action_remember;
  std::optional<std::string> queue_default_action;

  friend bool operator==(const VornixUiConfig&, const VornixUiConfig&) = default;
};

} // namespace vornix

namespace vornix::json {

template <>
struct Record<VornixThemeConfig> {
  static constexpr std::string_view name = "VornixThemeConfig";
  static constexpr auto fields = std::tuple{
      member("accent_color", &VornixThemeConfig::accent_color),
      member("mode", &VornixThemeConfig::mode),
      member("glass_intensity", &VornixThemeConfig::glass_intensity),
      member("font_family", &VornixThemeConfig::font_family),
      member("grid_density", &VornixThemeConfig::grid_density),
      member("wallpaper_path", &VornixThemeConfig::wallpaper_path)};
};

template <>
struct Record<HomeLayoutItemConfig> {
  static constexpr std::string_view name = "HomeLayoutItemConfig";
  static constexpr auto fields = std::tuple{
      required("id", &HomeLayoutItemConfig::id),
      member("visible", &HomeLayoutItemConfig::visible)};
};

template <>
struct Record<WallpaperHistoryEntry> {
  static constexpr std::string_view name = "WallpaperHistoryEntry";
  static constexpr auto fields = std::tuple{
      required("id", &WallpaperHistoryEntry::id),
      required("path", &WallpaperHistoryEntry::path),
      required("width", &WallpaperHistoryEntry::width),
      required("height", &WallpaperHistoryEntry::height),
      member("palette", &WallpaperHistoryEntry::palette),
      member("media_type", &WallpaperHistoryEntry::media_type),
      required("added_at", &WallpaperHistoryEntry::added_at)};
};

template <>
struct Record<VornixUiConfig> {
  static constexpr std::string_view name = "VornixUiConfig";
  static constexpr auto fields = std::tuple{
      member("home_layout", &VornixUiConfig::home_layout),
      member("show_stats_on_home", &VornixUiConfig::show_stats_on_home),
      member("home_page", &VornixUiConfig::home_page),
      member("language", &VornixUiConfig::language),
      member("volume", &VornixUiConfig::volume),
      member("wallpaper_history", &VornixUiConfig::wallpaper_history),
      member("oxe_output_device_id", &VornixUiConfig::oxe_output_device_id),
      member("queue_action_remember", &VornixUiConfig::queue_action_remember),
      member("queue_default_action", &VornixUiConfig::queue_default_action)};
};

// Read from a command's parsed argument: an object with both members, or an array of exactly
// [id, visible]. Written as the stored form (the command layer never writes it back).
template <>
struct Codec<HomeLayoutItemDto> {
  static std::string_view expecting() { return "struct HomeLayoutItemDto"; }
  static constexpr bool lists_capped = true; // an id and a flag
  static bool read(const Value& v, HomeLayoutItemDto& out, Fail& f);
  static void write(Writer& w, const HomeLayoutItemDto& item);
};

} // namespace vornix::json
