#include "vornix/wallpaper/fetch.hpp"

#include <charconv>
#include <cstdlib>

#include "vornix/base/text.hpp"
#include "vornix/core/ipc_checks.hpp"
#include "vornix/net/http_client.hpp"

namespace vornix {
namespace {

bool has_magic(std::span<const std::uint8_t> b, std::size_t at, std::string_view magic) {
  if (b.size() < at + magic.size()) return false;
  for (std::size_t i = 0; i < magic.size(); ++i)
    if (b[at + i] != static_cast<std::uint8_t>(magic[i])) return false;
  return true;
}

std::string_view reason_phrase(long status) {
  switch (status) {
  case 100: return "Continue";
  case 101: return "Switching Protocols";
  case 200: return "OK";
  case 201: return "Created";
  case 202: return "Accepted";
  case 204: return "No Content";
  case 206: return "Partial Content";
  case 300: return "Multiple Choices";
  case 301: return "Moved Permanently";
  case 302: return "Found";
  case 303: return "See Other";
  case 304: return "Not Modified";
  case 307: return "Temporary Redirect";
  case 308: return "Permanent Redirect";
  case 400: return "Bad Request";
  case 401: return "Unauthorized";
  case 402: return "Payment Required";
  case 403: return "Forbidden";
  case 404: return "Not Found";
  case 405: return "Method Not Allowed";
  case 406: return "Not Acceptable";
  case 408: return "Request Timeout";
  case 409: return "Conflict";
  case 410: return "Gone";
  case 411: return "Length Required";
  case 412: return "Precondition Failed";
  case 413: return "Payload Too Large";
  case 414: return "URI Too Long";
  case 415: return "Unsupported Media Type";
  case 416: return "Range Not Satisfiable";
  case 418: return "I'm a teapot";
  case 429: return "Too Many Requests";
  case 451: return "Unavailable For Legal Reasons";
  case 500: return "Internal Server Error";
  case 501: return "Not Implemented";
  case 502: return "Bad Gateway";
  case 503: return "Service Unavailable";
  case 504: return "Gateway Timeout";
  case 505: return "HTTP Version Not Supported";
  default: return "<unknown status code>";
  }
}

} // namespace

std::size_t wallpaper_fetch_cap_setting() {
  const char* text = std::getenv("VORNIX_WALLPAPER_MAX_MB");
  if (text == nullptr) return kWallpaperFetchCap;
  const std::string_view t = trim_ascii_space(text);
  std::size_t mb = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), mb);
  if (ec != std::errc{} || end != t.data() + t.size() || mb == 0 || mb > 4096) return kWallpaperFetchCap;
  return mb << 20;
}

std::string media_content_type(std::string_view header) {
  for (char c : header)
    if (c != '\t' && (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)) return {};
  return std::string(trim_ascii_space(header.substr(0, header.find(';'))));
}

bool looks_like_image(std::span<const std::uint8_t> b) {
  return has_magic(b, 0, "\xFF\xD8\xFF") || has_magic(b, 0, "\x89PNG\r\n\x1A\n") ||
         (has_magic(b, 0, "RIFF") && has_magic(b, 8, "WEBP")) || has_magic(b, 0, "GIF87a") || has_magic(b, 0, "GIF89a") ||
         has_magic(b, 0, "BM");
}

bool looks_like_video(std::span<const std::uint8_t> b) {
  return (b.size() >= 12 && has_magic(b, 4, "ftyp")) || has_magic(b, 0, "\x1A\x45\xDF\xA3");
}

bool is_image_content_type(std::string_view content_type) {
  const std::string t = ascii_lower(content_type);
  return t.starts_with("image/") && !t.contains("svg") && !t.contains("html");
}

bool is_video_content_type(std::string_view content_type) {
  const std::string t = ascii_lower(content_type);
  return t.starts_with("video/") && !t.contains("html");
}

std::string http_status_text(long status) {
  return "El servidor respondió con HTTP " + std::to_string(status) + " " + std::string(reason_phrase(status));
}

Result<std::vector<std::uint8_t>> fetch_wallpaper_image(std::string_view url, const WallpaperFetchOptions& options) {
  auto checked = validate_ipc_url(url);
  if (!checked) return fail(checked.error().message());
  const std::string_view target = trim_white_space(*checked);
  if (!target.starts_with("http://") && !target.starts_with("https://"))
    return fail("La URL debe comenzar con http:// o https://");

  bool head_seen = false;
  net::HttpRequest request{.url = std::string(target),
                           .user_agent = std::string(kWallpaperUserAgent),
                           .timeout = options.timeout,
                           .max_body = options.max_bytes,
                           .max_redirects = options.max_redirects,
                           .ca_file = options.ca_file,
                           .on_head = [&](long, long long) {
                             head_seen = true;
                             return true;
                           }};
  auto response = net::http_request(request);
  if (!response) {
    // Once the answer's head came, what broke was reading its body; past the cap counts the same.
    if (head_seen || net::failure_of(response.error()) == net::HttpFailure::too_large) return fail("no se pudo leer la imagen");
    return fail("no se pudo conectar con la URL");
  }
  if (!response->ok()) return fail(http_status_text(response->status));
  const std::string content_type = media_content_type(response->header("content-type").value_or(""));
  std::vector<std::uint8_t> body(response->body.begin(), response->body.end());
  if (body.empty()) return fail("La URL no devolvió datos");
  if (!content_type.empty() && !is_image_content_type(content_type) && !is_video_content_type(content_type) &&
      !looks_like_image(body) && !looks_like_video(body))
    return fail("La URL no apunta a un fondo válido (imagen, GIF o video MP4/WebM)");
  return body;
}

} // namespace vornix
