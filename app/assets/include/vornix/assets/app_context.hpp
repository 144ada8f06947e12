#pragma once

// The generated application context: the configuration record the desktop shell starts from (the
// product, its one window, the security policy and scope, packaging and updater settings), the
// package data, the default window icon and the stored front-end. Every value is a constant of the
// build; nothing is read at run time.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/assets/frontend.hpp"

namespace vornix::assets {

inline constexpr std::string_view kProductName = "Vornix";
inline constexpr std::string_view kVersionText = "0.1.86";
inline constexpr std::string_view kIdentifier = "com.lumdo.vornix";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWindowTitle = "Vornix";
inline constexpr std::string_view kNoticeWindowTitle = "Vornix \u2014 aviso";
inline constexpr int kNoticeWindowSize = 440;

struct WindowEntry {
  std::string label;
  bool create = false; // the shell opens it itself during set-up
  std::string url;     // a path inside the stored front-end
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  std::optional<int> max_width, max_height;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, transparent = false, visible = true, focus = true;
  bool fullscreen = false, maximized = false, always_on_top = false, skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool devtools = false;
  bool incognito = false;      // false: the web view keeps its storage between runs
  bool use_https_scheme = false;
  bool javascript_disabled = false;
  // The browser arguments of the original web-view engine (GPU rasterising); WebKitGTK has no
  // counterpart, so they are kept as data only.
  std::string additional_browser_args;
};

struct SecurityConfig {
  std::string content_security_policy;
  bool dangerous_disable_asset_csp_modification = false; // false: the shell adds hash sources
  bool asset_protocol_enabled = true;
  bool freeze_prototype = false;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string windows_install_mode;
  bool dangerous_insecure_transport_protocol = false;
};

struct AppConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string frontend_dist; // where the build found the front-end (build-time only)
  std::string dev_url;       // the development server; release builds never load from it
  std::vector<WindowEntry> windows;
  SecurityConfig security;
  bool with_global_api = false;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> external_bin;
  std::string license_file;
  UpdaterSettings updater; // the plug-in settings' one entry, "updater"
  // The plug-in settings as the updater reads them: {"updater": {...}} as JSON text.
  [[nodiscard]] std::string plugin_settings_json() const;
  [[nodiscard]] const WindowEntry* window(std::string_view label) const;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  friend auto operator<=>(const SemVer&, const SemVer&) = default;
};
// "MAJOR.MINOR.PATCH" with no leading zeros, pre-release or build part; nothing otherwise.
[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text);

struct PackageData {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

// Rows top to bottom, RGBA at 8 bits each; borrowed static pixels.
struct RgbaImage {
  std::uint32_t width = 0, height = 0;
  std::span<const std::uint8_t> pixels;
};

// The application's own icon at 32 × 32: near-black (10, 10, 12) with a light emblem, opaque.
[[nodiscard]] RgbaImage default_window_icon();

struct AppContext {
  AppConfiguration config;
  PackageData package;
  std::optional<RgbaImage> app_icon;  // absent
  RgbaImage default_window_icon;
  std::optional<RgbaImage> tray_icon; // absent: the tray uses the window icon
  const FrontendFileTable* frontend = nullptr;
};

[[nodiscard]] AppConfiguration build_app_configuration();
// The whole context around `frontend`, which must outlive it.
[[nodiscard]] AppContext build_app_context(const FrontendFileTable& frontend);

} // namespace vornix::assets
