#pragma once

// Theme packages: a ZIP holding a theme JSON and, optionally, a style sheet and other files. A package is
// unpacked, flattened to base names, into "themes/<slug>" of a base folder. It is read with limits counted
// while reading (entries, bytes of each, bytes in all), link entries are skipped, and it is unpacked into a
// staging folder swapped in once complete, so a failed install keeps the previous theme. One install at a
// time in the process. Applying a theme (its colours, its sheet) is the page's work.
// Blocks its thread; any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"

namespace vornix {

inline constexpr std::string_view kThemesFolder = "themes";
inline constexpr std::string_view kDefaultThemeName = "Tema Vornix";
inline constexpr std::string_view kThemeZipInvalid = "ZIP inválido: ";
inline constexpr std::string_view kThemeNoJson = "El ZIP no contiene un JSON de tema";
inline constexpr std::string_view kThemeJsonInvalid = "JSON de tema inválido: ";
inline constexpr std::string_view kThemeDownloadFailed = "Descarga fallida: ";

struct ThemeLimits {
  std::uint64_t max_entries = 2000;
  std::uint64_t max_entry_bytes = 16u << 20;
  std::uint64_t max_total_bytes = 64u << 20;
};

struct InstalledTheme {
  std::string id;   // the slug, also its folder's name
  std::string name; // the JSON's top-level "name" as found, or "Tema Vornix"
  std::string pack_json;
  std::optional<std::string> css_path; // absolute path of the last style sheet unpacked
  std::string install_dir;
};

// Trimmed, Unicode lower-cased; each character other than a-z and 0-9 becomes "-" (runs kept), hyphens
// stripped from both ends; "theme" when nothing is left.
[[nodiscard]] std::string theme_slug(std::string_view display_name);

[[nodiscard]] Result<InstalledTheme> install_theme_zip(const std::filesystem::path& base_dir, std::span<const std::uint8_t> bytes,
                                                       const ThemeLimits& limits = {});

inline constexpr std::size_t kThemeFetchCap = 32u << 20;

struct ThemeFetchOptions {
  std::size_t max_bytes = kThemeFetchCap;
  std::chrono::milliseconds timeout{90'000};
  int max_redirects = 10;
  std::string ca_file;
};

// The cap from VORNIX_THEME_MAX_MB (whole MiB, at least 1), else 32 MiB.
[[nodiscard]] std::size_t theme_fetch_cap_setting();

// Downloads the package (any status; http or https, redirects included) and installs it. Before the
// answer's head: "Descarga fallida: " + the client's reason; while reading the body (or past the cap): the
// reason alone; then the install's own errors.
[[nodiscard]] Result<InstalledTheme> install_theme_from_url(const std::filesystem::path& base_dir, std::string_view url,
                                                            const ThemeFetchOptions& options = {});

} // namespace vornix

namespace vornix::json {

template <>
struct Record<InstalledTheme> {
  static constexpr std::string_view name = "InstalledTheme";
  static constexpr auto fields = std::tuple{member("id", &InstalledTheme::id), member("name", &InstalledTheme::name),
                                            member("packJson", &InstalledTheme::pack_json),
                                            member("cssPath", &InstalledTheme::css_path),
                                            member("installDir", &InstalledTheme::install_dir)};
};

} // namespace vornix::json
