#pragma once

// mDNS announcement and browsing through the system's Avahi daemon (the client library speaks to it
// over D-Bus). An announcement publishes its own host name with exactly one IPv4 address and the
// service on it; Avahi gives the records the lifetimes RFC 6762 recommends (120 s for those that
// carry the host name, 4500 s for the rest). Shared by the identity exchange and the party.
//
// Without a running daemon both fail with Avahi's "Daemon not running" (`daemon_missing` tells it
// apart, for callers that go on unannounced).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/lan/address.hpp"

namespace vornix::lan {

struct MdnsService {
  std::string type;          // "_vornix-identity._tcp.local." (the ".local." ending is optional)
  std::string instance_name; // free text, UTF-8
  std::string host_name;     // "Sala.local." as mdns_host_name makes it
  Ipv4Address address;
  std::uint16_t port = 0;
  std::map<std::string, std::string> txt;
};

// A published service; withdrawn when destroyed. Any thread.
class MdnsAnnouncement {
public:
  virtual ~MdnsAnnouncement() = default;
  // A name conflict or a daemon failure seen after publishing; empty while all is well.
  [[nodiscard]] virtual std::string problem() const = 0;
};

// Publishes the host name's address record (no reverse record: the address belongs to the machine's
// own name too) and the service. Fails with the daemon's error text; "try again" while the daemon is
// still choosing its own host name.
[[nodiscard]] Result<std::unique_ptr<MdnsAnnouncement>> announce_mdns_service(const MdnsService& service);

// A service found and resolved by a browse: one per interface and address the daemon saw it on.
struct ResolvedMdnsService {
  std::string instance_name;
  std::string type;   // as given to the browse
  std::string domain; // "local"
  std::string host_name;
  std::vector<Ipv4Address> addresses;
  std::uint16_t port = 0;
  // TXT properties in record order: the key, and the raw value bytes (none for a key without "=").
  std::vector<std::pair<std::string, std::optional<std::string>>> txt;

  // "instance.type." as mDNS spells the full name, the type ending in ".local.".
  [[nodiscard]] std::string full_name() const;
  // The first property of that key; nullptr when there is none.
  [[nodiscard]] const std::pair<std::string, std::optional<std::string>>* property(std::string_view key) const;
};

struct BrowseTimeout {};
struct BrowseClosed {
  std::string reason;
};
struct BrowseOther {}; // an event other than a resolved service (a removal, a cache flush…)
using BrowseEvent = std::variant<ResolvedMdnsService, BrowseTimeout, BrowseClosed, BrowseOther>;

// One running browse of a service type; stopped when destroyed.
class MdnsBrowser {
public:
  virtual ~MdnsBrowser() = default;
  // Waits at most `wait` for the next event. After BrowseClosed every call answers BrowseClosed.
  [[nodiscard]] virtual BrowseEvent next(std::chrono::milliseconds wait) = 0;
};

[[nodiscard]] Result<std::unique_ptr<MdnsBrowser>> browse_mdns_services(std::string_view type);

[[nodiscard]] bool daemon_missing(const Error& error);

} // namespace vornix::lan
