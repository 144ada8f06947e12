/*
 * Announces a service through a running Avahi daemon, browses until it resolves, then withdraws it
 * and waits for it to vanish. The test is entered twice: the outer process starts this binary
 * again in a network namespace, and only the inner process runs the body. Results arrive as a
 * stream of events, which find filters by instance name under a time limit.
 */
#include "vornix/lan/mdns.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "lan_namespace.hpp"

namespace vornix::lan {
namespace {

using namespace std::chrono_literals;

// Browses until a service of that instance name resolves or the browse has run for `limit`.
std::optional<ResolvedMdnsService> find(MdnsBrowser& browser, std::string_view instance, std::chrono::milliseconds limit) {
  // The deadline is checked only between calls to next, so a search can overrun the limit by its
  // last call.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto e = browser.next(200ms);
    // A closed browse and an expired limit both give nullopt, so the caller can't tell them apart.
    // Other events and other instances are passed over.
    if (std::holds_alternative<BrowseClosed>(e)) return std::nullopt;
    if (auto* s = std::get_if<ResolvedMdnsService>(&e); s != nullptr && s->instance_name == instance) return *s;
  }
  return std::nullopt;
}

// Outside a namespace with its own daemon nothing is announced: the host's network is never used.
template <class Body>
void in_namespace_with_avahi(std::string_view test, Body body) {
  // ASSERT and return leave only this helper, so the body must be the last thing a test does.
  if (!in_lan_namespace()) {
    const int rc = run_in_lan_namespace(test);
    ASSERT_NE(rc, kNamespaceUnavailable) << kNamespaceUnavailableText;
    EXPECT_EQ(rc, 0);
    return;
  }
  ASSERT_TRUE(avahi_in_namespace()) << "no Avahi daemon for the namespace (scripts/setup.sh installs avahi-daemon; see "
                                       "lan_namespace.sh)";
  body();
}

TEST(Mdns, AnnouncedServiceResolvesWithItsOwnHostNameAddressAndTxt) {
  in_namespace_with_avahi("Mdns.AnnouncedServiceResolvesWithItsOwnHostNameAddressAndTxt", [] {
    MdnsService service{.type = "_vornix-identity._tcp.local.",
                        .instance_name = "Estudio-Río-1a2b3c",
                        .host_name = mdns_host_name("Estudio-Río-1a2b3c"),
                        .address = *Ipv4Address::parse("192.168.77.5"),
                        .port = 8768,
                        .txt = {{"identity_id", "id-1a2b3c"}, {"public_key", "cHVi"}, {"display_name", "Estudio Río"}}};
    auto announcement = announce_mdns_service(service);
    ASSERT_TRUE(announcement.has_value()) << announcement.error().to_string();

    auto browser = browse_mdns_services("_vornix-identity._tcp.local.");
    ASSERT_TRUE(browser.has_value()) << browser.error().to_string();
    auto found = find(**browser, "Estudio-Río-1a2b3c", 10s);
    ASSERT_TRUE(found.has_value());
    // The resolved name comes back without the trailing dot that mdns_host_name puts on the
    // announced one.
    EXPECT_EQ(found->host_name, "Estudio-R-o-1a2b3c.local");
    EXPECT_EQ(found->port, 8768);
    // Exactly one: the address given in the announcement and no other of the machine's.
    ASSERT_EQ(found->addresses.size(), 1u);
    EXPECT_EQ(found->addresses[0].to_string(), "192.168.77.5");
    EXPECT_EQ(found->full_name(), "Estudio-Río-1a2b3c._vornix-identity._tcp.local.");
    ASSERT_NE(found->property("display_name"), nullptr);
    EXPECT_EQ(found->property("display_name")->second, "Estudio Río");
    EXPECT_EQ(found->property("identity_id")->second, "id-1a2b3c");
    EXPECT_EQ((*announcement)->problem(), "");

    // Withdrawn with its owner: the goodbye records lapse after a second, then a fresh browse no
    // longer finds it.
    announcement->reset();
    // The arrow reaches through the Result, so this releases the browser it holds and leaves the
    // Result itself in place.
    browser->reset();
    bool gone = false;
    // At most 20 rounds of about 1 s of browsing and 0.5 s of sleep, so roughly 30 s before the
    // test fails.
    for (int attempt = 0; attempt < 20 && !gone; ++attempt) {
      auto again = browse_mdns_services("_vornix-identity._tcp");
      ASSERT_TRUE(again.has_value());
      // Absence shows only as a search that finds nothing, so the successful round normally takes
      // its full second.
      gone = !find(**again, "Estudio-Río-1a2b3c", 1s).has_value();
      if (!gone) std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(gone);
  });
}

} // namespace
} // namespace vornix::lan
