#include "vornix/config/pictures.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "config_text.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/private_folders.hpp"
#include "vornix/config/config.hpp"
#include "vornix/core/path_guard.hpp"

namespace vornix {
namespace fs = std::filesystem;
using config_detail::path_text;

namespace {

Result<fs::path> write_picture(const fs::path &data_dir, std::string_view name, std::span<const std::uint8_t> bytes) {
  const fs::path folder = data_dir / "profile";
  std::error_code ec;
  make_private_directories(folder, ec);
  if (ec) return fail(Error::from_code(ec, path_text(folder)));
  const fs::path file = fs::absolute(folder / name, ec);
  if (ec) return fail(Error::from_code(ec, path_text(folder / name)));
  TRY(write_json_atomic(file, bytes));
  return file;
}

bool is_existing_file_entry(const fs::path &p) {
  std::error_code ec;
  auto st = fs::status(p, ec); // follows links
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

PathGuardFolders authorised_folders(const fs::path &data_dir, const std::string &music_root) {
  return {.data_dir = data_dir, .music_root = fs::path(music_root), .themes_dir = data_dir / "themes"};
}

// A candidate counts when it is an existing non-folder entry inside the authorised folders.
bool usable(const PathGuardFolders &folders, const fs::path &p) {
  return is_existing_file_entry(p) && is_within_authorised_folders(folders, p);
}

std::optional<fs::path> resolve_with(const PathGuardFolders &folders, const fs::path &data_dir, std::string_view reference) {
  const std::string_view text = trim_white_space(reference);
  if (text.empty()) return std::nullopt;

  constexpr std::string_view kBackslashPrefix = "vornix://data\\";
  if (text.starts_with(kDataUriPrefix) || text.starts_with(kBackslashPrefix)) {
    std::string rest(text.substr(kDataUriPrefix.size()));
    std::ranges::replace(rest, '\\', '/');
    if (rest.find("..") == std::string::npos) {
      const auto first = rest.find_first_not_of('/');
      const fs::path candidate = data_dir / (first == std::string::npos ? std::string() : rest.substr(first));
      if (usable(folders, candidate)) return candidate;
    }
  }

  const fs::path as_path{std::string(text)};
  if (usable(folders, as_path)) return as_path;

  const fs::path name = as_path.filename();
  if (!name.empty()) {
    const fs::path candidate = data_dir / "wallpaper" / name;
    if (usable(folders, candidate)) return candidate;
  }
  return std::nullopt;
}

// A path that does not resolve is still kept as text (the front-end may store other kinds of
// wallpaper values), but never one that names a real file or an absolute location outside the
// authorised folders.
bool names_unauthorised_file(std::string_view text) {
  const auto t = trim_white_space(text);
  std::error_code ec;
  return is_physical_path(t) || fs::exists(fs::path(std::string(t)), ec);
}

bool same_components(const fs::path &a, const fs::path &b) {
  auto non_empty = [](const fs::path &p) {
    std::vector<fs::path> parts;
    for (const auto &c : p)
      if (!c.empty()) parts.push_back(c);
    return parts;
  };
  return non_empty(a) == non_empty(b);
}

} // namespace

Result<std::string> save_profile_avatar_file(const fs::path &data_dir, std::span<const std::uint8_t> bytes) {
  auto file = TRY(write_picture(data_dir, "avatar.png", bytes));
  std::string text = path_text(file);
  const auto turn = take_config_turn(data_dir);
  auto config = load_config(data_dir);
  config.profile.avatar_path = text;
  TRY(save_config(data_dir, config));
  return text;
}

Result<std::string> save_profile_banner_file(const fs::path &data_dir, std::span<const std::uint8_t> bytes) {
  auto file = TRY(write_picture(data_dir, "banner.png", bytes));
  return path_text(file);
}

std::optional<fs::path> resolve_wallpaper_reference(const fs::path &data_dir, std::string_view reference) {
  if (trim_white_space(reference).empty()) return std::nullopt;
  return resolve_with(authorised_folders(data_dir, load_config(data_dir).music_root), data_dir, reference);
}

Status set_wallpaper_reference(const fs::path &data_dir, std::string_view reference) {
  const auto turn = take_config_turn(data_dir);
  auto config = load_config(data_dir);
  auto file = resolve_with(authorised_folders(data_dir, config.music_root), data_dir, reference);
  if (!file) return fail(std::string(kWallpaperNotFound));
  config.theme.wallpaper_path = path_text(*file);
  return save_config(data_dir, config);
}

bool same_wallpaper_reference(const fs::path &data_dir, std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto folders = authorised_folders(data_dir, load_config(data_dir).music_root);
  auto pa = resolve_with(folders, data_dir, a);
  if (!pa) return false;
  auto pb = resolve_with(folders, data_dir, b);
  return pb && same_components(*pa, *pb);
}

Status apply_theme_config(const fs::path &data_dir, const SaveThemeConfigInput &input) {
  const auto turn = take_config_turn(data_dir);
  auto config = load_config(data_dir);
  auto &theme = config.theme;
  if (input.accent_color) theme.accent_color = input.accent_color;
  if (input.mode) theme.mode = input.mode;
  if (input.font_family) theme.font_family = input.font_family;
  if (input.grid_density) theme.grid_density = input.grid_density;
  if (input.glass_intensity) theme.glass_intensity = input.glass_intensity;
  if (input.wallpaper_path) {
    const std::string &text = *input.wallpaper_path;
    if (text.empty()) {
      theme.wallpaper_path.reset();
    } else if (auto file = resolve_with(authorised_folders(data_dir, config.music_root), data_dir, text)) {
      theme.wallpaper_path = path_text(*file);
    } else if (!text.starts_with("vornix://") && !names_unauthorised_file(text)) {
      theme.wallpaper_path = text;
    }
  }
  return save_config(data_dir, config);
}

} // namespace vornix
