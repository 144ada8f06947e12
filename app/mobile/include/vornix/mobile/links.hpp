#pragma once

// The guest rules of a phone's link: the parts of a link, the hosts a guest may not send the desktop to
// (this machine, loopback, private, link-local, unspecified), and the per-guest rate.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"

namespace vornix {

inline constexpr std::string_view kLinkNotAllowed = "Enlace no permitido";
inline constexpr std::string_view kTooManyLinks = "Demasiados enlaces — espera un momento";
inline constexpr std::size_t kMobileLinksPerMinute = 10;

struct LinkParts {
  std::string scheme; // lower case
  std::string host;   // lower case, "[…]" kept for IPv6, no user or port
  std::string path;   // "/" for an http(s) link without one; no query or fragment
};
// A link with a scheme; http(s) needs "//" and a host. Nothing for a text without a scheme.
[[nodiscard]] std::optional<LinkParts> parse_link(std::string_view text);

// Whether a host name resolves to an address a guest may not reach through us; an error when it does
// not resolve. Tests install their own table (no name leaves the machine).
using MobileLinkResolver = std::function<Result<bool>(const std::string& host)>;
void set_mobile_link_resolver(MobileLinkResolver resolver);

// kLinkNotAllowed for a link to this machine or the local network. While VORNIX_E2E is 1 the hosts
// listed in VORNIX_E2E_LINK_HOSTS (comma-separated) are admitted, for the tests' stand-in servers.
[[nodiscard]] Status check_link_host(std::string_view link);

// One more link of `client` within the last minute, false past kMobileLinksPerMinute.
[[nodiscard]] bool take_link_slot(std::string_view client, std::chrono::steady_clock::time_point now);
void reset_link_slots();

} // namespace vornix
