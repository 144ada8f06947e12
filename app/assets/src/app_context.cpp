/*
 * Builds the fixed description of the application: its window, policy, bundle and updater
 * settings, package data and an icon drawn by code. build_app_context fills the configuration
 * first, then parses the version text and stores the address of the caller's front-end table, so
 * that table must outlive the context. The icon pixels are computed at compile time from two
 * quadrilaterals.
 */
#include "vornix/assets/app_context.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "vornix/assets/serve.hpp"

#ifndef VORNIX_UPDATE_HOST
#define VORNIX_UPDATE_HOST "updates.vornix.invalid"
#endif
#ifndef VORNIX_UPDATER_PUBKEY
#define VORNIX_UPDATER_PUBKEY ""
#endif

namespace vornix::assets {
namespace {

constexpr std::string_view kBrowserArgs =
    " --disable-software-rasterizer --enable-gpu-rasterization --enable-zero-copy --use-angle=d3d11 "
    "--enable-gpu-compositing --enable-features=CanvasOopRasterization";

struct Point {
  double x, y;
};

// Inside a convex quadrilateral given clockwise (in screen coordinates).
constexpr bool in_quad(const Point (&q)[4], double x, double y) {
  // The cross product of each edge with the point must be zero or more, so a point on an edge
  // counts as inside. For the edge (6,7) to (11,7) and the point (10,10) it is 5 * 3 - 0 * 4 = 15.
  // A corner list in the other order would flip the signs.
  for (int i = 0; i < 4; ++i) {
    const auto& a = q[i];
    const auto& b = q[(i + 1) % 4];
    if ((b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x) < 0) return false;
  }
  return true;
}

// The emblem: two light strokes meeting low in the middle, a "V" on the dark tile.
constexpr std::array<std::uint8_t, 32 * 32 * 4> make_icon() {
  std::array<std::uint8_t, 32 * 32 * 4> px{};
  constexpr Point left[4] = {{6, 7}, {11, 7}, {17.5, 25}, {14.5, 25}};
  constexpr Point right[4] = {{21, 7}, {26, 7}, {17.5, 25}, {14.5, 25}};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      int hits = 0;
      // Four samples per pixel soften the slanted edges. A sample lying in both strokes counts
      // once, which keeps hits within 0 to 4.
      for (double sy : {0.25, 0.75}) {
        for (double sx : {0.25, 0.75}) {
          if (in_quad(left, x + sx, y + sy) || in_quad(right, x + sx, y + sy)) ++hits;
        }
      }
      // Integer blend by quarters: with two hits, mix(10, 244) gives 10 + 234 * 2 / 4 = 127.
      const auto mix = [&](int dark, int light) { return static_cast<std::uint8_t>(dark + (light - dark) * hits / 4); };
      const std::size_t i = static_cast<std::size_t>(y * 32 + x) * 4;
      px[i] = mix(10, 244);
      px[i + 1] = mix(10, 244);
      px[i + 2] = mix(12, 248);
      px[i + 3] = 255;
    }
  }
  return px;
}

constexpr auto kIcon = make_icon();

WindowEntry main_window_entry() {
  WindowEntry w;
  w.label = std::string(kMainWindowLabel);
  w.create = false;
  w.url = "index.html";
  w.title = std::string(kMainWindowTitle);
  w.width = 1280;
  w.height = 800;
  w.min_width = 960;
  w.min_height = 640;
  w.additional_browser_args = std::string(kBrowserArgs);
  return w;
}

} // namespace

// The ordered JSON type keeps the keys in the order they are set here, so equal settings give
// equal text.
std::string AppConfiguration::plugin_settings_json() const {
  nlohmann::ordered_json u;
  u["endpoints"] = updater.endpoints;
  u["pubkey"] = updater.pubkey;
  u["windows"] = {{"installMode", updater.windows_install_mode}};
  u["dangerousInsecureTransportProtocol"] = updater.dangerous_insecure_transport_protocol;
  nlohmann::ordered_json root;
  root["updater"] = std::move(u);
  return root.dump();
}

// The pointer refers into the windows vector, so adding or removing a window can invalidate it. An
// unknown label gives null.
const WindowEntry* AppConfiguration::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    const auto end = i < 2 ? text.find('.', at) : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    const auto part = text.substr(at, end - at);
    // An empty part or a leading zero is refused: "0" passes, "01" does not.
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    const auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), *parts[i]);
    if (ec != std::errc{} || p != part.data() + part.size()) return std::nullopt;
    at = end + 1;
  }
  return v;
}

RgbaImage default_window_icon() { return RgbaImage{.width = 32, .height = 32, .pixels = kIcon}; }

AppConfiguration build_app_configuration() {
  AppConfiguration c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersionText);
  c.identifier = std::string(kIdentifier);
  c.frontend_dist = "../dist";
  c.dev_url = "http://127.0.0.1:1420/";
  c.windows.push_back(main_window_entry());
  c.security.content_security_policy = std::string(base_content_security_policy());
  c.with_global_api = false;
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.external_bin = {"binaries/yt-dlp", "binaries/ffmpeg", "binaries/fpcalc"};
  c.license_file = "installer/EULA.rtf";
  c.updater.endpoints = {std::string("https://") + VORNIX_UPDATE_HOST + "/releases/update/latest.json"};
  c.updater.pubkey = VORNIX_UPDATER_PUBKEY;
  c.updater.windows_install_mode = "quiet";
  c.updater.dangerous_insecure_transport_protocol = false;
  return c;
}

AppContext build_app_context(const FrontendFileTable& frontend) {
  AppContext ctx;
  ctx.config = build_app_configuration();
  ctx.package.name = std::string(kProductName);
  // value() throws if the version constant is not three plain numbers.
  ctx.package.version = parse_semver(kVersionText).value();
  ctx.package.authors = "Vornix";
  ctx.package.description = "Vornix \u2014 Motor Musical Aut\u00f3nomo";
  ctx.package.package_name = "vornix";
  ctx.default_window_icon = default_window_icon();
  ctx.frontend = &frontend;
  return ctx;
}

} // namespace vornix::assets
