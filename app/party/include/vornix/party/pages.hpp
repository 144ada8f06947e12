#pragma once

// The phone pages the party's HTTP server hands out: set once by the module that stores them, asked
// for every GET outside "/api/". Each page carries its Content-Security-Policy: scripts and styles of
// the party's own origin, connections to it and to its WebSocket port, images of its own or data URLs.

#include <cstdint>
#include <functional>
#include <optional>

#include "vornix/party/routes.hpp"

namespace vornix::party {

using PageSource = std::function<std::optional<PartyResponse>(const PartyRequest& request, std::uint16_t ws_port)>;
void set_party_pages(PageSource source);
// The stored page or file for the request's path; nothing for another path or before a source is set.
[[nodiscard]] std::optional<PartyResponse> party_page(const PartyRequest& request, std::uint16_t ws_port);

} // namespace vornix::party
