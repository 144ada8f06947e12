#pragma once

// The phone pages as the party hands them out ("/", "/remote", "/share", the manifest, the icons and
// "/party/*.js|css"), each with a Content-Security-Policy of the party's origin and WebSocket port.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/party/routes.hpp"

namespace vornix {

// For a page reached through `host_header` ("192.168.1.20:28765").
[[nodiscard]] std::string phone_page_csp(std::string_view host_header, std::uint16_t ws_port);
[[nodiscard]] std::optional<party::PartyResponse> phone_page(const party::PartyRequest& request, std::uint16_t ws_port);

} // namespace vornix
