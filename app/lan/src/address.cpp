/*
 * Picks the IPv4 address worth handing to other devices on the local network and builds the party
 * URL from it. Both system queries come through a NetworkSource. The route text is parsed into
 * entries, which are matched by interface name against the adapter addresses; the match is then
 * weighed against the other adapters' addresses. In that choice a failed query is not an error:
 * loopback is the last resort.
 */
#include "vornix/lan/address.hpp"
#include "vornix/base/read_file.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include "vornix/base/text.hpp"

namespace vornix::lan {

namespace {

// The kernel prints each address as the hex of its in-memory (network order) u32 read on a
// little-endian machine: "0101A8C0" is 192.168.1.1.
std::optional<Ipv4Address> parse_route_hex(std::string_view hex) {
  if (hex.size() != 8) return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
  if (ec != std::errc{} || end != hex.data() + hex.size()) return std::nullopt;
  return Ipv4Address{{static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>((v >> 8) & 0xFF),
                      static_cast<std::uint8_t>((v >> 16) & 0xFF), static_cast<std::uint8_t>(v >> 24)}};
}

// The returned views point into the line, so they last no longer than the text they were cut from.
// A run of blanks counts as one separator, and trailing blanks add no empty field.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

int private_weight(const Ipv4Address& a) {
  const auto& o = a.octets;
  if (o[0] == 192 && o[1] == 168) return 100;
  if (o[0] == 172 && o[1] >= 16 && o[1] <= 31) return 80;
  if (o[0] == 10) return 40;
  return 0;
}

Result<std::string> read_proc_route() {
  auto text = read_whole_file("/proc/net/route");
  if (!text) return fail(Error::from_errno(errno, "/proc/net/route"));
  return std::move(*text);
}

} // namespace

std::optional<Ipv4Address> Ipv4Address::parse(std::string_view text) {
  Ipv4Address out;
  for (std::size_t i = 0; i < 4; ++i) {
    // The fourth part is all the text that is left, which is how extra parts are refused: for
    // "1.2.3.4.5" it is "4.5", and the number parse stops at the dot before the end.
    const std::size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view part = text.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v, 10);
    if (ec != std::errc{} || end != part.data() + part.size() || v > 255) return std::nullopt;
    out.octets[i] = static_cast<std::uint8_t>(v);
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return out;
}

std::string Ipv4Address::to_string() const { return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]); }

Result<std::vector<RouteEntry>> parse_route_table(std::string_view text) {
  std::vector<RouteEntry> out;
  bool header = false;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    const auto fields = split_fields(line);
    if (!header) {
      if (fields.size() < 8 || fields[0] != "Iface" || fields[1] != "Destination" || fields[2] != "Gateway") {
        return fail("tabla de rutas ilegible");
      }
      header = true;
      continue;
    }
    if (fields.size() < 8) continue;
    const auto dest = parse_route_hex(fields[1]);
    const auto gateway = parse_route_hex(fields[2]);
    const auto mask = parse_route_hex(fields[7]);
    if (!dest || !gateway || !mask) continue;
    out.push_back({std::string(fields[0]), *dest, *gateway, *mask});
  }
  // Only an empty text gets here without a header, since the first line either sets the flag or
  // returns. A header with no routes under it gives an empty list, not a failure.
  if (!header) return fail("tabla de rutas ilegible");
  return out;
}

Result<std::vector<InterfaceAddress>> system_interface_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return fail(Error::from_errno(errno, "getifaddrs"));
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || it->ifa_name == nullptr) continue;
    sockaddr_in sin{};
    std::memcpy(&sin, it->ifa_addr, sizeof sin);
    Ipv4Address a;
    // s_addr is already in network order, so its bytes are the octets from left to right.
    std::memcpy(a.octets.data(), &sin.sin_addr.s_addr, 4);
    out.push_back({it->ifa_name, a});
  }
  freeifaddrs(list);
  return out;
}

const NetworkSource& system_network() {
  static const NetworkSource source{.route_table = read_proc_route, .addresses = system_interface_addresses};
  return source;
}

Ipv4Address local_ipv4_address(const NetworkSource& net) {
  auto text = net.route_table();
  if (!text) return Ipv4Address::loopback();
  auto routes = parse_route_table(*text);
  if (!routes) return Ipv4Address::loopback();
  auto addresses = net.addresses();
  if (!addresses) return Ipv4Address::loopback();
  // Adapter addresses form the outer loop, so their order decides between several default routes,
  // not the order of the routing table.
  for (const auto& a : *addresses) {
    for (const auto& r : *routes) {
      if (r.destination.is_unspecified() && r.interface == a.interface) return a.address;
    }
  }
  return Ipv4Address::loopback();
}

std::optional<Ipv4Address> best_private_ipv4(std::span<const Ipv4Address> candidates) {
  std::optional<Ipv4Address> best;
  int best_weight = 0;
  for (const auto& c : candidates) {
    const int w = private_weight(c);
    if (w > best_weight) best = c, best_weight = w;
  }
  return best;
}

std::string party_lan_base_url(std::uint16_t port, const NetworkSource& net) {
  std::vector<Ipv4Address> candidates{local_ipv4_address(net)};
  if (auto all = net.addresses()) {
    for (const auto& a : *all) candidates.push_back(a.address);
  }
  return fmt::format("http://{}:{}", best_private_ipv4(candidates).value_or(Ipv4Address::loopback()).to_string(), port);
}

std::string mdns_host_name(std::string_view name) {
  std::string label;
  while (!name.empty()) {
    const char c = name.front();
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    label.push_back(keep ? c : '-');
    const std::size_t n = utf8_sequence_length(name);
    // A length of 0 must still drop one byte, or the loop would never end. "Salón 2" becomes
    // "Sal-n-2", the two bytes of "ó" giving a single dash.
    name.remove_prefix(n == 0 ? 1 : n);
  }
  std::string_view trimmed = trim_chars(label, "-");
  return fmt::format("{}.local.", trimmed.empty() ? std::string_view("vornix") : trimmed);
}

std::optional<std::string> resolved_service_ipv4(std::span<const Ipv4Address> addresses) {
  for (const auto& a : addresses) {
    if (!a.is_unspecified() && !a.is_loopback()) return a.to_string();
  }
  if (addresses.empty()) return std::nullopt;
  return addresses.front().to_string();
}

} // namespace vornix::lan
