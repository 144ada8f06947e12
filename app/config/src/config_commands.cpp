/*
 * Presents the stored preferences as one flat set and writes changes back to the sections they
 * came from. Reading copies the stored values and adds the size and media type of the active
 * wallpaper from its history. Saving runs in separately saved steps: theme, then ui and organize
 * template, then party password. A later step that fails leaves the earlier ones stored.
 */
#include "vornix/config/config_commands.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "config_text.hpp"
#include "vornix/config/config.hpp"
#include "vornix/config/pictures.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

// Exact text is tried over the whole list first because it needs no path resolution, so an exact
// match wins over an earlier entry that merely resolves to the same file. The result points into
// history and lasts only as long as that vector.
const WallpaperHistoryEntry *matching_history_entry(const fs::path &dir, const std::string &wallpaper,
                                                    const std::vector<WallpaperHistoryEntry> &history) {
  for (const auto &e : history)
    if (e.path == wallpaper) return &e;
  for (const auto &e : history)
    if (same_wallpaper_reference(dir, e.path, wallpaper)) return &e;
  return nullptr;
}

bool is_queue_action(std::string_view action) {
  constexpr std::array<std::string_view, 3> kActions{"playNext", "addToEnd", "playNowClear"};
  return std::ranges::find(kActions, action) != kActions.end();
}

} // namespace

AppPreferences get_app_preferences(const fs::path &active_dir, const WallpaperPathResolver &resolve_wallpaper_path) {
  const auto config = load_config(active_dir);
  const auto &theme = config.theme;
  const auto &ui = config.ui;
  AppPreferences p{
      .accent_color = theme.accent_color,
      .mode = theme.mode,
      .glass_intensity = theme.glass_intensity,
      .font_family = theme.font_family,
      .grid_density = theme.grid_density,
      .wallpaper_path = std::nullopt,
      .home_layout = ui.home_layout,
      .show_stats_on_home = ui.show_stats_on_home,
      .home_page = ui.home_page,
      .language = ui.language,
      .volume = ui.volume,
      .party_password = config.party.password,
      .organize_template = load_organize_template(active_dir),
      .queue_action_remember = ui.queue_action_remember,
      .queue_default_action = ui.queue_default_action,
      .wallpaper_width = std::nullopt,
      .wallpaper_height = std::nullopt,
      .wallpaper_media_type = std::nullopt,
      .oxe_output_device_id = ui.oxe_output_device_id,
  };
  // The match uses the wallpaper path as stored, not the form resolve_wallpaper_path gives; with
  // no matching entry, size and media type stay absent.
  if (theme.wallpaper_path && ui.wallpaper_history) {
    if (const auto *e = matching_history_entry(active_dir, *theme.wallpaper_path, *ui.wallpaper_history)) {
      p.wallpaper_width = e->width;
      p.wallpaper_height = e->height;
      p.wallpaper_media_type = e->media_type;
    }
  }
  if (theme.wallpaper_path)
    p.wallpaper_path = resolve_wallpaper_path ? resolve_wallpaper_path(*theme.wallpaper_path) : theme.wallpaper_path;
  return p;
}

Status save_app_preferences(const SaveAppPreferencesTargets &targets, const SaveAppPreferencesInput &input) {
  const fs::path &dir = targets.active_dir;
  if (auto s = apply_theme_config(dir, {.accent_color = input.accent_color,
                                        .mode = input.mode,
                                        .glass_intensity = input.glass_intensity,
                                        .font_family = input.font_family,
                                        .grid_density = input.grid_density,
                                        .wallpaper_path = input.wallpaper_path});
      !s)
    return s;

  // Held from load to save so that no other holder of the turn can write in between and have its
  // change overwritten.
  auto turn = take_config_turn(dir);
  auto config = load_config(dir);
  auto &ui = config.ui;
  if (input.home_layout) ui.home_layout = to_home_layout(*input.home_layout);
  if (input.show_stats_on_home) ui.show_stats_on_home = input.show_stats_on_home;
  if (input.home_page) ui.home_page = input.home_page;
  if (input.language) ui.language = input.language;
  // 1.5 is stored as 1.0 and -0.2 as 0.0.
  if (input.volume) ui.volume = std::clamp(*input.volume, 0.0F, 1.0F);
  if (input.queue_action_remember) ui.queue_action_remember = input.queue_action_remember;
  // An unknown action is dropped without an error, and the stored one stays.
  if (input.queue_default_action && is_queue_action(*input.queue_default_action))
    ui.queue_default_action = input.queue_default_action;
  // One save for everything of this file: a failure leaves none of it changed.
  if (input.organize_template) config.organize_template = organize_template_or_default(*input.organize_template);
  TRY(save_config(dir, config));
  // Released before the password step, because update_config takes a turn itself and could wait on
  // this very thread when base_dir and active_dir are the same folder.
  turn.unlock();

  if (input.party_password) {
    std::optional<std::string> password;
    // Blank text becomes no value, which clears the stored hash.
    if (!config_detail::is_blank(*input.party_password)) password = *input.party_password;
    // The running party follows only a saved password.
    TRY(set_config_party_password(targets.base_dir, password));
    if (targets.set_running_party_password) targets.set_running_party_password(password);
  }
  return {};
}

} // namespace vornix
