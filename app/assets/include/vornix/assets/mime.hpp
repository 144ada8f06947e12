/*
 * Maps a file name to a content type by its last extension, using a fixed table searched from top
 * to bottom. Anything without a listed extension is served as plain bytes. The lookup keeps no
 * state and can run at compile time, and the returned views point at string literals, so they stay
 * valid for the whole run.
 */
#pragma once

// Content types by file name, for the stored front-end and for local files served to the page.

#include <array>
#include <string_view>
#include <utility>

#include "vornix/base/text.hpp"

namespace vornix::assets {

[[nodiscard]] constexpr std::string_view mime_for_path(std::string_view path) {
  // The size must grow with each added row, or the initialiser no longer compiles.
  constexpr std::array<std::pair<std::string_view, std::string_view>, 36> kTypes{{
      {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".json", "application/json"},
      {".map", "application/json"},           {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},              {".png", "image/png"},
      {".jpg", "image/jpeg"},                 {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                  {".webp", "image/webp"},
      {".avif", "image/avif"},                {".bmp", "image/bmp"},
      {".ico", "image/x-icon"},               {".woff", "font/woff"},
      {".woff2", "font/woff2"},               {".ttf", "font/ttf"},
      {".otf", "font/otf"},                   {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},  {".lrc", "text/plain; charset=utf-8"},
      {".example", "text/plain; charset=utf-8"}, {".mp3", "audio/mpeg"},
      {".m4a", "audio/mp4"},                  {".aac", "audio/aac"},
      {".flac", "audio/flac"},                {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},                  {".opus", "audio/ogg"},
      {".mp4", "video/mp4"},                  {".webm", "video/webm"},
      {".alac", "audio/mp4"},                 {".weba", "audio/webm"},
  }};
  const auto slash = path.find_last_of('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Searching the name alone keeps a dot in a folder from counting: "/a.b/cover" has no extension.
  // "app.js.map" yields ".map".
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const auto ext = name.substr(dot);
  for (const auto& [suffix, type] : kTypes) {
    // The whole extension is compared, so ".js" never matches ".json", while ".FLAC" matches
    // ".flac".
    if (ascii_iequal(ext, suffix)) return type;
  }
  return "application/octet-stream";
}

} // namespace vornix::assets
