/*
 * Checks address parsing, route table reading, the choice of the LAN address to hand out and the
 * making of mDNS host names. Most network cases pass a NetworkSource whose two callbacks return
 * canned text and adapters, so their results don't depend on the machine. The last test calls the
 * same functions without a source, and for that it first runs itself again inside a network
 * namespace with known addresses. Table rows are named through SCOPED_TRACE, so a failure tells
 * which row broke.
 */
#include "vornix/lan/address.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "lan_namespace.hpp"

namespace vornix::lan {
namespace {

constexpr std::string_view kHeader = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// EXPECT instead of ASSERT, since ASSERT can only be used in a function returning void. A mistyped
// literal fails the test and the run goes on with a default address.
Ipv4Address ip(std::string_view text) {
  auto a = Ipv4Address::parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(Ipv4Address{});
}

// The callbacks capture their own copies, so a source may outlive the arguments it was made from
// and may be asked repeatedly.
NetworkSource source(std::string routes, std::vector<InterfaceAddress> addresses) {
  return {.route_table = [routes]() -> Result<std::string> { return routes; },
          .addresses = [addresses]() -> Result<std::vector<InterfaceAddress>> { return addresses; }};
}

TEST(LanAddress, ParsesDottedQuadsOnly) {
  struct Case {
    std::string_view text;
    bool ok;
  } cases[] = {{"192.168.1.20", true}, {"0.0.0.0", true},   {"255.255.255.255", true}, {"256.1.1.1", false}, {"1.2.3", false},
               {"1.2.3.4.5", false},   {"01.2.3.4", false}, {"1.2.3.4 ", false},       {"", false},          {"1..2.3", false},
               {"-1.2.3.4", false},    {"a.b.c.d", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = Ipv4Address::parse(c.text);
    EXPECT_EQ(a.has_value(), c.ok);
    if (a) {
      EXPECT_EQ(a->to_string(), c.text);
    }
  }
}

TEST(LanAddress, ReadsTheKernelRouteTable) {
  const std::string text = std::string(kHeader) + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                                                  "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
                                                  "broken line\n"
                                                  "wlan0\tZZZZZZZZ\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
  auto routes = parse_route_table(text);
  ASSERT_TRUE(routes.has_value()) << routes.error().to_string();
  // Four rows go in and two come out: the one without columns and the one whose destination isn't
  // hex are dropped without failing the rest.
  ASSERT_EQ(routes->size(), 2u);
  EXPECT_EQ((*routes)[0].interface, "eth0");
  EXPECT_TRUE((*routes)[0].destination.is_unspecified());
  EXPECT_EQ((*routes)[0].gateway.to_string(), "192.168.1.1");
  EXPECT_EQ((*routes)[1].destination.to_string(), "192.168.1.0");
  EXPECT_EQ((*routes)[1].mask.to_string(), "255.255.255.0");

  // Text that holds no table at all is an error, not an empty list of routes.
  EXPECT_FALSE(parse_route_table("").has_value());
  EXPECT_FALSE(parse_route_table("garbage\n").has_value());
}

TEST(LanAddress, LocalAddressIsTheFirstOneOnADefaultRouteInterface) {
  const std::string with_default = std::string(kHeader) + "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n" +
                                   "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n";
  const std::string no_default = std::string(kHeader) + "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n";
  // The order matters: lo and docker0 stand before wlan0, and wlan0 has two addresses. Only
  // picking by the default route's interface, then taking its first address, gives 192.168.1.20.
  const std::vector<InterfaceAddress> adapters{{"lo", ip("127.0.0.1")},
                                               {"docker0", ip("172.17.0.1")},
                                               {"wlan0", ip("192.168.1.20")},
                                               {"wlan0", ip("192.168.1.21")}};
  auto failing = [] {
    return NetworkSource{.route_table = []() -> Result<std::string> { return fail("sin tabla"); },
                         .addresses = []() -> Result<std::vector<InterfaceAddress>> { return fail("x"); }};
  };
  struct Case {
    std::string_view name;
    NetworkSource net;
    std::string_view want;
  } cases[] = {
      {"default route", source(with_default, adapters), "192.168.1.20"},
      {"no default route", source(no_default, adapters), "127.0.0.1"},
      {"default route on an adapter without IPv4", source(with_default, {{"lo", ip("127.0.0.1")}}), "127.0.0.1"},
      {"unreadable table", source("nonsense", adapters), "127.0.0.1"},
      {"both queries fail", failing(), "127.0.0.1"},
  };
  // Without a usable default route the answer is loopback, even where docker0 has an address of
  // its own. Failed queries end there too, so the caller gets an address in every row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(local_ipv4_address(c.net).to_string(), c.want);
  }
}

TEST(LanAddress, BestPrivateAddressWeighsTheRanges) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> candidates;
    std::string_view want; // empty: none
  } cases[] = {
      {"192.168 beats 10 and 172.16", {"10.0.0.2", "172.16.3.4", "192.168.0.9"}, "192.168.0.9"},
      {"172.16/12 upper edge", {"10.1.1.1", "172.31.255.1"}, "172.31.255.1"},
      {"172.32 is public", {"172.32.0.1", "10.1.1.1"}, "10.1.1.1"},
      {"earlier wins a tie", {"192.168.5.5", "192.168.1.1"}, "192.168.5.5"},
      {"skips loopback, link-local, multicast, broadcast, unspecified, public",
       {"127.0.0.1", "169.254.1.1", "224.0.0.251", "255.255.255.255", "0.0.0.0", "8.8.8.8"},
       ""},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Ipv4Address> list;
    for (auto t : c.candidates) list.push_back(ip(t));
    auto best = best_private_ipv4(list);
    EXPECT_EQ(best ? best->to_string() : "", c.want);
  }
}

