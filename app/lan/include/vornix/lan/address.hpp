#pragma once

// The machine's place on the local network: its IPv4 routes and addresses, the LAN address that offers
// and announcements publish, and the mDNS names made from display names. Linux stand-ins for the
// routing table and the adapter list: /proc/net/route and getifaddrs.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix::lan {

struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};

  [[nodiscard]] static constexpr Ipv4Address loopback() { return {{127, 0, 0, 1}}; }
  // Dotted decimal only ("192.168.1.20"); no shortened or octal forms.
  [[nodiscard]] static std::optional<Ipv4Address> parse(std::string_view text);
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] bool is_unspecified() const { return octets == std::array<std::uint8_t, 4>{}; }
  [[nodiscard]] bool is_loopback() const { return octets[0] == 127; }
  friend bool operator==(const Ipv4Address&, const Ipv4Address&) = default;
};

// One line of the IPv4 routing table.
struct RouteEntry {
  std::string interface;
  Ipv4Address destination;
  Ipv4Address gateway;
  Ipv4Address mask;
};

// Reads the text of /proc/net/route (a header line, then whitespace-separated columns with addresses in
// the kernel's little-endian hex). Lines that do not parse are skipped; a text without the header fails.
[[nodiscard]] Result<std::vector<RouteEntry>> parse_route_table(std::string_view text);

struct InterfaceAddress {
  std::string interface;
  Ipv4Address address;
};

// Where the two system queries come from; tests put their own tables in.
struct NetworkSource {
  std::function<Result<std::string>()> route_table;                 // the text of /proc/net/route
  std::function<Result<std::vector<InterfaceAddress>>()> addresses; // IPv4 unicast, in system order
};
[[nodiscard]] const NetworkSource& system_network();

// The IPv4 addresses of every adapter, in the order getifaddrs reports them.
[[nodiscard]] Result<std::vector<InterfaceAddress>> system_interface_addresses();

// The first address of an adapter that carries a default route (destination 0.0.0.0); 127.0.0.1 when
// there is none or either query fails. Never fails.
[[nodiscard]] Ipv4Address local_ipv4_address(const NetworkSource& net = system_network());

// The best private address among the candidates, in order: 192.168/16 weighs 100, 172.16/12 80, 10/8
// 40, every other address nothing (loopback, link-local, multicast, public…); the earlier candidate
// wins a tie.
[[nodiscard]] std::optional<Ipv4Address> best_private_ipv4(std::span<const Ipv4Address> candidates);

// "http://" + the best private address (local_ipv4_address first, then every adapter's) + ":" + port;
// the loopback address when there is none. The party's LAN links are built on it.
[[nodiscard]] std::string party_lan_base_url(std::uint16_t port, const NetworkSource& net = system_network());

// The name with every character that is not an ASCII letter or digit (a multi-byte character counts as
// one) replaced by "-", "-" trimmed from both ends, "vornix" when nothing is left, then ".local.".
// Case is kept: mDNS compares names without case, and callers that want lower case fold first.
[[nodiscard]] std::string mdns_host_name(std::string_view name);

// The address to reach a resolved service at: the first that is neither 0.0.0.0 nor in 127/8, else the
// first one; nothing for an empty list.
[[nodiscard]] std::optional<std::string> resolved_service_ipv4(std::span<const Ipv4Address> addresses);

} // namespace vornix::lan
