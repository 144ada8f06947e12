// The phone pages served by the party: three pages, their scripts and style, the manifest and icons.

#include "vornix/mobile/pages.hpp"

#include "phone_pages.hpp"
#include "vornix/assets/mime.hpp"

namespace vornix {
namespace {

// The file a path names; nothing for any other path.
std::optional<std::string_view> file_for(std::string_view path) {
  if (path == "/" || path == "/mobile" || path == "/mobile.html" || path == "/index.html") return "index.html";
  if (path == "/remote" || path == "/remote.html") return "remote.html";
  if (path == "/share" || path == "/share.html") return "share.html";
  if (path == "/manifest.webmanifest" || path == "/manifest.json") return "manifest.webmanifest";
  if (path == "/icons/icon-192.png" || path == "/icons/icon-512.png") return path.substr(1);
  if (path.starts_with("/party/")) {
    const std::string_view name = path.substr(7);
    if (name.find('/') == std::string_view::npos && (name.ends_with(".js") || name.ends_with(".css"))) return name;
  }
  return std::nullopt;
}

} // namespace

std::string phone_page_csp(std::string_view host_header, std::uint16_t ws_port) {
  std::string_view host = host_header;
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  std::string connect = "'self'";
  // The Host header was checked by the server (an address, "localhost" or a ".local" name); a value
  // with anything else adds nothing.
  const bool plain = !host.empty() && host.find_first_of(" ;,'\"\r\n") == std::string_view::npos;
  if (plain) connect += " ws://" + std::string(host) + ":" + std::to_string(ws_port);
  return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src " + connect +
         "; manifest-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

std::optional<party::PartyResponse> phone_page(const party::PartyRequest& request, std::uint16_t ws_port) {
  if (request.method != "GET" && request.method != "HEAD") return std::nullopt;
  const auto name = file_for(request.path);
  if (!name) return std::nullopt;
  for (const auto& file : phone_page_files()) {
    if (file.name != *name) continue;
    party::PartyResponse response{.status = 200,
                                  .content_type = std::string(assets::mime_for_path(file.name)),
                                  .body = std::string(file.bytes)};
    response.headers.emplace_back("Content-Security-Policy", phone_page_csp(request.header("host").value_or(""), ws_port));
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    // The QR's address carries a token until the page removes it: never hand it on.
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
  }
  return std::nullopt;
}

} // namespace vornix
