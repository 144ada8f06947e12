#include "vornix/party/mdns.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace vornix {
namespace {

using namespace std::chrono_literals;

TEST(PartyMdns, InstanceAndHostNames) {
  struct Case {
    std::optional<std::string> slug;
    std::string instance;
    std::string host;
  };
  const Case cases[] = {
      {"ana", "Vornix-ana", "vornix-ana.local."},
      {"Sala Estéreo", "Vornix-Sala Estéreo", "vornix-sala-est-reo.local."},
      {"   ", "Vornix-192.168.1.20", "vornix-192-168-1-20.local."},
      {std::nullopt, "Vornix-192.168.1.20", "vornix-192-168-1-20.local."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.instance);
    const auto instance = party_instance_name(c.slug, "192.168.1.20");
    EXPECT_EQ(instance, c.instance);
    EXPECT_EQ(party_mdns_host_name(instance), c.host);
  }
  EXPECT_EQ(party_mdns_host_name("ÉÉ--"), "vornix.local.");
}

TEST(PartyMdns, WebSocketAddressTakesTheFoundHost) {
  struct Case {
    std::optional<std::string> txt;
    std::string host;
    std::uint16_t port;
    std::string expected;
  };
  const Case cases[] = {
      {"ws://10.0.0.9:28767", "192.168.1.30", 28767, "ws://192.168.1.30:28767/"},
      {"ws://10.0.0.9", "192.168.1.30", 28767, "ws://192.168.1.30:28767/"},
      {"ws://10.0.0.9:80/party?x=1", "192.168.1.30", 28768, "ws://192.168.1.30:28768/party?x=1"},
      {"wss://host.example:9443/a", "192.168.1.30", 28767, "wss://192.168.1.30:9443/a"},
      {"WS://10.0.0.9:1234", "192.168.1.30", 28767, "ws://192.168.1.30:1234/"},
      {"http://10.0.0.9:28767", "192.168.1.30", 28767, "ws://192.168.1.30:28767"},
      {"ws://10.0.0.9:99999", "192.168.1.30", 28767, "ws://192.168.1.30:28767"},
      {"ws://", "192.168.1.30", 28767, "ws://192.168.1.30:28767"},
      {std::string("ws://\xff\xfe"), "192.168.1.30", 28767, "ws://192.168.1.30:28767"},
      {std::nullopt, "192.168.1.30", 28767, "ws://192.168.1.30:28767"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.txt.value_or("<none>"));
    EXPECT_EQ(party_host_ws_url(c.txt, c.host, c.port), c.expected);
  }
}

TEST(PartyMdns, BrowseWindowHasAFloor) {
  EXPECT_EQ(party_browse_window(0), 500ms);
  EXPECT_EQ(party_browse_window(100), 500ms);
  EXPECT_EQ(party_browse_window(500), 500ms);
  EXPECT_EQ(party_browse_window(501), 501ms);
  EXPECT_EQ(party_browse_window(3000), 3000ms);
}

TEST(PartyMdns, FoundHostsAreUsableDedupedSortedAndEndWithSilence) {
  std::deque<PartyBrowseEvent> events{
      BrowsedParty{.full_name = "Vornix-zoe._vornix-party._tcp.local.", .addresses = {"192.168.1.9"}, .port = 28767},
      BrowseSkip{},
      BrowsedParty{.full_name = "Vornix-ana._vornix-party._tcp.local.",
                   .addresses = {"127.0.0.1", "192.168.1.5"},
                   .port = 28767,
                   .ws_url_txt = "ws://10.0.0.1:28767"},
      // The same address and port again (another interface): the first stays.
      BrowsedParty{.full_name = "Vornix-ana-2._vornix-party._tcp.local.", .addresses = {"192.168.1.5"}, .port = 28767},
      BrowsedParty{.full_name = "Vornix-lo._vornix-party._tcp.local.", .addresses = {"127.0.0.1"}, .port = 8767},
      BrowsedParty{.full_name = "Vornix-none._vornix-party._tcp.local.", .addresses = {}, .port = 8767},
      BrowseSilent{},
      BrowsedParty{.full_name = "Vornix-late._vornix-party._tcp.local.", .addresses = {"192.168.1.7"}, .port = 1},
  };
  std::vector<std::chrono::milliseconds> waits;
  auto hosts = collect_party_hosts(
      [&](std::chrono::milliseconds wait) {
        waits.push_back(wait);
        auto e = events.front();
        events.pop_front();
        return e;
      },
      1h);
  ASSERT_EQ(hosts.size(), 3u);
  EXPECT_EQ(hosts[0].name, "Vornix-ana._vornix-party._tcp.local.");
  EXPECT_EQ(hosts[0].host, "192.168.1.5");
  EXPECT_EQ(hosts[0].ws_url, "ws://192.168.1.5:28767/");
  EXPECT_EQ(hosts[1].host, "127.0.0.1");
  EXPECT_EQ(hosts[1].ws_url, "ws://127.0.0.1:8767");
  EXPECT_EQ(hosts[2].name, "Vornix-zoe._vornix-party._tcp.local.");
  EXPECT_EQ(events.size(), 1u); // nothing is read after the silence
  for (auto w : waits) EXPECT_EQ(w, 200ms);
  EXPECT_EQ(json::to_text(hosts[2]), R"({"name":"Vornix-zoe._vornix-party._tcp.local.","host":"192.168.1.9","port":28767,"ws_url":"ws://192.168.1.9:28767"})");
}

TEST(PartyMdns, AtMostSixtyFourHostsAreKept) {
  int n = 0;
  auto hosts = collect_party_hosts(
      [&](std::chrono::milliseconds) -> PartyBrowseEvent {
        if (n == 100) return BrowseSilent{};
        ++n;
        return BrowsedParty{.full_name = "p" + std::to_string(n), .addresses = {"192.168.2." + std::to_string(n)}, .port = 1};
      },
      1h);
  EXPECT_EQ(hosts.size(), 64u);
}

TEST(PartyMdns, NoAnnouncementWithoutAStartAndClearingIsSafe) {
  EXPECT_FALSE(party_announced());
  clear_party_global_state();
  EXPECT_FALSE(party_announced());
}

} // namespace
} // namespace vornix
