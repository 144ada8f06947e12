#pragma once

// The party on the local network through mDNS: the announcement of a running party
// ("_vornix-party._tcp.local.", instance "Vornix-<profile slug>", the WebSocket port, TXT "ws_url") and
// the browse for the parties others announce. Loopback mode announces nothing. Without an Avahi daemon
// the announcement is silently missing and the browse fails with the daemon's text.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"

namespace vornix {

class Application;

inline constexpr std::string_view kPartyServiceType = "_vornix-party._tcp.local.";

struct PartyHost {
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::string ws_url;
};

// "Vornix-" + the slug when it is not blank, else "Vornix-" + the address.
[[nodiscard]] std::string party_instance_name(std::optional<std::string_view> slug, std::string_view address);
// The host-name label of an instance: lower-cased, then as mdns_host_name makes it.
[[nodiscard]] std::string party_mdns_host_name(std::string_view instance);

// The TXT "ws_url" with its host replaced by `host` (and `port` set when it names none or the scheme's
// default), in standard form; "ws://host:port" when the value is missing, not UTF-8, not ws(s) or
// does not parse.
[[nodiscard]] std::string party_host_ws_url(const std::optional<std::string>& txt, std::string_view host, std::uint16_t port);

// How long a browse listens: the time-out, at least 500 ms.
[[nodiscard]] std::chrono::milliseconds party_browse_window(std::uint64_t timeout_ms);

// One event of a browse: a resolved party, something else to skip, or silence / the end.
struct BrowsedParty {
  std::string full_name;
  std::vector<std::string> addresses; // IPv4, dotted
  std::uint16_t port = 0;
  std::optional<std::string> ws_url_txt;
};
struct BrowseSkip {};
struct BrowseSilent {}; // nothing within the wait, or the browse ended
using PartyBrowseEvent = std::variant<BrowsedParty, BrowseSkip, BrowseSilent>;
using PartyBrowseSource = std::function<PartyBrowseEvent(std::chrono::milliseconds wait)>;

// Until the window ends or 200 ms pass without an event: one host per address and port (the first
// kept), at most 64, sorted by name (bytes; equal names in the order found).
[[nodiscard]] std::vector<PartyHost> collect_party_hosts(const PartyBrowseSource& next, std::chrono::milliseconds window);

// The browse through the system's daemon.
[[nodiscard]] Result<std::vector<PartyHost>> discover_party_hosts(std::uint64_t timeout_ms);

// Announces the running party on a short-lived thread (the worker calls it after a start and after a
// profile switch, having cleared the old one); an announcement already held stays. Failures are silent.
void start_party_announcement(std::weak_ptr<Application> app, std::uint16_t ws_port);
// Withdraws the announcement (stop, abort, profile switch, shutdown).
void clear_party_global_state();
// Whether an announcement is held now.
[[nodiscard]] bool party_announced();

} // namespace vornix

template <>
struct vornix::json::Record<vornix::PartyHost> {
  static constexpr std::string_view name = "PartyHost";
  static constexpr auto fields = std::tuple{json::member("name", &PartyHost::name), json::member("host", &PartyHost::host),
                                            json::member("port", &PartyHost::port), json::member("ws_url", &PartyHost::ws_url)};
};
