/*
 * Downloads a link and decides whether the answer can serve as a wallpaper. fetch_wallpaper_image
 * checks the address, makes one staged request, then tests status, emptiness and type in that
 * order, so an error page is reported by its status and not by its content. The type helpers look
 * either at the declared Content-Type or at the leading bytes; the byte checks also serve the
 * wallpaper store.
 */
#include "vornix/wallpaper/fetch.hpp"

#include "vornix/base/text.hpp"
#include "vornix/core/ipc_checks.hpp"
#include "vornix/net/http_client.hpp"

namespace vornix {
namespace {

bool has_magic(std::span<const std::uint8_t> b, std::size_t at, std::string_view magic) {
  // The length test comes first, so short input is a mismatch and not a read past the end.
  if (b.size() < at + magic.size()) return false;
  for (std::size_t i = 0; i < magic.size(); ++i)
    if (b[at + i] != static_cast<std::uint8_t>(magic[i])) return false;
  return true;
}

} // namespace

std::size_t wallpaper_fetch_cap_setting() { return net::mebibyte_setting("VORNIX_WALLPAPER_MAX_MB", kWallpaperFetchCap); }

std::string media_content_type(std::string_view header) {
  // The whole header is checked, parameters included: one bad byte after the ";" also empties the
  // result.
  for (char c : header)
    if (c != '\t' && (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)) return {};
  // "image/png; q=1" gives "image/png". Without a ";" find returns npos and substr keeps
  // everything.
  return std::string(trim_ascii_space(header.substr(0, header.find(';'))));
}

bool looks_like_image(std::span<const std::uint8_t> b) {
  // RIFF alone also opens WAV and AVI files, hence the second look at offset 8 for "WEBP".
  return has_magic(b, 0, "\xFF\xD8\xFF") || has_magic(b, 0, "\x89PNG\r\n\x1A\n") ||
         (has_magic(b, 0, "RIFF") && has_magic(b, 8, "WEBP")) || has_magic(b, 0, "GIF87a") || has_magic(b, 0, "GIF89a") ||
         has_magic(b, 0, "BM");
}

bool looks_like_video(std::span<const std::uint8_t> b) {
  // An MP4 begins with a four-byte box size, which puts "ftyp" at offset 4. The brand after it is
  // not examined.
  return (b.size() >= 12 && has_magic(b, 4, "ftyp")) || has_magic(b, 0, "\x1A\x45\xDF\xA3");
}

bool is_image_content_type(std::string_view content_type) {
  const std::string t = ascii_lower(content_type);
  // "image/svg+xml" is turned down despite its prefix. Lowercasing first makes the three tests
  // independent of case.
  return t.starts_with("image/") && !t.contains("svg") && !t.contains("html");
}

bool is_video_content_type(std::string_view content_type) {
  const std::string t = ascii_lower(content_type);
  return t.starts_with("video/") && !t.contains("html");
}

std::string http_status_text(long status) {
  return "El servidor respondió con HTTP " + std::to_string(status) + " " + std::string(net::http_reason_phrase(status));
}

Result<std::vector<std::uint8_t>> fetch_wallpaper_image(std::string_view url, const WallpaperFetchOptions& options) {
  auto checked = validate_ipc_url(url);
  if (!checked) return fail(checked.error().message());
  const std::string_view target = trim_white_space(*checked);
  if (!target.starts_with("http://") && !target.starts_with("https://"))
    return fail("La URL debe comenzar con http:// o https://");

  // reading_body tells which stage a failed request had reached, and so picks between the two
  // error texts below.
  auto [response, reading_body] = net::http_request_staged({.url = std::string(target),
                                                            .user_agent = std::string(kWallpaperUserAgent),
                                                            .timeout = options.timeout,
                                                            .max_body = options.max_bytes,
                                                            .max_redirects = options.max_redirects,
                                                            .ca_file = options.ca_file});
  if (!response) return fail(reading_body ? "no se pudo leer la imagen" : "no se pudo conectar con la URL");
  if (!response->ok()) return fail(http_status_text(response->status));
  const std::string content_type = media_content_type(response->header("content-type").value_or(""));
  std::vector<std::uint8_t> body(response->body.begin(), response->body.end());
  if (body.empty()) return fail("La URL no devolvió datos");
  // Refusal needs a non-empty type that is neither picture nor video and also bytes that match
  // neither. A PNG served as "application/octet-stream" passes by its bytes; one labelled
  // "image/png" passes by its label.
  if (!content_type.empty() && !is_image_content_type(content_type) && !is_video_content_type(content_type) &&
      !looks_like_image(body) && !looks_like_video(body))
    return fail("La URL no apunta a un fondo válido (imagen, GIF o video MP4/WebM)");
  return body;
}

} // namespace vornix
