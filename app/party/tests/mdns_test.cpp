/*
 * Checks how mDNS parties are named, rewritten into addresses, collected from a browse and
 * announced. The value tests need no network: collect_party_hosts takes its events from a
 * callback, so a deque or a counter plays the browser. The last test runs twice, first outside,
 * where it only launches itself inside a network namespace, then inside, where VORNIX_PARTY_NETNS
 * is set and a real peer answers. The announcement belongs to the whole process, so the tests that
 * touch it leave it cleared for the next one.
 */
#include "vornix/party/mdns.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "../../lan/tests/lan_namespace.hpp" // the namespaces with a peer machine

namespace vornix {
namespace {

using namespace std::chrono_literals;

TEST(PartyMdns, InstanceAndHostNames) {
  struct Case {
    std::optional<std::string> slug;
    std::string instance;
    std::string host;
  };
  // A blank slug counts as none, and the address names the instance. The host is the instance in
  // lower case with other characters turned into dashes: the two UTF-8 bytes of "é" give a single
  // dash, and the dots of the address become dashes.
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
  // Nothing usable is left of this name, so the host falls back to the bare one instead of
  // starting with a dash.
  EXPECT_EQ(party_mdns_host_name("ÉÉ--"), "vornix.local.");
}

TEST(PartyMdns, WebSocketAddressTakesTheFoundHost) {
  struct Case {
    std::optional<std::string> txt;
    std::string host;
    std::uint16_t port;
    std::string expected;
  };
  // The advertised host gives way to the address that was found. Scheme, path, query and an
  // explicit port stay, so 9443 and 1234 survive. Port 80 is the default of ws and counts as no
  // port, so the found 28768 takes its place. Text that is no WebSocket URL is dropped for a plain
  // address, which has no final slash.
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
  // The window of one hour cannot run out here, so only the silence event can end the collection.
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
  // The loopback address came first in the event, yet the LAN one is taken; a party with nothing
  // but loopback is still kept below.
  EXPECT_EQ(hosts[0].host, "192.168.1.5");
  EXPECT_EQ(hosts[0].ws_url, "ws://192.168.1.5:28767/");
  EXPECT_EQ(hosts[1].host, "127.0.0.1");
  EXPECT_EQ(hosts[1].ws_url, "ws://127.0.0.1:8767");
  EXPECT_EQ(hosts[2].name, "Vornix-zoe._vornix-party._tcp.local.");
  EXPECT_EQ(events.size(), 1u); // nothing is read after the silence
  for (auto w : waits) EXPECT_EQ(w, 200ms);
  EXPECT_EQ(
      json::to_text(hosts[2]),
      R"({"name":"Vornix-zoe._vornix-party._tcp.local.","host":"192.168.1.9","port":28767,"ws_url":"ws://192.168.1.9:28767"})");
}

TEST(PartyMdns, AtMostSixtyFourHostsAreKept) {
  int n = 0;
  auto hosts = collect_party_hosts(
      [&](std::chrono::milliseconds) -> PartyBrowseEvent {
        // A hundred distinct addresses come before the silence, so removing duplicates cannot
        // explain the smaller count.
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

// ---- two machines on a cable of their own (lan_namespace.sh with a peer) ----

std::string run_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    // Reads until the pipe ends, since one read may return only part of the output. A command that
    // cannot start gives an empty text, which the caller's loop takes as not seen yet.
    for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, got);
    ::pclose(p);
  }
  return out;
}

TEST(PartyMdnsNetns, APeersPartyIsFoundAndOursIsSeenByThePeer) {
  if (std::getenv("VORNIX_PARTY_NETNS") == nullptr) {
    const int rc = lan::run_in_lan_namespace("PartyMdnsNetns.APeersPartyIsFoundAndOursIsSeenByThePeer", true);
    ASSERT_NE(rc, lan::kNamespaceUnavailable) << lan::kNamespaceUnavailableText;
    EXPECT_EQ(rc, 0);
    return;
  }
  const std::string peer = std::getenv("VORNIX_PARTY_PEER_PID");
  ASSERT_EQ(std::system(fmt::format("nsenter -t {} -n -m avahi-publish -s Vornix-peer _vornix-party._tcp 28767 "
                                    "ws_url=ws://10.9.9.9:28767 >/dev/null 2>&1 &",
                                    peer)
                            .c_str()),
            0);
  std::optional<PartyHost> found;
  // The publisher was started in the background and may not be announcing yet, so the browse is
  // repeated, up to 20 times.
  for (int attempt = 0; attempt < 20 && !found; ++attempt) {
    auto hosts = discover_party_hosts(1500);
    ASSERT_TRUE(hosts) << hosts.error().to_string();
    for (const auto& h : *hosts) {
      if (h.name == "Vornix-peer._vornix-party._tcp.local.") found = h;
    }
  }
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->host, "192.168.77.6");
  EXPECT_EQ(found->port, 28767);
  EXPECT_EQ(found->ws_url, "ws://192.168.77.6:28767/");

  // Ours, as the peer's own browser sees it: no profile, so the instance is named by the address.
  start_party_announcement({}, 28767);
  for (int i = 0; i < 100 && !party_announced(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(party_announced());
  // The parsable output of avahi-browse escapes the dots of the instance name with a backslash;
  // the host name and the address carry none.
  const std::string expected = "=;d1;IPv4;Vornix-192\\.168\\.77\\.5;_vornix-party._tcp;local;vornix-192-168-77-5.local;"
                               "192.168.77.5;28767;\"ws_url=ws://192.168.77.5:28767\"";
  std::string seen;
  for (int attempt = 0; attempt < 20 && seen.find(expected) == std::string::npos; ++attempt) {
    seen = run_output(fmt::format("nsenter -t {} -n -m avahi-browse -rpt _vornix-party._tcp 2>/dev/null", peer));
  }
  EXPECT_NE(seen.find(expected), std::string::npos) << seen;
  // A second start while one is held changes nothing.
  start_party_announcement({}, 9);
  clear_party_global_state();
  EXPECT_FALSE(party_announced());
}

} // namespace
} // namespace vornix