TEST(LanAddress, PartyBaseUrlPrefersThePrimaryAddressThenAdapters) {
  const std::string routes = std::string(kHeader) + "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  // The primary (default route) address is only 10/8; a 192.168 adapter weighs more.
  EXPECT_EQ(party_lan_base_url(28765, source(routes, {{"eth0", ip("10.0.0.7")}, {"wlan0", ip("192.168.1.4")}})),
            "http://192.168.1.4:28765");
  // Both addresses are in 10/8, so the weights tie and the default route's own address stays.
  EXPECT_EQ(party_lan_base_url(28765, source(routes, {{"eth0", ip("10.0.0.7")}, {"eth1", ip("10.9.9.9")}})),
            "http://10.0.0.7:28765");
  // A public address is no candidate, even on the default route; the URL falls back to loopback
  // and keeps the port.
  EXPECT_EQ(party_lan_base_url(8765, source(routes, {{"eth0", ip("8.8.4.4")}})), "http://127.0.0.1:8765");
}

// Each run of characters other than ASCII letters, digits and hyphens turns into one hyphen, so
// the two UTF-8 bytes of "í" give "R-o". Hyphens at the ends are trimmed, and a name with nothing
// left becomes "vornix".
TEST(LanAddress, MdnsHostNames) {
  struct Case {
    // The row with byte 0xff is invalid UTF-8. Its literal is split because "\xffb" would take the
    // b as another hex digit.
    std::string_view name, want;
  } cases[] = {
      {"Estudio-Río-1a2b3c", "Estudio-R-o-1a2b3c.local."},
      {"Vornix-Sala Estéreo", "Vornix-Sala-Est-reo.local."},
      {"--a b--", "a-b.local."},
      {"", "vornix.local."},
      {"ñññ", "vornix.local."},
      {"🎵x", "x.local."},
      {std::string_view("a\xff"
                        "b",
                        3),
       "a-b.local."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mdns_host_name(c.name), c.want);
  }
}

TEST(LanAddress, ResolvedServiceAddressAvoidsLoopbackAndUnspecified) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> addresses;
    std::optional<std::string> want;
  } cases[] = {
      {"usable after unusable", {"127.0.0.1", "0.0.0.0", "192.168.1.9"}, "192.168.1.9"},
      {"only loopback", {"127.0.1.1", "0.0.0.0"}, "127.0.1.1"},
      {"none", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Ipv4Address> list;
    for (auto t : c.addresses) list.push_back(ip(t));
    EXPECT_EQ(resolved_service_ipv4(list), c.want);
  }
}

// In a namespace of its own the machine has exactly the dummy LAN that lan_namespace.sh made.
TEST(LanAddressNamespace, RealRoutesAndAdapters) {
  // The outer process only starts the inner one and judges its exit code; the inner one skips this
  // block. The name passed must match the TEST line. Without the return, the checks below would
  // run against the host's own network.
  if (!in_lan_namespace()) {
    const int rc = run_in_lan_namespace("LanAddressNamespace.RealRoutesAndAdapters");
    ASSERT_NE(rc, kNamespaceUnavailable) << kNamespaceUnavailableText;
    EXPECT_EQ(rc, 0);
    return;
  }
  EXPECT_EQ(local_ipv4_address().to_string(), "192.168.77.5");
  EXPECT_EQ(party_lan_base_url(28765), "http://192.168.77.5:28765");
  auto all = system_interface_addresses();
  ASSERT_TRUE(all.has_value());
  ASSERT_GE(all->size(), 2u);
}

} // namespace
} // namespace vornix::lan
