// Theme commands: the theme settings of the active data directory and the install of a theme package from
// a link into the base data directory's "themes" folder (a task).

#include "handlers.hpp"
#include "vornix/commands/invocation.hpp"
#include "vornix/config/pictures.hpp"
#include "vornix/identity/store.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/themes/install.hpp"

namespace vornix {
namespace {

struct SaveThemeArgs {
  SaveThemeConfigInput input;
};
struct ThemeUrlArgs {
  std::string url;
};

} // namespace

// The page sends the theme with snake_case keys, unlike other arguments; a repeated key is refused.
template <>
struct json::Record<SaveThemeConfigInput> {
  static constexpr std::string_view name = "SaveThemeConfigInput";
  static constexpr auto fields = std::tuple{json::member("accent_color", &SaveThemeConfigInput::accent_color),
                                            json::member("mode", &SaveThemeConfigInput::mode),
                                            json::member("glass_intensity", &SaveThemeConfigInput::glass_intensity),
                                            json::member("font_family", &SaveThemeConfigInput::font_family),
                                            json::member("grid_density", &SaveThemeConfigInput::grid_density),
                                            json::member("wallpaper_path", &SaveThemeConfigInput::wallpaper_path)};
};
template <>
struct json::Record<SaveThemeArgs> {
  static constexpr std::string_view name = "SaveThemeArgs";
  static constexpr auto fields = std::tuple{json::required("input", &SaveThemeArgs::input)};
};
template <>
struct json::Record<ThemeUrlArgs> {
  static constexpr std::string_view name = "ThemeUrlArgs";
  static constexpr auto fields = std::tuple{json::required("url", &ThemeUrlArgs::url)};
};

namespace cmd {

void save_theme_config(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<SaveThemeArgs>();
  if (!args) return;
  if (args->input.wallpaper_path) {
    if (auto viewed = page_wallpaper_value(*state, *args->input.wallpaper_path); !viewed) return in.fail_text(viewed.error());
  }
  if (auto st = apply_theme_config(active_data_dir(*state), args->input); !st) return in.fail_text(st.error().message());
  // The identity's change counter is a courtesy: a failure there must not undo a saved theme.
  (void)mark_identity_changed(state->data_dir, IdentityChangeReason::ThemeChanged);
  in.ok_null();
}

void install_theme_from_url(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<ThemeUrlArgs>();
  if (!args) return;
  auto theme = vornix::install_theme_from_url(state->data_dir, args->url,
                                              ThemeFetchOptions{.max_bytes = theme_fetch_cap_setting()});
  if (!theme) return in.fail_text(theme.error().message());
  in.ok(*theme);
}

} // namespace cmd
} // namespace vornix
