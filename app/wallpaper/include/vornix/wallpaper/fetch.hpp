#pragma once

// A wallpaper taken from a web link: downloaded (http or https only, redirects included, at most 8 in a
// row, 35 s in all, a size cap) and accepted when it is a picture, a GIF or an MP4/WebM video by its
// declared type or its first bytes. Errors are the page's Spanish texts, never the client's cause.
// Blocks its thread (an async command's pool thread); any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix {

inline constexpr std::string_view kWallpaperUserAgent = "Vornix/1.0 (+https://vornix.lumdo.com)";
inline constexpr std::size_t kWallpaperFetchCap = 64u << 20;

struct WallpaperFetchOptions {
  std::size_t max_bytes = kWallpaperFetchCap; // past it: the read failure
  std::chrono::milliseconds timeout{35'000};
  int max_redirects = 8;
  std::string ca_file; // tests trust their stand-in's CA
};

// The cap from VORNIX_WALLPAPER_MAX_MB (whole MiB, at least 1), else 64 MiB.
[[nodiscard]] std::size_t wallpaper_fetch_cap_setting();

// Content-Type up to ";", trimmed; empty when absent or holding bytes other than tab and visible ASCII.
[[nodiscard]] std::string media_content_type(std::string_view header);
[[nodiscard]] bool looks_like_image(std::span<const std::uint8_t> body);
[[nodiscard]] bool looks_like_video(std::span<const std::uint8_t> body);
[[nodiscard]] bool is_image_content_type(std::string_view content_type);
[[nodiscard]] bool is_video_content_type(std::string_view content_type);

// "El servidor respondió con HTTP 404 Not Found"; "<unknown status code>" for codes without a phrase.
[[nodiscard]] std::string http_status_text(long status);

[[nodiscard]] Result<std::vector<std::uint8_t>> fetch_wallpaper_image(std::string_view url,
                                                                      const WallpaperFetchOptions& options = {});

} // namespace vornix
