// Wallpaper commands: save, activate, clear, forget, list and the active one, over the active data
// directory's store; the download of a picture from a link and background removal run as tasks.
// The page only ever sees "vornix://data/…" references for stored files.

#include <algorithm>

#include "handlers.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/time.hpp"
#include "vornix/commands/app_commands.hpp"
#include "vornix/commands/invocation.hpp"
#include "vornix/config/pictures.hpp"
#include "vornix/core/ipc_checks.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/wallpaper/background.hpp"
#include "vornix/wallpaper/fetch.hpp"
#include "vornix/wallpaper/store.hpp"

namespace vornix {
namespace {

struct SaveWallpaperArgs {
  std::vector<std::uint8_t> image_bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::string> palette;
  std::optional<std::string> media_type;
};
struct WallpaperPathArgs {
  std::string path;
};
struct WallpaperIdArgs {
  std::string id;
};
struct WallpaperUrlArgs {
  std::string url;
};
struct PngBytesArgs {
  std::vector<std::uint8_t> png_bytes;
};

// The page samples five colours of a picture.
constexpr std::size_t kMaxPaletteColours = 16;

} // namespace

template <>
struct json::Record<SaveWallpaperArgs> {
  static constexpr std::string_view name = "SaveWallpaperArgs";
  static constexpr auto fields = std::tuple{
      json::required("imageBytes", &SaveWallpaperArgs::image_bytes, json::at_most(kMaxArgumentBytes)),
      json::required("width", &SaveWallpaperArgs::width), json::required("height", &SaveWallpaperArgs::height),
      json::required("palette", &SaveWallpaperArgs::palette, json::at_most(kMaxPaletteColours).each_text(kMaxColourBytes)),
      json::member("mediaType", &SaveWallpaperArgs::media_type)};
};
template <>
struct json::Record<WallpaperPathArgs> {
  static constexpr std::string_view name = "WallpaperPathArgs";
  static constexpr auto fields = std::tuple{json::required("path", &WallpaperPathArgs::path)};
};
template <>
struct json::Record<WallpaperIdArgs> {
  static constexpr std::string_view name = "WallpaperIdArgs";
  static constexpr auto fields = std::tuple{json::required("id", &WallpaperIdArgs::id)};
};
template <>
struct json::Record<WallpaperUrlArgs> {
  static constexpr std::string_view name = "WallpaperUrlArgs";
  static constexpr auto fields = std::tuple{json::required("url", &WallpaperUrlArgs::url)};
};
template <>
struct json::Record<PngBytesArgs> {
  static constexpr std::string_view name = "PngBytesArgs";
  static constexpr auto fields = std::tuple{
      json::required("pngBytes", &PngBytesArgs::png_bytes, json::at_most(kMaxArgumentBytes))};
};

WallpaperHistoryEntry wallpaper_entry_with_uri(AppState& state, WallpaperHistoryEntry entry) {
  if (auto ref = resolve_wallpaper_path(state, entry.path)) entry.path = std::move(*ref);
  return entry;
}

bool is_colour_text(std::string_view t) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  if (t.starts_with('#')) {
    const auto digits = t.substr(1);
    return (digits.size() == 3 || digits.size() == 4 || digits.size() == 6 || digits.size() == 8) &&
           std::ranges::all_of(digits, hex);
  }
  for (std::string_view fn : {"rgb(", "rgba(", "hsl(", "hsla("}) {
    if (!t.starts_with(fn) || !t.ends_with(')')) continue;
    const auto inside = t.substr(fn.size(), t.size() - fn.size() - 1);
    return !inside.empty() && std::ranges::all_of(inside, [](char c) {
      return (c >= '0' && c <= '9') || c == '.' || c == ',' || c == ' ' || c == '%' || c == '/' || c == '-' || c == '+';
    });
  }
  return false;
}

std::string invalid_colour_text(std::string_view key) { return "IPC: " + std::string(key) + ": color no válido"; }

namespace {

void answer_status(Invocation& in, const Status& st) {
  if (!st) return in.fail_text(st.error().message());
  in.ok_null();
}

} // namespace

namespace cmd {

void save_wallpaper(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<SaveWallpaperArgs>();
  if (!args) return;
  if (!std::ranges::all_of(args->palette, is_colour_text)) return in.fail_text(invalid_colour_text("palette"));
  auto entry = vornix::save_wallpaper(active_data_dir(*state),
                                      NewWallpaper{.bytes = args->image_bytes,
                                                   .width = args->width,
                                                   .height = args->height,
                                                   .palette = std::move(args->palette),
                                                   .media_type = std::move(args->media_type)},
                                      std::chrono::system_clock::now());
  if (!entry) return in.fail_text(entry.error().message());
  in.ok(wallpaper_entry_with_uri(*state, std::move(*entry)));
}

void activate_wallpaper(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<WallpaperPathArgs>();
  if (!args) return;
  const std::string text(trim_white_space(args->path));
  if (auto viewed = page_wallpaper_value(*state, text); !viewed) return in.fail_text(viewed.error());
  const auto active = active_data_dir(*state);
  if (text.starts_with(kAppScheme)) {
    // A reference the page's file rule admits names the file; one it refuses still gets the lookup below.
    if (auto file = resolve_data_reference(*state, text, assets::PageUse::View))
      return answer_status(in, apply_theme_config(active, {.wallpaper_path = path_to_text(*file)}));
  }
  answer_status(in, set_wallpaper_reference(active, text));
}

void clear_wallpaper(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  answer_status(in, vornix::clear_wallpaper(active_data_dir(*state)));
}

void remove_wallpaper_history(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<WallpaperIdArgs>();
  if (!args) return;
  auto id = validate_ipc_id("id", args->id);
  if (!id) return in.fail_text(id.error().message());
  answer_status(in, remove_wallpaper_entry(active_data_dir(*state), *id));
}

void get_wallpaper_history(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto history = repaired_wallpaper_history(active_data_dir(*state));
  for (auto& e : history) e = wallpaper_entry_with_uri(*state, std::move(e));
  in.ok(history);
}

void get_wallpaper_path(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto file = active_wallpaper_file(active_data_dir(*state));
  in.ok(file ? resolve_wallpaper_path(*state, path_to_text(*file)) : std::nullopt);
}

void fetch_wallpaper_image(Invocation& in) {
  auto args = in.args<WallpaperUrlArgs>();
  if (!args) return;
  auto bytes = vornix::fetch_wallpaper_image(args->url, WallpaperFetchOptions{.max_bytes = wallpaper_fetch_cap_setting()});
  if (!bytes) return in.fail_text(bytes.error().message());
  in.ok(*bytes);
}

void remove_background(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<PngBytesArgs>();
  if (!args) return;
  auto bytes = vornix::remove_background(state->data_dir, args->png_bytes, BackgroundRemoval::for_data_dir(state->data_dir));
  if (!bytes) return in.fail_text(bytes.error().message());
  in.ok(*bytes);
}

} // namespace cmd
} // namespace vornix
