// The party's mDNS announcement and browse on the Avahi client of the lan module.

#include "vornix/party/mdns.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <set>
#include <thread>

#include "vornix/base/text.hpp"
#include "vornix/base/thread.hpp"
#include "vornix/lan/address.hpp"
#include "vornix/lan/mdns.hpp"
#include "vornix/party/party.hpp"
#include "vornix/profiles/session.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxFoundHosts = 64;

struct AnnouncementSlot {
  std::mutex mutex;
  std::unique_ptr<lan::MdnsAnnouncement> held;
  // Moves on with every withdrawal: an announcement started before it must not appear after it.
  std::uint64_t generation = 0;
};
AnnouncementSlot& announcement_slot() {
  static AnnouncementSlot slot;
  return slot;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// ws(s)://[user@]host[:port][rest] with the host replaced; nothing when it does not read.
std::optional<std::string> rewrite_ws_url(std::string_view url, std::string_view host, std::uint16_t port) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string scheme = ascii_lower(url.substr(0, sep));
  if (scheme != "ws" && scheme != "wss") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  std::string user;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    user = std::string(authority.substr(0, at + 1));
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) return std::nullopt; // an IPv6 host: the address we found is IPv4 anyway
  std::optional<std::uint16_t> named;
  if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    const auto text = authority.substr(colon + 1);
    if (!text.empty()) {
      named = parse_port(text);
      if (!named) return std::nullopt;
    }
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return std::nullopt;
  const std::uint16_t fallback = scheme == "ws" ? 80 : 443;
  std::uint16_t chosen = named && *named != fallback ? *named : port;
  std::string out = scheme + "://" + user + std::string(host);
  if (chosen != fallback) out += ":" + std::to_string(chosen);
  out += tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  return out;
}

void run_party_announcement(std::weak_ptr<Application> weak, std::string ws_url, std::uint16_t ws_port,
                            std::uint64_t generation) {
  if (ws_url.empty()) return;
  std::optional<std::string> slug;
  if (auto app = weak.lock()) {
    if (auto state = app->try_state(); state && state->profile_manager) {
      if (auto session = current_profile_session(*state->profile_manager)) slug = session->entry.slug;
    }
  }
  auto& slot = announcement_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.held || slot.generation != generation) return;
  const lan::Ipv4Address address = lan::local_ipv4_address();
  const std::string instance = party_instance_name(slug, address.to_string());
  auto announced = lan::announce_mdns_service(lan::MdnsService{.type = std::string(kPartyServiceType),
                                                               .instance_name = instance,
                                                               .host_name = party_mdns_host_name(instance),
                                                               .address = address,
                                                               .port = ws_port,
                                                               .txt = {{"ws_url", ws_url}}});
  if (announced) slot.held = std::move(*announced);
}

} // namespace

std::string party_instance_name(std::optional<std::string_view> slug, std::string_view address) {
  if (slug && !trim_white_space(*slug).empty()) return "Vornix-" + std::string(*slug);
  return "Vornix-" + std::string(address);
}

std::string party_mdns_host_name(std::string_view instance) { return lan::mdns_host_name(unicode_lower(instance)); }

std::string party_host_ws_url(const std::optional<std::string>& txt, std::string_view host, std::uint16_t port) {
  if (txt && is_valid_utf8(*txt) && lan::Ipv4Address::parse(host)) {
    const std::string lower = ascii_lower(*txt);
    if (lower.starts_with("ws://") || lower.starts_with("wss://")) {
      if (auto url = rewrite_ws_url(*txt, host, port)) return *url;
    }
  }
  return "ws://" + std::string(host) + ":" + std::to_string(port);
}

std::chrono::milliseconds party_browse_window(std::uint64_t timeout_ms) {
  return std::chrono::milliseconds(std::max<std::uint64_t>(timeout_ms, 500));
}

std::vector<PartyHost> collect_party_hosts(const PartyBrowseSource& next, std::chrono::milliseconds window) {
  std::vector<PartyHost> found;
  std::set<std::string> keys;
  const auto deadline = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = next(200ms);
    if (std::holds_alternative<BrowseSilent>(event)) break;
    auto* service = std::get_if<BrowsedParty>(&event);
    if (service == nullptr) continue;
    std::vector<lan::Ipv4Address> addresses;
    for (const auto& text : service->addresses) {
      if (auto a = lan::Ipv4Address::parse(text)) addresses.push_back(*a);
    }
    auto host = lan::resolved_service_ipv4(addresses);
    if (!host || host->size() > 15) continue;
    std::string key = *host + ":" + std::to_string(service->port);
    if (!keys.insert(key).second || found.size() >= kMaxFoundHosts) continue;
    found.push_back(PartyHost{.name = service->full_name,
                              .host = *host,
                              .port = service->port,
                              .ws_url = party_host_ws_url(service->ws_url_txt, *host, service->port)});
  }
  std::ranges::stable_sort(found, [](const PartyHost& a, const PartyHost& b) { return a.name < b.name; });
  return found;
}

Result<std::vector<PartyHost>> discover_party_hosts(std::uint64_t timeout_ms) {
  auto browser = TRY(lan::browse_mdns_services(kPartyServiceType));
  return collect_party_hosts(
      [&](std::chrono::milliseconds wait) -> PartyBrowseEvent {
        auto event = browser->next(wait);
        if (auto* s = std::get_if<lan::ResolvedMdnsService>(&event)) {
          BrowsedParty party{.full_name = s->full_name(), .port = s->port};
          for (const auto& a : s->addresses) party.addresses.push_back(a.to_string());
          if (const auto* txt = s->property("ws_url"); txt != nullptr && txt->second) party.ws_url_txt = *txt->second;
          return party;
        }
        if (std::holds_alternative<lan::BrowseOther>(event)) return BrowseSkip{};
        return BrowseSilent{};
      },
      party_browse_window(timeout_ms));
}

void start_party_announcement(std::weak_ptr<Application> app, std::uint16_t ws_port) {
  if (party_loopback_mode()) return;
  const std::string base = party_url(ws_port);
  if (!base.starts_with("http://")) return;
  std::string ws_url = "ws://" + base.substr(7);
  std::uint64_t generation = 0;
  {
    auto& slot = announcement_slot();
    std::lock_guard lock(slot.mutex);
    generation = slot.generation;
  }
  // Without a thread the party runs unannounced, as when the daemon is missing.
  (void)spawn_detached_task("vornix-party-mdns",
                            [app = std::move(app), ws_url = std::move(ws_url), ws_port, generation]() mutable {
                              run_party_announcement(std::move(app), std::move(ws_url), ws_port, generation);
                            });
}

void clear_party_global_state() {
  auto& slot = announcement_slot();
  std::unique_ptr<lan::MdnsAnnouncement> gone;
  {
    std::lock_guard lock(slot.mutex);
    gone = std::move(slot.held);
    ++slot.generation;
  }
}

bool party_announced() {
  auto& slot = announcement_slot();
  std::lock_guard lock(slot.mutex);
  return slot.held != nullptr;
}

} // namespace vornix
